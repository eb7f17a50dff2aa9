// The history page's model and table: which commits a scope and a search show, how a search lays
// out its lanes, the column widths, what a row and its menu offer, and the commit detail's texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/fonts.h"
#include "app/headless_imgui.h"
#include "git/snapshot.h"
#include "history/history_model.h"
#include "history/native_history_view.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {
namespace {

namespace view = native_history_view;
using native_branch_tree::BranchScope;

history_model::ModelPtr model_of(const SnapshotPtr& snap, BranchScope scope, bool remote, std::string_view search) {
    return history_model::build(snap, {snap->commits, std::move(scope), remote, history_model::normalize_search(search)},
                                nullptr);
}

std::vector<std::string> subjects(const Snapshot& snap, const history_model::Model& m) {
    std::vector<std::string> out;
    for (std::uint32_t r : m.rows()) out.emplace_back(snap.commits[r].subject);
    return out;
}

// A log text in the snapshot's format, newest first.
struct Fake {
    std::string id, parents, author, subject;
};
SnapshotPtr fake_snapshot(const std::vector<Fake>& commits, std::map<std::string, std::string> heads) {
    std::string log;
    int n = 0;
    for (const Fake& c : commits) {
        log += c.id + "\x1f" + c.parents + "\x1f" + c.author + "\x1f" "2024-05-01T09:" + std::to_string(10 + n++ % 50) +
               ":00+00:00\x1f" + c.subject + "\x1e";
    }
    auto snap = std::make_shared<Snapshot>();
    snap->root = "/fake";
    snap->commits = CommitList::parse(std::move(log));
    for (auto& [name, tip] : heads) {
        snap->local_branches.push_back(name);
        snap->local_heads[name] = tip;
    }
    std::sort(snap->local_branches.begin(), snap->local_branches.end());
    return snap;
}

std::string hex_id(std::size_t i) {
    std::string s = std::to_string(i);
    return std::string(40 - s.size(), 'a') + s;
}

class HistoryRows : public SandboxTest {};

TEST_F(HistoryRows, ScopeRemoteSwitchAndSearch) {
    // main: base ← m1; feature: base ← f1 (by ALICE); origin/only: base ← r1, fetched, never local.
    Repo remote = Repo::init(sandbox.dir("remote"));
    remote.commit_file("a.txt", "a", "base");
    remote.branch("only");
    remote.checkout("only");
    remote.commit_file("r.txt", "r", "r1");
    remote.checkout("main");
    Repo repo = Repo::clone(remote.path().string(), sandbox.dir("work"));
    repo.git({"config", "user.name", "Alice Doe"});
    repo.git({"config", "user.email", "alice@x"});
    repo.branch("feature");
    repo.checkout("feature");
    repo.commit_file("f.txt", "f", "f1");
    repo.checkout("main");
    repo.git({"config", "user.name", "Bob"});
    repo.git({"config", "user.email", "bob@y"});
    repo.commit_file("m.txt", "m", "m1");
    auto snap = snapshot(repo.path());
    ASSERT_TRUE(snap) << snap.error();

    struct Case {
        const char* name;
        BranchScope scope;
        bool remote;
        const char* search;
        std::vector<std::string> rows;  // subjects, sorted
    } cases[] = {
        {"all with remotes", BranchScope::all(), true, "", {"base", "f1", "m1", "r1"}},
        {"all without remotes", BranchScope::all(), false, "", {"base", "f1", "m1"}},
        {"one local branch", BranchScope::local("feature"), false, "", {"base", "f1"}},
        {"one remote branch", BranchScope::remote("origin/only"), true, "", {"base", "r1"}},
        {"a search in capitals matches the e-mail", BranchScope::all(), true, "  ALICE@X ", {"f1"}},
        {"a search in capitals matches the name", BranchScope::all(), true, "DOE", {"f1"}},
        {"spaces show everything", BranchScope::all(), false, "   ", {"base", "f1", "m1"}},
        {"a scope without its branch shows nothing", BranchScope::local("gone"), true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model_of(*snap, c.scope, c.remote, c.search);
        auto got = subjects(**snap, *m);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.rows);
        EXPECT_TRUE(m->shows(**snap));
    }
    EXPECT_FALSE(BranchScope::local("gone").exists(**snap, true));
    EXPECT_FALSE(BranchScope::remote("origin/only").exists(**snap, false));
}

TEST_F(HistoryRows, EmptyRepositoryHasNoRows) {
    Repo repo = Repo::init(sandbox.dir("empty"));
    auto snap = snapshot(repo.path());
    ASSERT_TRUE(snap) << snap.error();
    auto m = model_of(*snap, BranchScope::all(), true, "");
    EXPECT_TRUE(m->rows().empty());
    EXPECT_EQ(m->lanes().width(), 0u);
}

TEST(HistorySearch, LaysOutShownRowsWithoutWideningTheGraph) {
    struct Case {
        const char* name;
        std::size_t commits;
        std::size_t side_branches;  // one-commit branches forking from spread-out old commits
    } cases[] = {
        {"two authors alternating in a line", 2000, 0},
        {"many one-commit branches at old commits", 4000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Fake> commits;
        std::map<std::string, std::string> heads;
        // Side branches are the newest commits, as fetched pull-request heads are.
        for (std::size_t b = 0; b < c.side_branches; ++b) {
            const std::string id = hex_id(1000000 + b);
            const std::size_t fork = c.commits - 1 - (b * (c.commits - 1)) / std::max<std::size_t>(c.side_branches, 1);
            commits.push_back({id, hex_id(fork), b % 2 ? "Alice <a@x>" : "Bob <b@y>", "side"});
            heads["pr/" + std::to_string(b)] = id;
        }
        for (std::size_t i = 0; i < c.commits; ++i) {
            commits.push_back({hex_id(i), i + 1 < c.commits ? hex_id(i + 1) : "", i % 2 ? "Alice <a@x>" : "Bob <b@y>",
                               "line"});
        }
        heads["main"] = hex_id(0);
        auto snap = fake_snapshot(commits, heads);
        auto all = model_of(snap, BranchScope::all(), true, "");
        auto alice = model_of(snap, BranchScope::all(), true, "alice");
        EXPECT_EQ(alice->rows().size(), (c.commits + c.side_branches) / 2);
        EXPECT_LE(alice->lanes().width(), all->lanes().width());
        if (c.side_branches == 0) EXPECT_EQ(alice->lanes().width(), 1u);
        // Lanes grow with the rows and their changes, not with rows × width.
        EXPECT_LT(all->lanes().bytes(), 64 * (c.commits + c.side_branches) + 16 * all->lanes().width() * 64);
        // Every shown row has a lane on screen: the rows rebuilt from the layout are the rows.
        GraphWindow window;
        window.load(alice->lanes(), 0, alice->lanes().size());
        for (std::size_t r = 0; r < alice->lanes().size(); r += 97) {
            const GraphRow row = window[r];
            ASSERT_LT(row.lane, row.before.size());
            EXPECT_EQ(row.before[row.lane], snap->commits[alice->rows()[r]].hash);
        }
    }
}

TEST(ColumnWidths, DefaultsStoredAndDragged) {
    struct Case {
        const char* name;
        std::optional<view::ColumnWidths> stored;
        float avail;
        view::ColumnWidths want;
    } cases[] = {
        {"narrow: the message keeps 230", std::nullopt, 600 - 16, {84, 230, 118, 210, 68}},
        {"stored raised to minimums, message takes the rest", view::ColumnWidths{100, 140, 82, 125, 55}, 800,
         {100, 438, 82, 125, 55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = view::frame_widths(c.stored, view::graph_column_width(1), c.avail);
        EXPECT_EQ(w, c.want);
    }
    EXPECT_FLOAT_EQ(84 + 230 + 118 + 210 + 68, 710);

    const view::ColumnWidths start{100, 300, 118, 210, 68};
    struct Drag {
        const char* name;
        int divider;
        float delta;
        view::ColumnWidths want;
    } drags[] = {
        {"graph stops at G", 0, -500, {84, 316, 118, 210, 68}},
        {"message stops at 150", 0, 500, {250, 150, 118, 210, 68}},
        {"date stops at 82", 2, -500, {100, 300, 82, 246, 68}},
        {"commit stops at 55", 3, 500, {100, 300, 118, 223, 55}},
    };
    for (const Drag& d : drags) {
        SCOPED_TRACE(d.name);
        const auto w = view::moved_widths(start, d.divider, d.delta, 84);
        EXPECT_EQ(w, d.want);
    }
}

// ---- The table drawn headless

class Table : public ::testing::Test {
protected:
    ~Table() override {
        fonts::set_text_observer(nullptr);
        view::write_columns({});
    }
    view::TableAction frame(const Snapshot& snap, const history_model::Model* m, ImVec2 pointer, bool left, bool right,
                            std::optional<std::size_t> selection = std::nullopt, bool show_remote = true,
                            bool busy = false, const std::function<void()>& before = {}) {
        texts.clear();
        view::TableAction out;
        ImGui::GetIO().MouseDown[1] = right;
        gui.frame(pointer, left, [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1200, 700));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            if (before) before();
            out = view::history_table(snap, m, selection, show_remote, busy, true);
            ImGui::End();
        });
        return out;
    }
    bool shown(std::string_view text) const {
        return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.first == text; });
    }
    std::optional<ImVec2> where(std::string_view text) const {
        for (const auto& t : texts) {
            if (t.first == text) return t.second;
        }
        return std::nullopt;
    }
    void observe() {
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) { texts.emplace_back(std::string(t), p); });
    }
    // Left- or right-clicks at `at` over two frames (press, release), then one frame at rest.
    view::TableAction click(const Snapshot& snap, const history_model::Model* m, ImVec2 at, bool right,
                            std::optional<std::size_t> selection = std::nullopt, bool busy = false) {
        view::TableAction got;
        auto keep = [&](view::TableAction a) {
            if (a.select) got.select = a.select;
            if (a.rollback) got.rollback = a.rollback;
            if (a.undo) got.undo = a.undo;
        };
        keep(frame(snap, m, at, false, false, selection, true, busy));
        keep(frame(snap, m, at, !right, right, selection, true, busy));
        keep(frame(snap, m, at, false, false, selection, true, busy));
        return got;
    }
    HeadlessImGui gui{ImVec2(1400, 900)};
    std::vector<std::pair<std::string, ImVec2>> texts;
};

TEST_F(Table, BadgesLabelsAndMenus) {
    // c3 ← c2 ← c1; c3 is HEAD and unpushed, c2 is to pull, c1 carries five branches.
    std::vector<Fake> commits = {{hex_id(3), hex_id(2), "A <a@x>", "third"},
                                 {hex_id(2), hex_id(1), "A <a@x>", "second"},
                                 {hex_id(1), "", "A <a@x>", "first"}};
    std::map<std::string, std::string> heads = {{"main", hex_id(3)}};
    for (const char* name : {"b1", "b2-with-a-longer-name", "b3", "b4", "b5"}) heads[name] = hex_id(1);
    auto base = fake_snapshot(commits, heads);
    auto snap = std::make_shared<Snapshot>(*base);
    snap->head = hex_id(3);
    snap->branch = "main";
    snap->incoming.local_only.insert(hex_id(3));
    snap->incoming.remote_only.insert(hex_id(2));
    snap->remote_branches["origin/main"] = RemoteBranch{hex_id(3)};
    auto m = model_of(snap, BranchScope::all(), true, "");
    observe();
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    EXPECT_TRUE(shown("未推送"));
    EXPECT_TRUE(shown("未拉取"));
    EXPECT_TRUE(shown("origin/main"));
    EXPECT_TRUE(shown("main"));
    // Labels end by 45 % of the message column.
    EXPECT_TRUE(shown("b1"));
    EXPECT_TRUE(shown("b2-with-a-longer-name"));
    EXPECT_FALSE(shown("b5"));
    const float c1 = where("提交说明 / 分支")->x - 6;
    const float message = where("日期")->x - 6 - c1;
    for (const auto& [text, at] : texts) {
        if (text.starts_with("b") && text.size() <= 25) {
            EXPECT_LE(at.x - 6 - 3 + view::label_width(text), c1 + 0.45f * message + 3) << text;
        }
    }
    frame(*snap, m.get(), ImVec2(-1, -1), false, false, std::nullopt, false);
    EXPECT_FALSE(shown("origin/main"));
    EXPECT_TRUE(shown("main"));

    struct Case {
        const char* name;
        const char* subject;
        bool busy;
        bool undo_offered;
        const char* reason;  // under the roll-back entry, or empty when it is enabled
    } cases[] = {
        {"HEAD, unpushed", "third", false, true, "当前本地分支已经位于此版本。"},
        {"HEAD while busy", "third", true, true, "仓库正在执行操作，请完成后再试。"},
        {"to pull", "second", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame(*snap, m.get(), ImVec2(-1, -1), false, false);
        const ImVec2 at = *where(c.subject);
        auto action = click(*snap, m.get(), ImVec2(at.x + 4, at.y + 4), true, std::nullopt, c.busy);
        ASSERT_TRUE(action.select && *action.select);
        EXPECT_EQ(snap->commits[**action.select].subject, c.subject);
        frame(*snap, m.get(), ImVec2(-1, -1), false, false, std::nullopt, true, c.busy);
        EXPECT_EQ(shown("撤销提交"), c.undo_offered);
        EXPECT_TRUE(shown("本地仓库回退此版本"));
        if (*c.reason) EXPECT_TRUE(shown(c.reason));
        if (!*c.reason) {
            EXPECT_FALSE(shown("当前本地分支已经位于此版本。"));
            const ImVec2 entry = *where("本地仓库回退此版本");
            auto chosen = click(*snap, m.get(), ImVec2(entry.x + 4, entry.y + 4), false);
            EXPECT_EQ(chosen.rollback, std::optional<std::string>(hex_id(2)));
        } else if (c.undo_offered && !c.busy) {
            const ImVec2 entry = *where("撤销提交");
            auto chosen = click(*snap, m.get(), ImVec2(entry.x + 4, entry.y + 4), false);
            EXPECT_EQ(chosen.undo, std::optional<std::string>(hex_id(3)));
            EXPECT_FALSE(chosen.rollback);
        }
        ImGui::CloseCurrentPopup();
        frame(*snap, m.get(), ImVec2(-1, -1), false, false, std::nullopt, true, false,
              [] { ImGui::ClosePopupsOverWindow(nullptr, false); });
    }

    // The working-tree row: its text, an empty selection and no menu.
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    const ImVec2 wt = *where("本地工作区");
    auto action = click(*snap, m.get(), ImVec2(wt.x + 4, wt.y + 4), true);
    EXPECT_FALSE(action.select);
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    EXPECT_FALSE(shown("本地仓库回退此版本"));
    action = click(*snap, m.get(), ImVec2(wt.x + 4, wt.y + 4), false, std::size_t{0});
    ASSERT_TRUE(action.select);
    EXPECT_FALSE(*action.select);
}

TEST_F(Table, LastOfAMillionRowsIsReachableAndClickable) {
    const std::size_t n = 1000000;
    std::vector<Fake> commits;
    commits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        commits.push_back({hex_id(i), i + 1 < n ? hex_id(i + 1) : "", "A <a@x>", i + 1 == n ? "the root" : "c"});
    }
    auto snap = fake_snapshot(commits, {{"main", hex_id(0)}});
    auto m = model_of(snap, BranchScope::all(), true, "");
    observe();
    // Scroll the rows' area to its end with the wheel, then find the root row.
    for (int i = 0; i < 4 && !shown("the root"); ++i) {
        ImGui::GetIO().MouseWheel = -1e7f;
        frame(*snap, m.get(), ImVec2(400, 400), false, false);
    }
    ImGui::GetIO().MouseWheel = 0;
    frame(*snap, m.get(), ImVec2(400, 400), false, false);
    ASSERT_TRUE(shown("the root"));
    const ImVec2 at = *where("the root");
    auto action = click(*snap, m.get(), ImVec2(at.x + 4, at.y + 4), false);
    ASSERT_TRUE(action.select && *action.select);
    EXPECT_EQ(**action.select, n - 1);
}

TEST_F(Table, AGraphThousandsOfLanesWideDrawsOnlyWhatIsOnScreen) {
    // 3,000 one-commit branches, newest, each forking from its own old commit: 3,000 open lanes.
    std::vector<Fake> commits;
    std::map<std::string, std::string> heads{{"main", hex_id(0)}};
    const std::size_t line = 6000, sides = 3000;
    for (std::size_t b = 0; b < sides; ++b) {
        commits.push_back({hex_id(100000 + b), hex_id(line - 1 - 2 * b), "A <a@x>", "side"});
        heads["pr/" + std::to_string(b)] = hex_id(100000 + b);
    }
    for (std::size_t i = 0; i < line; ++i) commits.push_back({hex_id(i), i + 1 < line ? hex_id(i + 1) : "", "A <a@x>", "c"});
    auto snap = fake_snapshot(commits, heads);
    auto m = model_of(snap, BranchScope::all(), true, "");
    ASSERT_GE(m->lanes().width(), sides);
    std::size_t vertices = 0;
    frame(*snap, m.get(), ImVec2(-1, -1), false, false);
    gui.frame(ImVec2(-1, -1), false, [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 700));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        view::history_table(*snap, m.get(), std::nullopt, true, false, true);
        ImGui::End();
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) vertices = std::max<std::size_t>(vertices, w->DrawList->VtxBuffer.Size);
    });
    // Without culling one screen of rows holds millions of vertices; 16-bit indices hold 2^16.
    EXPECT_GT(vertices, 1000u);
    EXPECT_LT(vertices, 65536u);
}

TEST(CommitDetail, Texts) {
    const std::string p1(40, '1'), p2(40, '2');
    auto snap = fake_snapshot({{hex_id(9), p1 + " " + p2, "A <a@x>", "merge"}, {hex_id(8), "", "A <a@x>", "root"}}, {});
    EXPECT_EQ(view::detail_lines(snap->commits[0])[3], "父提交：" + p1 + ", " + p2);
    EXPECT_EQ(view::detail_lines(snap->commits[1])[3], "父提交：无（根提交）");
    EXPECT_EQ(view::detail_lines(snap->commits[1])[0], "提交：" + hex_id(8));

    using native_history::CommitFile;
    struct Case {
        const char* name;
        CommitFile file;
        FileIconKind icon;
        const char* counts;
        const char* tooltip_end;
    } cases[] = {
        {"binary", {"a.png", "M", std::nullopt, std::nullopt, std::nullopt, true}, FileIconKind::Modified, "二进制", "二进制"},
        {"no counts add nothing", {"a.txt", "A", std::nullopt, std::nullopt, std::nullopt, false}, FileIconKind::Added,
         "+0  -0", "+0  -0"},
        {"rename", {"new.txt", "R100", "old.txt", 0u, 0u, false}, FileIconKind::Renamed, "+0  -0", "\n原路径：old.txt"},
        {"deleted", {"d.txt", "D", std::nullopt, 0u, 7u, false}, FileIconKind::Deleted, "+0  -7", "-7"},
    };
    std::vector<CommitFile> files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view::file_icon(c.file.status), c.icon);
        EXPECT_EQ(view::file_counts(c.file), c.counts);
        EXPECT_TRUE(view::file_tooltip(c.file).ends_with(c.tooltip_end)) << view::file_tooltip(c.file);
        files.push_back(c.file);
    }
    EXPECT_TRUE(view::file_tooltip(cases[2].file).starts_with("重命名"));
    files.push_back({"b.txt", "M", std::nullopt, 5u, 2u, false});
    EXPECT_EQ(view::detail_summary(view::detail_sums(files)), "5 个文件    +5  -9");
    EXPECT_EQ(view::detail_summary(view::detail_sums({})), "0 个文件    +0  -0");
}

}  // namespace
}  // namespace velto::test
