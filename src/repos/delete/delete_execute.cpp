// Carrying out a confirmed deletion: prepare again, move the folder to a fresh quarantine name in
// its parent (the folder leaves its path at once), check the moved tree, then remove exactly the
// confirmed entries. Every step after the re-check works relative to the parent's handle, so a
// path swapped for a link meanwhile leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <tuple>

#include "repos/delete/delete_engine.h"
#include "repos/delete/delete_fs.h"
#include "util/format.h"

namespace velto::native_repo_delete {

using namespace detail;

namespace {

const char* const kPlanChanged = "确认期间仓库路径或文件状态已变化，请重新发起删除。";
const char* const kMoved = "隔离后检测到目录身份或内容已变化。";
const char* const kRemovalFailed =
    "删除已隔离文件夹失败：{}\n可能已有部分文件被删除；剩余内容位于 {}。请先检查该隔离目录，不要直接重试。";

bool matches_plan(const TreeSnapshot& snap, const DeletePlan& plan) {
    return snap.entries.size() == plan.entries.size() && snap.root_identity == plan.root_identity &&
           snap.entries == plan.entries && snap.file_count == plan.file_count && snap.total_bytes == plan.total_bytes;
}

bool matches_entry(const Reading& r, const TreeEntry& e, const WallTime& changed) {
    return (r.is_dir() || r.is_regular()) && r.is_dir() == e.is_dir && r.identity == e.identity && r.size == e.size &&
           r.created == e.created && r.modified == e.modified && r.changed == changed;
}

// The first entry of an open folder, for naming what was left behind.
std::optional<std::string> first_name(int dirfd, std::string_view except = {}) {
    int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (dirent* d = ::readdir(dir)) {
        std::string_view n = d->d_name;
        if (n == "." || n == ".." || n == except) continue;
        found = std::string(n);
        break;
    }
    ::closedir(dir);
    return found;
}

// Removes the planned entries below the quarantined root, one by one, each checked against the
// plan right before it goes; what is unplanned or changed stays. The root's ".git" goes last and
// only when everything else went, so an interrupted or refused removal keeps the history.
//
// Removal works through open folder handles, and a handle follows its folder wherever it is
// moved: before each unlink every open level must still stand at its planned place (the entry
// of that name in the level above is the open folder), or a folder moved out of the tree would
// lose its confirmed files at its new place.
class Removal {
public:
    Removal(const DeletePlan& plan, const DeleteContext& context, std::string shown_root)
        : context_(context), shown_root_(std::move(shown_root)) {
        std::map<FileIdentity, int, IdentityLess> names;
        for (const TreeEntry& e : plan.entries) {
            children_[e.rel_path.parent_path().native()].push_back(&e);
            if (!e.is_dir) ++names[e.identity];
        }
        auto& top = children_[""];
        std::stable_partition(top.begin(), top.end(), [](const TreeEntry* e) { return e->rel_path != ".git"; });
        // Unlinking one name of a file with several moves the change time of the others.
        for (const auto& [identity, count] : names) {
            if (count > 1) linked_.emplace(identity, std::nullopt);
        }
    }

    // Everything below the root, then the root itself in the parent folder.
    Result<void> run(int parent_fd, const std::string& name, const FileIdentity& root_identity) {
        auto handle = path_handle_at(parent_fd, name.c_str());
        if (!handle) return fail(system_error_text(handle.error()));
        if (handle->identity != root_identity) return fail(velto::format("{} 在确认后已变化，已保留", shown_root_));
        auto root = open_folder(*handle);
        if (!root) return fail(system_error_text(root.error()));
        levels_.push_back({parent_fd, name, root_identity, ""});
        bool all = remove_children(root->get(), "");
        levels_.pop_back();
        if (all) {
            auto again = read_at(parent_fd, name.c_str());
            if (!again || again->identity != root_identity || !again->is_dir()) {
                note(velto::format("{} 在确认后已变化，已保留", shown_root_));
            } else if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
                note_rmdir_failure(errno, root->get(), shown_root_);
            }
        }
        if (!problem_.empty()) return fail(problem_);
        return {};
    }

private:
    struct IdentityLess {
        bool operator()(const FileIdentity& a, const FileIdentity& b) const {
            return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
        }
    };
    // One open folder: the entry `name` of `parent_fd` that must be it.
    struct Level {
        int parent_fd;
        std::string name;
        FileIdentity identity;
        std::string rel;
    };

    void note(std::string problem) {
        if (problem_.empty()) problem_ = std::move(problem);
    }

    void note_rmdir_failure(int code, int dirfd, const std::string& shown) {
        if (code == ENOTEMPTY || code == EEXIST) {
            auto left = first_name(dirfd);
            note(velto::format("未确认的项目 {} 已保留", left ? join(shown, *left) : shown));
        } else {
            note(velto::format("{}：{}", shown, system_error_text(code)));
        }
    }

    std::string shown(const std::string& rel) const { return rel.empty() ? shown_root_ : join(shown_root_, rel); }

    // Whether every open folder still stands where the plan has it; notes the first that moved.
    bool levels_in_place() {
        for (const Level& level : levels_) {
            auto now = read_at(level.parent_fd, level.name.c_str());
            if (!now || !now->is_dir() || now->identity != level.identity) {
                note(velto::format("{} 在确认后已变化，已保留", shown(level.rel)));
                return false;
            }
        }
        return true;
    }

    // The change time the entry must have now: the planned one, or what it became when this
    // removal unlinked another name of the same file.
    const WallTime& expected_change(const TreeEntry& entry) const {
        if (auto it = linked_.find(entry.identity); it != linked_.end() && it->second) return *it->second;
        return entry.changed;
    }

    bool remove_file(int dirfd, const TreeEntry& entry, const std::string& name, const std::string& where) {
        auto shared = linked_.find(entry.identity);
        std::optional<PathHandle> handle;
        if (shared != linked_.end()) {
            auto h = path_handle_at(dirfd, name.c_str());
            if (!h || h->identity != entry.identity) {
                note(velto::format("{} 在确认后已变化，已保留", where));
                return false;
            }
            handle = std::move(*h);
        }
        if (!levels_in_place()) return false;
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
            note(velto::format("{}：{}", where, system_error_text(errno)));
            return false;
        }
        if (handle) {
            auto after = read_at(handle->fd.get(), "");
            if (after && after->identity == entry.identity) shared->second = after->changed;
        }
        return true;
    }

    bool remove_children(int dirfd, const std::string& rel) {
        auto it = children_.find(rel);
        if (it == children_.end()) return true;
        bool all = true;
        for (const TreeEntry* entry : it->second) {
            const std::string child_rel = entry->rel_path.native();
            const std::string name = entry->rel_path.filename().native();
            const std::string where = shown(child_rel);
            if (rel.empty() && name == ".git") {
                // Nothing unplanned may stay beside the history when it goes.
                if (auto other = first_name(dirfd, ".git"); other) {
                    note(velto::format("未确认的项目 {} 已保留", join(shown_root_, *other)));
                }
                if (!problem_.empty()) {
                    all = false;
                    continue;
                }
            }
            if (context_.hooks.before_removal) context_.hooks.before_removal(entry->rel_path);
            auto now = read_at(dirfd, name.c_str());
            if (!now || !matches_entry(*now, *entry, expected_change(*entry))) {
                note(velto::format("{} 在确认后已变化，已保留", where));
                all = false;
                continue;
            }
            if (!entry->is_dir) {
                if (!remove_file(dirfd, *entry, name, where)) all = false;
                continue;
            }
            auto handle = path_handle_at(dirfd, name.c_str());
            if (!handle || handle->identity != entry->identity) {
                note(velto::format("{} 在确认后已变化，已保留", where));
                all = false;
                continue;
            }
            auto sub = open_folder(*handle);
            if (!sub) {
                note(velto::format("{} 在确认后已变化，已保留", where));
                all = false;
                continue;
            }
            levels_.push_back({dirfd, name, entry->identity, child_rel});
            const bool emptied = remove_children(sub->get(), child_rel);
            levels_.pop_back();
            if (!emptied) {
                all = false;
                continue;
            }
            auto again = read_at(dirfd, name.c_str());
            if (!again || again->identity != entry->identity || !again->is_dir()) {
                note(velto::format("{} 在确认后已变化，已保留", where));
                all = false;
                continue;
            }
            if (!levels_in_place()) {
                all = false;
                continue;
            }
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
                note_rmdir_failure(errno, sub->get(), where);
                all = false;
            }
        }
        return all;
    }

    const DeleteContext& context_;
    std::string shown_root_;
    std::map<std::string, std::vector<const TreeEntry*>> children_;
    std::map<FileIdentity, std::optional<WallTime>, IdentityLess> linked_;
    std::vector<Level> levels_;
    std::string problem_;
};

}  // namespace

std::string quarantine_name(std::uint32_t pid, std::uint64_t counter) {
    return velto::format(".velto-delete-{}-{}", pid, counter);
}

Result<DeletePlan> execute(const DeletePlan& plan) { return execute(plan, DeleteContext::current()); }

Result<DeletePlan> execute(const DeletePlan& plan, const DeleteContext& context) {
    const DeleteHooks& hooks = context.hooks;

    // 1-2. The same plan again, or nothing happens.
    auto fresh = prepare(plan.path, context);
    if (!fresh) return fail(fresh.error());
    if (!(*fresh == plan)) return fail(kPlanChanged);
    if (hooks.after_reprepare) hooks.after_reprepare();

    // 3. The parent and the folder, through real folders only, checked against the plan.
    const std::string& folder = plan.canonical_path;
    const std::size_t slash = folder.rfind('/');
    if (folder.empty() || folder == "/" || slash == std::string::npos) return fail("无法隔离待删除文件夹：没有上级目录。");
    const std::string parent_path = slash == 0 ? "/" : folder.substr(0, slash);
    const std::string name = folder.substr(slash + 1);
    auto parent = walk_to_folder(parent_path);
    if (!parent) {
        if (parent.error() == ENOENT) return fail("无法隔离待删除文件夹：没有上级目录。");
        return fail(kPlanChanged);
    }
    auto parent_identity = file_identity_from_handle(parent->get());
    if (!parent_identity || *parent_identity != plan.parent_identity) return fail(kPlanChanged);
    {
        auto root = open_at(parent->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY);
        if (!root) return fail(kPlanChanged);
        auto root_identity = file_identity_from_handle(root->get());
        if (!root_identity || *root_identity != plan.root_identity) return fail(kPlanChanged);
    }

    // 4-5. A fresh quarantine name; the move never replaces what appeared there meanwhile.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::string quarantine, quarantine_path;
    for (int attempt = 0; attempt < kQuarantineTries && quarantine.empty(); ++attempt) {
        std::string candidate = quarantine_name(pid, DELETE_QUARANTINE_COUNTER.fetch_add(1));
        std::string candidate_path = join(parent_path, candidate);
        struct stat st;
        if (::fstatat(parent->get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return fail(velto::format("无法检查临时隔离路径：{}", system_error_text(errno)));
        if (hooks.before_move) hooks.before_move(fs::path(candidate_path));
        if (::renameat2(parent->get(), name.c_str(), parent->get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
            quarantine = std::move(candidate);
            quarantine_path = std::move(candidate_path);
            break;
        }
        int code = errno;
        if (code == EEXIST) continue;
        std::string reason = code == EINVAL ? velto::format("文件系统不支持不覆盖目标的移动（{}）", system_error_text(code))
                                            : system_error_text(code);
        return fail(velto::format("无法将待删除文件夹隔离到 {}：{}；原目录未删除。", candidate_path, reason));
    }
    if (quarantine.empty()) return fail("无法分配临时隔离路径，已取消删除。");
    if (hooks.after_move) hooks.after_move(fs::path(quarantine_path));

    auto restore = [&](const std::string& why) -> Result<DeletePlan> {
        auto failed = [&](const std::string& error) {
            return fail(velto::format("{} 未执行删除；文件夹保留在 {}。恢复原路径失败：{}。请手动检查隔离目录。", why,
                                      quarantine_path, error));
        };
        struct stat st;
        if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failed("目标路径已存在");
        if (::renameat2(parent->get(), quarantine.c_str(), parent->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
            return failed(errno == EEXIST ? std::string("目标路径已存在") : system_error_text(errno));
        }
        return fail(velto::format("{} 已恢复原路径；未删除任何文件。", why));
    };

    // 6. The moved tree must still be the confirmed one, and the parent still the parent.
    auto snap = snapshot_at(parent->get(), quarantine, quarantine_path, context);
    if (!snap) return restore(snap.error());
    if (!matches_plan(*snap, plan)) return restore(kMoved);
    auto again = walk_to_folder(parent_path);
    if (!again) {
        if (again.error() == ENOENT) return restore("上级目录不可用");
        return restore(velto::format("无法核对文件身份 {}：{}", parent_path, system_error_text(again.error())));
    }
    auto again_identity = file_identity_from_handle(again->get());
    if (!again_identity) return restore(velto::format("{}：{}", parent_path, again_identity.error()));
    if (*again_identity != plan.parent_identity) return restore(kMoved);
    if (hooks.after_verify) hooks.after_verify(fs::path(quarantine_path));

    // 7. Only confirmed entries go; no restore from here on, part may already be gone.
    Removal removal(plan, context, quarantine_path);
    if (auto removed = removal.run(parent->get(), quarantine, plan.root_identity); !removed) {
        return fail(velto::format(kRemovalFailed, removed.error(), quarantine_path));
    }
    return plan;
}

}  // namespace velto::native_repo_delete
