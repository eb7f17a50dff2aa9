// A branch whose name is not UTF-8 ("caf\xe9", as a Latin-1 system writes it), alone and beside
// "caf\xef\xbf\xbd", the very text the first decodes to: the branches page's switch, the toolbar's
// pull, the push dialog's outgoing commits and its push do on one clone (over the HTTPS fixture)
// exactly what git itself does on a twin clone of the same history. Both branches are drawn as
// "caf\uFFFD"; every text the window draws is UTF-8. Each row and action is a test of its own: a
// remote action over the fixture takes seconds, more on a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "git/commit_log.h"
#include "push_dialog_fixture.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

const std::string kBranch = "caf\xe9";
const std::string kLookAlike = "caf\xef\xbf\xbd";
const std::string kDrawn = "caf\uFFFD";

// What git says of a clone after an action: HEAD, every local branch, the current branch's
// remote-tracking ref and the files of the work tree.
struct CloneState {
    std::string head_ref, head, branches, tracking;
    std::map<std::string, std::string> files;
    bool operator==(const CloneState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CloneState& s) {
    out << unicode::from_utf8_lossy(s.head_ref) << s.head << "\n" << unicode::from_utf8_lossy(s.branches)
        << "tracking " << s.tracking;
    for (const auto& [name, bytes] : s.files) out << "\n" << name << ": " << unicode::from_utf8_lossy(bytes);
    return out;
}

CloneState clone_state(const Repo& repo) {
    return {repo.git({"symbolic-ref", "-q", "HEAD"}), repo.git_line({"rev-parse", "HEAD"}),
            repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"}),
            repo.git({"for-each-ref", "--format=%(objectname)", "refs/remotes/origin/" + kBranch}), test::work_files(repo.path())};
}

enum class Action { Switch, Pull, Push };

struct Case {
    const char* name;
    bool look_alike;  // "caf\xef\xbf\xbd" beside the branch, tracking its own upstream
    Action action;
};

class BranchBytes : public test::PushDialogTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        PushDialogTest::SetUp();
        look_alike = GetParam().look_alike;
        build();
        // Every action but the switch starts on the branch.
        if (GetParam().action != Action::Switch) {
            for (Repo* repo : {&*ours, &*theirs}) repo->git({"switch", "-q", kBranch});
        }
        app->monitor.auto_fetch = false;
        app->apply_snapshot(snapshot_of(*ours), false);
        frame();
        frame();
    }

    // The served repository with main and the branch (and the look-alike), each with a commit of
    // its own; its mirror, the twin's remote; our clone over HTTPS and git's clone of the mirror,
    // both with local branches tracking their namesakes and main checked out.
    void build() {
        fs::remove_all(served / kRepoPath);
        Repo::init_bare(served / kRepoPath);
        writer.emplace(Repo::init(sandbox.dir("writer")));
        writer->commit_file("base.txt", "base\n", "base");
        writer->git({"checkout", "-q", "-b", kBranch});
        writer->commit_file("branch.txt", "on the branch\n", "on the branch");
        if (look_alike) {
            writer->git({"checkout", "-q", "-b", kLookAlike, "main"});
            writer->commit_file("alike.txt", "on the look-alike\n", "on the look-alike");
        }
        twin_remote = sandbox.root() / "twin.git";
        publish({"main"});
        test::run_git(sandbox.root(), {"clone", "-q", "--mirror", (served / kRepoPath).string(), twin_remote.string()});
        ours.emplace(work_clone("ours"));
        theirs.emplace(Repo::clone(twin_remote.string(), sandbox.root() / "theirs"));
        for (Repo* repo : {&*ours, &*theirs}) {
            for (const std::string& name : names()) repo->git({"branch", "-q", "--track", name, "origin/" + name});
        }
    }
    std::vector<std::string> names() const { return look_alike ? std::vector{kBranch, kLookAlike} : std::vector{kBranch}; }
    // `refs` and the writer's branches pushed to the served repository and, once the twin's
    // remote exists, to it too.
    void publish(std::vector<std::string> refs) const {
        for (const std::string& name : names()) refs.push_back(name);
        for (const fs::path& remote : {served / kRepoPath, twin_remote}) {
            if (!fs::exists(remote)) continue;
            std::vector<std::string> args{"push", "-q", remote.string()};
            args.insert(args.end(), refs.begin(), refs.end());
            writer->git(args);
        }
    }

    SnapshotPtr snapshot_of(const Repo& repo) const {
        runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
        auto s = snapshot(fs::canonical(repo.path()));
        EXPECT_TRUE(s.has_value()) << s.error();
        return s ? *s : std::make_shared<Snapshot>();
    }
    void double_click(ImVec2 p) {
        for (bool down : {false, true, false, true, false}) frame(p, down);
    }
    // Nothing the window drew holds bytes that are not UTF-8.
    void expect_drawn_as_text() const {
        for (const std::string& t : texts) EXPECT_TRUE(unicode::is_valid_utf8(t)) << unicode::from_utf8_lossy(t);
    }
    // The job the last click or call started, run, and its outcome taken in a frame.
    void job_done() {
        ASSERT_TRUE(app->busy) << app->error_message.value_or("");
        threads.run_all();
        frame();
        EXPECT_FALSE(app->busy);
        EXPECT_FALSE(app->error_message.has_value()) << *app->error_message;
    }

    // ---- the actions, each on our clone through the program and on theirs through git

    void switch_to_the_branch() {
        app->page = Page::Branches;
        frame();
        frame();
        expect_drawn_as_text();
        // One row per branch, each drawn decoded; the first is "caf\xe9", first in byte order.
        const std::string row = "本地：" + kDrawn;
        EXPECT_EQ(static_cast<std::size_t>(std::count(texts.begin(), texts.end(), row)), names().size()) << all_texts();
        double_click(at(row));
        job_done();
        theirs->git({"switch", "-q", kBranch});
    }

    void pull() {
        int k = 0;
        for (const std::string& name : names()) {
            writer->git({"checkout", "-q", name});
            writer->commit_file(velto::format("later-{}.txt", k++), "later\n", "later on " + name);
        }
        publish({});
        // What the window started in the background meanwhile (the recent list's count of commits
        // to pull, which fetches) ends first: the toolbar refuses a pull beside it.
        threads.run_all();
        frame();
        expect_drawn_as_text();
        app->pull();
        job_done();
        theirs->git({"pull", "-q", "--ff-only"});
    }

    void push_the_outgoing_commits() {
        ours->commit_file("mine.txt", "mine\n", "mine");
        ours->commit_file("mine-2.txt", "mine again\n", "mine again");
        theirs->git({"pull", "-q", "--ff-only", ours->path().string(), kBranch});

        const SnapshotPtr opened = snapshot_of(*ours);
        auto loaded = [&] {
            runner_testing::OffGuiThread off_gui;  // as the dialog's worker reads
            return native_selective_push::PushDialog::load(*opened);
        }();
        ASSERT_TRUE(loaded) << loaded.error();
        std::string outgoing;
        for (const auto& c : loaded->commits) outgoing += c.id + " " + c.subject + "\n";
        EXPECT_EQ(outgoing, theirs->git({"log", "--reverse", "--topo-order", "--encoding=UTF-8", "--format=%H %s",
                                         "@{upstream}..HEAD"}));
        std::vector<std::string> ticked;
        for (const auto& t : loaded->targets) {
            if (t.selected) ticked.push_back(t.name);
        }
        EXPECT_EQ(ticked, std::vector<std::string>{"origin/" + kBranch});

        app->apply_snapshot(opened, false);
        app->push_dialog = *loaded;
        frame();
        frame();
        expect_drawn_as_text();
        EXPECT_TRUE(shown(velto::format("本地分支：{}  ·  当前提交：{}", kDrawn, short_id(*opened->head)))) << all_texts();
        app->push_dialog.reset();

        auto pushed = [&] {
            runner_testing::OffGuiThread off_gui;  // the push job's thread
            return native_selective_push::push_to_targets(std::move(*loaded), identity);
        }();
        ASSERT_TRUE(pushed) << pushed.error();
        theirs->git({"push", "-q", "origin", kBranch});
        const auto heads = [](const fs::path& remote) {
            return test::run_git(remote, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"});
        };
        EXPECT_EQ(heads(served / kRepoPath), heads(twin_remote));
    }

    bool look_alike = false;
    fs::path twin_remote;
    std::optional<Repo> writer, ours, theirs;
};

TEST_P(BranchBytes, TheActionIsWhatGitDoesOnTheTwin) {
    switch (GetParam().action) {
        case Action::Switch: switch_to_the_branch(); break;
        case Action::Pull: pull(); break;
        case Action::Push: push_the_outgoing_commits(); break;
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(clone_state(*ours), clone_state(*theirs));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BranchBytes,
    ::testing::Values(Case{"BesideItsLookAlike_SwitchFromTheBranchesPage", true, Action::Switch},
                      Case{"BesideItsLookAlike_PullFromTheToolbar", true, Action::Pull},
                      Case{"BesideItsLookAlike_PushTheOutgoingCommits", true, Action::Push},
                      Case{"Alone_SwitchFromTheBranchesPage", false, Action::Switch},
                      Case{"Alone_PullFromTheToolbar", false, Action::Pull},
                      Case{"Alone_PushTheOutgoingCommits", false, Action::Push}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
