// The pages at the smallest sizes the window takes: the minimum inner size and what the screen
// table's monitors clamp it to. Every list keeps room for rows there.
#include <imgui_internal.h>

#include <string_view>
#include <vector>

#include "app/shell_fixture.h"
#include "history/history_view.h"
#include "worktree/worktree_panel.h"

namespace velto::test {
namespace {

// Child windows drawn in the last frame whose own name (the last part of the path of names)
// begins with `part`, as "/body_" for the windows the toolkit names "parent/body_1234ABCD".
std::vector<ImGuiWindow*> drawn_windows(std::string_view part) {
    std::vector<ImGuiWindow*> out;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (ImGuiWindow* w : g.Windows) {
        const std::string_view name(w->Name);
        const std::size_t own = name.rfind('/');
        if (w->LastFrameActive == g.FrameCount && own != std::string_view::npos && name.substr(own).starts_with(part)) {
            out.push_back(w);
        }
    }
    return out;
}

class PageSizes : public ShellTest {
protected:
    std::unique_ptr<VeltoApp> open_app() {
        Repo repo = Repo::init(sandbox.dir("仓库"));
        for (int i = 0; i < 8; ++i) repo.commit_file("f" + std::to_string(i) + ".txt", "v1\n", "提交 " + std::to_string(i));
        for (int i = 0; i < 4; ++i) repo.write("f" + std::to_string(i) + ".txt", "v2\n");
        repo.git({"add", "f0.txt", "f1.txt"});
        auto app = make_app();
        app->monitor.auto_fetch = false;
        auto snap = [&] {
            runner_testing::OffGuiThread off;  // the test's own read, as the loading job does it
            return read_repo(repo.path().string());
        }();
        EXPECT_TRUE(snap.has_value()) << snap.error();
        app->apply_snapshot(snap ? *snap : nullptr, false);
        return app;
    }
};

TEST_F(PageSizes, FileGroupsAndTheHistoryTableKeepRowsAtTheSmallestSizes) {
    struct Case {
        const char* name;
        ImVec2 display;  // points
    };
    const Case cases[] = {
        {"the minimum inner size", {1050, 680}},
        {"1600 × 1000 at 144 dpi", {1067, 667}},
        {"1366 × 768 at 120 dpi", {1093, 614}},
        {"1600 × 1000 at 192 dpi", {800, 500}},
    };
    auto app = open_app();
    const float min_list = native_worktree::MIN_GROUP_ROWS * native_worktree::ROW_HEIGHT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImGui::GetIO().DisplaySize = c.display;
        for (Page page : {Page::History, Page::Files}) {
            SCOPED_TRACE(page == Page::History ? "history page" : "files page");
            app->page = page;
            for (int i = 0; i < 3; ++i) frame(*app);
            // The staged and the unstaged list.
            const std::vector<ImGuiWindow*> lists = drawn_windows("/body_");
            ASSERT_EQ(lists.size(), 2u) << all_texts();
            for (ImGuiWindow* list : lists) EXPECT_GE(list->Size.y, min_list) << list->Name;
            if (page == Page::History) {
                const std::vector<ImGuiWindow*> table = drawn_windows("/history-table_");
                ASSERT_EQ(table.size(), 1u);
                EXPECT_GE(table[0]->Size.y, 4 * native_history_view::ROW_HEIGHT);
            }
        }
    }
}

}  // namespace
}  // namespace velto::test
