// Names holding "##" and "###", which git allows in branch and remote names and which the toolkit
// would read as the start of a widget id: every list and dialog shows them whole, and each row
// or entry acts on its own ref.
#include <gtest/gtest.h>

#include "git/gui_thread_guard.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/shell_fixture.h"
#include "branches/branch_ui.h"
#include "support/repo_builder.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_branch_tree::BranchKind;

class NamesAsText : public test::ShellTest {
protected:
    void SetUp() override {
        repo.commit_file("a.txt", "a\n", "first");
        for (const char* name : {"dev##2", "x###y"}) repo.branch(name);
        repo.checkout("x###y");
        repo.add_remote("origin", "https://127.0.0.1:9/origin.git");
        repo.add_remote("up##1", "https://127.0.0.1:9/up.git");
        for (const char* ref : {"origin/dev##2", "origin/x###y", "up##1/x###y"}) {
            repo.git({"update-ref", std::string("refs/remotes/") + ref, "HEAD"});
        }
        root = fs::canonical(repo.path()).string();
        app = make_app({root});
        app->monitor.auto_fetch = false;
        app->load_repo(root);
        settle(*app);
        ASSERT_EQ(app->repo_path, root);
        app->page = Page::Branches;
        frame(*app);
        frame(*app);
    }

    std::size_t count(std::string_view text) const { return std::count(texts.begin(), texts.end(), text); }
    // Where `text` is drawn other than at `not_at` (the same words elsewhere on screen).
    ImVec2 other_than(std::string_view text, ImVec2 not_at) const {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const ImVec2 p(positions[i].x + 3, positions[i].y + 6);
            if (texts[i] == text && (std::abs(p.x - not_at.x) > 1 || std::abs(p.y - not_at.y) > 1)) return p;
        }
        ADD_FAILURE() << "not drawn elsewhere: " << text << " in " << all_texts();
        return ImVec2(-100, -100);
    }
    void right_click(ImVec2 p) {
        frame(*app, p);
        ImGui::GetIO().MouseDown[1] = true;
        frame(*app, p);
        ImGui::GetIO().MouseDown[1] = false;
        frame(*app, p);
        frame(*app, p);
    }
    void close_dialogs() {
        app->branch_delete_dialog.reset();
        app->branch_rename_dialog.reset();
        app->branch_tracking_dialog.reset();
        frame(*app);
        frame(*app);
    }

    test::Repo repo = test::Repo::init(sandbox.dir("repo##1"));
    std::string root;
    std::unique_ptr<VeltoApp> app;
};

TEST_F(NamesAsText, ListsAndDialogsShowTheWholeNameAndActOnItsRef) {
    // ---- shown whole: the sidebar's recent row and branch lists, the branches page
    for (const char* text : {"repo##1", "dev##2", "x###y", "origin/dev##2", "origin/x###y", "up##1/x###y", "本地：dev##2",
                             "本地：x###y  · 当前", "本地：main"}) {
        EXPECT_TRUE(shown(text)) << text << " in " << all_texts();
    }
    const std::string oid = repo.head();
    for (const char* name : {"origin/dev##2", "origin/x###y", "up##1/x###y"}) {
        EXPECT_TRUE(shown(velto::format("远程：{}  ({})", name, oid))) << name;
    }

    // ---- each row's menu acts on its own ref, and its dialog names it whole
    struct Case {
        const char* name;
        const char* row;
        const char* entry;
        BranchKind kind;
        bool rename;  // else a deletion
    };
    const Case cases[] = {
        {"local dev##2, delete", "dev##2", "删除本地分支…", BranchKind::Local, false},
        {"local x###y (current), rename", "x###y", "重命名本地分支…", BranchKind::Local, true},
        {"remote origin/x###y, delete on the server", "origin/x###y", "删除服务器上的远程分支…",
         BranchKind::RemoteTracking, false},
        {"remote up##1/x###y, rename on the server", "up##1/x###y", "重命名服务器上的远程分支…",
         BranchKind::RemoteTracking, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        right_click(at(c.row));
        ASSERT_TRUE(shown(c.entry)) << all_texts();
        const ImVec2 entry = last_at(c.entry);
        click(*app, entry);
        frame(*app);
        frame(*app);
        const native_branch_tree::BranchDeleteTarget* target = nullptr;
        if (c.rename) {
            ASSERT_TRUE(app->branch_rename_dialog);
            target = &app->branch_rename_dialog->target;
        } else {
            ASSERT_TRUE(app->branch_delete_dialog);
            target = &app->branch_delete_dialog->target;
        }
        EXPECT_EQ(target->kind, c.kind);
        EXPECT_EQ(target->name, c.row);
        // The sidebar's row, and the dialog's line naming the branch.
        EXPECT_GE(count(c.row), 2u) << all_texts();
        close_dialogs();
    }

    // ---- the tracking submenu: every remote-tracking branch whole, each entry its own
    const ImVec2 dev = at("dev##2");
    std::vector<ImVec2> rows;
    for (const char* name : {"origin/dev##2", "origin/x###y", "up##1/x###y"}) rows.push_back(at(name));
    right_click(dev);
    const ImVec2 tracking = last_at("跟踪远程分支");
    frame(*app, tracking);
    frame(*app, tracking);
    for (const char* name : {"origin/dev##2", "origin/x###y", "up##1/x###y"}) {
        EXPECT_EQ(count(name), 2u) << name << " in " << all_texts();  // the sidebar's row and the entry
    }
    const ImVec2 entry = other_than("up##1/x###y", rows[2]);
    // Along the submenu's row first, so the pointer does not cross the parent menu's other entries.
    frame(*app, ImVec2(entry.x, tracking.y));
    click(*app, entry);
    frame(*app);
    frame(*app);
    // The dialog opens once its worker has read the branch's upstream.
    threads.run_all();
    frame(*app);
    ASSERT_TRUE(app->branch_tracking_dialog);
    EXPECT_EQ(app->branch_tracking_dialog->local_branch, "dev##2");
    EXPECT_EQ(app->branch_tracking_dialog->target, "up##1/x###y");
    close_dialogs();

    // ---- the push dialog's targets: whole, and a click ticks its own
    auto dialog = [&] {
        runner_testing::OffGuiThread off;  // the test's own read, as the dialog's worker does it
        return native_selective_push::PushDialog::load(*app->snapshot);
    }();
    ASSERT_TRUE(dialog.has_value()) << dialog.error();
    app->push_dialog = std::move(*dialog);
    frame(*app);
    frame(*app);
    for (const char* name : {"origin/dev##2", "origin/x###y", "up##1/x###y"}) {
        EXPECT_EQ(count(name), 2u) << name << " in " << all_texts();  // the sidebar's row and the target
    }
    click(*app, other_than("origin/x###y", rows[1]));
    frame(*app);
    ASSERT_TRUE(app->push_dialog);
    for (const auto& t : app->push_dialog->targets) EXPECT_EQ(t.selected, t.name == "origin/x###y") << t.name;
}

TEST_F(NamesAsText, NamesThatAreNotUtf8AreDrawnDecodedAndActOnTheirBytes) {
    // A branch and a remote-tracking branch "caf\xe9", as a Latin-1 system names them: every text
    // the window draws is UTF-8 ("caf\uFFFD"), and each dialog keeps the bytes for git. A name field
    // shows the name decoded; left as drawn it still names the branch by its bytes.
    const std::string branch = "caf\xe9", drawn = "caf\uFFFD";
    repo.branch(branch);
    repo.git({"update-ref", "refs/remotes/origin/" + branch, "HEAD"});
    app->load_repo(root);
    settle(*app);
    const auto all_text = [&] {
        for (const std::string& t : texts) EXPECT_TRUE(unicode::is_valid_utf8(t)) << unicode::from_utf8_lossy(t);
    };
    frame(*app);
    frame(*app);
    all_text();
    EXPECT_TRUE(shown("本地：" + drawn)) << all_texts();
    EXPECT_TRUE(shown(velto::format("远程：origin/{}  ({})", drawn, repo.head()))) << all_texts();

    struct Case {
        const char* name;
        std::string row, entry;
        std::function<void()> check;  // on the open dialog
    };
    const Case cases[] = {
        {"rename: the field reads as drawn and names the branch", drawn, "重命名本地分支…",
         [&] {
             ASSERT_TRUE(app->branch_rename_dialog);
             EXPECT_EQ(app->branch_rename_dialog->target.name, branch);
             EXPECT_EQ(app->branch_rename_dialog->new_name, drawn);
             const auto c = native_branch_tree::check(*app->branch_rename_dialog, root, app->snapshot.get());
             EXPECT_EQ(c.new_name, branch);
             EXPECT_TRUE(c.same());
         }},
        {"delete: the dialog's target is the bytes", drawn, "删除本地分支…",
         [&] {
             ASSERT_TRUE(app->branch_delete_dialog);
             EXPECT_EQ(app->branch_delete_dialog->target.name, branch);
         }},
        {"checkout: the local name as drawn is the branch's own", "origin/" + drawn, "拉取到本地仓库（自定义分支名）…",
         [&] {
             ASSERT_TRUE(app->remote_checkout);
             EXPECT_EQ(app->remote_checkout->remote_branch, "origin/" + branch);
             EXPECT_EQ(app->remote_checkout->local_name, drawn);
             EXPECT_EQ(native_branch_tree::checkout_name(*app->remote_checkout), branch);
             // The same-named local branch exists: the dialog offers to switch to it.
             EXPECT_TRUE(native_branch_tree::check(*app->remote_checkout, app->snapshot.get()).taken);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        right_click(at(c.row));
        ASSERT_TRUE(shown(c.entry)) << all_texts();
        click(*app, last_at(c.entry));
        frame(*app);
        frame(*app);
        all_text();
        c.check();
        app->remote_checkout.reset();
        close_dialogs();
    }

    // The history page names the branch it shows, and its filter, decoded.
    app->select_branch_scope(native_branch_tree::BranchScope::local(branch));
    frame(*app);
    frame(*app);
    all_text();
    EXPECT_EQ(app->page, Page::History);
    EXPECT_TRUE(shown("本地：" + drawn)) << all_texts();
}

}  // namespace
}  // namespace velto
