#pragma once
// The button row under each step of a guarded three-step confirmation: the cancel button, then
// "确认，下一步" or, on the last step, the red button that runs the action. The row's id names
// the step it belongs to, so a click held across a change of step never lands on the next one.
#include <string>

namespace velto::confirm_step_buttons {

struct Row {
    const char* cancel;  // the cancel button's text
    std::string id;      // the row's id, named after the step on screen
    bool last = false;   // the red button instead of "确认，下一步"
    bool may_advance = false;
    bool may_run = false;
    const char* run = "";  // the red button's text
};

struct Clicks {
    bool cancel = false;
    bool advance = false;
    bool run = false;
};

Clicks draw(const Row& row);

}  // namespace velto::confirm_step_buttons
