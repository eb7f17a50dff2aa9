#pragma once
// The guarded deletion of a repository folder, as far as the shell holds it: the flow's stage, so a
// window close can be refused while files are being removed.
namespace velto::native_repo_delete {

struct DeleteDialog {
    enum class State { Preparing, Confirm, Deleting, Done };
    State state = State::Preparing;
};

}  // namespace velto::native_repo_delete
