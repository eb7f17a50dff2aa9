// Which repository is open, and keeping the state in step with each new snapshot of it.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "git/snapshot.h"
#include "repos/recent_list.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {

namespace {

constexpr const char* kRecentNoGit =
    "{}{}\n\n这条最近仓库记录对应的文件夹缺少 .git。请检查原仓库元数据，或克隆远程仓库到新目录；"
    "如只需清理记录，请切换到“全部仓库”并右击选择“从最近仓库移除（保留文件）”。";
constexpr const char* kRecentMissing =
    "最近仓库文件夹不存在：{}\n\n请检查路径；如只需清理记录，请切换到“全部仓库”并右击选择“从最近仓库移除（保留文件）”。";

std::string display_name(const std::string& root) {
    std::string name = std::filesystem::path(root).filename().native();
    if (name.empty() || !unicode::is_valid_utf8(name)) return root;
    return name;
}

}  // namespace

void VeltoApp::load_repo(std::string path) {
    if (busy || unicode::trim(path).empty()) return;
    loading_repo = true;
    // The open repository read again (the refresh, its recent entry) is checked as every job on it
    // is: only the user's choice of another folder may look above it for a repository.
    const bool open = !repo_path.empty() && path == repo_path;
    start_job("正在读取仓库…", Work::Reads, open ? jobs::reread_repo_job(std::move(path)) : jobs::read_repo_job(std::move(path)));
}

void VeltoApp::load_recent_repo(const std::string& path) {
    if (recent_repo_has_git_metadata(path)) {
        load_repo(path);
        return;
    }
    std::error_code ec;
    const std::filesystem::path folder(path);
    if (!std::filesystem::is_directory(folder, ec)) {
        report_error(format(kRecentMissing, path));
        return;
    }
    std::string no_git = format(kRecentNoGit, kNotRepositoryPrefix, path);
    // A bare repository has no .git either; whether the folder is one is git's answer, asked on a
    // job. git takes a folder for a repository only when it holds HEAD: other folders need no asking.
    if (!std::filesystem::exists(folder / "HEAD", ec)) {
        report_error(std::move(no_git));
        return;
    }
    if (busy) return;
    start_job("正在读取仓库…", Work::Reads, jobs::recent_folder_job(path, std::move(no_git)));
}

void VeltoApp::apply_snapshot(SnapshotPtr next, bool add_to_recent) {
    if (!next) return;
    const std::string& root = next->root;
    if (next->ab_known) {
        recent_behind[root] = next->behind;
    } else {
        recent_behind.erase(root);
    }
    if (next->changed_count > 0) {
        recent_dirty[root] = next->changed_count;
    } else {
        recent_dirty.erase(root);
    }
    recent_dirty_times[root] = now();
    repo_path = root;
    repo_name = display_name(root);

    // The selection follows its commit id, judged against the snapshot still shown.
    if (history_selection && snapshot && *history_selection < snapshot->commits.size()) {
        std::string_view hash = snapshot->commits[*history_selection].hash;
        auto found = std::find_if(next->commits.begin(), next->commits.end(),
                                  [&](const Commit& c) { return c.hash == hash; });
        if (found != next->commits.end()) {
            history_selection = static_cast<std::size_t>(found - next->commits.begin());
        } else {
            history_selection.reset();
            clear_history_selection();
        }
    } else {
        history_selection.reset();
    }
    snapshot = next;

    // The diff on display is asked for again. Its text and hunk states stay on screen until the new
    // answer comes, so a periodic refresh does not make the panel blink.
    auto rerequest = [this](auto&& request) {
        std::string shown_text = diff_text;
        std::vector<native_hunk_rollback::HunkState> shown_hunks = diff_hunks;
        request();
        diff_text = std::move(shown_text);
        diff_hunks = std::move(shown_hunks);
    };
    if (history_selection) {
        if (diff_key.starts_with("commit:") && !diff_receiver && selected_file) {
            std::string hash(snapshot->commits[*history_selection].hash);
            if (format("commit:{}:{}", hash, *selected_file) == diff_key) {
                rerequest([&] { start_commit_diff(hash, *selected_file); });
            }
        }
    } else if ((diff_key.starts_with("staged:") || diff_key.starts_with("unstaged:")) && selected_file) {
        bool staged = worktree.diff_staged;
        bool still_there = std::any_of(snapshot->files.begin(), snapshot->files.end(), [&](const RepoFile& f) {
            return f.path == *selected_file && (staged ? f.staged : f.unstaged);
        });
        if (still_there) {
            std::string file = *selected_file;
            rerequest([&] { start_group_diff(file, staged); });
        } else {
            ++diff_generation;
            diff_receiver.reset();
            diff_key.clear();
            diff_text.clear();
            diff_hunks.clear();
            selected_file.reset();
        }
    }

    if (add_to_recent) remember_recent_repo();
}

// The monitor forgets the old repository before the snapshot goes, and the history with its
// detail and diff last, as they hang on the snapshot.
void VeltoApp::clear_repo_context() {
    forget_binding_remote();
    reset_branch_context();
    reset_push_context();
    reset_worktree_context();
    monitor.reset_context(now());
    snapshot.reset();
    reset_history_context();
}

void VeltoApp::drop_detail_and_diff() {
    detail_commit_id.reset();
    detail_files.clear();
    commit_detail_receiver.reset();
    commit_detail_loading = false;
    diff_receiver.reset();
    diff_key.clear();
    selected_file.reset();
    diff_text.clear();
    diff_hunks.clear();
}

}  // namespace velto
