// How the branch lists and the job results set the history filter, and the switch to a local
// branch that moves it along, telling what a detached HEAD left behind.
#include "app/velto_app.h"
#include "branches/branch_operations.h"
#include "git/local_writes.h"

namespace velto {

void VeltoApp::select_branch_scope(native_branch_tree::BranchScope scope) {
    if (scope != branch_scope) clear_history_selection();
    if (scope.kind == native_branch_tree::BranchScope::Kind::Remote) include_remote_branches = true;
    branch_scope = std::move(scope);
    page = Page::History;
}

void VeltoApp::switch_local_branch(const std::string& name) {
    if (busy || remote_checkout || repo_path.empty()) return;
    if (snapshot && snapshot->branch == name) {
        select_branch_scope(native_branch_tree::BranchScope::local(name));
        return;
    }
    clear_history_selection();
    pending_branch_selection = name;
    start_job("正在切换本地分支…", Work::Writes,
              head_switch_job(repo_path, [path = repo_path, name] { return checkout_branch(path, name); }));
}

Job VeltoApp::head_switch_job(std::string repo, std::function<Result<SnapshotPtr>()> move) {
    auto [sender, receiver] = make_channel<std::string>();
    job_notice.emplace(std::move(receiver));
    // The notice goes out before the result, so the frame that takes the result finds it there.
    return [repo = std::move(repo), move = std::move(move), sender = std::move(sender)]() -> JobResult {
        auto moved = native_branch_tree::switch_away(repo, move);
        if (!moved) return fail(std::move(moved.error()));
        if (moved->notice) sender.send(std::move(*moved->notice));
        return std::move(moved->snapshot);
    };
}

}  // namespace velto
