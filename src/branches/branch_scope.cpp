// The history filter as the branch lists and the job results set it.
#include "app/velto_app.h"

namespace velto {

void VeltoApp::select_branch_scope(native_branch_tree::BranchScope scope) {
    if (scope != branch_scope) clear_history_selection();
    if (scope.kind == native_branch_tree::BranchScope::Kind::Remote) include_remote_branches = true;
    branch_scope = std::move(scope);
    page = Page::History;
}

}  // namespace velto
