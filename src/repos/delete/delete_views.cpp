#include "repos/delete/delete_views.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>

#include "util/format.h"

namespace velto::native_repo_delete::detail {

namespace {

const char* const kUnknownSource = "{} 位于 {} 文件系统上，无法确认它实际来自哪个文件夹，已拒绝删除。";
const char* const kLayersUnknown = "无法确认 {} 所在 overlay 文件系统的各层目录，已拒绝删除。";
const char* const kTypeUnknown = "无法确认 {} 所在的文件系统，已拒绝删除：{}";
// The kernel stacks overlays two deep at most: a deeper chain is not what the table seems to say.
constexpr int kMaxDepth = 4;
// aufs is not part of the kernel's own tree, so its headers do not name it.
constexpr long kAufsMagic = 0x61756673;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        std::size_t end = text.find(separator);
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::vector<std::string>> overlay_layers(std::string_view options) {
    // The table escapes a comma, a blank or a backslash inside a value, and the overlay's own
    // escapes (of ':' and ',' in a layer's path) show as an escaped backslash: a value holding
    // either is not read at all.
    if (options.find('\\') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> upper, lower;
    bool lower_given = false;
    for (std::string_view option : split(options, ',')) {
        if (option.starts_with("upperdir=")) {
            upper.emplace_back(option.substr(9));
        } else if (option.starts_with("lowerdir=")) {
            lower_given = true;
            // Data-only layers follow "::"; they hold file contents the lower layers point to.
            for (std::string_view layer : split(option.substr(9), ':')) {
                if (!layer.empty()) lower.emplace_back(layer);
            }
        } else if (option.starts_with("lowerdir+=") || option.starts_with("datadir+=")) {
            lower_given = true;
            lower.emplace_back(option.substr(option.find('=') + 1));
        }
    }
    if (!lower_given || lower.empty()) return std::nullopt;
    std::vector<std::string> layers = std::move(upper);
    layers.insert(layers.end(), lower.begin(), lower.end());
    // A relative layer was resolved against the working folder of whoever mounted it.
    if (std::ranges::any_of(layers, [](const std::string& l) { return !l.starts_with('/'); })) return std::nullopt;
    return layers;
}

Storage storage_of(long magic, const MountEntry* mount) {
    const std::string type = mount ? mount->type : std::string();
    auto unknown = [](std::string name) { return Storage{Storage::Kind::Unknown, std::move(name)}; };
    if (type == "fuse" || type.starts_with("fuse.")) return unknown(type);
    // aufs's branches are not in the mount table.
    if (type == "aufs" || magic == kAufsMagic) return unknown("aufs");
    if (magic == FUSE_SUPER_MAGIC) {
        if (type == "fuseblk" || type.starts_with("fuseblk.") || type == "virtiofs") return {};
        // No line, or one that does not say which FUSE file system this is.
        return unknown("fuse");
    }
    // An ecryptfs folder shows the entries of one lower folder, under the lower inode numbers;
    // the lower folder is guarded as a place of its own, found through the mount's line.
    if (magic == ECRYPTFS_SUPER_MAGIC && type != "ecryptfs") return unknown("ecryptfs");
    if (type == "overlay" || magic == OVERLAYFS_SUPER_MAGIC) return {Storage::Kind::Overlay, "overlay"};
    return {};
}

Result<std::vector<View>> ViewFinder::views(const std::string& path, Role role) {
    std::vector<View> out;
    if (auto added = add(path, role, 0, out); !added) return fail(added.error());
    return out;
}

const std::vector<MountEntry>* ViewFinder::table() {
    if (!table_) table_ = read_mount_table(mountinfo_);
    return *table_ ? &**table_ : nullptr;
}

std::optional<int> ViewFinder::table_error() {
    if (table()) return std::nullopt;
    return table_->error();
}

const MountEntry* ViewFinder::entry(std::uint64_t mount_id) {
    const std::vector<MountEntry>* lines = table();
    if (!lines) return nullptr;
    auto it = std::ranges::find_if(*lines, [&](const MountEntry& e) { return e.id == mount_id; });
    return it == lines->end() ? nullptr : &*it;
}

Result<void> ViewFinder::add(const std::string& path, Role role, int depth, std::vector<View>& out) {
    if (depth > kMaxDepth) return fail(velto::format(kLayersUnknown, path));
    Fd handle;
    auto chain = identity_chain(path, &handle);
    if (!chain) {
        // Its path changed since it was resolved: compared by the path alone.
        out.push_back({path, {}});
        return {};
    }
    out.push_back({path, std::move(*chain)});

    struct statfs fs_info;
    if (::fstatfs(handle.get(), &fs_info) != 0) return fail(velto::format(kTypeUnknown, path, system_error_text(errno)));
    auto reading = read_at(handle.get(), "");
    const MountEntry* mount = reading && reading->mount_id ? entry(*reading->mount_id) : nullptr;
    const Storage storage = storage_of(fs_info.f_type, mount);
    if (storage.kind == Storage::Kind::Itself) return {};
    if (storage.kind == Storage::Kind::Unknown) return fail(velto::format(kUnknownSource, path, storage.type));

    if (!mount || mount->type != "overlay" || !path_inside(path, mount->point)) {
        return fail(velto::format(kLayersUnknown, path));
    }
    auto layers = overlay_layers(mount->options);
    if (!layers) return fail(velto::format(kLayersUnknown, path));
    // The same place below the folder of the overlay that the mount shows, in every layer.
    const std::string below = join(mount->root, mount->point == "/" ? path : path.substr(mount->point.size()));
    for (const std::string& layer : *layers) {
        auto root = canonical(layer);
        if (!root) {
            // The layer is not reachable by its path in this mount namespace (a container's
            // layers lie outside it; a later mount may hide them). The chosen folder's entries
            // may lie there under another path, so it is refused; a place keeps the path for the
            // comparison, which no folder reachable here lies inside.
            if (role == Role::Chosen) return fail(velto::format(kLayersUnknown, path));
            out.push_back({normalised(join(layer, below)), {}});
            continue;
        }
        // A folder that only some layers hold is compared by its path in the others.
        const std::string view = normalised(join(*root, below));
        if (auto real = canonical(view)) {
            if (auto added = add(*real, role, depth + 1, out); !added) return added;
        } else {
            out.push_back({view, {}});
        }
    }
    return {};
}

}  // namespace velto::native_repo_delete::detail
