// The file page's "ignore" action: a job that appends the chosen files to .gitignore.
#include "app/velto_app.h"
#include "worktree/gitignore.h"

namespace velto {

void VeltoApp::ignore_selected_files(std::vector<std::string> paths) {
    if (busy || repo_path.empty() || paths.empty()) return;
    start_job("正在更新 .gitignore…", Work::Writes, [repo = repo_path, paths = std::move(paths)]() {
        return native_gitignore::ignore_files(repo, paths);
    });
}

}  // namespace velto
