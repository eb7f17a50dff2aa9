#pragma once
// Helper programs of the desktop (the folder picker, the browser opener) started as children: an
// argument vector looked up on PATH, never a shell; standard input from /dev/null, standard error
// discarded, and every pipe close-on-exec in the parent so no other child inherits it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace velto::platform {

struct Child {
    pid_t pid = -1;
    int stdout_fd = -1;  // read end, non-blocking; -1 unless asked for
};

// Starts `argv[0]` with `argv`. Fails with the system's reason when it cannot be started; a
// program missing from PATH gives errno ENOENT in `missing` (when given).
Result<Child> start_child(const std::vector<std::string>& argv, bool capture_stdout, bool* missing = nullptr);

// Reaps the child on a detached thread so it never lingers as a zombie.
void reap_in_background(pid_t pid);

}  // namespace velto::platform
