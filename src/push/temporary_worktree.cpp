// The throw-away detached worktree in which commits are copied (selective push) or re-created
// (undo), so that the repository's own HEAD, index and files are never touched.
//
// Its folder is made by mkdtemp, mode 0700: a predictable name in the shared temporary folder could
// be created first by another local user (git accepts an existing empty folder, or a link to one),
// who could then read the sources and change files between two cherry-picks that are then pushed.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "git/runner.h"
#include "push/selective_push.h"
#include "push/push_steps.h"
#include "util/format.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto::native_selective_push {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_refuse_fallback_removal{false};

std::string folder_name(std::uint64_t next) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since_epoch.count() < 0
                        ? 0
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return velto::format("velto-selective-push-{}-{}-{}", static_cast<long long>(::getpid()),
                         static_cast<long long>(ns), next);
}

// Deletes `path` and everything below it without following links.
std::error_code remove_tree(const fs::path& path) {
    if (g_refuse_fallback_removal) return std::make_error_code(std::errc::operation_not_permitted);
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The administrative entries (".git/worktrees/<name>") whose "gitdir" points into `folder`. Only
// those are Velto's: a repository-wide "worktree prune" would also drop the user's own worktrees
// whose folders are missing for a moment (an unmounted disk), with their HEAD and index.
Result<std::vector<fs::path>> own_entries(const fs::path& repo, const fs::path& folder) {
    auto common = git_text(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common) return fail(common.error());
    std::string_view line = *common;
    if (line.ends_with('\n')) line.remove_suffix(1);
    const fs::path worktrees = fs::path(line) / "worktrees";
    const std::string inside = folder.lexically_normal().string() + "/";
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(worktrees, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec)) continue;
        // git's own file: a path of one line; anything else (a FIFO, a device, a flood) is no entry of ours.
        auto gitdir = read_regular_file(it->path() / "gitdir", 64 << 10);
        if (!gitdir || !*gitdir) continue;
        std::string_view target = **gitdir;
        while (target.ends_with('\n') || target.ends_with('\r')) target.remove_suffix(1);
        fs::path points_to(target);
        if (points_to.is_relative()) points_to = it->path() / points_to;
        if (points_to.lexically_normal().string().starts_with(inside)) found.push_back(it->path());
    }
    return found;
}

// When git cannot remove the worktree: the folder first (so no later git run finds it valid), then
// its entry. Nothing when neither remains, else what remains (and why).
std::optional<std::string> remove_by_hand(const fs::path& repo, const fs::path& folder) {
    auto entries = own_entries(repo, folder);
    std::vector<fs::path> all{folder};
    if (entries) all.insert(all.end(), entries->begin(), entries->end());
    std::vector<std::string> remaining;
    for (const auto& p : all) {
        auto ec = remove_tree(p);
        if (exists_no_follow(p)) remaining.push_back(ec ? velto::format("{}（{}）", p.string(), ec.message()) : p.string());
    }
    std::string left;
    for (std::size_t i = 0; i < remaining.size(); ++i) left += (i ? "、" : "") + remaining[i];
    if (entries && left.empty()) return std::nullopt;
    std::string message = left.empty() ? std::string() : "仍然残留：" + left;
    if (!entries) message += (message.empty() ? "" : "\n") + ("无法查找临时工作区的 Git 管理记录：" + entries.error());
    return message;
}

}  // namespace

namespace push_testing {
void refuse_fallback_removal(bool refuse) { g_refuse_fallback_removal = refuse; }
}  // namespace push_testing

Result<TemporaryWorktree> TemporaryWorktree::create(const fs::path& root, std::string_view commit) {
    const std::uint64_t next = NEXT.fetch_add(1, std::memory_order_seq_cst);
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return fail("无法创建临时工作区：" + ec.message());
    std::string pattern = (tmp / (folder_name(next) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        return fail("无法创建临时工作区：" + std::make_error_code(static_cast<std::errc>(errno)).message());
    }
    // git records the real path of the folder; the fallback clean-up compares with it.
    fs::path folder = fs::canonical(pattern, ec);
    if (ec) folder = pattern;

    auto added = git_owned(root, {"worktree", "add", "--detach", folder.string(), std::string(commit)});
    if (!added) {
        // git cleans up after itself; the folder is ours, and so is any entry it left behind.
        if (auto left = remove_by_hand(root, folder)) {
            return fail(steps::with_cleanup_failure(added.error(), folder, *left));
        }
        return fail(added.error());
    }
    return TemporaryWorktree{root, folder};
}

Result<void> TemporaryWorktree::remove() && {
    const fs::path owner = std::move(repo), folder = std::move(path);
    auto removed = git_owned(owner, {"worktree", "remove", "--force", folder.string()});
    if (removed) return {};
    if (auto left = remove_by_hand(owner, folder)) return fail(removed.error() + "\n" + *left);
    return {};
}

}  // namespace velto::native_selective_push
