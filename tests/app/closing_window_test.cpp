// Closing the program's window while background work runs: the real executable, on a private X
// server, with a repository bound to an identity whose token sits in the private keyring, so the
// start-up does what a user's does (the access check, the automatic open, the automatic refresh
// and fetch). A chosen git run is held until the window is gone, so every close lands while that
// worker is inside its work; the work only reads, so the close ends it: each run must end with
// status 0 at once, leave no git of the program running and leave the program's files whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/chrome_harness.h"
#include "support/https_git_server.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/saved_session.h"
#include "support/window_waits.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogin = "velto-user";
constexpr const char* kToken = "closing-token-7Qm2";

struct Case {
    const char* name;
    const char* held;  // the git command whose runs wait until the window is gone
    const char* next;  // a git command the worker would run after the held one ("": none to see)
    int click_x, click_y;  // pressed (in the window) until a run is held; negative: nothing
    int closes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The window's place on the screen, as the X server has it.
struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
};

std::string status_of(const ProcessRun& run) {
    return run.signal ? "signal " + std::to_string(run.signal) : std::to_string(run.exit_code);
}

std::optional<Placed> velto_window() {
    ProcessOptions options;
    options.timeout = 20s;
    const std::string found = run_process({"xdotool", "search", "--onlyvisible", "--name", "^velto$"}, options).out;
    if (found.empty()) return std::nullopt;
    const std::string id = found.substr(0, found.find('\n'));
    std::istringstream geometry(run_process({"xdotool", "getwindowgeometry", "--shell", id}, options).out);
    Placed placed;
    for (std::string line; std::getline(geometry, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") placed.x = value;
        if (key == "Y") placed.y = value;
        if (key == "WIDTH") placed.width = value;
        if (key == "HEIGHT") placed.height = value;
    }
    if (placed.width == 0) return std::nullopt;
    return placed;
}

// How one run of the program ended once its window was closed.
struct Closed {
    ProcessRun run;
    std::optional<std::chrono::milliseconds> gone_to_exit;  // from the window's going to the process's end
};

class ClosingProgram : public SandboxTest {
protected:
    void SetUp() override {
        if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
        VELTO_REQUIRE_PRIVATE_KEYRING();
        served = sandbox.dir("served");
        const HttpsGitServer::Options o{kLogin, kToken, HttpsGitServer::Mode::Serve, ""};
        server = std::make_unique<HttpsGitServer>(served, sandbox.dir("server"), o);
        display = std::make_unique<PrivateDisplay>(false);

        // The team's repository on the server, and the user's clone of it with a change in its
        // working tree.
        Repo::init_bare(served / "team/app.git");
        Repo seed = Repo::init(sandbox.dir("seed"));
        seed.commit_file("说明.md", "# 示例项目\n", "初始提交");
        seed.commit_file("文档/指南.md", "第一版\n", "添加使用指南");
        seed.git({"push", (served / "team/app.git").string(), "main"});
        const std::string url = server->url("team/app.git");
        Repo clone = Repo::clone((served / "team/app.git").string(), sandbox.dir("app"));
        clone.git({"remote", "set-url", "origin", url});
        clone.write("文档/指南.md", "第二版\n");

        // The identity, its token, the binding a passed check made, the recent list and the
        // preferences, as an earlier session left them.
        session.repo = fs::canonical(clone.path()).string();
        session.url = url;
        session.login = kLogin;
        session.token = kToken;
        session.save();
    }

    void TearDown() override { session.forget_token(); }

    // Starts the program (holding runs of `held`, when given), waits until `ready` holds (pressing
    // `click` until then), takes a picture when `shot` is given, closes the window with its own
    // close button and returns how the process ended.
    Closed close_when(const char* held, const std::function<bool()>& ready, std::optional<ScreenPoint> click,
                      const fs::path& mark, const fs::path& shot) {
        ProcessOptions options;
        options.env = {{"HOME", sandbox.home().string()}, {"GIT_SSL_CAINFO", server->ca_file().string()}};
        if (held) {
            options.env.push_back({"VELTO_TEST_HOLD_GIT", held});
            options.env.push_back({"VELTO_TEST_HOLD_MARK", mark.string()});
        }
        options.stdin_mode = Stdin::Null;
        options.timeout = 180s;
        Closed closed;
        std::atomic<bool> ended{false};
        Clock::time_point ended_at;
        std::thread program([&] {
            closed.run = run_process({VELTO_EXECUTABLE}, options);
            ended_at = Clock::now();
            ended = true;
        });
        std::optional<Placed> placed;
        wait_until([&] { return ended || (placed = velto_window()).has_value(); }, kWindowWait);
        if (placed && click) {
            // The row is there once the access check passed and the repository opened.
            ClickGesture how;
            how.tries = 20;
            how.per_try = 3s;
            const ScreenPoint row{placed->x + click->x, placed->y + click->y};
            click_until(row, [&] { return ended || ready(); }, nullptr, how);
        }
        const bool ready_seen = wait_until([&] { return ended || ready(); }, kWindowWait) && !ended;
        if (ready_seen && !shot.empty()) {
            // What the window shows while the worker waits, once it is drawn (the spinners turn).
            if (placed) {
                const ScreenArea content = program_content(placed->x, placed->y, placed->width, placed->height);
                screen_at_rest(display->name(), nullptr, content);
            }
            ProcessOptions picture;
            picture.timeout = 60s;
            run_process({"import", "-window", "root", shot.string()}, picture);
        }
        std::optional<Clock::time_point> gone_at;
        if (placed && ready_seen) {
            // The title bar's close button, 11 pixels in from the right edge and 46 wide.
            const ScreenPoint close{placed->x + placed->width - 11 - 23, placed->y + 20};
            ClickGesture how;
            how.tries = 10;
            how.per_try = 5s;
            if (click_until(close, [&] { return ended || !velto_window(); }, nullptr, how)) gone_at = Clock::now();
        }
        wait_until([&] { return ended.load(); }, 60s);
        if (!ended) {
            ADD_FAILURE() << "the program did not end within a minute of its window closing";
        }
        program.join();
        if (gone_at) closed.gone_to_exit = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - *gone_at);
        EXPECT_TRUE(ready_seen) << "the work never began; output:\n" << closed.run.err;
        EXPECT_TRUE(placed.has_value()) << "the window never appeared";
        return closed;
    }

    fs::path served;
    std::unique_ptr<HttpsGitServer> server;
    std::unique_ptr<PrivateDisplay> display;
    SavedSession session;
};

class Closing : public ClosingProgram, public ::testing::WithParamInterface<Case> {};

TEST_P(Closing, EveryCloseWhileTheWorkerReadsEndsAtOnceWithStatusZero) {
    const Case& c = GetParam();
    const fs::path mark = sandbox.root() / "held";
    std::string statuses;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < c.closes; ++i) {
        SCOPED_TRACE("close " + std::to_string(i + 1));
        fs::path shot;
        if (i == 0) {
            std::string name = std::string("velto-closing-") + c.name + ".png";
            std::replace(name.begin(), name.end(), ' ', '-');
            shot = fs::path(VELTO_EXECUTABLE).parent_path() / name;
        }
        fs::remove(mark);
        std::optional<ScreenPoint> click;
        if (c.click_x >= 0) click = ScreenPoint{c.click_x, c.click_y};
        const Closed closed = close_when(c.held, [&] { return fs::exists(mark); }, click, mark, shot);
        const ProcessRun& run = closed.run;
        statuses += (statuses.empty() ? "" : " ") + status_of(run);
        if (closed.gone_to_exit) slowest = std::max(slowest, *closed.gone_to_exit);
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_FALSE(run.timed_out);
        // Nothing kept the program past its window: the held run, released once the window was
        // gone, is refused (or the process has left before it asks again), so the worker never
        // gets to its next command.
        const std::string asked = fs::exists(mark) ? read_file(mark) : "";
        if (*c.next) {
            EXPECT_EQ(asked.find(c.next), std::string::npos) << asked;
        }
        ASSERT_TRUE(closed.gone_to_exit.has_value());
        EXPECT_LT(*closed.gone_to_exit, 10s);
        session.expect_whole();
        if (HasFatalFailure()) break;
    }
    std::printf("%s: %d closes, exit statuses: %s, slowest exit after the window went: %lld ms\n", c.name, c.closes,
                statuses.c_str(), static_cast<long long>(slowest.count()));
}

// The start-up's access check of the recent repository (before it opens), the automatic refresh's
// check of HEAD and its fetch once the repository is open, and the diff of a changed file the user
// picked. A fetch that went on would read the whole repository afterwards.
INSTANTIATE_TEST_SUITE_P(Workers, Closing,
                         ::testing::Values(Case{"recent check", "ls-remote", "", -1, -1, 6},
                                           Case{"refresh", "rev-parse --verify -q HEAD", "", -1, -1, 6},
                                           Case{"fetch", "fetch", "status --porcelain=2", -1, -1, 6},
                                           // The changed file's row in the history page's working-tree list.
                                           Case{"diff load", "diff", "", 330, 768, 6}),
                         [](const auto& param) {
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (ch == ' ') ch = '_';
                             }
                             return name;
                         });

// SIGTERM (a desktop's logout), SIGHUP (a closed terminal) and SIGINT (Ctrl+C) close the window
// as its close button does: the program ends with status 0, its files whole.
TEST_F(ClosingProgram, EveryStopSignalEndsTheProgramAsItsCloseButtonDoes) {
    struct SignalCase {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundProcess velto({"env", "HOME=" + sandbox.home().string(), "GIT_SSL_CAINFO=" + server->ca_file().string(),
                                 VELTO_EXECUTABLE},
                                (sandbox.root() / "velto-output.log").string());
        ASSERT_TRUE(wait_until([&] { return velto_window().has_value() || !velto.running(); }, kWindowWait));
        ASSERT_TRUE(velto.running()) << read_file(sandbox.root() / "velto-output.log");
        const auto sent = Clock::now();
        ASSERT_EQ(::kill(velto.pid(), c.signal), 0);
        ASSERT_TRUE(wait_until([&] { return !velto.running(); }, 60s)) << "the program did not end";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        const int status = velto.wait_status().value_or(-1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_LT(took, 10s);
        std::printf("%s: exit %lld ms after the signal\n", c.name, static_cast<long long>(took.count()));
        session.expect_whole();
    }
}

// A stop signal the program was started to ignore stays ignored (nohup ignores SIGHUP, a shell's
// background job SIGINT, and a user may ignore SIGTERM): it neither closes the window nor ends the
// program, while the others still close it as its close button does.
TEST_F(ClosingProgram, AStopSignalIgnoredAtTheStartStaysIgnored) {
    struct SignalCase {
        const char* name;
        const char* ignored_name;  // as the shell's trap names it
        int ignored;
        int ending;
    } cases[] = {
        {"SIGHUP ignored, as nohup starts it", "HUP", SIGHUP, SIGTERM},
        {"SIGINT ignored, as a shell starts a job in the background", "INT", SIGINT, SIGTERM},
        {"SIGTERM ignored", "TERM", SIGTERM, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell ignores the signal and becomes the program, which gets it ignored as nohup's gets it.
        BackgroundProcess velto({"sh", "-c", std::string("trap '' ") + c.ignored_name + "; exec \"$@\"", "sh", "env",
                                 "HOME=" + sandbox.home().string(), "GIT_SSL_CAINFO=" + server->ca_file().string(),
                                 VELTO_EXECUTABLE},
                                (sandbox.root() / "velto-output.log").string());
        ASSERT_TRUE(wait_until([&] { return velto_window().has_value() || !velto.running(); }, kWindowWait));
        ASSERT_TRUE(velto.running()) << read_file(sandbox.root() / "velto-output.log");
        ASSERT_EQ(::kill(velto.pid(), c.ignored), 0);
        // Taken, the signal would have closed the window within a frame or two.
        EXPECT_FALSE(wait_until([&] { return !velto.running(); }, 3s)) << "the ignored signal ended the program";
        EXPECT_TRUE(velto_window().has_value()) << "the ignored signal closed the window";
        if (!velto.running()) continue;
        const auto sent = Clock::now();
        ASSERT_EQ(::kill(velto.pid(), c.ending), 0);
        ASSERT_TRUE(wait_until([&] { return !velto.running(); }, 60s)) << "the program did not end";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        const int status = velto.wait_status().value_or(-1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_LT(took, 10s);
        session.expect_whole();
    }
}

// A fetch whose git never ends is ended with the program: a git left behind would live on with
// the token in its environment, and nothing would enforce its time-out any more.
TEST_F(ClosingProgram, AFetchThatNeverEndsIsEndedWithTheProgram) {
    // git as usual, but a fetch that sleeps; it tells its process id so the test can look for it.
    const fs::path pid_file = sandbox.root() / "hung-fetch.pid";
    const std::string real_git = run_process({"sh", "-c", "command -v git"}).out;
    ASSERT_FALSE(real_git.empty());
    write_file(sandbox.bin() / "git", "#!/bin/sh\nfor arg in \"$@\"; do\n  if [ \"$arg\" = fetch ]; then echo $$ > '" +
                                          pid_file.string() + "'; exec sleep 600; fi\ndone\nexec " +
                                          real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
    fs::permissions(sandbox.bin() / "git", fs::perms::owner_all);
    sandbox.prepend_path(sandbox.bin());

    auto pid = [&] { return fs::exists(pid_file) ? std::atoi(read_file(pid_file).c_str()) : 0; };
    const Closed closed = close_when(nullptr, [&] { return pid() > 1; }, std::nullopt, {}, {});
    const ProcessRun& run = closed.run;
    std::printf("hung fetch: exit status %s, %lld ms after the window went\n", status_of(run).c_str(),
                static_cast<long long>(closed.gone_to_exit.value_or(-1ms).count()));
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(closed.gone_to_exit.has_value());
    EXPECT_LT(*closed.gone_to_exit, 10s);
    session.expect_whole();
    ASSERT_GT(pid(), 1);
    EXPECT_FALSE(process_running(pid())) << "the fetch outlived the program";
}

}  // namespace
}  // namespace velto::test
