// The recent list's operations on the application state. Every change is saved at once through
// persist_recent; the list in memory keeps a change the file could not take only where the user
// must see the entry to retry.
#include <algorithm>
#include <filesystem>

#include "app/velto_app.h"
#include "repos/recent_list.h"
#include "util/format.h"

namespace velto {

namespace fs = std::filesystem;

// Keeps the list of recent repositories in step with its file, the identity bindings and the open
// repository. Entries are shown, and opened automatically, only when they have git metadata, are
// confirmed for the active identity and were last checked as accessible; without an active
// identity none qualify. Changes are refused or skipped when they would alter nothing. Removal and
// reordering build a new list and adopt it only after saving, while additions go into memory
// first.
std::vector<std::string> VeltoApp::visible_recent(const std::optional<std::string>& active_id) const {
    std::vector<std::string> out;
    if (!active_id) return out;
    for (const std::string& path : recent_repos) {
        const RecentEntryFacts* facts = recent_facts.find(path);
        if (!facts || !facts->has_git() || !facts->confirmed_for(*active_id)) continue;
        auto check = recent_checks.find(path);
        if (check == recent_checks.end() || check->second.state != RecentCheck::State::Accessible) continue;
        out.push_back(path);
    }
    return out;
}

// Adds bound repositories that the list lacks, skipping those without git metadata or whose path
// cannot be resolved.
void VeltoApp::restore_recent_from_bindings() {
    std::size_t count = 0;
    for (const std::string& path : repo_bindings.repository_paths()) {
        if (!recent_repo_has_git_metadata(path)) continue;
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(path), ec);
        if (ec) continue;
        // Paths are compared after resolving links, and entries added earlier in this loop count
        // too. If /a and a link to /a are both bound and neither is listed, only the first is
        // added and count is 1.
        bool listed = std::any_of(recent_repos.begin(), recent_repos.end(), [&](const std::string& entry) {
            std::error_code entry_ec;
            fs::path resolved = fs::canonical(fs::path(entry), entry_ec);
            return !entry_ec && resolved == canonical;
        });
        if (listed) continue;
        recent_repos.push_back(path);
        ++count;
    }
    if (count == 0) return;
    // After a failed save the restored entries stay in memory for this session.
    if (auto saved = native_repo_delete::persist_recent(recent_file_path, recent_repos); !saved) {
        report_startup_error(format("恢复最近仓库记录失败：{}", saved.error()));
        return;
    }
    status_text = format("已从仓库关联记录恢复 {} 个最近仓库", count);
}

void VeltoApp::remember_recent_repo() {
    if (repo_path.empty()) return;
    // A repository already listed, even under another spelling, keeps its entry and position, and
    // nothing is written.
    for (const std::string& entry : recent_repos) {
        if (entry == repo_path || same_canonical_path(entry, repo_path)) return;
    }
    recent_repos.push_back(repo_path);
    if (auto saved = native_repo_delete::persist_recent(recent_file_path, recent_repos); !saved) {
        report_error(saved.error());
    }
}

bool VeltoApp::recent_record_change_allowed() const {
    return !busy && !monitor.fetch_running() && !delete_dialog && !remote_checkout && !hunk_rollback &&
           !rollback_dialog;
}

void VeltoApp::remove_recent_repo(const std::string& path) {
    if (!recent_record_change_allowed()) return;
    if (std::find(recent_repos.begin(), recent_repos.end(), path) == recent_repos.end()) return;
    // The order is bindings, file, memory. A failure at either of the first two leaves the entry
    // visible, so the user can repeat the removal. If only the save fails, the binding is already
    // gone, which the message says.
    std::vector<std::string> remaining = recent_without_path(recent_repos, path);
    if (auto cleaned = repo_bindings.remove_recent_record(path, remaining); !cleaned) {
        report_error(format("无法清理仓库身份关联，最近仓库记录仍保留，可重试：{}", cleaned.error().display()));
        return;
    }
    if (auto saved = native_repo_delete::persist_recent(recent_file_path, remaining); !saved) {
        report_error(format("{}；身份关联已解除，但最近仓库记录仍保留，可重试移除。", saved.error()));
        return;
    }
    recent_repos = std::move(remaining);
    recent_checks.erase(path);
    if (path == repo_path) {
        clear_repo_context();
        repo_path.clear();
        repo_name.clear();
        page = Page::Files;
    }
    status_text = "已从最近仓库移除；磁盘文件未修改";
}

void VeltoApp::move_recent_repo(const std::string& dragged, const std::string& target, bool after) {
    std::vector<std::string> moved = recent_repos;
    if (std::find(moved.begin(), moved.end(), dragged) == moved.end()) return;
    if (dragged == target) return;
    if (std::find(moved.begin(), moved.end(), target) == moved.end()) return;
    moved.erase(std::find(moved.begin(), moved.end(), dragged));
    // The target is looked up again because erasing shifts positions and invalidates iterators.
    // Moving A after C in A, B, C first gives B, C and then B, C, A; moving it before C gives B,
    // A, C.
    auto at = std::find(moved.begin(), moved.end(), target);
    moved.insert(after ? at + 1 : at, dragged);
    // Dropping an entry where it already stood, such as A before B in A, B, writes nothing.
    if (moved == recent_repos) return;
    if (auto saved = native_repo_delete::persist_recent(recent_file_path, moved); !saved) {
        report_error(format("保存最近仓库顺序失败：{}", saved.error()));
        return;
    }
    recent_repos = std::move(moved);
}

// Opens the first visible entry when no repository is open, no load is running and the user is not
// managing or viewing the full list.
void VeltoApp::auto_open_recent() {
    // An attempt whose load has ended without a repository open has failed; one that opened it is over.
    if (failed_auto_open && !failed_auto_open->failed && !busy) {
        if (repo_path.empty()) {
            failed_auto_open->failed = true;
        } else {
            failed_auto_open.reset();
        }
    }
    if (manage_recent || show_all_recent || !repo_path.empty() || busy) return;
    std::vector<std::string> candidates = visible_recent(identity_store.active_id);
    if (candidates.empty()) return;
    const std::string& path = candidates.front();

    // Records the circumstances of the attempt. If the path, identity, check result, check time or
    // list version changes later, the entry counts as worth another try.
    RecentAutoOpen attempt{path, identity_store.active_id, std::nullopt, std::nullopt, recent_facts.list_version(), false};
    if (auto check = recent_checks.find(path); check != recent_checks.end()) attempt.check = check->second;
    if (auto time = recent_check_times.find(path); time != recent_check_times.end()) attempt.check_time = time->second;
    // A failing entry would otherwise be loaded again in every frame, its error dialog coming back
    // after each close. Opening it by hand still works.
    if (failed_auto_open && failed_auto_open->failed && failed_auto_open->path == attempt.path &&
        failed_auto_open->identity_id == attempt.identity_id && failed_auto_open->check == attempt.check &&
        failed_auto_open->check_time == attempt.check_time && failed_auto_open->list_version == attempt.list_version) {
        return;
    }
    // Stored before loading, so that a later call can judge the outcome once the job has ended.
    failed_auto_open = attempt;
    load_recent_repo(path);
    // Loading can fail without starting a job, for example when the folder is missing. The attempt
    // is then marked as failed at once.
    if (!busy && repo_path.empty()) failed_auto_open->failed = true;
}

}  // namespace velto
