#pragma once
// The window never waits on git. The thread that draws it is marked; every git run started
// from that thread afterwards is a fault, which tests have reported to them. The user's program
// carries the same check, with nobody listening.
#include <functional>

#include "git/runner.h"

namespace velto {

// Held by the application state for its lifetime: the thread that made it owns and draws it, and
// is the GUI thread while any such state lives.
class GuiThreadMark {
public:
    GuiThreadMark();
    ~GuiThreadMark();
    GuiThreadMark(const GuiThreadMark&) = delete;
    GuiThreadMark& operator=(const GuiThreadMark&) = delete;
};

namespace runner_testing {
// Tests only: `report` is called with the arguments of every git run started from the registered
// GUI thread, before the run goes ahead as usual (none: nothing is reported).
void on_gui_thread_git(std::function<void(const Args&)> report);
// Tests only: for its lifetime the calling thread counts as a background thread. For spawners that
// run thread bodies on the test's own thread, and for a test's own git set-up and checks.
class OffGuiThread {
public:
    OffGuiThread();
    ~OffGuiThread();
    OffGuiThread(const OffGuiThread&) = delete;
    OffGuiThread& operator=(const OffGuiThread&) = delete;
};
}  // namespace runner_testing

}  // namespace velto
