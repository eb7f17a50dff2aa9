// The tree a deletion would remove: every entry read twice around the expensive work, every file
// fingerprinted through a handle whose identity is checked, all relative to folder handles so a
// folder swapped for a link mid-scan is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "repos/delete/delete_engine.h"
#include "repos/delete/delete_fs.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_repo_delete {

using namespace detail;

void DigestState::update(std::string_view bytes) {
    std::uint64_t a = h1, b = h2;
    for (unsigned char c : bytes) {
        a = (a ^ c) * kFnvPrime;
        b = (std::rotl(b, 7) ^ c) * kDigestMultiplier;
    }
    h1 = a;
    h2 = b;
}

namespace {

constexpr std::size_t kBlock = 65536;

// A path as a message draws it: names come from readdir as bytes in whatever encoding the archive
// or the other system wrote them, and only decoded text is drawn (U+FFFD for each invalid
// sequence). Decoding text that is already UTF-8 changes nothing.
std::string drawn(std::string_view path) { return unicode::from_utf8_lossy(path); }

const char* const kChanged = "检查期间文件已变化 {}，请重新发起删除。";
const char* const kUndeletable = "文件夹内有当前用户无法删除的项目 {}，已拒绝删除。";
const char* const kMountPoint = "文件夹内包含挂载点 {}，已拒绝删除。";
const char* const kTooMany = "文件夹项目超过 25 万，无法完整核对内容；已拒绝删除。";

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Reads exactly the size the handle reported: a file that keeps growing cannot keep the read
// going, and any byte past that size means the file changed while it was read. The handle's type
// is checked before the file is opened. `path` is the file's own path, for the hook and, decoded,
// for the messages.
Result<FileDigest> digest_at(const PathHandle& handle, int dirfd, const char* name, std::string_view path,
                             const FileIdentity& expected, const DeleteHooks* hooks, bool* undeletable) {
    const std::string shown = drawn(path);
    if (handle.identity != expected) return fail(velto::format("读取期间文件身份已变化 {}，已拒绝删除。", shown));
    if (!S_ISREG(handle.mode)) return fail(velto::format("检查期间文件类型已变化 {}，已拒绝删除。", shown));
    auto fd = open_file(handle, dirfd, name);
    if (!fd) {
        if (fd.error() == ESTALE) return fail(velto::format("读取期间文件身份已变化 {}，已拒绝删除。", shown));
        return fail(velto::format("无法读取待删除文件 {}：{}", shown, system_error_text(fd.error())));
    }
    if (undeletable) *undeletable = undeletable_flags(fd->get());

    DigestState state;
    static thread_local std::string buffer(kBlock, '\0');
    std::uint64_t left = handle.size;
    bool first_block = true;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        ssize_t n = ::read(fd->get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(velto::format("无法读取待删除文件 {}：{}", shown, system_error_text(errno)));
        if (n == 0) return fail(velto::format(kChanged, shown));  // shorter than it was
        state.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
        if (first_block && hooks && hooks->while_reading) hooks->while_reading(fs::path(path));
        first_block = false;
    }
    for (;;) {
        char extra;
        ssize_t n = ::read(fd->get(), &extra, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(velto::format("无法读取待删除文件 {}：{}", shown, system_error_text(errno)));
        if (n > 0) return fail(velto::format(kChanged, shown));
        break;
    }
    return state.value();
}

// file_digest by path: the handle is taken without following a link at the end.
Result<FileDigest> digest_path(const fs::path& path, const FileIdentity& expected, const DeleteHooks* hooks) {
    auto handle = path_handle_at(AT_FDCWD, path.c_str());
    if (!handle) {
        return fail(velto::format("无法读取待删除文件 {}：{}", drawn(path.native()), system_error_text(handle.error())));
    }
    return digest_at(*handle, AT_FDCWD, path.c_str(), path.native(), expected, hooks, nullptr);
}

bool can_access(int dirfd, const char* name, int mode) {
    return ::faccessat(dirfd, name, mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// A different mount anywhere below the root would make the removal reach another file system
// (a bind mount of the same file system even keeps the device number).
bool other_mount(const Reading& root, const Reading& entry) {
    if (entry.mount_root.value_or(false)) return true;
    if (root.mount_id && entry.mount_id && *root.mount_id != *entry.mount_id) return true;
    return entry.identity.device != root.identity.device;
}

struct ScanRun {
    const DeleteContext& context;
    std::string root_path;
    Reading root;
    std::vector<TreeEntry>& entries;
    std::uint64_t& total;
    const ProtectedFolders* guarded = nullptr;
    uid_t euid = ::geteuid();

    std::string path(const std::string& rel) const { return rel.empty() ? root_path : join(root_path, rel); }
    std::string shown(const std::string& rel) const { return drawn(path(rel)); }
    bool full() const { return entries.size() >= context.limits.max_entries; }
};

Result<void> scan_fd(ScanRun& run, int dirfd, const Reading& folder, const std::string& rel, bool writable,
                     std::uint32_t depth) {
    const DeleteLimits& limits = run.context.limits;
    if (depth > limits.max_depth) {
        return fail(velto::format("目录层级超过 {} 层，无法安全核对，已拒绝删除。", limits.max_depth));
    }
    const std::string here = run.shown(rel);

    std::vector<std::string> names;
    {
        int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (!dir) {
            int code = errno;
            if (copy >= 0) ::close(copy);
            return fail(velto::format("无法检查目录内容 {}：{}", here, system_error_text(code)));
        }
        for (;;) {
            errno = 0;
            dirent* d = ::readdir(dir);
            if (!d) {
                int code = errno;
                if (code != 0) {
                    ::closedir(dir);
                    return fail(velto::format("无法检查目录内容 {}：{}", here, system_error_text(code)));
                }
                break;
            }
            std::string_view n = d->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());

    // What would make the removal stop halfway is refused now, while nothing has changed.
    const bool flagged = folder.flagged ? *folder.flagged : undeletable_flags(dirfd);
    if (flagged || (!names.empty() && !writable)) return fail(velto::format(kUndeletable, here));

    for (const std::string& name : names) {
        if (run.full()) return fail(kTooMany);
        if (name.find('/') != std::string::npos) return fail("待删除文件路径越出了所选文件夹，已拒绝删除。");
        const std::string child_rel = rel.empty() ? name : rel + "/" + name;
        const std::string child_path = run.path(child_rel);
        const std::string shown = drawn(child_path);
        if (!rel.empty() && name == ".git") {
            return fail(velto::format("文件夹内还有独立的 Git 仓库 {}，已拒绝整夹删除。", shown));
        }

        auto first = read_at(dirfd, name.c_str());
        if (!first) return fail(velto::format("无法核对文件 {}：{}", shown, system_error_text(first.error())));
        if (!first->is_dir() && !first->is_regular()) {
            return fail(velto::format("文件夹包含链接、重解析点或特殊文件 {}，已拒绝删除。", shown));
        }
        if (other_mount(run.root, *first)) return fail(velto::format(kMountPoint, shown));
        if (run.guarded && first->is_dir()) {
            if (auto it = run.guarded->find(first->identity); it != run.guarded->end()) return fail(it->second);
        }
        if (sticky_forbids(folder, *first, run.euid)) return fail(velto::format(kUndeletable, shown));
        if (run.context.hooks.after_first_reading) run.context.hooks.after_first_reading(fs::path(child_rel));

        auto handle = path_handle_at(dirfd, name.c_str());
        if (!handle) return fail(velto::format("无法核对文件身份 {}：{}", shown, system_error_text(handle.error())));
        const FileIdentity* identity = &handle->identity;
        if ((handle->mode & S_IFMT) != (first->mode & S_IFMT)) {
            return fail(velto::format("检查期间文件类型已变化 {}，已拒绝删除。", shown));
        }

        std::optional<FileDigest> digest;
        if (first->is_regular()) {
            std::uint64_t sum = run.total + first->size;
            if (sum < run.total || sum > limits.max_bytes) {
                return fail("文件夹总大小超过 8 GiB，无法在确认时完整核对，已拒绝删除。");
            }
            run.total = sum;
            // The flags come with the reading where the kernel reports them, else from the handle.
            bool undeletable = first->flagged.value_or(false);
            auto d = digest_at(*handle, dirfd, name.c_str(), child_path, *identity, &run.context.hooks,
                               first->flagged ? nullptr : &undeletable);
            if (!d) return fail(d.error());
            if (undeletable) return fail(velto::format(kUndeletable, shown));
            digest = *d;
        } else {
            if (!can_access(dirfd, name.c_str(), R_OK | X_OK)) return fail(velto::format(kUndeletable, shown));
            bool child_writable = can_access(dirfd, name.c_str(), W_OK | X_OK);
            auto sub = open_folder(*handle);
            if (!sub) return fail(velto::format("无法检查目录内容 {}：{}", shown, system_error_text(sub.error())));
            if (auto scanned = scan_fd(run, sub->get(), *first, child_rel, child_writable, depth + 1); !scanned) {
                return scanned;
            }
        }

        auto second = read_at(dirfd, name.c_str());
        if (!second) return fail(velto::format("检查期间文件已变化 {}：{}", shown, system_error_text(second.error())));
        if (!second->is_dir() && !second->is_regular()) {
            return fail(velto::format("检查期间文件类型已变化 {}，已拒绝删除。", shown));
        }
        auto again = identity_at(dirfd, name.c_str(), shown);
        if (!again) return fail(again.error());
        if (*again != *identity || second->identity != *identity || !first->same_state(*second)) {
            return fail(velto::format(kChanged, shown));
        }

        if (run.full()) return fail(kTooMany);
        run.entries.push_back(TreeEntry{
            .digest = digest,
            .rel_path = fs::path(child_rel),
            .created = second->created,
            .modified = second->modified,
            .changed = second->changed,
            .identity = *identity,
            .size = second->size,
            .is_dir = second->is_dir(),
            .readonly = (second->mode & 0222) == 0,
        });
    }
    return {};
}

Result<void> check_no_mounts_below(const DeleteContext& context, const std::string& root_path) {
    auto points = mount_points_below(context.mountinfo, root_path);
    if (!points.empty()) return fail(velto::format(kMountPoint, drawn(points.front())));
    return {};
}

}  // namespace

namespace detail {

Result<FileIdentity> identity_at(int dirfd, const char* name, std::string_view shown) {
    auto fd = open_at(dirfd, name, O_PATH | O_NOFOLLOW);
    if (!fd) return fail(velto::format("无法核对文件身份 {}：{}", drawn(shown), system_error_text(fd.error())));
    auto id = file_identity_from_handle(fd->get());
    if (!id) return fail(velto::format("{}：{}", drawn(shown), id.error()));
    return id;
}

Result<TreeSnapshot> snapshot_at(int parent_fd, const std::string& name, const std::string& root_path,
                                 const DeleteContext& context, const ProtectedFolders* guarded) {
    const std::string shown = drawn(root_path);
    auto root = read_at(parent_fd, name.c_str());
    if (!root) return fail(velto::format("无法核对待删除文件夹：{}", system_error_text(root.error())));
    if (!root->is_dir()) return fail("待删除路径已不是普通文件夹，已拒绝删除。");
    auto parent = read_at(parent_fd, "");
    if (root->mount_root.value_or(false) || (parent && other_mount(*parent, *root))) {
        return fail(velto::format(kMountPoint, shown));
    }
    if (auto mounts = check_no_mounts_below(context, root_path); !mounts) return fail(mounts.error());

    auto handle = path_handle_at(parent_fd, name.c_str());
    if (!handle) return fail(velto::format("无法核对文件身份 {}：{}", shown, system_error_text(handle.error())));
    const FileIdentity* identity = &handle->identity;
    if (!S_ISDIR(handle->mode) || *identity != root->identity) return fail("检查期间待删除文件夹已变化，请重新发起删除。");

    if (!can_access(parent_fd, name.c_str(), R_OK | X_OK)) return fail(velto::format(kUndeletable, shown));
    bool writable = can_access(parent_fd, name.c_str(), W_OK | X_OK);
    auto dir = open_folder(*handle);
    if (!dir) return fail(velto::format("无法检查目录内容 {}：{}", shown, system_error_text(dir.error())));

    TreeSnapshot snap;
    snap.root_identity = *identity;
    ScanRun run{context, root_path, *root, snap.entries, snap.total_bytes, guarded};
    if (auto scanned = scan_fd(run, dir->get(), *root, "", writable, 0); !scanned) return fail(scanned.error());
    std::sort(snap.entries.begin(), snap.entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return path_less(a.rel_path.native(), b.rel_path.native()); });

    auto after = read_at(parent_fd, name.c_str());
    if (!after) return fail(velto::format("检查期间待删除文件夹已变化：{}", system_error_text(after.error())));
    auto again = identity_at(parent_fd, name.c_str(), root_path);
    if (!after->is_dir() || !again || *again != *identity || after->created != root->created ||
        after->modified != root->modified) {
        return fail("检查期间待删除文件夹已变化，请重新发起删除。");
    }
    snap.file_count = static_cast<std::uint64_t>(
        std::count_if(snap.entries.begin(), snap.entries.end(), [](const TreeEntry& e) { return !e.is_dir; }));
    return snap;
}

}  // namespace detail

Result<FileIdentity> file_identity_from_handle(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(velto::format("无法核对文件句柄身份：{}", system_error_text(errno)));
    return identity_of(st);
}

Result<FileIdentity> file_identity(const fs::path& path) {
    return identity_at(AT_FDCWD, path.c_str(), path.native());
}

Result<FileDigest> file_digest(const fs::path& path, const FileIdentity& expected) {
    return digest_path(path, expected, nullptr);
}

Result<FileDigest> file_digest(const fs::path& path, const FileIdentity& expected, const DeleteHooks& hooks) {
    return digest_path(path, expected, &hooks);
}

Result<TreeSnapshot> snapshot_tree(const fs::path& root, const DeleteContext& context) {
    const std::string text = root.native();
    auto parts = components(text);
    if (text.empty() || text.front() != '/' || parts.empty() ||
        std::ranges::find(parts, std::string_view("..")) != parts.end()) {
        return fail(velto::format("无法核对待删除文件夹：{}", system_error_text(EINVAL)));
    }
    const std::string shown = normalised(text);
    const std::string parent_path = shown.substr(0, shown.rfind('/'));
    auto parent = walk_to_folder(parent_path.empty() ? "/" : parent_path);
    if (!parent) return fail(velto::format("无法核对待删除文件夹：{}", system_error_text(parent.error())));
    return snapshot_at(parent->get(), std::string(parts.back()), shown, context);
}

Result<TreeSnapshot> snapshot_tree(const fs::path& root) { return snapshot_tree(root, DeleteContext{}); }

Result<void> scan_directory(const fs::path& root, const fs::path& folder, std::vector<TreeEntry>& entries,
                            std::uint32_t depth, std::uint64_t& total, const DeleteContext& context) {
    const std::string root_text = normalised(root.native());
    const std::string folder_text = normalised(folder.native());
    if (!root.is_absolute() || !folder.is_absolute() || !path_inside(folder_text, root_text)) {
        return fail("待删除文件路径越出了所选文件夹，已拒绝删除。");
    }
    auto root_fd = walk_to_folder(root_text);
    if (!root_fd) return fail(velto::format("无法检查目录内容 {}：{}", drawn(root_text), system_error_text(root_fd.error())));
    auto root_reading = read_at(root_fd->get(), "");
    if (!root_reading) {
        return fail(velto::format("无法核对文件 {}：{}", drawn(root_text), system_error_text(root_reading.error())));
    }
    auto folder_path = walk_to_folder(folder_text);
    if (!folder_path) {
        return fail(velto::format("无法检查目录内容 {}：{}", drawn(folder_text), system_error_text(folder_path.error())));
    }
    auto folder_reading = read_at(folder_path->get(), "");
    auto dir = open_at(folder_path->get(), ".", O_RDONLY | O_DIRECTORY);
    if (!folder_reading || !dir) {
        int code = !folder_reading ? folder_reading.error() : dir.error();
        return fail(velto::format("无法检查目录内容 {}：{}", drawn(folder_text), system_error_text(code)));
    }
    std::string rel = folder_text == root_text ? "" : folder_text.substr(root_text == "/" ? 1 : root_text.size() + 1);
    ScanRun run{context, root_text, *root_reading, entries, total};
    bool writable = can_access(folder_path->get(), ".", W_OK | X_OK);
    return scan_fd(run, dir->get(), *folder_reading, rel, writable, depth);
}

Result<void> scan_directory(const fs::path& root, const fs::path& folder, std::vector<TreeEntry>& entries,
                            std::uint32_t depth, std::uint64_t& total) {
    return scan_directory(root, folder, entries, depth, total, DeleteContext{});
}

}  // namespace velto::native_repo_delete
