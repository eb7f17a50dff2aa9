#pragma once
// The one place that starts processes. Every git run of the program comes through here, with a
// fixed non-interactive environment and a time-out.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/thread.h"

namespace velto {

using EnvPair = std::pair<std::string, std::string>;
using EnvPairs = std::vector<EnvPair>;
using Args = std::vector<std::string>;

inline constexpr std::chrono::seconds kGitTimeout{120};

struct ProcessOutput {
    int status = 0;   // raw wait status
    std::string out;  // standard output bytes, complete
    std::string err;  // standard error bytes, complete
    bool success() const { return status == 0; }
};

// Runs `git` from the search path in `cwd`. The exit status is not judged here.
Result<ProcessOutput> command_output_with_env_timeout(const std::filesystem::path& cwd, const Args& args,
                                                      const EnvPairs& env, std::chrono::nanoseconds timeout);

// Standard output as text (lossy UTF-8, untrimmed) on success, else the message of git_error.
Result<std::string> git_text(const std::filesystem::path& cwd, std::initializer_list<std::string_view> args);
Result<std::string> git_owned(const std::filesystem::path& cwd, const Args& args);
Result<std::string> git_owned_env(const std::filesystem::path& cwd, const Args& args, const EnvPairs& env);

std::string git_error(const Args& args, const ProcessOutput& output);

// The environment a git child gets: the parent's without the variables that would redirect git to
// another repository, configuration or identity, hardened, with git's allocator keeping the memory
// it frees (see runner.cpp), then the caller's pairs. Exposed so tests can see exactly what git
// receives without starting it.
std::vector<std::string> child_environment(const EnvPairs& env);

// ---- Runs that stay in their repository ------------------------------------------------------
// git looks for a repository in its folder and then above it. For a folder the program has taken
// for a repository's top level (an open repository, a recent entry it reads) that must never
// happen: a nested repository whose .git went away would otherwise be read and written as the
// repository around it (a dotfiles repository in the home, a workspace of projects). So every run
// in a kept root is bound to it: git's search stops at the root's parent, whatever bytes the path
// holds, and git refuses there instead.
//
// The bound is the program's, not the user's. git splits GIT_CEILING_DIRECTORIES at every ':', so
// the parent's path (under "备份 10:30", say) is never put into it; the list begins with
// "/proc/self/fd/0/.." instead, the parent of what a process has on standard input, and the runner
// opens the root there. git resolves the entry in each process that reads it: git itself and the
// gits it starts with its own standard input (a pull's merge) stop at the root's parent, while
// hooks and filters get /dev/null or a pipe there, so a git a hook runs in another folder looks for
// its repository as from the user's own shell. The user's own list follows the entry. (An explicit
// GIT_DIR would bind as well, but it skips git's check of who owns the repository and reaches every
// hook as it is: the git a hook runs in a sub-folder would find no repository.) What git starts with
// a pipe on standard input (a fetch's index-pack) finds the repository afresh, unbound, a moment
// after git found it. A bound run's standard input is a folder that cannot be read: a command that
// needs empty input is given /dev/null as a file.
// Other folders (a sub-folder the user picks, a temporary work tree, a clone's parent) are left to
// git's own search.

// From now on, runs in `root` (links resolved) never look above it.
void keep_runs_in(const std::filesystem::path& root);

// The pairs a run in `cwd` takes: `env`, with the bound's GIT_CEILING_DIRECTORIES in front when
// `cwd` is a kept root. A caller whose pairs name GIT_CEILING_DIRECTORIES keeps its own, and the
// search of git (the first open of a sub-folder passes users_ceiling(), the deletion guard none at
// all).
EnvPairs bounded_to_folder(const std::filesystem::path& cwd, const EnvPairs& env);

// The user's own GIT_CEILING_DIRECTORIES (empty when unset) as a pair: a run that passes it looks
// for its repository above its folder as the user's own git would.
EnvPair users_ceiling();

// Whether `message` is the runner's own for a run it stopped at its time-out. What held git there
// (a configuration include of a FIFO nobody writes) holds the next run in the same place as well:
// a read that meets it ends with it rather than wait the limit again.
bool stopped_at_time_out(std::string_view message);

// ---- The end of the program -----------------------------------------------------------------
// A run belongs to the work of the thread that asks for it (velto::current_work, util/thread.h).

// The close: from now on every run of work that only reads is refused, and each one running is
// ended as a time-out ends it (SIGTERM to its process group, a grace, then SIGKILL) within 50 ms;
// runs of work that writes go on to their own end, their pipes read to the end.
void end_git_reads();

// Waits until no git child of the program is left, then refuses every run from then on: the
// process may leave without leaving one behind. For once the work that writes has ended (a write
// between two of its runs has no child and would be cut).
void refuse_git_once_idle();

// A place among the program's live git children for work between two git runs that must not be
// cut at the end of the program: a private index copied, written by git and renamed over the index
// (cut between its two renames, it would leave index.lock behind). Every git run holds one for the
// whole of its run as well. While one is held, refuse_git_once_idle waits.
class LiveWork {
public:
    // Refused once the program leaves; for work that only reads, once the close has begun too.
    static Result<LiveWork> enter(Work work);
    LiveWork(LiveWork&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    LiveWork(const LiveWork&) = delete;
    LiveWork& operator=(const LiveWork&) = delete;
    LiveWork& operator=(LiveWork&&) = delete;
    ~LiveWork();

private:
    LiveWork() = default;
    bool held_ = true;
};

namespace runner_testing {
// Tests only: every run gives up after at most `cap` (none: no cap), while its time-out message
// still names the run's own limit. Lets a test meet the 120 s and 20 s limits without waiting them.
void cap_wait(std::optional<std::chrono::nanoseconds> cap);
// Tests only: the "NAME=value" entries a child's environment is built from instead of the process's
// own (none: the process's). Lets a test play a parent started from a git hook without setenv
// while other threads run.
void set_parent_environment(std::optional<std::vector<std::string>> entries);
// Tests only: runs start again as before `end_git_reads` and `refuse_git_once_idle`, so one test
// executable can close the runner more than once.
void open_again();
}  // namespace runner_testing

// Standard output as git wrote it, every byte kept, on success; else the message of git_error.
// For what goes back into git or onto disk: paths, patches, file contents.
Result<std::string> git_bytes(const std::filesystem::path& cwd, const Args& args, const EnvPairs& env = {});

}  // namespace velto
