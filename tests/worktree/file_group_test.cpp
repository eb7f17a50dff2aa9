// The file groups of the working-tree panel: which files a group lists under a filter, how the
// selection and the actions treat hidden files, and what one group does with the pointer, drawn
// headless.
#include "worktree/worktree_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "ui/file_icons.h"
#include "util/unicode.h"

namespace velto::native_worktree {
namespace {

// Fills the RepoFile fields by position and leaves the fifth, optional one empty. The two flags
// are independent, so one file can be staged and unstaged at the same time.
RepoFile file(std::string path, std::string status, bool staged, bool unstaged) {
    return RepoFile{std::move(path), std::move(status), staged, unstaged, std::nullopt};
}

// Keeps the order of the pointers, so a comparison with the result checks the order of a group as
// well as its content.
std::vector<std::string> paths_of(const std::vector<const RepoFile*>& files) {
    std::vector<std::string> out;
    for (const RepoFile* f : files) out.push_back(f->path);
    return out;
}

// The paths come in as C strings, so a path ends at its first NUL byte; other bytes, valid UTF-8
// or not, go in unchanged.
Selection selection_of(std::initializer_list<const char*> paths) {
    Selection s;
    for (const char* p : paths) s.insert(p);
    return s;
}

// The order is part of the fixture: the expected lists below name the files in this order. Two
// files are staged and four are unstaged, with src/main.cpp counted in both.
const std::vector<RepoFile> kFiles = {
    file("src/main.cpp", "m", true, true),  // staged and changed again: in both groups
    file("ÄB/说明.txt", "a", true, false),
    file("docs/readme.md", "m", false, true),
    file("新文件.txt", "a", false, true),
    file("conflict.c", "c", false, true),
};

TEST(FilesInGroup, GroupsAndFilters) {
    // The blank filter contains U+3000, the ideographic space. Trimming ASCII blanks alone would
    // leave that character over, and no path contains it, so the list would come out empty.
    // Likewise "äb" finds "ÄB" only if case is folded beyond ASCII.
    struct Case {
        const char* name;
        bool staged;
        std::string filter;
        std::vector<std::string> expected;
    } cases[] = {
        {"staged group, no filter", true, "", {"src/main.cpp", "ÄB/说明.txt"}},
        {"unstaged group, no filter", false, "", {"src/main.cpp", "docs/readme.md", "新文件.txt", "conflict.c"}},
        {"a filter of spaces is empty", false, " \t\u3000 ", {"src/main.cpp", "docs/readme.md", "新文件.txt", "conflict.c"}},
        {"the filter is trimmed", false, "  docs ", {"docs/readme.md"}},
        {"lower case finds upper case", true, "äb", {"ÄB/说明.txt"}},
        {"upper case finds lower case", false, "README", {"docs/readme.md"}},
        {"Chinese text", false, "文件", {"新文件.txt"}},
        {"nothing matches", true, "zzz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths_of(files_in_group(kFiles, c.staged, c.filter)), c.expected);
    }
}

TEST(Selection, HiddenSelectedFilesStaySelectedAndAreLeftOutOfActions) {
    Selection selection = selection_of({"docs/readme.md", "conflict.c"});
    // The letter is looked for in the whole path, folders included: src/main.cpp matches through
    // "src" and docs/readme.md through "docs". 新文件.txt has no "c" and drops out.
    const auto visible = files_in_group(kFiles, false, "c");  // src/main.cpp, docs/readme.md, conflict.c
    ASSERT_EQ(paths_of(visible), (std::vector<std::string>{"src/main.cpp", "docs/readme.md", "conflict.c"}));
    const auto narrow = files_in_group(kFiles, false, "doc");

    // conflict.c is selected too, but "doc" hides it. Neither value of the last argument may let a
    // hidden file into an action.
    EXPECT_EQ(action_paths(narrow, selection, false), (std::vector<std::string>{"docs/readme.md"}));
    EXPECT_EQ(action_paths(narrow, selection, true), (std::vector<std::string>{"docs/readme.md"}));
    // Visible order, not the order of selecting.
    EXPECT_EQ(action_paths(visible, selection, false), (std::vector<std::string>{"docs/readme.md", "conflict.c"}));

    // Switching the narrow list off takes docs/readme.md out of the selection and leaves
    // conflict.c as the one selected path.
    select_visible(selection, narrow, false);
    EXPECT_FALSE(selection.contains("docs/readme.md"));
    EXPECT_TRUE(selection.contains("conflict.c"));  // hidden, untouched
    select_visible(selection, visible, true);
    // conflict.c was still selected when the three visible files were added, so the count is 3 and
    // not 1 + 3 = 4.
    EXPECT_EQ(selection.size(), 3u);
    select_visible(selection, visible, true);  // nothing is added twice
    EXPECT_EQ(selection.size(), 3u);
}

TEST(SelectAll, StateFollowsTheVisibleFilesOnly) {
    struct Case {
        const char* name;
        // The last number is the size of the whole selection, hidden files included. It may be
        // larger than the visible count: with 4 visible, 4 of them selected and 6 selected in
        // total, the two hidden ones do not keep the box from being checked.
        std::size_t visible, selected_visible, selection;
        bool busy;
        // Comparing the two visible counts is not enough for the check mark, because 0 of 0 would
        // count as everything selected; an empty list needs its own answer. Being busy disables
        // the box but leaves its mark as it is.
        bool checked, enabled;
    } cases[] = {
        {"nothing visible, hidden files selected: off and disabled", 0, 0, 3, false, false, false},
        {"nothing at all", 0, 0, 0, false, false, false},
        {"every visible file selected", 4, 4, 6, false, true, true},
        {"one visible file not selected", 4, 3, 3, false, false, true},
        {"busy", 4, 4, 4, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SelectAllState s = select_all_state(c.visible, c.selected_visible, c.selection, c.busy);
        EXPECT_EQ(s.checked, c.checked);
        EXPECT_EQ(s.enabled, c.enabled);
    }
}

TEST(GroupRules, TitlesHeadersIconsAndIgnoreCandidates) {
    // The last argument says whether a filter is set. Without one the title carries a single
    // count; with one it carries the visible count and the total, so 0 visible of 4 reads (0/4).
    EXPECT_EQ(title(true, 2, 2, false), "已暂存文件  (2)");
    EXPECT_EQ(title(false, 0, 4, true), "未暂存文件  (0/4)");
    // The arguments are the width and the height of the group. Below a width of 390 the header
    // takes 54 points, from 390 on it takes 30, and it is cut to the height there is: a group 300
    // wide and 20 high gets 20, not 54.
    EXPECT_EQ(header_height(389, 500), 54);
    EXPECT_EQ(header_height(390, 500), 30);
    EXPECT_EQ(header_height(300, 20), 20);
    // The whole status has to match, not its first letter: "ad" begins like an added file and
    // still gets the Modified icon.
    const std::pair<const char*, FileIconKind> icons[] = {
        {"a", FileIconKind::Added},      {"d", FileIconKind::Deleted},  {"r", FileIconKind::Renamed},
        {"c", FileIconKind::Conflict},   {"m", FileIconKind::Modified}, {"ad", FileIconKind::Modified},
        {"", FileIconKind::Modified}};
    for (auto [status, kind] : icons) {
        SCOPED_TRACE(status);
        EXPECT_EQ(icon_kind(status), static_cast<int>(kind));
    }
    // Four of the five files miss one condition each: .gitignore cannot list itself, edited.c is
    // tracked, added-and-edited.c is already staged, and other.log is not selected below. That
    // leaves new.log.
    const std::vector<RepoFile> files = {
        file(".gitignore", "a", false, true), file("new.log", "a", false, true), file("edited.c", "m", false, true),
        file("added-and-edited.c", "a", true, true), file("other.log", "a", false, true)};
    const auto visible = files_in_group(files, false, "");
    EXPECT_EQ(ignore_candidates(visible, selection_of({".gitignore", "new.log", "edited.c", "added-and-edited.c"})),
              (std::vector<std::string>{"new.log"}));
    // With .gitignore as the whole selection there is no candidate left, which is the state in
    // which the menu shows its disabled entry.
    EXPECT_TRUE(ignore_candidates(visible, selection_of({".gitignore"})).empty());
}

TEST(StagedPaths, AreTheStagedFilesInSnapshotOrderKeptPerSnapshot) {
    // src/main.cpp belongs here although it has unstaged changes as well; the staged flag alone
    // decides.
    EXPECT_EQ(staged_paths(kFiles), (std::vector<std::string>{"src/main.cpp", "ÄB/说明.txt"}));
    // One state object is asked for a first snapshot, a second one and none. An answer carried
    // over from the snapshot before would show up as a wrong list in the second or third check.
    WorktreeState state;
    auto snap = std::make_shared<Snapshot>();
    snap->files = kFiles;
    EXPECT_EQ(state.staged_of_snapshot(snap).size(), 2u);
    auto next = std::make_shared<Snapshot>();
    next->files = {file("only.txt", "m", true, false)};
    EXPECT_EQ(state.staged_of_snapshot(next), (std::vector<std::string>{"only.txt"}));
    EXPECT_TRUE(state.staged_of_snapshot(nullptr).empty());
}

TEST(FrameAction, TheStagedGroupWinsWhenBothAnswer) {
    // Both kinds of action begin with a flag. In the unstaged group drawn further down, the stage
    // buttons answer Stage with true and a click on a path answers Open with false.
    const Action staged{Action::Stage{false, {"a"}}};
    const Action unstaged{Action::Open{false, "b"}};
    // Both groups are drawn in the same frame, but one action comes out of it. When both have one,
    // the unstaged group's answer does not appear in the result.
    EXPECT_EQ(frame_action(staged, unstaged), staged);
    EXPECT_EQ(frame_action(std::nullopt, unstaged), unstaged);
    EXPECT_EQ(frame_action(std::nullopt, std::nullopt), std::nullopt);
}

// ---- One group drawn headless

class FileGroupTest : public ::testing::Test {
protected:
    // The gui member is constructed before this body runs, so ImGui has a context by the time its
    // style is read.
    FileGroupTest() {
        fonts::apply_style(ImGui::GetStyle());
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) {
            // The two lists grow together: positions[i] is where texts[i] was drawn. find() relies
            // on equal indexes, so they have to be filled and cleared as a pair.
            texts.emplace_back(t);
            positions.push_back(p);
        });
    }
    // The observer holds this object's address. It is removed here, before the two lists are
    // destroyed, so that nothing drawn later writes into them.
    ~FileGroupTest() override { fonts::set_text_observer(nullptr); }

    // One frame; the action the group answered in it.
    std::optional<Action> frame(ImVec2 pos = ImVec2(-1, -1), bool left = false, bool right = false) {
        // Emptied before drawing, so that a lookup after the call sees the texts of this frame and
        // not those of an earlier one.
        texts.clear();
        positions.clear();
        // gui.frame() takes the left button as an argument; the state of the right one is written
        // to ImGui's input by hand, before the frame begins.
        ImGui::GetIO().MouseDown[1] = right;
        std::optional<Action> out;
        gui.frame(pos, left, [&] {
            // A bare window over the whole display hosts the group. NoSavedSettings keeps its
            // place and size out of ImGui's settings file, so runs do not influence one another.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            // The group changes the selection in place, while whatever concerns the repository or
            // the diff comes back as the action for the caller to carry out.
            out = file_group(rect, snapshot, staged, filter, selection, shown, busy);
            ImGui::End();
        });
        return out;
    }
    // Press and release at `p` (the right button when asked); the first action answered.
    std::optional<Action> click(ImVec2 p, bool right = false) {
        // A frame with the pointer resting on the spot comes first, because ImGui works out what
        // is hovered before it accepts a press there.
        std::optional<Action> out = frame(p);
        for (bool down : {true, false}) {
            // An answer may come while hovering, on the press or on the release. The first is
            // kept, and a later one from the same click is dropped.
            auto a = frame(p, down && !right, down && right);
            if (!out) out = std::move(a);
        }
        return out;
    }
    // Matches the whole text and returns the first match in drawing order. Where two rows show the
    // same text, the second cannot be reached this way.
    std::optional<ImVec2> find(std::string_view text) const {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == text) return positions[i];
        }
        return std::nullopt;
    }
    // Gives a point just inside the text, fit for clicking. It reads the last frame drawn, so
    // after a change to the files, the filter or the selection a frame() has to come before the
    // next lookup.
    ImVec2 at(std::string_view text) const {
        auto p = find(text);
        if (!p) {
            ADD_FAILURE() << "not drawn: " << text;
            // The failure is recorded but the test goes on, so the point returned lies outside the
            // display, where a click reaches nothing.
            return ImVec2(-100, -100);
        }
        return ImVec2(p->x + 3, p->y + 6);
    }
    bool shown_text(std::string_view text) const { return find(text).has_value(); }
    // Reads ImGui's stack of open popups, so whatever popup is open counts, not just the menu of a
    // row.
    bool popup_open() const { return ImGui::GetCurrentContext()->OpenPopupStack.Size > 0; }
    void files(std::vector<RepoFile> list) {
        // A new object on each call: the group then gets a different snapshot pointer, as it does
        // after a refresh.
        auto s = std::make_shared<Snapshot>();
        s->files = std::move(list);
        snapshot = s;
    }

    test::HeadlessImGui gui{ImVec2(900, 700)};
    // The group is 520 - 20 = 500 points wide, above the limit of 390, so its header is the
    // 30-point one unless a test sets another rectangle.
    ImRect rect{ImVec2(20, 20), ImVec2(520, 420)};
    SnapshotPtr snapshot;
    // The unstaged group is the default; its buttons stage files, and its rows are the ones that
    // can be ignored.
    bool staged = false;
    std::string filter;
    Selection selection;
    std::optional<ShownFile> shown;
    bool busy = false;
    std::vector<std::string> texts;
    std::vector<ImVec2> positions;
};

TEST_F(FileGroupTest, NarrowGroupPutsTheButtonsOnASecondLine) {
    files({file("a.txt", "m", false, true)});
    for (auto [width, header] : {std::pair{389.0f, 54.0f}, {390.0f, 30.0f}}) {
        SCOPED_TRACE(width);
        rect = ImRect(ImVec2(20, 20), ImVec2(20 + width, 420));
        frame();
        // ImGui lays out part of a window from the sizes of the frame before, so positions are
        // read from a second frame at the new width.
        frame();
        // at() adds 6 to y, which the row check below takes off again. With the 54-point header
        // the centre of the first row is at 20 + 54 + 11 = 85, and its text starts half a font
        // size higher.
        const ImVec2 button = at("暂存所选");
        const ImVec2 title = at("未暂存文件  (1)");
        // The first row's text sits centred in a 22-point row right below the header.
        EXPECT_NEAR(at("a.txt").y - 6, 20 + header + 11 - FONT_SIZE / 2, 1.0f);
        if (header == 54.0f) {
            // More than 26 points below the top of the group and less than 54: on the second line,
            // yet still inside the header.
            EXPECT_GT(button.y, 20 + 26);
            EXPECT_LT(button.y, 20 + 54);
        } else {
            EXPECT_LT(button.y, 20 + 30);
            // Both points carry the same offset from at(), so the difference is that of the two
            // texts themselves.
            EXPECT_NEAR(button.y, title.y, 2.0f);
        }
    }
}

TEST_F(FileGroupTest, WhileBusyAPathStillOpensButNothingChangesTheRepositoryOrTheSelection) {
    files({file("a.txt", "m", false, true), file("new.txt", "a", false, true)});
    selection = selection_of({"a.txt"});
    busy = true;
    frame();
    EXPECT_EQ(click(at("new.txt")), (Action{Action::Open{false, "new.txt"}}));
    EXPECT_FALSE(selection.contains("new.txt"));  // a primary click never selects
    EXPECT_EQ(click(at("暂存所选")), std::nullopt);
    EXPECT_EQ(click(at("暂存全部")), std::nullopt);
    EXPECT_EQ(click(at("+")), std::nullopt);
    // While busy, a right click neither opens the menu nor moves the selection to the clicked row;
    // the checks after it look at both.
    EXPECT_EQ(click(at("new.txt"), true), std::nullopt);
    EXPECT_EQ(selection, selection_of({"a.txt"}));
    EXPECT_FALSE(popup_open());
    // A menu opened by the click would draw its entries in a later frame, so one more is drawn
    // before their absence is checked.
    frame();
    EXPECT_FALSE(shown_text("添加到 .gitignore"));

    // The same buttons are clicked again with busy off. Now they answer, which shows that the
    // empty answers above came from the flag and not from clicks that missed.
    busy = false;
    frame();
    EXPECT_EQ(click(at("暂存所选")), (Action{Action::Stage{true, {"a.txt"}}}));
    EXPECT_EQ(click(at("暂存全部")), (Action{Action::Stage{true, {"a.txt", "new.txt"}}}));
}

TEST_F(FileGroupTest, RightClickOnAnUnselectedUntrackedFileActsOnItAlone) {
    files({file("one.log", "a", false, true), file("two.log", "a", false, true), file("three.log", "a", false, true)});
    selection = selection_of({"one.log", "two.log"});
    frame();
    // The right click itself answers nothing. It makes the clicked file the whole selection, since
    // it was not part of it, and opens the menu on that.
    EXPECT_EQ(click(at("three.log"), true), std::nullopt);
    EXPECT_EQ(selection, selection_of({"three.log"}));
    frame();
    ASSERT_TRUE(shown_text("添加到 .gitignore")) << "menu not open";
    EXPECT_EQ(click(at("添加到 .gitignore")), (Action{Action::Ignore{{"three.log"}}}));
    // The popup stack is looked at after a further frame, once the closing of the menu has taken
    // effect.
    frame();
    EXPECT_FALSE(popup_open());
}

TEST_F(FileGroupTest, RightClickOnOneOfTwoSelectedOffersBoth) {
    files({file("one.log", "a", false, true), file("two.log", "a", false, true), file("three.log", "a", false, true)});
    // three.log, the row clicked next, is already selected, so the right click keeps the selection
    // instead of replacing it.
    selection = selection_of({"one.log", "three.log"});
    frame();
    click(at("three.log"), true);
    EXPECT_EQ(selection, selection_of({"one.log", "three.log"}));
    frame();
    // With two candidates the entry states their number; with a single one it has the short text
    // used in the test before. The action then lists the files in the order of the rows.
    ASSERT_TRUE(shown_text("将 2 个未跟踪文件加入 .gitignore"));
    EXPECT_EQ(click(at("将 2 个未跟踪文件加入 .gitignore")), (Action{Action::Ignore{{"one.log", "three.log"}}}));
}

TEST_F(FileGroupTest, OnlyTrackedFilesOrTheIgnoreFileSelectedGiveADisabledButtonAndTheNote) {
    // Two different reasons lead to the same note: .gitignore is untracked but cannot be put into
    // itself, and edited.c is a tracked file.
    for (const char* path : {".gitignore", "edited.c"}) {
        SCOPED_TRACE(path);
        files({file(".gitignore", "a", false, true), file("edited.c", "m", false, true)});
        // The selection of the round before is dropped, so the right click makes the current path
        // the only selected one.
        selection.clear();
        frame();
        click(at(path), true);
        frame();
        ASSERT_TRUE(shown_text("添加到 .gitignore"));
        EXPECT_TRUE(shown_text("仅未跟踪文件可以加入忽略名单"));
        EXPECT_EQ(click(at("添加到 .gitignore")), std::nullopt);
        // Closes the whole popup stack without handing the focus back, so that the second round
        // does not begin with a menu left over from the first.
        ImGui::ClosePopupToLevel(0, false);
    }
}

TEST_F(FileGroupTest, HiddenSelectedFilesAreLeftOutAndTheBoxFollowsTheVisibleOnes) {
    files({file("src/a.c", "m", false, true), file("docs/b.md", "m", false, true)});
    selection = selection_of({"docs/b.md"});
    filter = "src";
    frame();
    EXPECT_TRUE(shown_text("未暂存文件  (1/2)"));
    // With a filter set the button for the whole group has another label, 暂存显示项 in place of 暂存全部,
    // and it acts on the visible files whether they are selected or not.
    EXPECT_EQ(click(at("暂存显示项")), (Action{Action::Stage{true, {"src/a.c"}}}));
    EXPECT_EQ(click(at("暂存所选")), std::nullopt);  // the selected file is hidden

    // The select-all box takes the visible file only.
    click(ImVec2(rect.Min.x + 16, rect.Min.y + 15));
    EXPECT_EQ(selection, selection_of({"docs/b.md", "src/a.c"}));
    // The same point again, (36, 35), halfway down the 30-point header. The one visible file is
    // now selected, so the box takes it out and leaves the hidden docs/b.md alone.
    click(ImVec2(rect.Min.x + 16, rect.Min.y + 15));
    EXPECT_EQ(selection, selection_of({"docs/b.md"}));

    filter = "nothing";
    frame();
    EXPECT_TRUE(shown_text("没有匹配的文件"));
    EXPECT_TRUE(shown_text("未暂存文件  (0/2)"));
    click(ImVec2(rect.Min.x + 16, rect.Min.y + 15));  // disabled
    EXPECT_EQ(selection, selection_of({"docs/b.md"}));
}

TEST_F(FileGroupTest, AFileInBothGroupsHasTwoBoxesAndOnlyTheShownGroupHighlightsIt) {
    files({file("both.c", "m", true, true)});
    shown = ShownFile{"both.c", true};
    // Sharing one selection would make the two rows of both.c indistinguishable: the click below
    // has to land in one set and leave the other empty.
    Selection staged_selection;
    Selection unstaged_selection;
    // The staged group on top, the unstaged one below, each with its own selection.
    auto draw_both = [&](ImVec2 pos, bool down) {
        texts.clear();
        positions.clear();
        gui.frame(pos, down, [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            // Both groups draw a row for the same path inside one ImGui window, so their widgets
            // need different ids; otherwise a click in one row could act on the other.
            file_group(ImRect(ImVec2(20, 20), ImVec2(520, 220)), snapshot, true, filter, staged_selection, shown, false);
            file_group(ImRect(ImVec2(20, 230), ImVec2(520, 430)), snapshot, false, filter, unstaged_selection, shown, false);
            ImGui::End();
        });
    };
    draw_both(ImVec2(-1, -1), false);
    // Row check boxes sit 5 points into the row, right below each header.
    const ImVec2 lower_box(20 + 1 + 5 + 10, 230 + 30 + 11);
    // Hover, press and release at (36, 271), the middle of the 22-point row under the lower
    // header. click() is of no use here because it draws a single group.
    for (bool down : {false, true, false}) draw_both(lower_box, down);
    EXPECT_TRUE(unstaged_selection.contains("both.c"));
    EXPECT_FALSE(staged_selection.contains("both.c"));

    // The highlight fill of the shown row lies in the staged group only.
    draw_both(ImVec2(-1, -1), false);
    // The limits start the wrong way round, so the first matching vertex sets both. If the
    // highlight is not drawn at all they stay far out and the checks below fail.
    float top = 1e9f, bottom = -1e9f;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        // A window that was not drawn in this frame can still hold the vertices of an earlier one.
        if (!w->Active) continue;
        for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
            // The highlight is recognised by its exact fill colour, so a change of that colour in
            // the panel has to be made here as well.
            if (v.col != IM_COL32(222, 236, 252, 255)) continue;
            top = std::min(top, v.pos.y);
            bottom = std::max(bottom, v.pos.y);
        }
    }
    // The upper row starts at 20 + 30 = 50. A highlight in the lower group as well would start at
    // 230 + 30 = 260 and push the bottom far past the one row allowed.
    EXPECT_NEAR(top, 20 + 30, 1.0f);
    EXPECT_NEAR(bottom, 20 + 30 + ROW_HEIGHT, 1.0f);
}

TEST_F(FileGroupTest, NamesThatDifferOnlyInInvalidBytesAreTwoRowsDrawnDecoded) {
    // Both draw as "caf\uFFFD.txt"; each row keeps its own bytes for its id, its selection and
    // its actions.
    const std::string e_acute = "caf\xe9.txt", e_grave = "caf\xe8.txt";
    // The records go through the real status parser, each ended by a NUL character. The bytes E9
    // and E8 would each open a longer UTF-8 sequence, but a full stop follows, so neither name is
    // valid UTF-8.
    files({parse_status("? " + e_acute + '\0' + "? " + e_grave + '\0').files});
    filter = "CAF";
    frame();
    std::vector<ImVec2> rows;
    // The rows are gathered by hand because both show the same text and find() would return the
    // first one twice.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(unicode::is_valid_utf8(texts[i])) << texts[i];
        if (texts[i] == "caf\uFFFD.txt") rows.emplace_back(positions[i].x + 3, positions[i].y + 6);
    }
    ASSERT_EQ(rows.size(), 2u);
    // The second row answers with its own raw byte E8. An action built from the decoded text would
    // name a path that does not exist.
    EXPECT_EQ(click(rows[1]), (Action{Action::Open{false, e_grave}}));
    EXPECT_EQ(click(rows[0], true), std::nullopt);
    EXPECT_EQ(selection, selection_of({e_acute.c_str()}));
    frame();
    EXPECT_EQ(click(at("添加到 .gitignore")), (Action{Action::Ignore{{e_acute}}}));
    // A frame without a click after the menu entry, so that the button is looked up with the menu
    // gone.
    frame();
    EXPECT_EQ(click(at("暂存所选")), (Action{Action::Stage{true, {e_acute}}}));
}

TEST_F(FileGroupTest, ANewSnapshotDropsSelectedPathsThatLeftTheGroup) {
    files({file("a.c", "m", false, true), file("b.c", "m", false, true)});
    selection = selection_of({"a.c", "b.c"});
    filter = "a";  // hidden files are kept: the filter plays no part
    frame();
    EXPECT_EQ(selection.size(), 2u);
    // a.c moves to the staged group and leaves this selection. b.c does not match the filter "a"
    // and is hidden, but it is still an unstaged file, so it stays selected.
    files({file("a.c", "m", true, false), file("b.c", "m", false, true)});
    frame();
    EXPECT_EQ(selection, selection_of({"b.c"}));
}

}  // namespace
}  // namespace velto::native_worktree
