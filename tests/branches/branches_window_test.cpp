// The branch operations in the program's own window on a private X server, against the loopback
// HTTPS server with the active identity's token: a local branch from the branches page, then from
// the sidebar's context menus a branch created on the server from a remote-tracking one, renamed
// there and deleted, a remote branch checked out under a name of its own, and a branch's tracking
// changed. Each dialog is kept as a screenshot in the build folder. The pointer does the clicking;
// the names are put into the dialogs' fields directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/remote_harness.h"
#include "support/window_waits.h"
#include "util/unicode.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// The script's way into the GUI thread: a task runs after the next frame, and the script waits
// for its answer. The texts of the last frame drawn and where they were drawn are kept too.
class Gui {
public:
    template <class F>
    auto call(F f) {
        using R = decltype(f(std::declval<VeltoApp&>()));
        auto task = std::make_shared<std::packaged_task<R(VeltoApp&)>>(std::move(f));
        auto answer = task->get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([task](VeltoApp& app) { (*task)(app); });
        }
        return answer.get();
    }
    // After each frame, on the GUI thread.
    void after_frame(VeltoApp& app, const ShownFrame& frame) {
        std::deque<std::function<void(VeltoApp&)>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
            shown_.swap(drawing_);
            drawing_.clear();
            x_ = frame.x;
            y_ = frame.y;
        }
        for (auto& t : tasks) t(app);
    }
    void drawn(std::string_view text, ImVec2 pos) {
        std::lock_guard lock(mutex_);
        drawing_.emplace_back(std::string(text), pos);
    }
    // The screen point inside the `nth` occurrence of `text` (from the last when negative), in
    // the order of drawing; with `rightmost`, the occurrence furthest right, such as a submenu's
    // entry, which is drawn before the rows of the lists below its menu.
    // The occurrence of `text` right of `anchor` (window coordinates) and closest to its line: a
    // submenu's entry beside the item that opened it, not a like-named text elsewhere on screen.
    std::optional<std::pair<int, int>> screen_beside(std::string_view text, std::string_view anchor) {
        std::lock_guard lock(mutex_);
        std::optional<ImVec2> from;
        for (const auto& [t, p] : shown_) {
            if (t == anchor) from = p;
        }
        if (!from) return std::nullopt;
        std::optional<ImVec2> best;
        for (const auto& [t, p] : shown_) {
            if (t != text || p.x <= from->x + 20) continue;
            if (!best || std::abs(p.y - from->y) < std::abs(best->y - from->y)) best = p;
        }
        if (!best) return std::nullopt;
        return std::pair{x_ + static_cast<int>(best->x) + 6, y_ + static_cast<int>(best->y) + 7};
    }
    std::optional<std::pair<int, int>> screen_at(std::string_view text, int nth = 0, bool rightmost = false) {
        std::lock_guard lock(mutex_);
        std::vector<ImVec2> found;
        for (const auto& [t, p] : shown_) {
            if (t == text) found.push_back(p);
        }
        if (found.empty()) return std::nullopt;
        int i = nth < 0 ? static_cast<int>(found.size()) + nth : nth;
        if (rightmost) {
            i = static_cast<int>(std::max_element(found.begin(), found.end(), [](ImVec2 a, ImVec2 b) { return a.x < b.x; }) -
                                 found.begin());
        }
        if (i < 0 || i >= static_cast<int>(found.size())) return std::nullopt;
        return std::pair{x_ + static_cast<int>(found[i].x) + 6, y_ + static_cast<int>(found[i].y) + 7};
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void(VeltoApp&)>> tasks_;
    std::vector<std::pair<std::string, ImVec2>> drawing_, shown_;
    int x_ = 0, y_ = 0;
};

// No job runs and no error is shown.
// No job, no error, and no fetch of the repository that would make a server-side confirmation wait.
bool idle(const VeltoApp& a) { return !a.busy && !a.error_message && !a.branch_fetch_running(); }

class BranchesWindow : public RemoteTest {
protected:
    fs::path bare() const { return served / kRepoPath; }
    std::string server_tip(const std::string& branch) const {
        return std::string(unicode::trim(run_git(bare(), {"for-each-ref", "--format=%(objectname)", "refs/heads/" + branch})));
    }
};

TEST_F(BranchesWindow, BranchOperationsThroughTheListsAndDialogs) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    save_identity();
    {
        Repo writer = Repo::clone(bare().string(), sandbox.root() / "writer");
        writer.git({"switch", "-q", "-c", "dev"});
        writer.commit_file("dev.txt", "d\n", "dev work");
        writer.git({"push", "-q", "origin", "dev"});
    }
    Repo work = work_clone("work");
    const std::string root = fs::canonical(work.path()).string();
    PrivateDisplay display(false);
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    auto shot_path = [&](const char* name) { return folder / (std::string("velto-branches-") + name + ".png"); };
    const char* const kShots[] = {"page", "create", "rename", "delete", "checkout", "tracking"};
    for (const char* s : kShots) fs::remove(shot_path(s));

    Gui gui;
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) { gui.drawn(text, pos); });
    std::atomic<bool> done{false};
    std::vector<std::string> failures;  // the script's, checked after the window closed

    auto note = [&](const std::string& what) { failures.push_back(what); };
    auto screenshot = [&](const char* name) {
        xdotool("sleep 0.4");
        ProcessOptions options;
        options.timeout = 60s;
        run_process({"import", "-window", "root", "-crop", "1440x900+0+0", shot_path(name).string()}, options);
    };
    // Clicks `text` (the nth occurrence) until `effect` holds; a loaded machine may lose a click.
    // The waits are for the window's answer, which a loaded machine may take seconds to draw: a
    // click is repeated only once its effect has had the time a taken click needs.
    auto click_until = [&](const std::string& text, int nth, const char* button, const std::function<bool()>& effect,
                           bool rightmost = false) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<std::pair<int, int>> at;
            wait_until([&] { return (at = gui.screen_at(text, nth, rightmost)).has_value(); }, kWindowWait);
            if (!at) break;
            xdotool("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) + " sleep 0.25 click " +
                    button + " sleep 0.25");
            if (wait_until(effect, kWindowWait)) return true;
        }
        note("no effect of clicking " + text);
        return false;
    };
    auto until_gui = [&](std::function<bool(VeltoApp&)> condition, std::chrono::milliseconds limit = 60s) {
        return wait_until([&] { return gui.call(condition); }, limit);
    };
    // A context menu on the row `row`, then its entry `entry`, until `opened`.
    auto menu = [&](const std::string& row, const std::string& entry, const std::function<bool(VeltoApp&)>& opened) {
        if (!click_until(row, 0, "3", [&] { return gui.screen_at(entry).has_value(); })) return false;
        return click_until(entry, 0, "1", [&] { return gui.call(opened); });
    };

    // A server-side confirmation is refused while a fetch of the repository runs, and the monitor's
    // timer may start one between the script's look at the state and its click: the refusal is
    // dismissed and the operation asked for again once the fetch has ended.
    auto server_side = [&](const std::function<bool()>& ask, const std::function<bool(VeltoApp&)>& finished) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!until_gui([](VeltoApp& a) { return idle(a); })) return false;
            if (!ask()) return false;
            bool refused = false;
            if (!until_gui([&](VeltoApp& a) {
                    refused = a.error_message && a.error_message->starts_with("正在获取远程状态，请完成后再");
                    return refused || (idle(a) && finished(a));
                })) {
                return false;
            }
            if (!refused) return true;
            gui.call([](VeltoApp& a) { return (a.close_error_dialog(false), true); });
        }
        return false;
    };

    std::thread script([&] {
        auto body = [&] {
            if (!until_gui([&](VeltoApp& a) {
                    if (a.repo_path.empty() && !a.busy) a.load_repo(root);
                    return a.snapshot != nullptr && idle(a);
                })) {
                return note("the repository did not open");
            }

            // ---- a local branch from the branches page
            gui.call([](VeltoApp& a) {
                a.page = Page::Branches;
                a.new_branch_name = "feature-x";
                return true;
            });
            if (!click_until("创建并切换", 0, "1", [&] { return gui.call([](VeltoApp& a) { return a.busy || a.new_branch_name.empty(); }); })) return;
            if (!until_gui([](VeltoApp& a) { return idle(a) && a.snapshot->branch == "feature-x"; })) {
                return note("the local branch was not created");
            }
            gui.call([](VeltoApp& a) { return (a.page = Page::Branches, true); });
            xdotool("mousemove 900 600");
            screenshot("page");

            // ---- a branch on the server from origin/main
            if (!server_side(
                    [&] {
                        if (!menu("origin/main", "基于此分支创建远程分支…", [](VeltoApp& a) { return a.remote_branch_create_dialog.has_value(); })) return false;
                        gui.call([](VeltoApp& a) { return (a.remote_branch_create_dialog->new_name = "topic", true); });
                        xdotool("mousemove 900 120");
                        screenshot("create");
                        return click_until("创建远程分支", -1, "1", [&] { return gui.call([](VeltoApp& a) { return !a.remote_branch_create_dialog; }); });
                    },
                    [](VeltoApp& a) { return a.snapshot->remote_branches.contains("origin/topic"); })) {
                return note("the server branch was not created");
            }

            // ---- renamed on the server
            if (!server_side(
                    [&] {
                        if (!menu("origin/topic", "重命名服务器上的远程分支…", [](VeltoApp& a) { return a.branch_rename_dialog.has_value(); })) return false;
                        gui.call([](VeltoApp& a) { return (a.branch_rename_dialog->new_name = "renamed", true); });
                        if (!click_until("我已确认远程分支名称和影响范围", 0, "1",
                                         [&] { return gui.call([](VeltoApp& a) { return a.branch_rename_dialog && a.branch_rename_dialog->acknowledged; }); })) return false;
                        xdotool("mousemove 900 120");
                        screenshot("rename");
                        return click_until("确认重命名远程分支", -1, "1", [&] { return gui.call([](VeltoApp& a) { return !a.branch_rename_dialog; }); });
                    },
                    [](VeltoApp& a) { return a.snapshot->remote_branches.contains("origin/renamed"); })) {
                return note("the server branch was not renamed");
            }

            // ---- deleted there
            if (!server_side(
                    [&] {
                        if (!menu("origin/renamed", "删除服务器上的远程分支…", [](VeltoApp& a) { return a.branch_delete_dialog.has_value(); })) return false;
                        if (!click_until("我已核对分支名称和删除范围", 0, "1",
                                         [&] { return gui.call([](VeltoApp& a) { return a.branch_delete_dialog && a.branch_delete_dialog->acknowledged; }); })) return false;
                        xdotool("mousemove 900 120");
                        screenshot("delete");
                        return click_until("确认删除分支", -1, "1", [&] { return gui.call([](VeltoApp& a) { return !a.branch_delete_dialog; }); });
                    },
                    [](VeltoApp& a) { return !a.snapshot->remote_branches.contains("origin/renamed"); })) {
                return note("the server branch was not deleted");
            }

            // ---- origin/dev checked out under a name of its own
            if (!menu("origin/dev", "拉取到本地仓库（自定义分支名）…", [](VeltoApp& a) { return a.remote_checkout.has_value(); })) return;
            gui.call([](VeltoApp& a) { return (a.remote_checkout->local_name = "mine", true); });
            xdotool("mousemove 900 120");
            screenshot("checkout");
            if (!click_until("创建并切换本地分支", -1, "1", [&] { return gui.call([](VeltoApp& a) { return !a.remote_checkout; }); })) return;
            if (!until_gui([](VeltoApp& a) { return idle(a) && a.snapshot->branch == "mine"; })) {
                return note("the remote branch was not checked out");
            }

            // ---- feature-x tracks origin/dev: the submenu's entry beside "跟踪远程分支" (the sidebar
            // list and the toolbar's upstream show the same name elsewhere)
            if (!click_until("feature-x", 0, "3", [&] { return gui.screen_at("跟踪远程分支").has_value(); })) return;
            if (!click_until("跟踪远程分支", 0, "1", [&] { return gui.screen_beside("origin/dev", "跟踪远程分支").has_value(); })) return;
            {
                std::optional<std::pair<int, int>> entry;
                for (int attempt = 0; attempt < 3 && !gui.call([](VeltoApp& a) { return a.branch_tracking_dialog.has_value(); }); ++attempt) {
                    wait_until([&] { return (entry = gui.screen_beside("origin/dev", "跟踪远程分支")).has_value(); }, kWindowWait);
                    if (!entry) break;
                    xdotool("mousemove " + std::to_string(entry->first) + " " + std::to_string(entry->second) +
                            " sleep 0.25 click 1 sleep 0.25");
                    wait_until([&] { return gui.call([](VeltoApp& a) { return a.branch_tracking_dialog.has_value(); }); }, kWindowWait);
                }
                if (!gui.call([](VeltoApp& a) { return a.branch_tracking_dialog.has_value(); })) return note("no effect of clicking origin/dev");
            }
            if (!click_until("我已确认新的远程目标", 0, "1",
                             [&] { return gui.call([](VeltoApp& a) { return a.branch_tracking_dialog && a.branch_tracking_dialog->acknowledged; }); })) return;
            xdotool("mousemove 900 120");
            screenshot("tracking");
            if (!click_until("设置跟踪目标", -1, "1", [&] { return gui.call([](VeltoApp& a) { return !a.branch_tracking_dialog; }); })) return;
            if (!until_gui([](VeltoApp& a) { return idle(a); })) return note("the tracking job did not end");
        };
        body();
        std::string error = gui.call([](VeltoApp& a) { return a.error_message.value_or(""); });
        if (!error.empty()) note("error dialog: " + error);
        done = true;
    });

    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        gui.after_frame(app, frame);
        return !done;
    };
    const int code = run_window(hooks);
    // Tasks the script might still wait for never run once the window is gone.
    script.join();
    fonts::set_text_observer(nullptr);

    EXPECT_EQ(code, 0);
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(work.git_line({"symbolic-ref", "--short", "HEAD"}), "mine");
    EXPECT_EQ(work.git_line({"for-each-ref", "--format=%(upstream:short)", "refs/heads/feature-x"}), "origin/dev");
    EXPECT_EQ(work.git_line({"for-each-ref", "--format=%(upstream:short)", "refs/heads/mine"}), "origin/dev");
    EXPECT_EQ(server_tip("topic"), "");
    EXPECT_EQ(server_tip("renamed"), "");
    EXPECT_EQ(server_tip("main"), work.rev("origin/main"));
    for (const char* s : kShots) EXPECT_TRUE(fs::exists(shot_path(s))) << s;
}

}  // namespace
}  // namespace velto::test
