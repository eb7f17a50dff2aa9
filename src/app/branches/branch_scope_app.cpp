// How the branch lists and the job results set the history filter, and the switch to a local
// branch that moves it along.
#include "app/velto_app.h"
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
    start_job("正在切换本地分支…", Work::Writes, [path = repo_path, name] { return checkout_branch(path, name); });
}

}  // namespace velto
