// Rows are known by what they show: a menu opened on a row, a press held on it or the first click
// of a double click stays with that repository, branch or file while the list changes under the
// pointer (a row inserted above, the row removed, the order or the filter changed), and acts on it
// or on nothing at all. Whole frames are drawn headless with the pointer, and the outcome is read
// from git and from the stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/shell_fixture.h"
#include "platform/keyring.h"
#include "support/repo_builder.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_branch_tree::BranchKind;

class RowIdentity : public test::ShellTest {
protected:
    void SetUp() override { native_keyring::use_memory_keyring(); }
    void TearDown() override { native_keyring::use_system_keyring(); }

public:  // for the table's steps
    // One frame with the pointer and the buttons as they stand.
    void tick(VeltoApp& app) {
        ImGui::GetIO().MouseDown[1] = right_;
        frame(app, pointer_, left_);
    }
    void move(VeltoApp& app, ImVec2 p) {
        pointer_ = p;
        tick(app);
    }
    void left(VeltoApp& app, bool down) {
        left_ = down;
        tick(app);
    }
    void right_click(VeltoApp& app, ImVec2 p) {
        move(app, p);
        right_ = true;
        tick(app);
        right_ = false;
        tick(app);
        tick(app);
    }
    void left_click(VeltoApp& app, ImVec2 p) {
        move(app, p);
        left(app, true);
        left(app, false);
    }
    // Runs every held thread (a job among them) and takes the results, the buttons unchanged.
    void settle_frames(VeltoApp& app) {
        for (int i = 0; i < 3; ++i) {
            threads.run_all();
            tick(app);
        }
    }
    // Reads the open repository again, as the refresh button does.
    void reload(VeltoApp& app) {
        app.load_repo(app.repo_path);
        settle_frames(app);
        ASSERT_FALSE(app.busy);
    }

    ImVec2 pointer_{-1, -1};
    bool left_ = false;
    bool right_ = false;
};

std::vector<std::string> local_branches(const test::Repo& repo) {
    std::vector<std::string> out;
    const std::string listed = repo.git({"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
    std::size_t start = 0;
    while (start < listed.size()) {
        const std::size_t end = listed.find('\n', start);
        out.push_back(listed.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST_F(RowIdentity, ActionsReachTheRowTheyWereStartedOnOrNothing) {
    // Where the pointer goes: a right click opens a menu and `entry` is picked from it; a press is
    // held across the change and let go where it was; a double click has the change between its
    // two clicks.
    enum class Gesture { Menu, Press, DoubleClick };
    struct World {
        std::vector<std::string> recent;  // alpha, beta, gamma
        test::Repo work{""};              // branches feature-b, feature-c; files b.txt, c.txt untracked
    };
    struct Case {
        const char* name;
        Page page;
        const char* row;  // the text of the row X
        Gesture gesture;
        std::function<void(RowIdentity&, VeltoApp&, World&)> change;
        const char* entry;  // of the menu: shown once it opens, then picked after the change...
        bool gone;          // ...unless the menu must have gone with its row
        std::function<void(VeltoApp&, World&)> check;
    };
    auto recent_file_holds = [this](const std::vector<std::string>& paths) {
        std::string expected = "[\n";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            expected += "  \"" + paths[i] + "\"" + (i + 1 < paths.size() ? ",\n" : "\n");
        }
        expected += "]";
        EXPECT_EQ(test::read_file(recent_path()), expected);
    };
    auto bound = [](const VeltoApp& app) {
        std::vector<std::string> out;
        for (const auto& b : app.repo_bindings.bindings) out.push_back(b.path);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto insert_recent_above = [](RowIdentity&, VeltoApp& app, World& w) {
        app.recent_repos = {w.recent[2], w.recent[0], w.recent[1]};
    };
    auto add_branch_above = [](RowIdentity& t, VeltoApp& app, World& w) {
        w.work.branch("feature-a0");
        t.reload(app);
    };
    auto remove_first_identity = [](RowIdentity&, VeltoApp& app, World&) {
        ASSERT_TRUE(app.identity_store.remove(app.identity_profiles.at(0).id).has_value());
        app.sync_identity_profiles();
    };
    auto add_remote_above = [](RowIdentity& t, VeltoApp& app, World& w) {
        w.work.git({"update-ref", "refs/remotes/origin/feature-a0", "HEAD"});
        t.reload(app);
    };
    const Case cases[] = {
        // ---- the identity picker
        {"identity picker press, identity removed, release", Page::History, "一号", Gesture::Press,
         remove_first_identity, nullptr, false,
         [](VeltoApp& app, World&) { EXPECT_FALSE(app.identity_store.active_id); }},

        // ---- the sidebar's recent rows
        {"recent menu, row inserted above, remove the record", Page::History, "beta", Gesture::Menu,
         insert_recent_above, "从最近仓库移除（保留文件）", false,
         [&](VeltoApp& app, World& w) {
             EXPECT_EQ(app.recent_repos, (std::vector<std::string>{w.recent[2], w.recent[0]}));
             recent_file_holds({w.recent[2], w.recent[0]});
             EXPECT_EQ(bound(app), (std::vector<std::string>{w.recent[0]}));
             EXPECT_TRUE(fs::exists(w.recent[1]));
         }},
        {"recent menu, order reversed, delete the folder", Page::History, "beta", Gesture::Menu,
         [](RowIdentity&, VeltoApp& app, World& w) { app.recent_repos = {w.recent[1], w.recent[0]}; },
         "永久删除本地文件夹…", false,
         [&](VeltoApp& app, World& w) {
             threads.run_all();
             app.update_logic(false);
             ASSERT_TRUE(app.delete_dialog);
             auto* confirm = std::get_if<native_repo_delete::DeleteDialog::Confirm>(&app.delete_dialog->stage);
             ASSERT_NE(confirm, nullptr);
             EXPECT_EQ(confirm->plan.canonical_path, w.recent[1]);
         }},
        {"recent menu, row removed", Page::History, "beta", Gesture::Menu,
         [](RowIdentity&, VeltoApp& app, World& w) { app.recent_repos = {w.recent[0]}; }, "从最近仓库移除（保留文件）", true,
         [&](VeltoApp& app, World& w) {
             EXPECT_FALSE(app.delete_dialog);
             recent_file_holds({w.recent[0], w.recent[1]});
             EXPECT_EQ(bound(app), (std::vector<std::string>{w.recent[0], w.recent[1]}));
         }},
        {"recent press, row inserted above, release", Page::History, "beta", Gesture::Press, insert_recent_above,
         nullptr, false,
         [](VeltoApp& app, World&) {
             EXPECT_EQ(app.repo_path, "");
             EXPECT_FALSE(app.busy);
         }},

        // ---- the sidebar's branch lists
        {"local branch menu, branch inserted above, delete it", Page::Branches, "feature-c", Gesture::Menu,
         add_branch_above, "删除本地分支…", false,
         [this](VeltoApp& app, World& w) {
             ASSERT_TRUE(app.branch_delete_dialog);
             EXPECT_EQ(app.branch_delete_dialog->target.name, "feature-c");
             app.branch_delete_dialog->acknowledged = true;
             tick(app);
             left_click(app, last_at("确认删除分支"));
             settle_frames(app);
             EXPECT_EQ(local_branches(w.work), (std::vector<std::string>{"feature-a0", "feature-b", "main"}));
         }},
        {"local branch menu, branch removed", Page::Branches, "feature-c", Gesture::Menu,
         [](RowIdentity& t, VeltoApp& app, World& w) {
             w.work.git({"branch", "-D", "feature-c"});
             t.reload(app);
         },
         "删除本地分支…", true,
         [](VeltoApp& app, World& w) {
             EXPECT_FALSE(app.branch_delete_dialog);
             EXPECT_FALSE(app.branch_rename_dialog);
             EXPECT_EQ(w.work.git_line({"branch", "--show-current"}), "main");
         }},
        {"remote branch menu, branch inserted above, delete on the server", Page::Branches, "origin/feature-c",
         Gesture::Menu, add_remote_above, "删除服务器上的远程分支…", false,
         [](VeltoApp& app, World&) {
             ASSERT_TRUE(app.branch_delete_dialog);
             EXPECT_EQ(app.branch_delete_dialog->target.kind, BranchKind::RemoteTracking);
             EXPECT_EQ(app.branch_delete_dialog->target.name, "origin/feature-c");
         }},
        {"local branch double click, branch inserted between the clicks", Page::Branches, "feature-c",
         Gesture::DoubleClick, add_branch_above, nullptr, false,
         [](VeltoApp& app, World& w) {
             // The second click landed on feature-b, which got one click: it is shown, not checked out.
             EXPECT_EQ(w.work.git_line({"branch", "--show-current"}), "main");
             EXPECT_EQ(app.branch_scope, native_branch_tree::BranchScope::local("feature-b"));
         }},

        // ---- the branches page
        {"branches page press, branch inserted above, release", Page::Branches, "本地：feature-c", Gesture::Press,
         add_branch_above, nullptr, false,
         [](VeltoApp& app, World& w) {
             EXPECT_FALSE(app.branch_row_click);
             EXPECT_EQ(app.page, Page::Branches);
             EXPECT_EQ(w.work.git_line({"branch", "--show-current"}), "main");
         }},

        // ---- the file groups
        {"file menu, filter hides the rows above, ignore", Page::Files, "c.txt", Gesture::Menu,
         [](RowIdentity&, VeltoApp& app, World&) { app.worktree.filter = "c"; }, "添加到 .gitignore", false,
         [this](VeltoApp& app, World& w) {
             settle_frames(app);
             EXPECT_EQ(w.work.read(".gitignore"), "/c.txt\n");
         }},
        {"file menu, filter hides the row, ignore", Page::Files, "c.txt", Gesture::Menu,
         [](RowIdentity&, VeltoApp& app, World&) { app.worktree.filter = "b"; }, "添加到 .gitignore", false,
         [this](VeltoApp& app, World& w) {
             settle_frames(app);
             EXPECT_FALSE(fs::exists(w.work.path() / ".gitignore"));
         }},
    };

    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = sandbox.dir("case-" + std::to_string(round++));
        World w;
        for (const char* name : {"alpha", "beta", "gamma"}) {
            auto repo = test::Repo::init(base / name);
            repo.commit_file("a.txt", "a\n", "first");
            w.recent.push_back(fs::canonical(repo.path()).string());
        }
        w.work = test::Repo::init(base / "work");
        w.work.commit_file("a.txt", "a\n", "first");
        w.work.branch("feature-b");
        w.work.branch("feature-c");
        w.work.git({"update-ref", "refs/remotes/origin/feature-b", "HEAD"});
        w.work.git({"update-ref", "refs/remotes/origin/feature-c", "HEAD"});
        w.work.write("b.txt", "b\n");
        w.work.write("c.txt", "c\n");
        const std::string work_root = fs::canonical(w.work.path()).string();

        const bool on_recent = std::string_view(c.row) == "beta";
        // Each case starts from stores of its own: the recent list as the file has it, two
        // bindings and two identities, neither active.
        fs::remove_all(config());
        fs::create_directories(config());
        if (on_recent) {
            std::ofstream(recent_path()) << "[\n  \"" << w.recent[0] << "\",\n  \"" << w.recent[1] << "\"\n]";
        }
        auto app = make_app(on_recent ? std::vector<std::string>{w.recent[0], w.recent[1]}
                                      : std::vector<std::string>{});
        app->monitor.auto_fetch = false;
        for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(app->repo_bindings.bind(w.recent[i], "identity-1").has_value());
        pointer_ = ImVec2(-1, -1);
        left_ = right_ = false;
        if (!on_recent) {
            app->load_repo(work_root);
            settle_frames(*app);
            ASSERT_EQ(app->repo_path, work_root);
        }
        for (const char* label : {"一号", "二号"}) {
            auto profile = native_identity::IdentityProfile::create(label, "Zhang San", "zhang@example.com");
            ASSERT_TRUE(profile.has_value());
            ASSERT_TRUE(app->identity_store.upsert(*profile).has_value());
        }
        app->sync_identity_profiles();
        app->page = c.page;
        tick(*app);
        tick(*app);
        // The picker's list opens first.
        if (std::string_view(c.row) == "一号") left_click(*app, at("尚未启用身份"));
        tick(*app);

        const ImVec2 x = at(c.row);
        switch (c.gesture) {
            case Gesture::Menu:
                right_click(*app, x);
                ASSERT_TRUE(shown(c.entry)) << all_texts();
                c.change(*this, *app, w);
                tick(*app);
                tick(*app);
                if (c.gone) {
                    // The menu of a row that is gone is not drawn: nothing can be picked.
                    EXPECT_FALSE(shown(c.entry));
                } else {
                    ASSERT_TRUE(shown(c.entry)) << all_texts();
                    left_click(*app, last_at(c.entry));
                }
                break;
            case Gesture::Press:
                move(*app, x);
                left(*app, true);
                c.change(*this, *app, w);
                left(*app, false);
                tick(*app);
                break;
            case Gesture::DoubleClick:
                left_click(*app, x);
                c.change(*this, *app, w);
                left(*app, true);
                left(*app, false);
                tick(*app);
                break;
        }
        c.check(*app, w);
    }
}

}  // namespace
}  // namespace velto
