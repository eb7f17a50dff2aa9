#include "git/runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "git/run_hook.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/stub_git.h"
#include "util/thread.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;

// How long a run cut by its one-second time-out took, and the stub's `sleep 1` beside it, which
// ends by itself at that moment: the baseline a loaded machine slows alike.
struct CutAndBaseline {
    std::chrono::steady_clock::duration cut, baseline;
};

std::string in_ms(const CutAndBaseline& t) {
    using std::chrono::duration_cast, std::chrono::milliseconds;
    return "cut " + std::to_string(duration_cast<milliseconds>(t.cut).count()) + " ms, own end " +
           std::to_string(duration_cast<milliseconds>(t.baseline).count()) + " ms";
}

class StubRunner : public test::SandboxTest {
protected:
    void SetUp() override { test::install_stub_git(sandbox); }
    Result<ProcessOutput> run(Args args, EnvPairs env = {}, std::chrono::nanoseconds timeout = kGitTimeout) {
        return command_output_with_env_timeout(sandbox.root(), args, env, timeout);
    }

    // `args` cut at one second and the baseline take turns, three of each, and the fastest of each
    // counts; `check` sees every cut run's answer and how long it took.
    using CutCheck = std::function<void(const Result<ProcessOutput>&, std::chrono::steady_clock::duration)>;
    CutAndBaseline time_cut(const Args& args, const CutCheck& check) {
        using Clock = std::chrono::steady_clock;
        CutAndBaseline fastest{Clock::duration::max(), Clock::duration::max()};
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 1));
            auto start = Clock::now();
            auto own_end = run({"sleep", "1"});
            fastest.baseline = std::min(fastest.baseline, Clock::now() - start);
            EXPECT_TRUE(own_end) << own_end.error();
            start = Clock::now();
            auto out = run(args, {}, 1s);
            const auto elapsed = Clock::now() - start;
            fastest.cut = std::min(fastest.cut, elapsed);
            check(out, elapsed);
        }
        return fastest;
    }
};

TEST_F(StubRunner, DrainsMegabytesOnBothPipesAtOnce) {
    auto out = run({"flood", "8000000", "6000000"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->out.size(), 8000000u);
    EXPECT_EQ(out->err.size(), 6000000u);
    EXPECT_EQ(out->out.find_first_not_of('o'), std::string::npos);
}

// A large output moves page by page under its string, and the pages leave a hole in the reader's
// buffer that any other mapping of the program may take at once (another output's string, say):
// the buffer is let go around the hole, so what was mapped there keeps its pages. The test maps a
// page range of its own into each hole; on a busy machine the other reader's string may get there
// first, and is then what must stay whole.
TEST_F(StubRunner, AMappingMadeWhereALargeOutputsPagesWereStaysWhole) {
    std::mutex mutex;
    int moves = 0;
    std::vector<std::pair<void*, std::size_t>> placed;
    std::string taken;  // holes another mapping had taken before the test's could go there
    runner_testing::after_output_moved([&](void* hole, std::size_t size) {
        void* at = ::mmap(hole, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        const int error = errno;
        std::lock_guard lock(mutex);
        ++moves;
        if (at == MAP_FAILED) {
            taken += " " + std::string(std::strerror(error));
            return;
        }
        if (at != hole) {
            ::munmap(at, size);
            taken += " placed elsewhere";
            return;
        }
        static_cast<unsigned char*>(at)[0] = 0x5a;
        placed.emplace_back(at, size);
    });
    // Both beyond the largest block the C library takes from its heap: both are mapped, and move.
    auto out = run({"flood", "36000000", "34000000"});
    runner_testing::after_output_moved(nullptr);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out.size(), 36000000u);
    EXPECT_EQ(out->out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(out->err.size(), 34000000u);
    EXPECT_EQ(out->err.find_first_not_of('e'), std::string::npos);
    ASSERT_EQ(moves, 2) << "both outputs move under their strings";
    if (!taken.empty()) std::printf("a hole another mapping took first:%s\n", taken.c_str());
    for (const auto& [at, size] : placed) {
        // msync fails on a range that is no longer mapped whole.
        EXPECT_EQ(::msync(at, size, MS_ASYNC), 0) << "the mapping in the hole was unmapped";
        if (::msync(at, size, MS_ASYNC) == 0) {
            EXPECT_EQ(static_cast<unsigned char*>(at)[0], 0x5a);
            ::munmap(at, size);
        }
    }
}

// Every byte comes back where git put it, whatever the output's size: small ones are copied, large
// ones mostly moved page by page under the string that holds them.
TEST_F(StubRunner, OutputOfEverySizeComesBackByteForByte) {
    struct Case {
        const char* name;
        std::size_t bytes;
    } cases[] = {
        {"a few bytes", 5},
        {"more than a short string holds in itself", 20},
        {"a page and a byte", 4097},
        {"a byte short of a megabyte", (1u << 20) - 1},
        {"a megabyte, a page and three bytes", (1u << 20) + 4099},
        {"forty megabytes and three bytes", 40'000'003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected(c.bytes, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull ^ c.bytes;
        for (char& byte : expected) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<char>(x >> 56);
        }
        const std::filesystem::path file = sandbox.root() / "output";
        test::write_file(file, expected);
        auto out = run({"cat", file.string()});
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->out.size(), expected.size());
        EXPECT_TRUE(out->out == expected) << "first difference at "
                                          << std::mismatch(expected.begin(), expected.end(), out->out.begin()).first - expected.begin();
    }
}

TEST_F(StubRunner, FailureMessagePicksDetailAndRedactsIt) {
    struct Case {
        const char* name;
        Args args;
        std::string expected;
    } cases[] = {
        {"stdout only, trimmed and redacted", {"exit", "1", "  bad https://u:tok@h.example/r?x=1 \\n", ""},
         "Git 命令失败：bad https://h.example/r[参数已隐藏]"},
        {"stderr preferred over stdout", {"exit", "2", "out", "\\n err \\n"}, "Git 命令失败：err"},
        {"both empty names the command", {"exit", "3"}, "Git 命令失败：git exit 3"},
        {"white space only counts as empty", {"exit", "4", " \\n", "\\t"}, "Git 命令失败：git exit 4  \\n \\t"},
        {"killed by a signal is a failure", {"signal"}, "Git 命令失败：git signal"},
        // The command names a path by its bytes; the message shows it decoded.
        {"the named command decoded", {"exit", "5", "", "", "caf\xe9.txt"}, "Git 命令失败：git exit 5   caf\uFFFD.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = git_owned(sandbox.root(), c.args);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), c.expected);
    }
}

TEST_F(StubRunner, OutputIsLossyUtf8AndUntrimmed) {
    auto text = git_owned(sandbox.root(), {"exit", "0", "ok \\xff\\xfe 中\\n"});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "ok \uFFFD\uFFFD 中\n");
    auto raw = run({"exit", "0", "\\xff"});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->out, "\xff");  // the runner itself hands back bytes
}

TEST_F(StubRunner, EnvironmentIsHardenedAndCallerPairsComeLast) {
    sandbox.set_env("GIT_TRACE", "1");
    sandbox.set_env("GIT_TRACE2_EVENT", "/tmp/x");
    sandbox.set_env("GIT_ASKPASS", "/usr/bin/ksshaskpass");
    sandbox.set_env("VELTO_PARENT_VALUE", "kept");
    auto out = run({"env"}, {{"GIT_TERMINAL_PROMPT", "1"}, {"EXTRA", "a"}, {"EXTRA", "b"}});
    ASSERT_TRUE(out) << out.error();
    auto has = [&](const std::string& line) { return ("\n" + out->out).find("\n" + line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=1"));
    EXPECT_TRUE(has("GCM_INTERACTIVE=Never"));
    EXPECT_TRUE(has("GIT_OPTIONAL_LOCKS=0"));
    EXPECT_TRUE(has("GIT_ASKPASS="));
    EXPECT_TRUE(has("SSH_ASKPASS="));
    EXPECT_TRUE(has("SSH_ASKPASS_REQUIRE=never"));
    EXPECT_TRUE(has("EXTRA=b"));
    EXPECT_FALSE(has("EXTRA=a"));
    EXPECT_TRUE(has("VELTO_PARENT_VALUE=kept"));
    EXPECT_EQ(out->out.find("GIT_TRACE"), std::string::npos);
}

TEST_F(StubRunner, TraceVariablesOfTheParentNeverReachGit) {
    struct Case {
        const char* name;
        std::string entry;
        bool kept;
    } cases[] = {
        {"trace", "GIT_TRACE=1", false},
        {"curl trace", "GIT_TRACE_CURL=/tmp/t", false},
        {"curl verbose", "GIT_CURL_VERBOSE=1", false},
        {"packet trace", "GIT_TRACE_PACKET=1", false},
        {"trace2 normal target", "GIT_TRACE2=/tmp/t", false},
        {"trace2 event target", "GIT_TRACE2_EVENT=/tmp/t", false},
        {"trace2 perf target", "GIT_TRACE2_PERF=/tmp/t", false},
        {"trace2 configuration listing", "GIT_TRACE2_CONFIG_PARAMS=*", false},
        {"trace2 environment listing", "GIT_TRACE2_ENV_VARS=GIT_CONFIG_VALUE_0", false},
        {"trace2 brief", "GIT_TRACE2_BRIEF=1", false},
        {"trace2 nesting", "GIT_TRACE2_EVENT_NESTING=9", false},
        {"trace2 parent session", "GIT_TRACE2_PARENT_SID=abc", false},
        {"trace2 empty", "GIT_TRACE2=", false},
        {"a name that only begins alike", "GIT_TRACE2X=1", true},
        {"the redaction switch of git's trace", "GIT_TRACE_REDACT=0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_testing::set_parent_environment(std::vector<std::string>{"PATH=/usr/bin", c.entry});
        const auto env = child_environment({});
        runner_testing::set_parent_environment(std::nullopt);
        EXPECT_EQ(std::count(env.begin(), env.end(), c.entry), c.kept ? 1 : 0);
    }
}

TEST_F(StubRunner, TimeOutKillsTheRunAndNamesWholeSeconds) {
    const auto t = time_cut({"sleep", "30"}, [](const Result<ProcessOutput>& out, auto elapsed) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Git 操作超过 1 秒，已停止以避免界面一直等待。");
        EXPECT_GE(elapsed, 1s);
    });
    EXPECT_LT(t.cut, t.baseline + 2s) << in_ms(t);
}

TEST_F(StubRunner, TimeOutEndsChildrenThatHoldThePipes) {
    const auto t = time_cut({"hold", "30"}, [](const Result<ProcessOutput>& out, auto) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Git 操作超过 1 秒，已停止以避免界面一直等待。");
    });
    EXPECT_LT(t.cut, t.baseline + 2s) << in_ms(t);
}

TEST_F(StubRunner, ProcessOutsideTheGroupHoldingPipesCannotOutlastTheTimeOut) {
    const auto t = time_cut({"escape", "30"}, [](const Result<ProcessOutput>& out, auto) { ASSERT_FALSE(out); });
    EXPECT_LT(t.cut, t.baseline + 2s) << in_ms(t);
}

TEST_F(StubRunner, TimeOutKillsWhatIgnoresTheRequestToEnd) {
    // The group is asked to end first (git removes its locks then); what ignores that is killed
    // after a short grace, long before its own sleep would end.
    auto start = std::chrono::steady_clock::now();
    auto out = run({"stubborn", "120"}, {}, 1s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Git 操作超过 1 秒，已停止以避免界面一直等待。");
    EXPECT_LT(elapsed, 30s);
}

// The set of signals a "SigIgn:" or "SigBlk:" line of /proc/PID/status names, as a bit mask.
std::uint64_t signal_mask(const std::string& status, std::string_view field) {
    const std::size_t at = ("\n" + status).find("\n" + std::string(field) + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

TEST_F(StubRunner, GitEndsOnSigtermWhateverTheProgramWasStartedToIgnore) {
    // A program started with its signals ignored (nohup, a shell's background job, a service
    // manager) and its stop signals blocked: git's SIGTERM, which the time-out and the close end it
    // with, is at its default again, and so is SIGPIPE; the others stay as the program got them.
    struct Case {
        const char* name;
        int signal;
        bool ignored_in_git;
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGPIPE", SIGPIPE, false},
        {"SIGHUP", SIGHUP, true},
        {"SIGINT", SIGINT, true},
    };
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[4];
    for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(cases[i].signal, &ignore, &before[i]), 0);
    sigset_t stop, mask_before;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&stop, s);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &mask_before), 0);
    auto out = run({"signals"});
    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    for (std::size_t i = 0; i < 4; ++i) ::sigaction(cases[i].signal, &before[i], nullptr);

    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->status, 0) << out->err;
    const std::uint64_t ignored = signal_mask(out->out, "SigIgn");
    const std::uint64_t blocked = signal_mask(out->out, "SigBlk");
    ASSERT_NE(ignored, ~0ull) << out->out;
    ASSERT_NE(blocked, ~0ull) << out->out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((ignored >> (c.signal - 1) & 1) != 0, c.ignored_in_git) << out->out;
        EXPECT_EQ(blocked >> (c.signal - 1) & 1, 0u) << out->out;
    }
}

TEST_F(StubRunner, ChildThatCannotStartIsAMessage) {
    auto out = command_output_with_env_timeout(sandbox.root() / "missing", {"exit", "0"}, {}, kGitTimeout);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "无法启动 Git：No such file or directory");
    sandbox.set_env("PATH", (sandbox.root() / "nowhere").string());
    auto none = run({"exit", "0"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("无法启动 Git：", 0), 0u);
}


// Whether a thread of this process has a child process: a run's child has started.
bool has_child_process() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        std::string pid;
        if (children >> pid) return true;
    }
    return false;
}

bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The end of the program, as main takes the runner through it; every test opens it again.
class ClosingRunner : public StubRunner {
protected:
    void TearDown() override { runner_testing::open_again(); }

    // The run on a thread of its own that does `work`, and when it ended.
    struct Running {
        std::thread thread;
        Result<ProcessOutput> result = fail("not ended");
        std::chrono::steady_clock::time_point ended;
    };
    void start(Running& r, std::optional<Work> work, Args args) {
        r.thread = std::thread([this, &r, work, args = std::move(args)] {
            std::optional<WorkScope> doing;
            if (work) doing.emplace(*work);
            r.result = run(args);
            r.ended = std::chrono::steady_clock::now();
        });
    }
};

TEST_F(ClosingRunner, TheCloseEndsRunningReadsAndLetsWritesRunToTheirEnd) {
    struct Case {
        const char* name;
        std::optional<Work> work;  // none: the thread's own, as no start point named it
        Args args;
        bool ended;  // by the close, rather than by itself
    } cases[] = {
        {"a read", Work::Reads, {"sleep", "120"}, true},
        {"a read whose helper holds the pipes", Work::Reads, {"hold", "120"}, true},
        // What a write prints after the close is read whole: a git cut off from its pipes would
        // die of SIGPIPE on its next warning.
        {"a write that prints after the close", Work::Writes, {"late", "1", "100000", "3000000"}, false},
        {"a run on a thread nobody named", std::nullopt, {"late", "1", "10", "10"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_testing::open_again();
        Running r;
        start(r, c.work, c.args);
        ASSERT_TRUE(eventually(has_child_process));
        const auto closed = std::chrono::steady_clock::now();
        end_git_reads();
        r.thread.join();
        if (c.ended) {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(), "程序正在退出，Git 读取已停止。");
            // Goal: within a second of the close; a loaded machine may stretch it.
            EXPECT_LT(r.ended - closed, 10s);
            std::printf("%s: ended %lld ms after the close\n", c.name,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - closed).count()));
        } else {
            ASSERT_TRUE(r.result) << r.result.error();
            EXPECT_EQ(r.result->status, 0);
            EXPECT_EQ(r.result->out.size(), std::stoul(c.args[2]));
            EXPECT_EQ(r.result->err.size(), std::stoul(c.args[3]));
        }
        EXPECT_FALSE(has_child_process());
    }
}

TEST_F(ClosingRunner, AfterTheCloseReadsAreRefusedAndWritesStillRun) {
    end_git_reads();
    {
        WorkScope reading(Work::Reads);
        auto out = run({"exit", "0", "x"});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "程序正在退出，Git 读取已停止。");
        // A helper thread does the work of the thread that started it.
        auto beside = start_beside([&] { return run({"exit", "0", "x"}); });
        EXPECT_FALSE(beside.get());
    }
    WorkScope writing(Work::Writes);
    auto out = run({"exit", "0", "x"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "x");
}

TEST_F(ClosingRunner, LeavingWaitsForTheLastChildThenRefusesEveryRun) {
    Running r;
    start(r, Work::Writes, {"sleep", "1"});
    ASSERT_TRUE(eventually(has_child_process));
    end_git_reads();
    refuse_git_once_idle();
    EXPECT_FALSE(has_child_process());
    r.thread.join();
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->status, 0);
    WorkScope writing(Work::Writes);
    auto out = run({"exit", "0"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "程序正在退出，不再启动 Git。");
}

TEST_F(ClosingRunner, LeavingWaitsForWorkHeldBetweenRunsAndTheCloseRefusesNewReadWork) {
    // Work between two git runs (a private index swapped in) holds its place as a read would:
    // the close does not cut it, leaving waits for it, and once the close has begun no read work
    // of that kind begins.
    std::promise<void> entered_promise, release_promise;
    auto entered = entered_promise.get_future();
    auto release = release_promise.get_future();
    std::atomic<bool> released{false};
    std::thread holder([&] {
        auto held = LiveWork::enter(Work::Reads);
        EXPECT_TRUE(held) << held.error();
        entered_promise.set_value();
        release.wait();
        released = true;
    });
    entered.wait();

    std::atomic<bool> closed{false}, left{false}, released_when_left{false};
    std::atomic<int> leaver_tid{0};
    std::thread leaver([&] {
        leaver_tid = static_cast<int>(::gettid());
        end_git_reads();
        closed = true;
        refuse_git_once_idle();
        released_when_left = released.load();
        left = true;
    });
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    {
        auto read = LiveWork::enter(Work::Reads);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "程序正在退出，Git 读取已停止。");
        auto write = LiveWork::enter(Work::Writes);
        EXPECT_TRUE(write) << write.error();
    }
    // Leaving has gone to sleep until the held work ends, or has wrongly gone on.
    ASSERT_TRUE(eventually([&] { return left.load() || test::thread_sleeps(leaver_tid); }));
    EXPECT_FALSE(left.load()) << "the program left while work was held";
    release_promise.set_value();
    holder.join();
    leaver.join();
    EXPECT_TRUE(released_when_left.load());
    auto after = LiveWork::enter(Work::Writes);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "程序正在退出，不再启动 Git。");
}

class RealGitRunner : public test::SandboxTest {};

// Whether `file` holds a whole line: a script's `echo $$ > file` is done with it.
bool whole_line_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    return std::getline(in, line) && !in.eof() && !line.empty();
}

// git at its time-out while it holds its locks, behind a filter or hook that would take five
// minutes and says so on standard error.
class TimedOutGit : public test::SandboxTest {
protected:
    void TearDown() override { runner_testing::cap_wait(std::nullopt); }
};

TEST_F(TimedOutGit, LeavesNoLockAndNoProcessBehind) {
    struct Case {
        const char* name;
        std::function<void(const test::Repo&)> prepare;
        const char* slow;  // the filter's "clean" or "smudge", or the hook's name
        Args args;
    } cases[] = {
        {"add with a slow clean filter", [](const test::Repo& r) { r.write("slow.txt", "changed\n"); }, "clean",
         {"add", "--", "slow.txt"}},
        {"commit of a path with a slow hook", [](const test::Repo& r) { r.write("plain.txt", "changed\n"); },
         "pre-commit", {"commit", "-m", "x", "--", "plain.txt"}},
        {"switch with a slow smudge filter",
         [](const test::Repo& r) {
             r.branch("other");
             r.checkout("other");
             r.commit_file("slow.txt", "other\n", "other");
             r.checkout("main");
         },
         "smudge", {"switch", "other"}},
        {"stash with a slow clean filter", [](const test::Repo& r) { r.write("slow.txt", "changed\n"); }, "clean",
         {"stash"}},
        // The pull's merge is a git of its own in the group, with its own index.lock to remove
        // once the pull itself has gone.
        {"pull with a slow smudge filter",
         [this](const test::Repo& r) {
             auto origin = test::Repo::clone(r.path().string(), sandbox.dir("origin-of-" + r.path().filename().string()));
             origin.commit_file("slow.txt", "upstream\n", "upstream");
             r.git({"remote", "add", "origin", origin.path().string()});
         },
         "smudge", {"pull", "--no-rebase", "origin", "main"}},
    };
    const std::filesystem::path pid_file = sandbox.root() / "slow.pid";
    const std::filesystem::path script = sandbox.root() / "slow.sh";
    test::write_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\necho 'slow: five minutes' >&2\nsleep 300\ncat\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        auto repo = test::Repo::init(sandbox.dir(std::string("repo-") + c.slow + "-" + c.args[0]));
        repo.write(".gitattributes", "slow.txt filter=slow\n");
        repo.write("slow.txt", "first\n");
        repo.write("plain.txt", "first\n");
        repo.commit("first");
        repo.git({"config", "filter.slow.clean", "cat"});
        repo.git({"config", "filter.slow.smudge", "cat"});
        c.prepare(repo);
        if (std::string_view(c.slow) == "pre-commit") {
            std::filesystem::copy_file(script, repo.path() / ".git/hooks/pre-commit");
        } else {
            repo.git({"config", std::string("filter.slow.") + c.slow, script.string()});
        }

        // The cut comes a second after the slow step began: what git does before it (a pull's
        // fetch and merge) takes what it takes on a loaded machine, and is never what is cut.
        runner_testing::cap_wait_after([&] { return whole_line_in(pid_file); }, 1s);
        auto out = git_owned(repo.path(), c.args);
        runner_testing::cap_wait(std::nullopt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Git 操作超过 120 秒，已停止以避免界面一直等待。");
        ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the slow step never ran";

        std::vector<std::string> locks;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(repo.path() / ".git")) {
            if (entry.path().extension() == ".lock") locks.push_back(entry.path().string());
        }
        EXPECT_TRUE(locks.empty()) << locks.front();
        std::ifstream pid_text(pid_file);
        int pid = 0;
        pid_text >> pid;
        ASSERT_GT(pid, 1);
        // Signalled with git's group, the slow step ends once the kernel runs it again, which on a
        // busy machine may come just after the run returned; one the run left alone sleeps on for
        // its five minutes.
        EXPECT_TRUE(eventually([&] { return !test::process_running(pid); })) << "the slow " << c.slow << " outlived the run";
        // The user's own next git works at once.
        repo.write("next.txt", "next\n");
        EXPECT_NO_THROW(repo.git({"add", "next.txt"}));
    }
}

TEST_F(RealGitRunner, FastCommandDoesNotWaitForThePollInterval) {
    // `true` as git exits at once, so the runner's own waiting is what is measured. The fastest of
    // twenty runs is taken: a loaded machine slows some runs, but a wait for the 50 ms poll
    // interval would be in every one, so only that interval itself is the bound, on top of what
    // starting `true` and waiting for its end takes on this machine now: a plain spawn and wait,
    // taking turns with the runner, the fastest of twenty too.
    std::filesystem::create_symlink("/bin/true", sandbox.bin() / "git");
    sandbox.prepend_path(sandbox.bin());
    using Clock = std::chrono::steady_clock;
    auto fastest = Clock::duration::max(), baseline = Clock::duration::max();
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        pid_t pid = 0;
        char name[] = "true";
        char* const argv[] = {name, nullptr};
        ASSERT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        baseline = std::min(baseline, Clock::now() - start);
        start = Clock::now();
        ASSERT_TRUE(command_output_with_env_timeout(sandbox.root(), {}, {}, kGitTimeout));
        fastest = std::min(fastest, Clock::now() - start);
    }
    EXPECT_LT(fastest, baseline + 50ms) << "spawn and wait alone: "
                                        << std::chrono::duration_cast<std::chrono::microseconds>(baseline).count() << " us";
}

TEST_F(RealGitRunner, OutputComesBackByteForByteAtEverySize) {
    // Sizes around the page, the first buffer, a copied slice and a power of two of the log's
    // size; bytes of every value, NULs included, so a slice landing in the wrong place shows.
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"a page and one", 4097},
        {"one short of the first buffer", 256 * 1024 - 1},
        {"the first buffer exactly", 256 * 1024},
        {"a slice and a bit", (1u << 20) + 7},
        {"just past 16 MiB", (16u << 20) + 3},
    };
    auto repo = test::Repo::init(sandbox.dir("repo"));
    std::uint64_t rng = 0x9E3779B97F4A7C15ull;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.size, '\0');
        for (char& b : bytes) {
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<char>(rng >> 56);
        }
        repo.write("blob.bin", bytes);
        const std::string id = repo.git_line({"hash-object", "-w", "blob.bin"});
        auto out = command_output_with_env_timeout(repo.path(), {"cat-file", "blob", id}, {}, kGitTimeout);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->status, 0);
        EXPECT_EQ(out->err, "");
        ASSERT_EQ(out->out.size(), bytes.size());
        EXPECT_TRUE(out->out == bytes);
    }
}

TEST_F(RealGitRunner, GitTraceInTheParentDoesNotReachGit) {
    sandbox.set_env("GIT_TRACE", "1");
    sandbox.set_env("GIT_TRACE2", "1");
    auto out = command_output_with_env_timeout(sandbox.root(), {"version"}, {}, kGitTimeout);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->err, "");
    EXPECT_EQ(out->out.rfind("git version ", 0), 0u);
}

TEST_F(RealGitRunner, GitSpeaksEnglishUnderAChineseLocaleButKeepsUtf8Text) {
    if (!test::locale_available("zh_CN.UTF-8")) GTEST_SKIP() << "zh_CN.UTF-8 locale not installed";
    sandbox.set_env("LANG", "zh_CN.UTF-8");
    sandbox.set_env("LC_ALL", "zh_CN.UTF-8");
    sandbox.set_env("LANGUAGE", "zh_CN:zh");
    auto plain = sandbox.dir("plain");
    auto not_repo = git_text(plain, {"rev-parse", "--show-toplevel"});
    ASSERT_FALSE(not_repo);
    EXPECT_NE(not_repo.error().find("not a git repository"), std::string::npos) << not_repo.error();

    auto repo = test::Repo::init(sandbox.dir("仓库"));
    repo.commit_file("文件 一.txt", "内容\n", "提交：中文说明");
    auto subject = git_text(repo.path(), {"log", "-1", "--format=%s"});
    ASSERT_TRUE(subject) << subject.error();
    EXPECT_EQ(*subject, "提交：中文说明\n");
    auto names = git_text(repo.path(), {"-c", "core.quotePath=false", "ls-files"});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, "文件 一.txt\n");
}

// The dynamic loader that runs this test, which lists the tunables an environment gives a
// program; empty when none is mapped (not a glibc system).
std::string dynamic_loader() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/ld-linux", slash) != std::string::npos) return line.substr(slash);
    }
    return {};
}

// What glibc makes of the child's GLIBC_TUNABLES: a misspelt name or separator would be dropped
// without a word, and git would go back to giving its freed memory away per object.
TEST_F(RealGitRunner, GitKeepsFreedMemoryUnlessTheUserTunedItOtherwise) {
    const std::string loader = dynamic_loader();
    if (loader.empty()) GTEST_SKIP() << "no glibc dynamic loader mapped";
    struct Case {
        const char* name;
        std::optional<std::string> users;  // the parent's GLIBC_TUNABLES
        std::vector<std::string> expected;  // lines of the loader's list
    } cases[] = {
        {"none set", std::nullopt,
         {"glibc.malloc.trim_threshold: 0x4000000", "glibc.malloc.mmap_threshold: 0x2000000"}},
        {"set but empty", "",
         {"glibc.malloc.trim_threshold: 0x4000000", "glibc.malloc.mmap_threshold: 0x2000000"}},
        {"another tunable of the user's", "glibc.malloc.arena_max=2",
         {"glibc.malloc.trim_threshold: 0x4000000", "glibc.malloc.arena_max: 0x2"}},
        {"the user's own trim threshold", "glibc.malloc.trim_threshold=4096",
         {"glibc.malloc.trim_threshold: 0x1000", "glibc.malloc.mmap_threshold: 0x2000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> parent{"PATH=/usr/bin"};
        if (c.users) parent.push_back("GLIBC_TUNABLES=" + *c.users);
        runner_testing::set_parent_environment(parent);
        const auto env = child_environment({});
        runner_testing::set_parent_environment(std::nullopt);
        const auto tunables = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GLIBC_TUNABLES="); });
        ASSERT_TRUE(tunables != env.end()) << "git gets no GLIBC_TUNABLES";
        test::ProcessOptions options;
        options.env = {{"GLIBC_TUNABLES", tunables->substr(tunables->find('=') + 1)}};
        const test::ProcessRun listed = test::run_process({loader, "--list-tunables"}, options);
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        for (const std::string& line : c.expected) {
            EXPECT_NE(("\n" + listed.out).find("\n" + line + " "), std::string::npos) << line << " in\n" << listed.out;
        }
    }
}

TEST_F(RealGitRunner, ChildEnvironmentMovesLcAllToCharacterTypeOnly) {
    sandbox.set_env("LC_ALL", "zh_CN.UTF-8");
    sandbox.set_env("LANGUAGE", "zh_CN");
    auto env = child_environment({});
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_TRUE(has("LC_CTYPE=zh_CN.UTF-8"));
    EXPECT_TRUE(has("LC_MESSAGES=C"));
    EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("LC_ALL=", 0) == 0 || e.rfind("LANGUAGE=", 0) == 0;
    }));
    auto overridden = child_environment({{"LC_MESSAGES", "de_DE.UTF-8"}});
    EXPECT_NE(std::find(overridden.begin(), overridden.end(), "LC_MESSAGES=de_DE.UTF-8"), overridden.end());
}

}  // namespace
}  // namespace velto
