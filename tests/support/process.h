#pragma once
// Starts a program for a test with chosen standard input, extra environment and a time-out, and
// collects everything it wrote. The program's own runner only starts git; tests also need the
// velto executable, git with data on standard input, and the HTTPS server fixture.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::test {

struct ProcessRun {
    int exit_code = -1;   // -1 when the process did not exit normally
    int signal = 0;       // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

enum class Stdin { Data, NeverClosed, Null };
enum class Stdout { Collect, Closed };

struct ProcessOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the test's environment
    std::vector<std::string> unset_env;
    Stdin stdin_mode = Stdin::Data;
    std::string input;
    Stdout stdout_mode = Stdout::Collect;
    // Only a fault reaches it: a loaded machine may take tens of seconds for a run of a moment.
    std::chrono::milliseconds timeout{120000};
    std::string cwd;  // empty: the test's working folder
};

// `argv[0]` is looked up on PATH when it holds no "/". Throws when the program cannot start.
ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Whether the process `pid` still runs: one that has ended but was never reaped (a zombie, whose
// parent went before it) does not.
bool process_running(int pid);

// Whether the thread `tid` of this process sleeps in the kernel (on a lock, a condition, a read)
// rather than running or waiting for a processor: a test waits for a thread to block where it
// must before it checks that the thread has not gone on, however slowly a loaded machine gets it
// there.
bool thread_sleeps(int tid);

// A process left running in the background (servers); killed and reaped by the destructor.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_file);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    bool running();
    int pid() const { return pid_; }
    // The raw wait status, once `running` has seen the process end.
    std::optional<int> wait_status() const { return reaped_ ? std::optional<int>(status_) : std::nullopt; }

private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace velto::test
