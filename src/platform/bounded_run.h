#pragma once
// A short helper program run to its end within bounds, for a reading the program takes from the
// system (the shell sourcing the user's folder settings): started by its absolute path with an
// argument vector and an environment of the caller's making, standard input from /dev/null,
// standard error discarded, in "/", with no descriptor of the program's but its output pipe, and
// in a process group of its own. Whatever it starts there is killed with the group when the run
// ends, however it ends, so nothing it leaves behind outlives the answer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velto::platform {

struct BoundedRun {
    std::string program;            // absolute path; never looked up on PATH
    std::vector<std::string> args;  // the argument vector, the program's name first
    std::vector<std::string> env;   // "NAME=value": the child's whole environment
    std::chrono::nanoseconds timeout{0};
    std::size_t output_limit = 0;   // bytes of standard output; one more ends the run
    std::function<bool()> stop;     // asked at every turn of the wait; true ends the run
};

struct RunEnd {
    enum class Kind { Exited, Signalled, TimedOut, OutputTooLarge, Stopped, NotStarted };
    Kind kind = Kind::NotStarted;
    int code = 0;     // the exit code, the signal, or the errno of the failed start
    std::string out;  // standard output; whole when Exited or Signalled
};

RunEnd run_bounded(const BoundedRun& run);

}  // namespace velto::platform
