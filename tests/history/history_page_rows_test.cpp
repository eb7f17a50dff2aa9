// The history page's own lists headless: the commit detail's file rows are known by the commit
// and the path, and the branch filter shows names with "##" in them whole, each entry its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "app/velto_app.h"
#include "git/snapshot.h"
#include "util/clock.h"
#include "util/unicode.h"

namespace velto::test {
namespace {

using native_branch_tree::BranchScope;
using native_history::CommitFile;

// Pads to the 40 characters of an object id: hex_id(1) is 39 times "b" and then "1".
std::string hex_id(int i) {
    std::string s = std::to_string(i);
    return std::string(40 - s.size(), 'b') + s;
}

// Two commits, X (newest) and Y, and the given local branches all at X.
SnapshotPtr two_commits(const std::vector<std::string>& branches) {
    // Fields are separated by \x1f and each record ends with \x1e: id, parents, author, time,
    // subject. X names Y as its parent; Y has none, so two separators meet. The literals are split
    // because a hex escape would take a following "A" or "2" as another digit.
    std::string log = hex_id(1) + "\x1f" + hex_id(2) + "\x1f" "A <a@x>\x1f" "2024-05-01T09:10:00+00:00\x1f" "X\x1e" +
                      hex_id(2) + "\x1f\x1f" "A <a@x>\x1f" "2024-05-01T09:00:00+00:00\x1f" "Y\x1e";
    auto snap = std::make_shared<Snapshot>();
    snap->root = "/fake";
    snap->commits = CommitList::parse(std::move(log));
    for (const auto& name : branches) {
        snap->local_branches.push_back(name);
        snap->local_heads[name] = hex_id(1);
    }
    std::sort(snap->local_branches.begin(), snap->local_branches.end());
    return snap;
}

// A modified file with one line added and none deleted, which is where "+1  -0" in the hover text
// comes from.
CommitFile file(std::string path) {
    CommitFile f;
    f.path = std::move(path);
    f.status = "M";
    f.additions = 1;
    f.deletions = 0;
    return f;
}

// Draws one part of the page at a time in a fixed window and records each text with its place.
// Clicks are made of successive frames that differ in the pointer and the button.
class PageRows : public ::testing::Test {
protected:
    PageRows() {
        // Work handed to a thread is dropped: these lists need no git.
        app = VeltoApp::with_recent({}, AppServices{&clock, [](Work, auto, auto) -> Result<void> { return {}; }});
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) { texts.emplace_back(std::string(t), p); });
    }
    // The observer captures this fixture, so it must be gone before the fixture is.
    ~PageRows() override { fonts::set_text_observer(nullptr); }
    // Only the texts of the latest frame are kept. The default pointer lies outside the window, so
    // nothing is hovered.
    void frame(const std::function<void()>& body, ImVec2 pointer = ImVec2(-1, -1), bool down = false) {
        texts.clear();
        gui.frame(pointer, down, [&] {
            // A fixed place and size keep text positions usable as pointer positions in the next
            // frame.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1000, 800));
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            body();
            ImGui::End();
        });
    }
    // Places come in drawing order, which the tests use to tell apart entries with the same text.
    std::vector<ImVec2> where(std::string_view text) const {
        std::vector<ImVec2> out;
        for (const auto& [t, at] : texts) {
            if (t == text) out.push_back(at);
        }
        return out;
    }
    // Declared before app, which is given its address: members are destroyed in reverse order, so
    // the clock outlives the app.
    ManualClock clock;
    std::unique_ptr<VeltoApp> app;
    HeadlessImGui gui{ImVec2(1000, 800)};
    std::vector<std::pair<std::string, ImVec2>> texts;
};

// The list or the selected commit changes between press and release. In the first case "new" moves
// into the second row, where b was pressed, so letting go there must select neither file.
TEST_F(PageRows, AFileRowIsClickedOnlyWherePressAndReleaseMeetTheSameFileOfTheSameCommit) {
    struct Case {
        const char* name;
        std::vector<CommitFile> after;  // the list when the button comes up
        std::size_t commit_after;       // the selected commit then (0 = X, 1 = Y)
        bool release_on_b;              // on b where it is now, else where b was
        std::optional<std::string> want;
    } cases[] = {
        {"a file above b, released where b was", {file("a"), file("new"), file("b")}, 0, false, std::nullopt},
        {"a file above b, released on b", {file("a"), file("new"), file("b")}, 0, true, "b"},
        {"b gone, released where b was", {file("a"), file("c")}, 0, false, std::nullopt},
        {"another commit's b", {file("a"), file("b")}, 1, true, std::nullopt},
        {"nothing changed", {file("a"), file("b")}, 0, true, "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->snapshot = two_commits({"main"});
        app->repo_path = "/fake";
        app->history_selection = 0;
        app->commit_detail_loading = false;
        app->detail_files = {file("a"), file("b")};
        app->selected_file.reset();
        auto draw = [&] { app->draw_history_files(app->snapshot); };
        frame(draw);
        ASSERT_EQ(where("b").size(), 1u);
        // Four pixels in from the text's corner, to land inside the row.
        const ImVec2 was(where("b")[0].x + 4, where("b")[0].y + 4);
        frame(draw, was);
        frame(draw, was, true);
        // Swapped while the button is held, as when a new commit detail arrives during a click.
        app->detail_files = c.after;
        app->history_selection = c.commit_after;
        // Draws the new list with the button still down, so that where("b") below gives b's
        // present row.
        frame(draw, was, true);
        ImVec2 release = was;
        if (c.release_on_b) {
            ASSERT_EQ(where("b").size(), 1u);
            release = ImVec2(where("b")[0].x + 4, where("b")[0].y + 4);
            // Moves the held pointer to b's new row before letting go there.
            frame(draw, release, true);
        }
        frame(draw, release, false);
        EXPECT_EQ(app->selected_file, c.want);
        // Ends the case with the button up and the pointer away, so that the next one starts with
        // no row hovered or pressed.
        frame(draw);
    }
}

TEST_F(PageRows, FileNamesThatAreNotUtf8AreDrawnDecodedAndKnownByTheirBytes) {
    // Both draw as "caf\uFFFD.txt"; the click names the commit's file by its bytes.
    const std::string e_acute = "caf\xe9.txt", e_grave = "caf\xe8.txt";
    app->snapshot = two_commits({"main"});
    app->repo_path = "/fake";
    app->history_selection = 0;
    app->commit_detail_loading = false;
    app->detail_files = {file(e_acute), file(e_grave)};
    auto draw = [&] { app->draw_history_files(app->snapshot); };
    frame(draw);
    const auto rows = where("caf\uFFFD.txt");
    // The two names decode to the same text, so only their order tells the rows apart: rows[1] is
    // e_grave.
    ASSERT_EQ(rows.size(), 2u);
    const ImVec2 second(rows[1].x + 4, rows[1].y + 4);
    // Hover, press and release, one frame each.
    for (bool down : {false, true, false}) frame(draw, second, down);
    EXPECT_EQ(app->selected_file, e_grave);
    // The key carries the raw bytes; a key made from the decoded name would be the same for both
    // files.
    EXPECT_EQ(app->diff_key, "commit:" + hex_id(1) + ":" + e_grave);
    frame(draw, second);  // with the row's hover text
    EXPECT_FALSE(where("修改：caf\uFFFD.txt\n+1  -0").empty());
    for (const auto& [text, at] : texts) EXPECT_TRUE(unicode::is_valid_utf8(text)) << text;
}

// ImGui hides what follows "##" in a label and takes its id from "###" on. Used as plain labels,
// "dev##2" would show as "dev" and "x###y" as "x", each looking like another branch in the list.
TEST_F(PageRows, BranchNamesWithHashesAreShownWholeAndEachEntryIsItsOwn) {
    const std::vector<std::string> names = {"dev", "dev##2", "x###y", "x"};
    app->snapshot = two_commits(names);
    app->repo_path = "/fake";
    app->page = Page::History;
    auto draw = [&] { app->draw_history(app->snapshot); };
    auto click = [&](ImVec2 at) {
        frame(draw, at);
        frame(draw, at, true);
        frame(draw, at, false);
    };
    frame(draw);
    frame(draw);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The filter's face shows the scope in force, whole.
        const std::string current = app->branch_scope.label();
        // Each pass starts from the scope chosen in the pass before, so the face's text changes
        // along the way.
        ASSERT_FALSE(where(current).empty()) << current;
        const ImVec2 face = where(current)[0];
        click(ImVec2(face.x + 4, face.y + 4));
        // The click opens the list; one more frame draws its entries so they can be looked up.
        frame(draw);
        const std::string label = BranchScope::local(name).label();
        for (const std::string& other : names) EXPECT_FALSE(where(BranchScope::local(other).label()).empty()) << other;
        const auto entry = where(label);
        ASSERT_FALSE(entry.empty());
        // The last place found is used because the open list is drawn after the page beneath it.
        click(ImVec2(entry.back().x + 4, entry.back().y + 4));
        // Compares the scope itself, since a matching label alone would not prove which entry was
        // chosen.
        EXPECT_EQ(app->branch_scope, BranchScope::local(name));
        frame(draw);
        EXPECT_FALSE(where(label).empty());  // now the face
    }
}

}  // namespace
}  // namespace velto::test
