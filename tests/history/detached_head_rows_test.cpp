// The history page over a detached HEAD, the whole window drawn headless over real repositories:
// a commit made from the commit dialog while detached, a clone checked out at a tag with no branch
// there, and a pull whose rebase stopped at a conflict. The header's count is the number of rows
// drawn, HEAD's commit is among them and its row carries the "HEAD" label.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "app/shell_fixture.h"
#include "history/history_view.h"
#include "identity/identity.h"
#include "platform/keyring.h"
#include "support/process.h"

namespace velto::test {
namespace {

using native_branch_tree::BranchScope;
using native_identity::IdentityProfile;

// A test calls open first, then history_frames, and only then reads drawn_rows and head_labels,
// since both look at the texts of the last frame drawn.
class DetachedHeadRows : public ShellTest {
protected:
    // Identities saved by a test go to a keyring in memory. The switch is made through free
    // functions, not per app, so the destructor has to put the system keyring back.
    DetachedHeadRows() { native_keyring::use_memory_keyring(); }
    ~DetachedHeadRows() override { native_keyring::use_system_keyring(); }

    // Automatic fetching is turned off before the load, so that no fetch of its own changes the
    // snapshot under test. A failing ASSERT returns from this helper only, not from the test that
    // called it.
    void open(const Repo& repo) {
        app = make_app();
        app->monitor.auto_fetch = false;
        app->load_repo(repo.path().string());
        settle(*app);
        ASSERT_TRUE(app->snapshot);
    }
    // Frames until the history model of the snapshot on screen is the one drawn.
    void history_frames() {
        app->page = Page::History;
        // A frame can hand the model's building to a thread, run_all carries it out, and a later
        // frame takes the result. Six rounds bound the wait.
        for (int i = 0; i < 6; ++i) {
            frame(*app);
            threads.run_all();
        }
        frame(*app);
        const auto& m = app->history_model_slot.model;
        // A model left from an earlier snapshot must not pass for the current one, hence shows()
        // as well as the building flag.
        ASSERT_TRUE(m && m->shows(*app->snapshot) && !app->history_model_slot.building);
    }
    // The short ids drawn in the commit column, each with where it was drawn.
    std::map<std::string, float, std::less<>> drawn_rows() const {
        // Keyed by short id, with emplace keeping the first height if an id is drawn more than
        // once in a frame.
        std::map<std::string, float, std::less<>> out;
        std::set<std::string> ids;
        for (const Commit& c : app->snapshot->commits) ids.emplace(short_id(c.hash));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The whole text must equal an id, so an id inside a longer text is not taken for a
            // row. texts and positions run in parallel, one position per text.
            if (ids.contains(texts[i])) out.emplace(texts[i], positions[i].y);
        }
        return out;
    }
    // The "HEAD" labels drawn, by their height.
    std::vector<float> head_labels() const {
        // A list rather than a set, so that a label drawn twice is counted twice.
        std::vector<float> out;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == "HEAD") out.push_back(positions[i].y);
        }
        return out;
    }

    // Replaced by each open. The case lambdas capture the fixture and not this pointer, so they
    // reach the app that open has just made.
    std::unique_ptr<VeltoApp> app;
};

TEST_F(DetachedHeadRows, TheCountIsTheRowsDrawnAndHeadsCommitIsShownAndMarked) {
    struct Case {
        const char* name;
        std::function<Repo()> arrange;  // the repository, HEAD detached
        // Null where the repository alone sets up the state.
        std::function<void()> in_app;   // what the user then does in the program
        // Commits reachable from any ref or from HEAD, and the changes in the work tree.
        std::size_t commits;
        std::size_t changes;
    };
    const Case cases[] = {
        {"a commit made from the commit dialog while detached",
         [this] {
             Repo repo = Repo::init(sandbox.dir("游离"));
             repo.commit_file("a.txt", "1\n", "第一");
             repo.commit_file("a.txt", "2\n", "第二");
             repo.git({"checkout", "-q", "--detach"});
             repo.write("b.txt", "b\n");
             // Staged here because the dialog's button commits what is already in the index.
             repo.git({"add", "b.txt"});
             return repo;
         },
         [this] {
             // The dialog commits as the active identity.
             IdentityProfile p = *IdentityProfile::create("工作", "Zhang San", "zhang@example.com");
             ASSERT_TRUE(app->identity_store.upsert(p).has_value());
             ASSERT_TRUE(app->identity_store.set_active(p.id).has_value());
             app->sync_identity_profiles();
             app->page = Page::Files;
             app->commit_dialog_open = true;
             app->commit_message = "游离时提交";
             // The dialog has to be drawn before at() can find its button among the frame's texts.
             frame(*app);
             frame(*app);
             click(*app, at("提交全部已暂存文件"));
             // Shows that the click started the commit; settle alone could also return with
             // nothing done.
             ASSERT_TRUE(app->busy);
             settle(*app);
             EXPECT_FALSE(app->error_message) << *app->error_message;
             EXPECT_FALSE(app->commit_dialog_open);
         },
         3, 0},
        {"a clone checked out at a tag with no branch there",
         [this] {
             Repo up = Repo::init(sandbox.dir("上游-标签"));
             up.commit_file("a.txt", "1\n", "第一");
             up.commit_file("a.txt", "2\n", "发布");
             up.git({"tag", "v1"});
             up.commit_file("a.txt", "3\n", "发布之后");
             const fs::path dir = sandbox.root() / "标签克隆";
             // The tag sits on the second of three commits, and --single-branch brings only the
             // history leading to it, so the clone holds 2 commits and HEAD is detached.
             run_git(sandbox.root(), {"clone", "-q", "--branch", "v1", "--single-branch", up.path().string(), dir.string()});
             return Repo(dir);
         },
         nullptr, 2, 0},
        {"a pull whose rebase stopped at a conflict",
         [this] {
             Repo up = Repo::init(sandbox.dir("上游-变基"));
             up.commit_file("a.txt", "base\n", "基础");
             Repo work = Repo::clone(up.path().string(), sandbox.root() / "变基");
             up.commit_file("a.txt", "upstream\n", "上游改动");
             work.commit_file("b.txt", "b\n", "本地一");
             work.commit_file("a.txt", "local\n", "本地二");
             ProcessOptions in_work;
             in_work.cwd = work.path().string();
             // The rebase replays 本地一 onto 上游改动 and stops at 本地二, as both sides changed a.txt.
             // main still holds the two old local commits, so the count is base, upstream, two
             // local ones and one replayed: 5. The one change is the conflicted a.txt.
             const ProcessRun pull = run_process({"git", "pull", "--rebase"}, in_work);
             // EXPECT and not ASSERT, because ASSERT cannot be used in a lambda that returns a
             // value.
             EXPECT_NE(pull.exit_code, 0) << pull.out << pull.err;
             EXPECT_TRUE(fs::exists(work.path() / ".git" / "rebase-merge")) << pull.out << pull.err;
             return work;
         },
         nullptr, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = c.arrange();
        open(repo);
        if (c.in_app) c.in_app();
        // git prints the word "HEAD" here when no branch is checked out.
        ASSERT_EQ(repo.git_line({"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
        // Read after in_app, since the commit made from the dialog moves HEAD.
        const std::string head(short_id(repo.head()));
        // git's --all includes a detached HEAD, so this checks the case's own number before the
        // page is held to it.
        EXPECT_EQ(repo.git_line({"rev-list", "--all", "--count"}), std::to_string(c.commits));
        // Hiding remote branches must not lower the count: in the rebase case the upstream commit
        // is still reachable, as an ancestor of HEAD.
        for (bool remotes : {true, false}) {
            SCOPED_TRACE(remotes ? "remote branches shown" : "remote branches hidden");
            app->include_remote_branches = remotes;
            app->branch_scope = BranchScope::all();
            history_frames();
            const std::string header = native_history_view::page_summary(*app->snapshot, BranchScope::all());
            EXPECT_EQ(header, "查看：所有分支 · 工作分支：(detached) · " + std::to_string(c.commits) + " 次提交 · " +
                                  std::to_string(c.changes) + " 个变更");
            EXPECT_TRUE(shown(header)) << all_texts();
            EXPECT_EQ(app->history_model_slot.model->rows().size(), c.commits);
            const auto rows = drawn_rows();
            EXPECT_EQ(rows.size(), c.commits) << all_texts();
            ASSERT_TRUE(rows.contains(head)) << all_texts();
            const auto labels = head_labels();
            ASSERT_EQ(labels.size(), 1u) << all_texts();
            // Less than half a row apart means the same row, even if label and id are not set at
            // exactly the same height.
            EXPECT_LT(std::fabs(labels[0] - rows.at(head)), native_history_view::ROW_HEIGHT / 2);
        }
    }
}

TEST_F(DetachedHeadRows, OnlyAllBranchesHoldsADetachedHeadAndABranchScopeShowsItsBranch) {
    Repo repo = Repo::init(sandbox.dir("范围"));
    const std::string first = repo.commit_file("a.txt", "1\n", "第一");
    const std::string second = repo.commit_file("a.txt", "2\n", "第二");
    repo.git({"checkout", "-q", "--detach"});
    // Reachable from HEAD alone. The push below sends main, so origin/main stops at the second
    // commit too.
    const std::string detached = repo.commit_file("b.txt", "b\n", "游离");
    Repo up = Repo::init_bare(sandbox.dir("remote.git"));
    repo.add_remote("origin", up.path().string());
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"fetch", "-q", "origin"});
    open(repo);
    struct Case {
        const char* name;
        BranchScope scope;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"all branches", BranchScope::all(), {detached, second, first}},
        {"the branch HEAD came from", BranchScope::local("main"), {second, first}},
        {"a remote-tracking branch HEAD is not on", BranchScope::remote("origin/main"), {second, first}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->branch_scope = c.scope;
        history_frames();
        std::vector<std::string> got;
        // The model's rows are indices into the snapshot's commits, so comparing hashes checks
        // both the choice and the newest-first order.
        for (std::uint32_t r : app->history_model_slot.model->rows()) got.emplace_back(app->snapshot->commits[r].hash);
        EXPECT_EQ(got, c.rows);
        // HEAD is marked wherever its commit is drawn, and nowhere else.
        EXPECT_EQ(head_labels().size(), c.scope == BranchScope::all() ? 1u : 0u) << all_texts();
    }
}

// The counterpart of the tests above: with main checked out, the branch's own label marks the
// commit.
TEST_F(DetachedHeadRows, OnABranchNoHeadLabelIsAdded) {
    Repo repo = Repo::init(sandbox.dir("分支上"));
    repo.commit_file("a.txt", "1\n", "第一");
    open(repo);
    history_frames();
    EXPECT_TRUE(head_labels().empty()) << all_texts();
    EXPECT_TRUE(shown("main")) << all_texts();
}

}  // namespace
}  // namespace velto::test
