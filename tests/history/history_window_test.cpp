// The history page in the program's own window on a private X server: a repository with
// branches, merges, an unpushed commit and a remote-tracking branch; the table is scrolled, a
// merge is selected with the real pointer, then a search and a scope narrow the rows. Each state
// is kept as a screenshot in the build folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ui/fonts.h"
#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/window_waits.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Drives the running program from two sides at once. A hook called after each frame loads the
// repository, changes the query or scope and copies results out, moving through numbered phases. A
// script beside it waits for the hook's flags, works the pointer and takes screenshots. Atomics
// carry the signals between them, and a mutex guards the text positions the observer records.
// Other results are plain locals, read once run_window_beside has returned. Both tests build their
// repository with git first, so expected hashes, authors and row counts follow from that setup.
class HistoryWindow : public SandboxTest {};

TEST_F(HistoryWindow, LanesLabelsDetailSearchAndScope) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    Repo remote = Repo::init_bare(sandbox.dir("remote.git"));
    Repo repo = Repo::init(sandbox.dir("图谱仓库"));
    // The configured identity decides the author of the commits that follow. It changes to Alice
    // for the two feature commits alone, which is what the author search later relies on.
    repo.git({"config", "user.name", "Bob"});
    repo.git({"config", "user.email", "bob@y"});
    for (int i = 0; i < 40; ++i) repo.commit_file("log.txt", "line " + std::to_string(i), "早期提交 " + std::to_string(i));
    // Both branches start at the fortieth commit, so topic ends up with 40 shared commits and one
    // of its own.
    repo.branch("feature");
    repo.branch("topic");
    repo.checkout("feature");
    repo.git({"config", "user.name", "Alice"});
    repo.git({"config", "user.email", "alice@x"});
    repo.commit_file("f1.txt", "1", "功能一");
    repo.commit_file("f2.txt", "2", "功能二");
    repo.checkout("main");
    repo.git({"config", "user.name", "Bob"});
    repo.git({"config", "user.email", "bob@y"});
    repo.commit_file("m.txt", "m", "主线修正");
    // By now main has a commit that feature lacks, so the two have diverged and the graph gets a
    // real fork and join. The hash is kept to check which row the click selected.
    const std::string merge = repo.merge("feature", "合并 feature");
    repo.checkout("topic");
    repo.commit_file("t.txt", "t", "专题草稿");
    repo.checkout("main");
    repo.add_remote("origin", remote.path().string());
    // Pushing before the last commit leaves main one commit ahead of origin/main.
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.commit_file("local.txt", "l", "尚未推送");
    const std::string root = fs::canonical(repo.path()).string();

    PrivateDisplay display(false);
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const fs::path shots[] = {folder / "velto-history-lanes.png", folder / "velto-history-scrolled.png",
                              folder / "velto-history-detail.png", folder / "velto-history-search.png",
                              folder / "velto-history-scope.png"};
    // Screenshots from an earlier run would satisfy the existence check at the end.
    for (const auto& s : shots) fs::remove(s);

    std::mutex mutex;
    std::optional<ImVec2> merge_row;
    // Each repaint overwrites the position, so the value is the row's place when it was last
    // drawn. Reading it while the table is scrolled could give a stale point.
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        if (text != "合并 feature") return;
        std::lock_guard lock(mutex);
        merge_row = pos;
    });
    ShownWindow window;
    // The step goes from script to hook, the flags below from hook to script.
    std::atomic<int> step{0};
    std::atomic<bool> ready{false}, detail_shown{false}, narrowed{false}, scoped{false};
    const FrameCount frames = frames_of(window);
    auto pointer = [&](ImVec2 at) { return on_screen(window, at); };
    auto content = [&] { return program_content(window); };

    auto script = [&] {
        if (wait_until([&] { return ready.load(); }, kWindowWait)) {
            screen_at_rest(display.name(), frames, content());
            screenshot_root(shots[0].string());
            // Wheel clicks go to whatever lies under the pointer, so it has to be over the table
            // first. Button 5 scrolls down and button 4 up.
            move_pointer_and_wait(pointer(ImVec2(600, 400)), frames);
            xdotool("click 5 sleep 0.1 click 5 sleep 0.1 click 5");
            screen_at_rest(display.name(), frames, content());
            screenshot_root(shots[1].string());
            // Four clicks up against three down bring the table back to its top, where the merge
            // row is drawn again. The wait that follows must finish before its position is read.
            xdotool("click 4 sleep 0.1 click 4 sleep 0.1 click 4 sleep 0.1 click 4");
            screen_at_rest(display.name(), frames, content());
            ImVec2 at;
            {
                std::lock_guard lock(mutex);
                // If the row was never drawn, the click goes far off the page. The detail flag
                // then stays false and the test fails on its assertion instead of reading an empty
                // optional.
                at = merge_row.value_or(ImVec2(-1000, -1000));
            }
            // The recorded position is where the text starts; the offset puts the click inside the
            // row.
            click_until(pointer(ImVec2(at.x + 20, at.y + 6)), [&] { return detail_shown.load(); }, frames);
            rest_pointer_at(display.name(), pointer(ImVec2(at.x + 20, at.y + 200)), frames, content());
            screenshot_root(shots[2].string());
            // Raised after the detail screenshot, since the hook answers by changing the query and
            // so the page.
            step = 1;
            if (wait_until([&] { return narrowed.load(); }, kWindowWait)) {
                screen_at_rest(display.name(), frames, content());
                screenshot_root(shots[3].string());
            }
            // Likewise held back until the search screenshot is taken, because the scope change
            // replaces those rows.
            step = 2;
            if (wait_until([&] { return scoped.load(); }, kWindowWait)) {
                screen_at_rest(display.name(), frames, content());
                screenshot_root(shots[4].string());
            }
        }
    };

    std::string selected;
    std::vector<std::string> search_authors, scope_subjects;
    int phase = 0;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        note_frame(window, frame);
        // Gives nothing until a model exists for the loaded snapshot and no rebuild is running, so
        // rows of an older state are not taken for the new ones. The values are indexes into the
        // snapshot's commits, copied so that they do not depend on the model staying alive.
        auto rows = [&]() -> std::optional<std::vector<std::uint32_t>> {
            const auto& m = app.history_model_slot.model;
            if (!m || !app.snapshot || !m->shows(*app.snapshot) || app.history_model_slot.building) return std::nullopt;
            return std::vector<std::uint32_t>(m->rows().begin(), m->rows().end());
        };
        // The branches form one else-if chain, so a frame advances at most one phase and the
        // program draws between a change and the check of its result.
        if (phase == 0) {
            app.load_repo(root);
            phase = 1;
        } else if (phase == 1 && app.snapshot && !app.busy && rows() && !rows()->empty()) {
            ready = true;
            phase = 2;
        } else if (phase == 2 && app.history_selection && !app.commit_detail_loading && !app.detail_files.empty()) {
            // Copied into a string of its own, because it is compared after the window has closed.
            selected = std::string(app.snapshot->commits[*app.history_selection].hash);
            detail_shown = true;
            phase = 3;
        } else if (phase == 3 && step >= 1) {
            // The query is in capitals while the next phase waits for the key "alice", so this
            // also covers the folding of case. Waiting for the key keeps the unfiltered rows from
            // being collected.
            app.history_query = "ALICE";
            phase = 4;
        } else if (phase == 4 && app.history_model_slot.model && app.history_model_slot.model->key.search == "alice" &&
                   rows()) {
            const auto got = rows();
            for (auto r : *got) search_authors.emplace_back(app.snapshot->commits[r].author);
            narrowed = true;
            phase = 5;
        } else if (phase == 5 && step >= 2) {
            // Query and scope change together, and the next phase checks both parts of the key.
            // Rows built with the old search still applied would leave out topic's commits, as
            // none of them is by Alice.
            app.history_query.clear();
            app.select_branch_scope(native_branch_tree::BranchScope::local("topic"));
            phase = 6;
        } else if (phase == 6 && app.history_model_slot.model &&
                   app.history_model_slot.model->key.scope == native_branch_tree::BranchScope::local("topic") &&
                   app.history_model_slot.model->key.search.empty() && rows()) {
            const auto got = rows();
            for (auto r : *got) scope_subjects.emplace_back(app.snapshot->commits[r].subject);
            scoped = true;
            phase = 7;
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(detail_shown);
    EXPECT_EQ(selected, merge);
    // Two rows, one for each feature commit. The merge was made after the identity went back to
    // Bob, so it does not match.
    EXPECT_EQ(search_authors, (std::vector<std::string>{"Alice <alice@x>", "Alice <alice@x>"}));
    // The 40 early commits plus topic's own one, which is the newest and so comes first.
    ASSERT_EQ(scope_subjects.size(), 41u);
    EXPECT_EQ(scope_subjects.front(), "专题草稿");
    for (const auto& s : shots) EXPECT_TRUE(fs::exists(s)) << s;
}

TEST_F(HistoryWindow, AHistoryThousandsOfLanesWideOpensWithItsTextInView) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    // 400 commits on main and 300 pull-request refs, each one newer commit forking from its own
    // old commit: 300 lanes open at the top, a graph of 4,824 points with every lane shown.
    Repo repo = Repo::init(sandbox.dir("宽图谱"));
    const int line = 400, sides = 300;
    std::string stream;
    for (int i = 0; i < line; ++i) {
        const std::string subject = "主线 " + std::to_string(i);
        // Marks start at 1, so commit i gets mark i + 1 and names mark i as its parent; the first
        // has none. The data length counts bytes, not characters: "主线 0" is 8 bytes, six for the
        // two Chinese characters. A wrong count would break the parsing of the stream.
        stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\ncommitter Bob <bob@y> " +
                  std::to_string(1600000000 + 60 * i) + " +0000\ndata " + std::to_string(subject.size()) + "\n" +
                  subject + "\n" + (i > 0 ? "from :" + std::to_string(i) + "\n" : "") + "\n";
    }
    for (int b = 0; b < sides; ++b) {
        const std::string subject = "合并请求 " + std::to_string(b);
        // The last main commit is at 1600000000 + 60 * 399 = 1600023940, so these are all newer.
        // Side 0 forks from mark 400, the tip, and side 299 from mark 101. The newest side commit
        // thus has the oldest fork point, and the lanes overlap instead of closing one after
        // another.
        stream += "commit refs/pull/" + std::to_string(b) + "/head\ncommitter Alice <alice@x> " +
                  std::to_string(1650000000 + 60 * b) + " +0000\ndata " + std::to_string(subject.size()) + "\n" +
                  subject + "\nfrom :" + std::to_string(line - b) + "\n\n";
    }
    ProcessOptions options;
    options.input = stream;
    options.cwd = repo.path().string();
    const auto imported = run_process({"git", "fast-import", "--quiet"}, options);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // fast-import writes objects and refs but leaves index and working tree alone. Without the
    // reset the repository would show every file state as changed against main.
    repo.git({"reset", "-q", "--hard", "main"});
    // Branches, so the history walks them: pull-request refs become local branches here.
    for (int b = 0; b < sides; ++b) repo.git({"branch", "pr/" + std::to_string(b), "refs/pull/" + std::to_string(b) + "/head"});
    const std::string root = fs::canonical(repo.path()).string();

    PrivateDisplay display(false);
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const fs::path shot = folder / "velto-history-wide.png";
    // Further down 300 lanes are open at once: there the graph is cut at its column's edge.
    const fs::path scrolled = folder / "velto-history-wide-scrolled.png";
    fs::remove(shot);
    fs::remove(scrolled);
    std::mutex mutex;
    std::optional<float> graph_left, message_left, newest_subject;
    // Records where the two column titles and the newest side commit's subject start. These x
    // positions are what the width checks at the end compare.
    fonts::set_text_observer([&](std::string_view text, ImVec2 pos) {
        std::lock_guard lock(mutex);
        if (text == "图谱") graph_left = pos.x;
        if (text == "提交说明 / 分支") message_left = pos.x;
        if (text == "合并请求 299") newest_subject = pos.x;
    });
    std::atomic<bool> ready{false};
    ShownWindow window;
    const FrameCount frames = frames_of(window);
    auto script = [&] {
        if (wait_until([&] { return ready.load(); }, kWindowWait)) {
            // The pointer rests on the status line, away from rows and their hover texts.
            rest_pointer_at(display.name(), on_screen(window, ImVec2(700, 890)), frames, program_content(window));
            screenshot_root(shot.string());
            // The pointer was resting on the status line, where the wheel would not reach the
            // table.
            move_pointer_and_wait(on_screen(window, ImVec2(900, 400)), frames);
            xdotool("click --repeat 40 --delay 30 5");
            // Lets frames take in the wheel clicks before the pointer leaves the table again.
            wait_for_frames(frames, 2);
            rest_pointer_at(display.name(), on_screen(window, ImVec2(700, 890)), frames, program_content(window));
            screenshot_root(scrolled.string());
        }
    };
    std::size_t lanes = 0;
    int phase = 0;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        note_frame(window, frame);
        const auto& m = app.history_model_slot.model;
        if (phase == 0) {
            app.load_repo(root);
            phase = 1;
        } else if (phase == 1 && app.snapshot && !app.busy && m && m->shows(*app.snapshot) &&
                   !app.history_model_slot.building && !m->rows().empty()) {
            // Stored before the flag is raised, while the model is known to match the snapshot.
            lanes = m->lanes().width();
            ready = true;
            phase = 2;
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(ready);
    // At least one lane for each side branch; the main line may add its own.
    EXPECT_GE(lanes, static_cast<std::size_t>(sides));
    // All three texts must have been drawn, as the checks below read the optionals directly.
    ASSERT_TRUE(graph_left && message_left && newest_subject);
    // The table is narrower than the window: 40 % of the window bounds 40 % of the table.
    EXPECT_LT(*message_left - *graph_left, 0.40f * static_cast<float>(window.width.load()));
    // With the graph at its full 4,824 points the subject would start beyond the window's right
    // edge.
    EXPECT_LT(*newest_subject, static_cast<float>(window.width.load()));
    EXPECT_TRUE(fs::exists(shot)) << shot;
    EXPECT_TRUE(fs::exists(scrolled)) << scrolled;
}

}  // namespace
}  // namespace velto::test
