#pragma once
// A repository put on screen as the program's load job puts it there.
#include <string>

#include "app/velto_app.h"

namespace velto::test {

// Reads the repository at `root` (the test's own read, off the GUI thread's guard), adopts the
// snapshot in `app` and shows `page`. Fails the test when the repository cannot be read.
void show_repository(VeltoApp& app, const std::string& root, Page page);

}  // namespace velto::test
