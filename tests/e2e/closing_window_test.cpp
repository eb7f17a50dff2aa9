// The program's end while git works for it: the real executable on a private X server, its
// repository bound to an identity whose token sits in the private keyring, the HTTPS server as
// its remote. Each case starts a piece of work (a read the start-up makes by itself, or a write
// the user asks for in the window), waits until git is inside it, and ends the program with its
// close button or with SIGTERM, as a desktop's logout does. Whatever ran, the program must end
// with status 0, leave no process of its own behind and no lock in the repository, and leave its
// own files whole. A read writes nothing; a write is ended inside its slow step, which is held
// until the window has gone however long the close takes, so it must have run to its end. Each
// case prints the time from the close, and from the slow step's release, to the exit. The title bar
// answers above the commit dialog as well: its close then takes the window at once, and the
// program waits for the commit it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/walk_fixture.h"
#include "support/saved_session.h"
#include "support/screen_picture.h"
#include "util/format.h"

namespace velto::test {
namespace {

using Clock = std::chrono::steady_clock;

// The work that runs when the program is ended.
enum class Scene { LargeRead, StalledFetch, BulkStaging, SlowCommit, SlowSwitch };
// How it is ended.
enum class Ending { CloseButton, Sigterm };

struct Case {
    const char* name;
    Scene scene;
    Ending ending;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The commits of the large history: git log reads them for seconds.
constexpr int kLargeHistory = 300000;
// Bulk staging: more than the threshold from which staging writes the index by name.
constexpr int kBulkFiles = 300;

// Every process whose environment holds `entry`, the mark of one run of the program: the program
// and everything it started, git's children and their filters and hooks among them.
std::vector<int> marked_processes(const std::string& entry) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(proc.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            if (variable == entry) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

std::string command_line(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

std::vector<std::string> locks_under(const fs::path& folder) {
    std::vector<std::string> locks;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".lock") locks.push_back(it->path().string());
    }
    return locks;
}

// A shell script that says what it does on standard error for every file, and is slow once: for
// `slow_file`, the first time, it leaves `mark` and waits until `release` exists (three minutes at
// most, should the test not get that far). Used as a clean or smudge filter ("script %f") and,
// without a file, as a hook. The write is thus inside its slow step for as long as the test needs,
// on a machine of any speed.
std::string slow_script(const fs::path& mark, const std::string& slow_file, const fs::path& release) {
    return "#!/bin/sh\n"
           "echo \"slow step: $1\" >&2\n"
           "if [ \"$1\" = '" + slow_file + "' ] && [ ! -e '" + mark.string() + "' ]; then\n"
           "  : > '" + mark.string() + "'\n"
           "  n=0\n"
           "  while [ ! -e '" + release.string() + "' ] && [ $n -lt 1800 ]; do\n"
           "    sleep 0.1; n=$((n + 1))\n"
           "  done\n"
           "fi\n"
           "cat\n";
}

std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    std::string name = param.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    name.erase(std::remove(name.begin(), name.end(), ','), name.end());
    return name;
}

class ClosingWhileGitWorks : public Walk, public ::testing::WithParamInterface<Case> {
protected:
    ClosingWhileGitWorks() {
        shots_folder = std::string("e2e-closing/") + GetParam().name;
        std::replace(shots_folder.begin(), shots_folder.end(), ' ', '-');
        shots_folder.erase(std::remove(shots_folder.begin(), shots_folder.end(), ','), shots_folder.end());
    }

    void SetUp() override {
        if (!commands_present({"Xvfb", "openbox", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, openbox, xdotool or import missing";
        VELTO_REQUIRE_PRIVATE_KEYRING();
        Walk::SetUp();
        if (GetParam().scene == Scene::StalledFetch) {
            HttpsGitServer::Options o;
            o.username = kLogin;
            o.password = kToken;
            o.mode = HttpsGitServer::Mode::StallFetch;
            server = std::make_unique<HttpsGitServer>(served, sandbox.dir("stalling-server"), o);
            sandbox.set_env("GIT_SSL_CAINFO", server->ca_file().string());
        }
        mark = sandbox.root() / "slow-step-began";
        release = sandbox.root() / "slow-step-may-end";
        // The test's name and this process: another run of the suite on the machine (a fresh-root
        // check, a second checkout) starts processes of the same test beside ours.
        run_entry = velto::format("VELTO_TEST_RUN={}.{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                  ::getpid());
        more_velto_env = {{"VELTO_TEST_RUN", run_entry.substr(run_entry.find('=') + 1)}};
    }

    void TearDown() override {
        {
            AsProgram as_program(*this);
            session.forget_token();
        }
        Walk::TearDown();
    }

    // The team's repository on the server and the user's clone of it, bound and in the recent
    // list as an earlier session left them; then what the case's work needs.
    void prepare(Scene scene) {
        Repo::init_bare(served / "team/app.git");
        Repo seed = Repo::init(sandbox.dir("seed"));
        seed.commit_file("README.md", "# app\n", "first");
        seed.commit_file("docs/guide.md", "one\n", "guide");
        seed.git({"push", "-q", (served / "team/app.git").string(), "main"});
        root = sandbox.dir("work") / "app";
        Repo clone = Repo::clone((served / "team/app.git").string(), root);
        clone.git({"remote", "set-url", "origin", server->url("team/app.git")});
        repo = std::make_unique<Repo>(root);
        const fs::path script = sandbox.root() / "slow-step.sh";

        switch (scene) {
            case Scene::LargeRead: {
                std::string stream = "blob\nmark :1\ndata 2\nx\n";
                for (int i = 0; i < kLargeHistory; ++i) {
                    const std::string message = "commit " + std::to_string(i) + "\n";
                    stream += "commit refs/heads/history\nmark :" + std::to_string(i + 2) + "\ncommitter A <a@example.com> " +
                              std::to_string(1500000000 + i) + " +0000\ndata " + std::to_string(message.size()) + "\n" +
                              message + (i == 0 ? "M 100644 :1 old.txt\n" : "from :" + std::to_string(i + 1) + "\n") + "\n";
                }
                ProcessOptions options;
                options.input = std::move(stream);
                options.cwd = root.string();
                options.timeout = 300s;
                const ProcessRun imported = run_process({"git", "fast-import", "--quiet"}, options);
                ASSERT_EQ(imported.exit_code, 0) << imported.err;
                break;
            }
            case Scene::StalledFetch:
                // Something on the server the clone lacks, so that the fetch asks for objects.
                seed.commit_file("docs/guide.md", "two\n", "guide, second edition");
                seed.git({"push", "-q", (served / "team/app.git").string(), "main"});
                break;
            case Scene::BulkStaging:
                repo->commit_file(".gitattributes", "*.txt filter=slow\n", "attributes");
                for (int i = 0; i < kBulkFiles; ++i) repo->write("data/file-" + std::to_string(i) + ".txt", "line " + std::to_string(i) + "\n");
                write_file(script, slow_script(mark, "data/file-150.txt", release));
                fs::permissions(script, fs::perms::owner_all);
                repo->git({"config", "filter.slow.clean", script.string() + " %f"});
                repo->git({"config", "filter.slow.smudge", "cat"});
                break;
            case Scene::SlowCommit:
                repo->write("README.md", "# app\n\nA change to commit.\n");
                repo->git({"add", "README.md"});
                write_file(script, slow_script(mark, "", release));
                fs::permissions(script, fs::perms::owner_all);
                fs::copy_file(script, root / ".git/hooks/pre-commit");
                break;
            case Scene::SlowSwitch:
                repo->commit_file(".gitattributes", "*.txt filter=slow\n", "attributes");
                repo->branch("other");
                repo->checkout("other");
                for (int i = 0; i < 20; ++i) repo->write("src/part-" + std::to_string(i) + ".txt", "other " + std::to_string(i) + "\n");
                repo->commit_file("slow.txt", "other\n", "the other branch");
                repo->checkout("main");
                write_file(script, slow_script(mark, "slow.txt", release));
                fs::permissions(script, fs::perms::owner_all);
                repo->git({"config", "filter.slow.clean", "cat"});
                repo->git({"config", "filter.slow.smudge", script.string() + " %f"});
                break;
        }
        head_before = repo->head();
        AsProgram as_program(*this);
        session.repo = fs::canonical(root).string();
        session.url = server->url("team/app.git");
        session.login = kLogin;
        session.token = kToken;
        // Only the stalled fetch's case fetches: elsewhere a fetch at a moment of its own would
        // take the window's buttons away.
        session.preferences = {scene == Scene::StalledFetch, 3600};
        session.save();
    }

    // The click that starts the write, made until its slow step has begun.
    void click_into_work(ImVec2 at) {
        await_targets();
        ClickGesture how;
        how.tries = 6;
        how.per_try = 10s;
        EXPECT_TRUE(click_until(window_point(at), [&] { return fs::exists(mark); }, nullptr, how)) << "the write never began";
    }

    // The user's request in the window, up to the click that starts the write.
    void ask_for(Scene scene) {
        switch (scene) {
            case Scene::BulkStaging:
                go_to("文件状态");
                click_into_work(in_main("暂存全部"));
                break;
            case Scene::SlowCommit:
                go_to("文件状态");
                write_commit_message("slow hook commit");
                click_into_work(button("提交全部已暂存文件"));
                break;
            case Scene::SlowSwitch:
                view_click(in_side("other"), true);
                settle_twin();
                click_into_work(spot("切换到此本地分支"));
                break;
            case Scene::LargeRead:
            case Scene::StalledFetch:
                break;
        }
    }

    // Whether git is inside the case's work now.
    bool working(Scene scene) {
        switch (scene) {
            case Scene::LargeRead:
                for (int pid : marked_processes(run_entry)) {
                    const std::string line = command_line(pid);
                    if (line.find("git") != std::string::npos && line.find(" log ") != std::string::npos &&
                        line.find("--all") != std::string::npos) {
                        return true;
                    }
                }
                return false;
            case Scene::StalledFetch: {
                const auto requests = server->requests();
                return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.stalled; });
            }
            case Scene::BulkStaging:
            case Scene::SlowCommit:
            case Scene::SlowSwitch:
                return fs::exists(mark);
        }
        return false;
    }

    // The repository as git sees it: nothing written by a read; the write, which had begun, done.
    void expect_outcome(Scene scene) {
        const std::string staged = repo->git({"diff", "--cached", "--name-only"});
        const std::string changed = repo->git({"status", "--porcelain", "--untracked-files=all"});
        switch (scene) {
            case Scene::LargeRead:
            case Scene::StalledFetch:
                EXPECT_EQ(repo->head(), head_before);
                EXPECT_EQ(changed, "");
                outcome = "nothing written";
                break;
            case Scene::BulkStaging: {
                const std::size_t files = static_cast<std::size_t>(std::count(staged.begin(), staged.end(), '\n'));
                EXPECT_EQ(files, kBulkFiles) << files << " of " << kBulkFiles << " staged";
                EXPECT_EQ(changed.find("??"), std::string::npos) << changed;
                outcome = files == kBulkFiles ? "staging done" : files == 0 ? "staging not begun" : "staging cut";
                break;
            }
            case Scene::SlowCommit: {
                const bool done = repo->head() != head_before;
                EXPECT_TRUE(done) << "the commit was not made";
                if (done) {
                    EXPECT_EQ(repo->rev("HEAD~1"), head_before);
                    EXPECT_EQ(repo->git_line({"log", "-1", "--format=%s"}), "slow hook commit");
                }
                EXPECT_EQ(staged, "");
                outcome = done ? "commit done" : "commit not made";
                break;
            }
            case Scene::SlowSwitch: {
                const std::string branch = repo->git_line({"symbolic-ref", "--short", "HEAD"});
                EXPECT_EQ(branch, "other");
                EXPECT_EQ(changed, "");
                if (branch == "other") {
                    EXPECT_EQ(repo->read("slow.txt"), "other\n");
                    EXPECT_EQ(repo->read("src/part-19.txt"), "other 19\n");
                }
                outcome = branch == "other" ? "switch done" : "switch not made";
                break;
            }
        }
    }

    fs::path mark;
    fs::path release;
    std::string run_entry;
    fs::path root;
    std::unique_ptr<Repo> repo;
    std::string head_before;
    SavedSession session;
    std::string outcome;
};

TEST_P(ClosingWhileGitWorks, EndsWithStatusZeroLeavingNothingHalfDone) {
    const Case& c = GetParam();
    prepare(c.scene);
    if (HasFatalFailure()) return;
    const bool writes = c.scene != Scene::LargeRead && c.scene != Scene::StalledFetch;
    if (writes) {
        start_velto();
        if (HasFatalFailure()) return;
        restart_twin(root);
        ask_for(c.scene);
    } else {
        // The start-up's own work: the automatic open reads the repository, the refresh fetches.
        launch_velto();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(eventually([&] { return working(c.scene) || !velto->running(); }, 120s)) << "git never began the work";
    ASSERT_TRUE(velto->running()) << "the program ended by itself";
    if (c.ending == Ending::CloseButton) {
        EXPECT_TRUE(save_screen_picture(display->name(), place_x, place_y, place_width, place_height, shots / "working.png"));
    }

    // Either ending takes the window first, as the close button's path does, and the program then
    // waits for the work that writes.
    auto window_gone = [&] { return !velto->running() || !velto_placement(); };
    Clock::time_point closed;
    if (c.ending == Ending::Sigterm) {
        closed = Clock::now();
        ASSERT_EQ(::kill(velto->pid(), SIGTERM), 0);
        EXPECT_TRUE(eventually(window_gone)) << "the window stayed after SIGTERM";
    } else {
        // The title bar's close button, 11 pixels in from the right edge and 46 wide. The time is
        // taken once the window has gone: what follows is the program's own end.
        const ScreenPoint close{place_x + place_width - 11 - 23, place_y + 20};
        ClickGesture how;
        how.tries = 10;
        how.per_try = 5s;
        EXPECT_TRUE(click_until(close, window_gone, nullptr, how));
        closed = Clock::now();
    }
    // The write's slow step is let go only now, so the program was told to end while git was
    // inside it, however long the close took.
    std::string progress;
    Clock::time_point released = closed;
    if (writes) {
        EXPECT_TRUE(velto->running()) << "the program left while its write ran";
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(fs::file_time_type::clock::now() -
                                                                                fs::last_write_time(mark));
        progress = ", " + std::to_string(held.count()) + " ms into the held slow step";
        write_file(release, "");
        released = Clock::now();
    }
    ASSERT_TRUE(eventually([&] { return !velto->running(); }, 200s)) << "the program never ended";
    const auto ended = Clock::now();
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };

    const int status = velto->wait_status().value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    for (int pid : marked_processes(run_entry)) ADD_FAILURE() << "left running: " << pid << " " << command_line(pid);
    for (const auto& lock : locks_under(root / ".git")) ADD_FAILURE() << "lock left: " << lock;
    expect_outcome(c.scene);
    {
        AsProgram as_program(*this);
        session.expect_whole();
    }
    const std::string after_release = writes ? ", " + std::to_string(ms(ended - released)) + " ms after its release" : "";
    std::printf("%s: exit %lld ms after the %s%s%s; %s\n", c.name, ms(ended - closed),
                c.ending == Ending::Sigterm ? "SIGTERM" : "window went", progress.c_str(), after_release.c_str(),
                outcome.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    e2e, ClosingWhileGitWorks,
    ::testing::Values(Case{"large read, closed", Scene::LargeRead, Ending::CloseButton},
                      Case{"large read, SIGTERM", Scene::LargeRead, Ending::Sigterm},
                      Case{"stalled fetch, closed", Scene::StalledFetch, Ending::CloseButton},
                      Case{"stalled fetch, SIGTERM", Scene::StalledFetch, Ending::Sigterm},
                      Case{"bulk staging, closed", Scene::BulkStaging, Ending::CloseButton},
                      Case{"bulk staging, SIGTERM", Scene::BulkStaging, Ending::Sigterm},
                      Case{"slow commit hook, closed", Scene::SlowCommit, Ending::CloseButton},
                      Case{"slow commit hook, SIGTERM", Scene::SlowCommit, Ending::Sigterm},
                      Case{"slow branch switch, closed", Scene::SlowSwitch, Ending::CloseButton},
                      Case{"slow branch switch, SIGTERM", Scene::SlowSwitch, Ending::Sigterm}),
    case_name);

// The commit dialog open and then its commit running, held in its hook until the window has gone.
// The title bar's maximise, restore and minimise act as they do without a dialog and leave it open
// (its commit button still starts the commit); the close button lights up under the pointer and
// takes the window at once, as the window manager's close does; the program stays for the commit
// and leaves with status 0 once the commit is made.
class ClosingUnderTheCommitDialog : public ClosingWhileGitWorks {
protected:
    // The middle of a title bar button of the window at `p`: 46 pixels wide each, the three
    // ending 11 pixels in from the right edge (at the edge while maximised).
    static ScreenPoint caption(const Placement& p, int index, bool maximised) {
        const int inset = maximised ? 0 : 11;
        return {p.x + p.width - inset - 138 + 46 * index + 23, p.y + 20};
    }
    static constexpr int kMinimise = 0, kMaximise = 1, kClose = 2;

    bool placed_as(const std::function<bool(const Placement&)>& wanted) const {
        const std::optional<Placement> p = velto_placement();
        return p && wanted(*p);
    }
    std::uint32_t pixel(int x, int y) const { return screen_pixel(display->name(), x, y).value_or(0); }
    // The title bar's own blue, focused or not: nothing dims it.
    static bool title_bar_colour(std::uint32_t rgb) { return rgb == 0x18539Cu || rgb == 0x4B688Fu; }
};

TEST_P(ClosingUnderTheCommitDialog, TheTitleBarAnswersAndTheProgramEndsWithTheCommit) {
    prepare(Scene::SlowCommit);
    if (HasFatalFailure()) return;
    start_velto();
    if (HasFatalFailure()) return;
    restart_twin(root);
    go_to("文件状态");
    write_commit_message("slow hook commit");
    const std::optional<Placement> normal = velto_placement();
    ASSERT_TRUE(normal.has_value());
    std::istringstream screen_size(xdo({"getdisplaygeometry"}));
    int screen_width = 0, screen_height = 0;
    screen_size >> screen_width >> screen_height;
    ASSERT_GT(screen_width, normal->width);

    // Maximised and restored by the title bar's middle button, over the dialog's backdrop.
    ClickGesture how;
    how.tries = 6;
    how.per_try = 10s;
    ASSERT_TRUE(click_until(caption(*normal, kMaximise, false),
                            [&] { return placed_as([&](const Placement& p) { return p.width == screen_width; }); }, nullptr,
                            how))
        << "the maximise button did not answer";
    const std::optional<Placement> maximised = velto_placement();
    ASSERT_TRUE(maximised.has_value());
    EXPECT_EQ(maximised->height, screen_height);
    // Drawn at its new size, the title bar along the screen's top, and the restore button lit.
    const ScreenPoint restore = caption(*maximised, kMaximise, true);
    ASSERT_TRUE(move_pointer(restore));
    EXPECT_TRUE(eventually([&] {
        return title_bar_colour(pixel(300, 5)) && !title_bar_colour(pixel(restore.x - 15, 12));
    })) << "the restore button shows " << std::hex << pixel(restore.x - 15, 12);
    EXPECT_TRUE(save_screen_picture(display->name(), 0, 0, screen_width, screen_height, shots / "maximised.png"));
    ASSERT_TRUE(click_until(caption(*maximised, kMaximise, true),
                            [&] { return placed_as([&](const Placement& p) { return p == *normal; }); }, nullptr, how))
        << "the restore button did not answer";

    // Minimised by the title bar's first button; the window manager shows it again.
    ASSERT_TRUE(click_until(caption(*normal, kMinimise, false), [&] { return !velto_placement() && velto->running(); },
                            nullptr, how))
        << "the minimise button did not answer";
    xdo({"windowactivate", normal->window});
    ASSERT_TRUE(eventually([&] { return placed_as([&](const Placement& p) { return p == *normal; }); }))
        << "the window did not come back";

    // The dialog stayed open through all of it: its commit button starts the commit.
    click_into_work(button("提交全部已暂存文件"));
    ASSERT_TRUE(fs::exists(mark));

    // The close button takes the pointer above the dialog's backdrop: it turns red.
    const ScreenPoint close = caption(*normal, kClose, false);
    ASSERT_TRUE(move_pointer(close));
    EXPECT_TRUE(eventually([&] {
        return title_bar_colour(pixel(normal->x + 300, normal->y + 5)) && pixel(close.x - 15, normal->y + 12) == 0xC7313Bu;
    })) << "the close button shows " << std::hex << pixel(close.x - 15, normal->y + 12);
    EXPECT_TRUE(save_screen_picture(display->name(), normal->x, normal->y, normal->width, normal->height,
                                    shots / "close-under-the-dialog.png"));

    const auto asked = Clock::now();
    how.tries = 10;
    how.per_try = 5s;
    ASSERT_TRUE(click_until(close, [&] { return !velto_placement(); }, nullptr, how)) << "the window never went";
    const auto gone = Clock::now();
    // The commit holds the program, not the window.
    EXPECT_TRUE(velto->running()) << "the program left while its commit ran";
    EXPECT_EQ(repo->head(), head_before);
    write_file(release, "");
    const auto released = Clock::now();
    ASSERT_TRUE(eventually([&] { return !velto->running(); }, 200s)) << "the program never ended";
    const auto ended = Clock::now();

    const int status = velto->wait_status().value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    for (int pid : marked_processes(run_entry)) ADD_FAILURE() << "left running: " << pid << " " << command_line(pid);
    for (const auto& lock : locks_under(root / ".git")) ADD_FAILURE() << "lock left: " << lock;
    expect_outcome(Scene::SlowCommit);
    {
        AsProgram as_program(*this);
        session.expect_whole();
    }
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("%s: window gone %lld ms after the first click on close; exit %lld ms after the hook was let go; %s\n",
                GetParam().name, ms(gone - asked), ms(ended - released), outcome.c_str());
}

INSTANTIATE_TEST_SUITE_P(e2e, ClosingUnderTheCommitDialog,
                         ::testing::Values(Case{"held commit under its dialog, closed", Scene::SlowCommit,
                                                Ending::CloseButton}),
                         case_name);

}  // namespace
}  // namespace velto::test
