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

Result<std::vector<View>> ViewFinder::views(const std::string& path) {
    std::vector<View> out;
    if (auto added = add(path, 0, out); !added) return fail(added.error());
    return out;
}

const MountEntry* ViewFinder::entry(std::uint64_t mount_id) {
    if (!table_) table_ = read_mount_table(mountinfo_);
    if (!*table_) return nullptr;
    auto it = std::ranges::find_if(**table_, [&](const MountEntry& e) { return e.id == mount_id; });
    return it == (*table_)->end() ? nullptr : &*it;
}

Result<void> ViewFinder::add(const std::string& path, int depth, std::vector<View>& out) {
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
    const bool user_space = fs_info.f_type == FUSE_SUPER_MAGIC;
    if (!user_space && fs_info.f_type != OVERLAYFS_SUPER_MAGIC) return {};

    auto reading = read_at(handle.get(), "");
    const MountEntry* mount = reading && reading->mount_id ? entry(*reading->mount_id) : nullptr;
    if (user_space) return fail(velto::format(kUnknownSource, path, mount && !mount->type.empty() ? mount->type : "fuse"));
    if (!mount || mount->type != "overlay" || !path_inside(path, mount->point)) {
        return fail(velto::format(kLayersUnknown, path));
    }
    auto layers = overlay_layers(mount->options);
    if (!layers) return fail(velto::format(kLayersUnknown, path));
    // The same place below the folder of the overlay that the mount shows, in every layer.
    const std::string below = join(mount->root, mount->point == "/" ? path : path.substr(mount->point.size()));
    for (const std::string& layer : *layers) {
        const std::string view = normalised(join(layer, below));
        if (auto real = canonical(view)) {
            if (auto added = add(*real, depth + 1, out); !added) return added;
        } else {
            out.push_back({view, {}});
        }
    }
    return {};
}

}  // namespace velto::native_repo_delete::detail
