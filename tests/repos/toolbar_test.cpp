// The toolbar: its gates, badges, tooltips and labels as tables, where a pull goes on real
// repositories, and the rows drawn headless (the monitor line's settings, the clicks).
#include "repos/toolbar.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <numbers>

#include "app/shell_fixture.h"
#include "git/remote.h"
#include "repos/preferences.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_toolbar::ActionTile;
using native_toolbar::ToolbarState;
using test::Repo;

// Takes the snapshot that the tests hand to the app. It returns null when the read fails, so a
// caller that goes on to dereference it has to check first.
SnapshotPtr read(const Repo& repo) {
    runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
    auto snap = read_repo(repo.path().string());
    // The text after << is evaluated only when the expectation fails, so error() isn't called on a
    // result that holds a value.
    EXPECT_TRUE(snap.has_value()) << snap.error();
    return snap ? *snap : nullptr;
}

TEST(ToolbarTiles, GatesBadgesAndTooltips) {
    // In order: uncommitted files, staged, unstaged, ahead, behind, and whether ahead and behind
    // are known. 3 + 998 is one more than 1000 because a file with both staged and unstaged
    // changes counts once in the total.
    native_toolbar::SyncCounts counts{1000, 3, 998, 2, 7, true};
    // The last flag makes the two zeros before it meaningless: they must not appear as a badge.
    native_toolbar::SyncCounts unknown{4, 4, 0, 0, 0, false};
    // Here the zeros are known, so the badges are 0 and not empty.
    native_toolbar::SyncCounts level{0, 0, 0, 0, 0, true};
    struct Case {
        const char* name;
        ToolbarState state;
        // Enabled flags and badges follow the order of the tiles: commit, pull, push, fetch,
        // refresh.
        std::array<bool, 5> enabled;
        std::array<std::optional<std::uint32_t>, 5> badges;
        const char* fetch_label;
    };
    // The rows separate the reasons for a disabled tile. A running job stops everything but
    // commit. The third state flag, when false, stops pull, push and fetch but leaves refresh on.
    // An unknown upstream stops pull alone, because a first push is what sets the upstream.
    // Reading the push dialog stops just push. The fetch label changes with the fourth flag, not
    // with the third, as the row of the behind counter shows.
    const Case cases[] = {
        {"no repository", {false, false, true, false, {}}, {false, false, false, false, false},
         {0u, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "获取变更"},
        {"open and idle", {true, false, true, false, counts}, {true, true, true, true, true},
         {1000u, 7u, 2u, std::nullopt, std::nullopt}, "获取变更"},
        {"upstream unknown", {true, false, true, false, unknown}, {true, false, true, true, true},
         {4u, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "获取变更"},
        {"a job runs", {true, true, false, false, counts}, {true, false, false, false, false},
         {1000u, 7u, 2u, std::nullopt, std::nullopt}, "获取变更"},
        {"the automatic fetch runs", {true, false, false, true, counts}, {true, false, false, false, true},
         {1000u, 7u, 2u, std::nullopt, std::nullopt}, "获取中"},
        {"a behind counter fetches the repository", {true, false, false, false, level},
         {true, false, false, false, true}, {0u, 0u, 0u, std::nullopt, std::nullopt}, "获取变更"},
        {"the push dialog is being read", {true, false, true, false, counts, true}, {true, true, false, true, true},
         {1000u, 7u, 2u, std::nullopt, std::nullopt}, "获取变更"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tiles = native_toolbar::action_tiles(c.state);
        const char* labels[] = {"提交", "拉取", "推送", c.fetch_label, "刷新"};
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            SCOPED_TRACE(labels[i]);
            EXPECT_STREQ(tiles[i].label, labels[i]);
            EXPECT_EQ(tiles[i].enabled, c.enabled[i]);
            EXPECT_EQ(tiles[i].badge, c.badges[i]);
        }
    }

    // The state's last member is left out here and takes its default.
    const auto tiles = native_toolbar::action_tiles({true, false, true, false, counts});
    EXPECT_EQ(tiles[0].tooltip,
              "1000 个未提交文件：3 个已暂存，998 个未暂存。\n打开工作区并填写提交信息；同一文件的已暂存与未暂存修改独立显示，总数不重复计算。");
    EXPECT_EQ(tiles[1].tooltip, "当前分支有 7 个上游提交尚未拉取。可快进时会保留不冲突的本地修改；分支已有不同提交时才会变基。"
                                "如发生冲突，请先处理冲突再重试。");
    EXPECT_EQ(tiles[2].tooltip, "当前分支有 2 个本地提交尚未推送。");
    EXPECT_EQ(tiles[3].tooltip, "获取变更：立即获取远程引用并更新待拉取/待推送数量；不会合并或修改工作区。");
    EXPECT_EQ(tiles[4].tooltip, "只刷新本地文件和提交记录，不联网");
    // Without a known upstream the tooltips say why the number is missing instead of giving a
    // zero.
    const auto without = native_toolbar::action_tiles({true, false, true, false, unknown});
    EXPECT_EQ(without[1].tooltip, "当前分支上游未设置或不存在，无法计算待拉取数量；请先配置有效的分支跟踪关系。");
    EXPECT_EQ(without[2].tooltip, "上游未设置或不可用，数量未知。首次推送会设置上游分支。");
    EXPECT_EQ(native_toolbar::action_tiles({true, false, true, false, level})[2].tooltip,
              "当前分支没有待推送的本地提交；点击可查看下一步。");
}

TEST(ToolbarLabels, RepositoryLabel) {
    struct Case {
        const char* name;
        native_toolbar::LabelFacts facts;
        const char* label;
    };
    // A running load wins over everything, even an open repository. Next comes the open
    // repository's name and branch. With neither, "加载中" appears only if an automatic open may
    // still come, the full list isn't being shown and no path is set; otherwise the label says
    // that nothing is selected.
    const Case cases[] = {
        {"open", {true, false, false, true, "/r/仓库", "仓库", "main"}, "仓库   /   main"},
        {"open, loading another", {true, true, false, false, "/r/仓库", "仓库", "main"}, "加载中"},
        {"nothing open, nothing coming", {false, false, false, false, "", "", ""}, "未选择仓库"},
        {"an automatic open may still come", {false, false, false, true, "", "", ""}, "加载中"},
        {"all records shown: no automatic open", {false, false, true, true, "", "", ""}, "未选择仓库"},
        {"a path without a snapshot", {false, false, false, true, "/r/x", "", ""}, "未选择仓库"},
        {"a load runs", {false, true, true, false, "", "", ""}, "加载中"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_toolbar::repository_label(c.facts), c.label);
    }
}

TEST(ToolbarLabels, MonitorLineLayoutAndRefreshTurn) {
    // The limit itself already counts as wide.
    EXPECT_FALSE(native_toolbar::wide_row(597.0f));
    EXPECT_TRUE(native_toolbar::wide_row(598.0f));

    Snapshot with_upstream;
    with_upstream.upstream = "origin/main";
    with_upstream.ab_known = true;
    // An upstream that is named but has no known ahead and behind counts is reported as
    // unavailable, which is a different message from having none set.
    Snapshot gone = with_upstream;
    gone.ab_known = false;
    Snapshot none;
    // Without a snapshot nothing is known about an upstream, so no suffix is added.
    EXPECT_EQ(native_toolbar::monitor_label("远程尚未检测", nullptr), "远程尚未检测");
    EXPECT_EQ(native_toolbar::monitor_label("远程尚未检测", &with_upstream), "远程尚未检测");
    EXPECT_EQ(native_toolbar::monitor_label("远程尚未检测", &gone), "远程尚未检测 · 上游不可用");
    EXPECT_EQ(native_toolbar::monitor_label("远程尚未检测", &none), "远程尚未检测 · 未设置上游");

    // Not the clock's zero, so that the angle must come from the difference of the two times.
    const Instant start = Instant{} + 10h;
    EXPECT_FALSE(native_toolbar::refresh_turn(std::nullopt, start));
    // One turn takes 800 ms, so 200 ms is a quarter of it. 1000 ms is 200 ms into the second turn
    // and gives the same angle, and a full turn comes back to 0, not to two pi.
    EXPECT_NEAR(*native_toolbar::refresh_turn(start, start + 200ms), std::numbers::pi / 2, 1e-4);
    EXPECT_NEAR(*native_toolbar::refresh_turn(start, start + 1000ms), std::numbers::pi / 2, 1e-4);
    EXPECT_NEAR(*native_toolbar::refresh_turn(start, start + 800ms), 0.0, 1e-4);

    struct Edit {
        const char* name;
        bool changed, active, deactivated, committed;
    };
    // An edit is finished when the field is let go, or when the value changes while the field
    // isn't held. Changes during a drag or while typing don't count yet, which keeps the
    // preferences from being written at each step.
    const Edit edits[] = {
        {"dragging", true, true, false, false},
        {"drag released", false, false, true, true},
        {"typing", true, true, false, false},
        {"focus left after typing", false, false, true, true},
        {"changed without holding the field", true, false, false, true},
        {"nothing", false, false, false, false},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(native_toolbar::interval_edit_committed(e.changed, e.active, e.deactivated), e.committed);
    }
}

// ---------------------------------------------------------------------------------------------
// The pull: where it goes, or why not.

class ToolbarPull : public test::AppTest {
protected:
    // A clone of the bare upstream (made once per test, with "main" and "feat/x") whose remote
    // is named `remote`.
    Repo clone_as(const std::string& name, const std::string& remote) {
        // The empty path tells the first call of a test from later ones. GoogleTest builds a new
        // fixture object for each test, so the upstream isn't shared between tests.
        if (bare.empty()) {
            bare = sandbox.dir("upstream.git");
            Repo::init_bare(bare);
            Repo seed = Repo::init(sandbox.dir("seed"));
            seed.commit_file("a.txt", "a\n", "first");
            // Both branches point at the same commit.
            seed.git({"push", "-q", bare.string(), "main", "main:feat/x"});
        }
        // Built by hand from an empty repository instead of a clone, so that the remote can have
        // any name, even one with a slash.
        Repo work = Repo::init(sandbox.dir(name));
        work.git({"remote", "add", remote, bare.string()});
        work.git({"fetch", "-q", remote});
        // The new repository has no commit yet; this puts its branch on the fetched one. The fetch
        // must come first, and the tracking below needs the branch to exist.
        work.git({"reset", "-q", "--hard", remote + "/main"});
        work.git({"branch", "-q", "-u", remote + "/main"});
        return work;
    }
    // Empty until clone_as is first called.
    fs::path bare;
};

TEST_F(ToolbarPull, WhereThePullGoesOrWhyNot) {
    const char* no_branch = "当前没有可同步的本地分支，请先切换到本地分支。";
    const char* no_upstream = "当前本地分支没有有效的上游分支，请先设置跟踪关系。";
    const char* bad_name = "上游分支名称无效，请检查仓库配置。";
    const char* missing = "上游分支不存在，请先获取远程变更并检查跟踪关系。";
    // Removes both the remote and the merge entry of the branch, so the configuration has no
    // answer and the snapshot's upstream name is what remains.
    const auto unset_upstream = [](Repo& r) { r.git({"branch", "-q", "--unset-upstream"}); };
    // The snapshot claims an upstream that git's configuration no longer names.
    const auto claims = [](const char* upstream) {
        // The inner function keeps the pointer, which stays valid because the callers pass string
        // literals.
        return [upstream](Snapshot& s) {
            s.upstream = upstream;
            // Without this the row would be refused for unknown counts before the name was looked
            // at.
            s.ab_known = true;
        };
    };
    struct Case {
        const char* name;
        const char* remote_name;
        // Changes the repository on disk, before the snapshot is read. Null leaves the clone as it
        // is.
        std::function<void(Repo&)> setup;
        // Applied to a copy of the snapshot read after `setup`.
        std::function<void(Snapshot&)> doctor;
        const char* refusal;  // null: the pull starts
        const char* to_remote;
        const char* to_branch;
    };
    // The branch's configuration decides, and its names are used whole: "team/origin" stays one
    // remote. Only when it is unset is the snapshot's upstream split at the first slash, so
    // "origin/feat/x" gives "origin" and "feat/x", while "/x" and "origin/" leave one half empty
    // and count as no upstream. A name with a leading dash is refused because git would read it as
    // an option, and one with a control character is refused too. The remote "." is git's way to
    // track a local branch.
    const Case cases[] = {
        {"tracked branch", "origin", nullptr, nullptr, nullptr, "origin", "main"},
        {"detached HEAD", "origin", [](Repo& r) { r.git({"checkout", "-q", "--detach"}); }, nullptr, no_branch, nullptr, nullptr},
        {"no upstream", "origin", unset_upstream, nullptr, no_upstream, nullptr, nullptr},
        {"upstream \"/x\"", "origin", unset_upstream, claims("/x"), no_upstream, nullptr, nullptr},
        {"upstream \"origin/\"", "origin", unset_upstream, claims("origin/"), no_upstream, nullptr, nullptr},
        {"split when unset: \"origin/feat/x\"", "origin", unset_upstream, claims("origin/feat/x"), nullptr, "origin", "feat/x"},
        {"split when unset: \"-o/b\"", "origin", unset_upstream, claims("-o/b"), bad_name, nullptr, nullptr},
        {"split when unset: \"o/-b\"", "origin", unset_upstream, claims("o/-b"), bad_name, nullptr, nullptr},
        {"remote \"-o\"", "origin", [](Repo& r) { r.git({"config", "branch.main.remote", "-o"}); }, nullptr, bad_name, nullptr, nullptr},
        {"branch \"-b\"", "origin", [](Repo& r) { r.git({"config", "branch.main.merge", "refs/heads/-b"}); }, nullptr,
         bad_name, nullptr, nullptr},
        {"carriage return through the configuration", "origin",
         [](Repo& r) { r.git({"config", "branch.main.remote", "ori\rgin"}); }, nullptr, bad_name, nullptr, nullptr},
        {"line feed at the end survives", "origin", [](Repo& r) { r.git({"config", "branch.main.remote", "origin\n"}); },
         nullptr, bad_name, nullptr, nullptr},
        {"tracks a local branch", "origin", [](Repo& r) { r.git({"config", "branch.main.remote", "."}); }, nullptr,
         no_upstream, nullptr, nullptr},
        {"upstream gone: ahead and behind unknown", "origin",
         [](Repo& r) { r.git({"config", "branch.main.merge", "refs/heads/gone"}); }, nullptr, missing, nullptr, nullptr},
        {"branch with slashes", "origin",
         [](Repo& r) { r.git({"checkout", "-q", "-b", "feat/x", "--track", "origin/feat/x"}); }, nullptr, nullptr,
         "origin", "feat/x"},
        {"remote name with a slash", "team/origin", nullptr, nullptr, nullptr, "team/origin", "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sandbox lasts for the whole test, so each row needs a folder of its own; the bare
        // upstream is shared.
        Repo repo = clone_as(std::string("pull-") + std::to_string(&c - cases), c.remote_name);
        if (c.setup) c.setup(repo);
        SnapshotPtr snap = read(repo);
        ASSERT_NE(snap, nullptr);
        if (c.doctor) {
            // The change goes into a copy, which then replaces the snapshot. The repository on
            // disk keeps its configuration, so the two disagree on purpose.
            auto copy = std::make_shared<Snapshot>(*snap);
            c.doctor(*copy);
            snap = copy;
        }
        auto target = native_toolbar::pull_target(*snap);
        // A new app for each row, because a job or an error from the row before would change what
        // pull() does.
        auto app = make_app();
        app->apply_snapshot(snap, false);
        app->pull();
        if (c.refusal) {
            ASSERT_FALSE(target.has_value());
            EXPECT_EQ(target.error(), c.refusal);
            // The configuration is read by the job: its refusal is the job's pull failure.
            EXPECT_TRUE(app->busy);
            EXPECT_EQ(app->status_text, "正在拉取…");
            settle(*app);
            EXPECT_FALSE(app->busy);
            // The same refusal text that pull_target gives comes back through the job, wrapped as
            // a pull failure.
            EXPECT_EQ(app->error_message, pull_failure(c.refusal, false));
            EXPECT_EQ(app->status_text, "拉取失败 · 查看原因");
        } else {
            ASSERT_TRUE(target.has_value()) << target.error();
            EXPECT_EQ(target->first, c.to_remote);
            EXPECT_EQ(target->second, c.to_branch);
            // A row that is accepted ends with the job started. That such a pull really brings
            // commits is checked in the next test.
            EXPECT_TRUE(app->busy);
            EXPECT_EQ(app->status_text, "正在拉取…");
            EXPECT_FALSE(app->error_message.has_value());
        }
    }
}

TEST_F(ToolbarPull, PullFromARemoteWithASlashInItsNameBringsItsCommits) {
    // The upstream reads "team/origin/main". Split at the first slash it would mean the branch
    // "origin/main" of the remote "team".
    Repo work = clone_as("work", "team/origin");
    // A second remote named "team": the split at the first slash would rebase onto it.
    Repo decoy = Repo::init(sandbox.dir("team-decoy"));
    decoy.commit_file("decoy.txt", "x\n", "decoy");
    work.add_remote("team", decoy.path().string());
    Repo writer = Repo::clone(bare.string(), sandbox.dir("writer"));
    // Pushed after the clone has fetched, so its remote refs don't know this commit and the pull
    // has to fetch before it can move the branch.
    const std::string upstream = writer.commit_file("b.txt", "b\n", "upstream change");
    writer.git({"push", "-q", "origin", "main"});

    auto app = make_app();
    app->apply_snapshot(read(work), false);
    app->pull();
    ASSERT_TRUE(app->busy);
    // More than one round may be needed, since the pull is followed by a reload of the repository.
    // The limit makes a job that doesn't end fail the checks below instead of hanging the test.
    for (int i = 0; i < 3 && app->busy; ++i) settle(*app);
    EXPECT_FALSE(app->error_message.has_value()) << *app->error_message;
    ASSERT_NE(app->snapshot, nullptr);
    EXPECT_EQ(app->snapshot->head, upstream);
    // Asked from git directly, besides the app's snapshot. Equal hashes mean a plain fast-forward:
    // a merge or a rebase onto other commits would give a different head.
    EXPECT_EQ(work.head(), upstream);
}

TEST_F(ToolbarPull, WaitsForABackgroundFetchAndDoesNothingWithoutARepository) {
    auto app = make_app();
    // With no repository open the call has no effect: no job and no message.
    app->pull();
    EXPECT_FALSE(app->busy);
    EXPECT_FALSE(app->error_message.has_value());

    Repo work = clone_as("work", "origin");
    app->apply_snapshot(read(work), false);
    app->update_logic(false);  // the automatic fetch starts
    ASSERT_TRUE(app->monitor.fetch_running());
    EXPECT_FALSE(app->push_dialog_idle());
    app->pull();
    EXPECT_FALSE(app->busy);
    // The pull is turned down at once with a message, and no job is started for it.
    EXPECT_EQ(app->error_message, std::optional<std::string>(native_toolbar::kFetchRunningRefusal));
}

// ---------------------------------------------------------------------------------------------
// Drawn headless.

class ToolbarDraw : public test::ShellTest {
protected:
    fs::path preferences() const { return config() / "preferences.json"; }
    // Leaves one changed and one new file, so the app has two uncommitted files. The repository
    // has no remote, which is why the monitor lines in these tests end with "未设置上游".
    std::unique_ptr<VeltoApp> open_app() {
        Repo repo = Repo::init(sandbox.dir("仓库"));
        repo.commit_file("a.txt", "a\n", "first");
        repo.write("a.txt", "changed\n");
        repo.write("new.txt", "new\n");
        auto app = make_app();
        app->apply_snapshot(read(repo), false);
        return app;
    }
    // Every held thread body that was started so far, run and forgotten.
    void drain() { threads.run_all(); }
};

TEST_F(ToolbarDraw, TheAutomaticFetchBoxWritesThePreferencesAndOnlyOnFetches) {
    struct Case {
        const char* name;
        bool start_on;
        bool open;
        bool fetch_starts;
    };
    const Case cases[] = {
        {"switched on with a repository open", false, true, true},
        {"switched off", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one sandbox; the file must be gone so that its return can be put down to
        // the click.
        fs::remove(preferences());
        auto app = c.open ? open_app() : make_app();
        // Set directly on the monitor, which doesn't save anything, as the check before the click
        // confirms.
        app->monitor.auto_fetch = c.start_on;
        frame(*app);
        frame(*app);
        // Neither row may be fetching yet: the first has the automatic fetch off, the second has
        // no repository. A fetch seen later thus comes from the click.
        ASSERT_FALSE(app->monitor.fetch_running());
        ASSERT_FALSE(fs::exists(preferences()));
        click(*app, at("自动获取"));
        frame(*app);  // a requested fetch starts with the next frame
        EXPECT_EQ(app->monitor.auto_fetch, !c.start_on);
        auto saved = native_preferences::Preferences::load_file(preferences());
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(saved->auto_fetch, !c.start_on);
        // The box saves the interval along with its own value, here the default.
        EXPECT_EQ(saved->fetch_interval_seconds, 30u);
        EXPECT_EQ(app->monitor.fetch_running(), c.fetch_starts);
        // The request must be used up by the frame that starts the fetch, or a second one would
        // follow.
        EXPECT_FALSE(app->monitor.fetch_requested);
    }
}

TEST_F(ToolbarDraw, TheIntervalIsAppliedWhileDraggingAndSavedWhenTheDragEnds) {
    auto app = make_app();
    frame(*app);
    // Looked up once, before the drag, because the text changes with the value and couldn't be
    // found by "30 秒" afterwards.
    const ImVec2 field = at("30 秒");
    frame(*app, field, false);
    frame(*app, field, true);
    for (int step = 1; step <= 5; ++step) frame(*app, ImVec2(field.x + 10.0f * step, field.y), true);
    // The value is in force during the drag, while the file has to wait for the release.
    const auto dragged = app->monitor.fetch_interval;
    EXPECT_GT(dragged, 30s);
    EXPECT_FALSE(fs::exists(preferences())) << "saved during the drag";
    frame(*app, ImVec2(field.x + 50.0f, field.y), false);
    frame(*app);
    auto saved = native_preferences::Preferences::load_file(preferences());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->fetch_interval_seconds, static_cast<std::uint64_t>(dragged.count()));
    // Letting go saves the value but doesn't change it again.
    EXPECT_EQ(app->monitor.fetch_interval, dragged);
}

TEST_F(ToolbarDraw, TypingTwoAppliesFive) {
    auto app = make_app();
    frame(*app);
    click(*app, at("30 秒"));  // a plain click opens the number for typing
    ImGuiIO& io = ImGui::GetIO();
    // The character is queued and reaches the field in the next frame.
    io.AddInputCharacter('2');
    // Select-all on activation: the typed digit replaces the text.
    frame(*app);
    frame(*app);
    // 2 is below the lowest interval, so 5 is applied while the field is still being edited.
    // Nothing is saved until it loses focus.
    EXPECT_EQ(app->monitor.fetch_interval, 5s);
    EXPECT_FALSE(fs::exists(preferences()));
    click(*app, ImVec2(700, 600));  // elsewhere: the field loses focus
    auto saved = native_preferences::Preferences::load_file(preferences());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->fetch_interval_seconds, 5u);
    frame(*app);
    // The field shows the applied value in the end, not the typed one.
    EXPECT_TRUE(shown("5 秒")) << all_texts();
}

TEST_F(ToolbarDraw, ClicksOfTheTiles) {
    auto app = open_app();
    // Switched off so that the fetch below can only come from the click on its tile.
    app->monitor.auto_fetch = false;
    // A page other than History, so that the switch made by the commit tile can be seen.
    app->page = Page::Files;
    frame(*app);
    EXPECT_TRUE(shown("仓库   /   main")) << all_texts();
    EXPECT_TRUE(shown("2")) << "the commit badge";

    click(*app, at("提交"));
    EXPECT_TRUE(app->commit_dialog_open);
    EXPECT_EQ(app->page, Page::History);
    // Closed by hand, so that the dialog isn't in the way of the next clicks.
    app->commit_dialog_open = false;

    click(*app, at("获取变更"));
    // The click leaves a request, and the fetch starts in the frame after it.
    frame(*app);
    EXPECT_TRUE(app->monitor.fetch_running());
    EXPECT_TRUE(shown("获取中")) << all_texts();
    EXPECT_TRUE(shown("正在后台获取… · 未设置上游")) << all_texts();
    // The held body has to run first; the frames after it take in the result and end the fetch.
    drain();
    frame(*app);
    frame(*app);
    ASSERT_FALSE(app->monitor.fetch_running());

    click(*app, at("刷新"));
    EXPECT_TRUE(app->busy);
    EXPECT_TRUE(app->loading_repo);
    ASSERT_TRUE(app->refresh_spin_start.has_value());
    // The icon starts to turn in the very next frame, not at the idle repaint deadline.
    EXPECT_EQ(last_requests.repaint_after, std::chrono::milliseconds(0));
    frame(*app);
    // About 60 frames a second while the icon turns.
    EXPECT_EQ(last_requests.redraw_after, std::chrono::milliseconds(16));
    EXPECT_TRUE(shown("加载中"));
}

TEST_F(ToolbarDraw, AFailedStateIsShownAndItsClickOpensTheExplanation) {
    auto app = open_app();
    app->monitor.auto_fetch = false;
    frame(*app);
    // Set by hand in place of a failed refresh. The line shows a short text, and the click leads
    // to the monitor's full explanation.
    app->monitor.local_error = "Git 命令失败：status 读取失败";
    frame(*app);
    const std::string line = "本地刷新失败 · 文件数量可能过期 · 未设置上游";
    ASSERT_TRUE(shown(line)) << all_texts();
    // The line stands on its tinted pill, which lies around the text.
    const ImVec2 text = at(line);
    // The pill is just drawn shapes and no ImGui item, so it is searched for among the vertices by
    // its fill colour. For each window the box around the matching vertices is taken and must
    // contain the point of the text.
    bool pill_under_text = false;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (ImGuiWindow* w : g.Windows) {
        const ImVector<ImDrawVert>& v = w->DrawList->VtxBuffer;
        // The box starts inside out, so a window without this colour contains no point.
        ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
        for (const ImDrawVert& vert : v) {
            if (vert.col != native_toolbar::kMonitorErrorFill) continue;
            lo = ImVec2(std::min(lo.x, vert.pos.x), std::min(lo.y, vert.pos.y));
            hi = ImVec2(std::max(hi.x, vert.pos.x), std::max(hi.y, vert.pos.y));
        }
        if (lo.x <= text.x && text.x <= hi.x && lo.y <= text.y && text.y <= hi.y) pill_under_text = true;
    }
    EXPECT_TRUE(pill_under_text);
    click(*app, at(line));
    ASSERT_TRUE(app->error_message.has_value());
    EXPECT_EQ(*app->error_message, app->monitor.detail());
}

TEST_F(ToolbarDraw, TheMonitorLineStandsBesideTheTilesOnlyWhenTheRowIsWide) {
    auto app = make_app();
    frame(*app);
    const float tile_y = at("提交").y;
    // The two texts needn't be level: within the 48 points of a tile's height they count as one
    // row.
    EXPECT_NEAR(at("远程尚未检测").y, tile_y, 48.0f);
    EXPECT_GT(at("远程尚未检测").x, at("刷新").x);

    // Narrower than the 598 points from which a row counts as wide, so the line moves below the
    // tiles and starts further left.
    ImGui::GetIO().DisplaySize = ImVec2(520, 900);
    frame(*app);
    frame(*app);
    EXPECT_GT(at("远程尚未检测").y, at("提交").y + 10.0f);
    EXPECT_LT(at("远程尚未检测").x, at("刷新").x);
}

}  // namespace
}  // namespace velto
