#pragma once
// The local roll-back flow, as far as the shell holds it: the flow's stage, so a window close can
// be refused while the branch is being moved.
namespace velto::native_rollback_ui {

struct RollbackDialog {
    enum class State { Checking, Confirm, Executing, Finished };
    State state = State::Checking;
};

}  // namespace velto::native_rollback_ui
