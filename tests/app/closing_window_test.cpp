// Closing the program's window while background work runs: the real executable, on a private X
// server, with a repository bound to an identity whose token sits in the private keyring, so the
// start-up does what a user's does (the access check, the automatic open, the automatic refresh
// and fetch). A chosen git run is held until the window is gone, so every close lands while that
// worker is inside its work; each run must end with status 0 and leave the program's files whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.h"
#include "identity/repo_bindings.h"
#include "repos/preferences.h"
#include "repos/recent_list.h"
#include "support/chrome_harness.h"
#include "support/https_git_server.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/window_waits.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin = "velto-user";
constexpr const char* kToken = "closing-token-7Qm2";

struct Case {
    const char* name;
    const char* held;   // the git command whose runs wait until the window is gone
    const char* after;  // a git command the worker runs once the window is gone ("": none to see)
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
        url = server->url("team/app.git");
        Repo clone = Repo::clone((served / "team/app.git").string(), sandbox.dir("app"));
        clone.git({"remote", "set-url", "origin", url});
        clone.write("文档/指南.md", "第二版\n");
        repo = fs::canonical(clone.path()).string();

        // The identity, its token, the binding a passed check made, the recent list and the
        // preferences, as an earlier session left them.
        auto profile = native_identity::IdentityProfile::create("测试身份", "Velto", "velto@example.com");
        ASSERT_TRUE(profile.has_value());
        profile->auth_entries.push_back({url, kLogin, false});
        identity_id = profile->id;
        native_identity::IdentityStore store;
        store.path = *native_identity::default_store_path();
        store.profiles = {*profile};
        store.active_id = identity_id;
        fs::create_directories(store.path.parent_path());
        ASSERT_TRUE(store.save().has_value());
        ASSERT_TRUE(store.save_token(identity_id, url, kLogin, kToken).has_value());
        native_repo_bindings::RepoBindings bindings;
        bindings.path = *native_repo_bindings::default_store_path();
        bindings.bindings = {{repo, identity_id, true, {}}};
        ASSERT_TRUE(bindings.save().has_value());
        ASSERT_TRUE(native_repo_delete::persist_recent(recent_file(), {repo}).has_value());
        ASSERT_TRUE((native_preferences::Preferences{true, 3600}.save_default().has_value()));
    }

    void TearDown() override {
        if (!identity_id.empty()) {
            native_identity::IdentityStore store;
            (void)store.delete_token_entry(identity_id, {url, kLogin, false});
        }
    }

    // Starts the program with the case's command holding, waits until a run of it is held (pressing
    // the case's point until then), takes a picture when `shot` is given, closes the window with its
    // own close button and returns how the process ended.
    ProcessRun close_while_held(const Case& c, const fs::path& mark, const fs::path& shot) {
        const std::string held = c.held;
        fs::remove(mark);
        ProcessOptions options;
        options.env = {{"HOME", sandbox.home().string()},
                       {"GIT_SSL_CAINFO", server->ca_file().string()},
                       {"VELTO_TEST_HOLD_GIT", held},
                       {"VELTO_TEST_HOLD_MARK", mark.string()}};
        options.stdin_mode = Stdin::Null;
        options.timeout = 180s;
        ProcessRun run;
        std::atomic<bool> ended{false};
        std::thread program([&] {
            run = run_process({VELTO_EXECUTABLE}, options);
            ended = true;
        });
        std::optional<Placed> placed;
        wait_until([&] { return ended || (placed = velto_window()).has_value(); }, kWindowWait);
        if (placed && c.click_x >= 0) {
            // The row is there once the access check passed and the repository opened.
            ClickGesture how;
            how.tries = 20;
            how.per_try = 3s;
            const ScreenPoint row{placed->x + c.click_x, placed->y + c.click_y};
            click_until(row, [&] { return ended || fs::exists(mark); }, nullptr, how);
        }
        const bool held_seen = wait_until([&] { return ended || fs::exists(mark); }, kWindowWait) && !ended;
        if (held_seen && !shot.empty()) {
            // What the window shows while the worker waits, once it is drawn (the spinners turn).
            if (placed) {
                const ScreenArea content = program_content(placed->x, placed->y, placed->width, placed->height);
                screen_at_rest(display->name(), nullptr, content);
            }
            ProcessOptions picture;
            picture.timeout = 60s;
            run_process({"import", "-window", "root", shot.string()}, picture);
        }
        if (placed && held_seen) {
            // The title bar's close button, 11 pixels in from the right edge and 46 wide.
            const ScreenPoint close{placed->x + placed->width - 11 - 23, placed->y + 20};
            ClickGesture how;
            how.tries = 10;
            how.per_try = 5s;
            click_until(close, [&] { return ended || !velto_window(); }, nullptr, how);
        }
        wait_until([&] { return ended.load(); }, 60s);
        if (!ended) {
            ADD_FAILURE() << "the program did not end within a minute of its window closing";
        }
        program.join();
        EXPECT_TRUE(held_seen) << "no run of \"" << held << "\" was held; output:\n" << run.err;
        EXPECT_TRUE(placed.has_value()) << "the window never appeared";
        return run;
    }

    // Every file of the program parses as its own reader takes it.
    void expect_files_whole() {
        EXPECT_TRUE(native_identity::IdentityStore::load_default().has_value());
        auto bindings = native_repo_bindings::RepoBindings::load_default();
        ASSERT_TRUE(bindings.has_value());
        EXPECT_EQ(bindings->bindings.size(), 1u);
        const std::string recent_text = read_file(recent_file());
        const auto recent = nlohmann::json::parse(recent_text, nullptr, false);
        ASSERT_TRUE(recent.is_array()) << recent_text;
        EXPECT_EQ(recent, nlohmann::json::array({repo}));
        auto preferences = native_preferences::Preferences::load_default();
        ASSERT_TRUE(preferences.has_value());
        EXPECT_EQ(*preferences, (native_preferences::Preferences{true, 3600}));
    }

    fs::path served;
    std::unique_ptr<HttpsGitServer> server;
    std::unique_ptr<PrivateDisplay> display;
    std::string url;
    std::string repo;
    std::string identity_id;
};

class Closing : public ClosingProgram, public ::testing::WithParamInterface<Case> {};

TEST_P(Closing, EveryCloseWhileTheWorkerRunsEndsWithStatusZero) {
    const Case& c = GetParam();
    const fs::path mark = sandbox.root() / "held";
    std::string statuses;
    for (int i = 0; i < c.closes; ++i) {
        SCOPED_TRACE("close " + std::to_string(i + 1));
        fs::path shot;
        if (i == 0) {
            std::string name = std::string("velto-closing-") + c.name + ".png";
            std::replace(name.begin(), name.end(), ' ', '-');
            shot = fs::path(VELTO_EXECUTABLE).parent_path() / name;
        }
        const ProcessRun run = close_while_held(c, mark, shot);
        statuses += (statuses.empty() ? "" : " ") + status_of(run);
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_FALSE(run.timed_out);
        // The held run went ahead once the window was gone, and the worker after it: the program
        // ended only when its work had.
        const std::string ran = fs::exists(mark) ? read_file(mark) : "";
        EXPECT_NE(ran.find(c.held), std::string::npos) << ran;
        if (*c.after) {
            EXPECT_NE(ran.find(c.after), std::string::npos) << ran;
        }
        expect_files_whole();
        if (HasFatalFailure()) break;
    }
    std::printf("%s: %d closes, exit statuses: %s\n", c.name, c.closes, statuses.c_str());
}

// The start-up's access check of the recent repository (before it opens), the automatic refresh's
// check of HEAD and its fetch once the repository is open, and the diff of a changed file the user
// picked. A released fetch goes on to read the whole repository, the path of a crash at the end.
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

// A worker whose git never ends keeps the program only for a bounded while after its window
// closed: well before git's own time-out (120 s) would have ended that run.
TEST_F(ClosingProgram, AFetchThatNeverEndsHoldsTheEndForABoundedWhile) {
    // git as usual, but a fetch that sleeps; it tells its process id so the test can end it.
    const fs::path pid_file = sandbox.root() / "hung-fetch.pid";
    const std::string real_git = run_process({"sh", "-c", "command -v git"}).out;
    ASSERT_FALSE(real_git.empty());
    write_file(sandbox.bin() / "git", "#!/bin/sh\nfor arg in \"$@\"; do\n  if [ \"$arg\" = fetch ]; then echo $$ > '" +
                                          pid_file.string() + "'; exec sleep 600; fi\ndone\nexec " +
                                          real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
    fs::permissions(sandbox.bin() / "git", fs::perms::owner_all);
    sandbox.prepend_path(sandbox.bin());

    const fs::path mark = sandbox.root() / "held";
    const ProcessRun run = close_while_held(Case{"hung fetch", "fetch", "", -1, -1, 1}, mark, {});
    std::printf("hung fetch: 1 close, exit status: %s\n", status_of(run).c_str());
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_files_whole();
    // The fetch went ahead once the window was gone; it is left to end on its own, so the test
    // ends it here, by its own process id.
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }, 10s));
    const int pid = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(pid, 1);
    EXPECT_EQ(::kill(pid, SIGKILL), 0) << "the sleeping fetch was already gone";
}

}  // namespace
}  // namespace velto::test
