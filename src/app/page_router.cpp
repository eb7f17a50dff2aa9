// The page router of the central panel and the four panels of the window around it.
#include "app/about.h"
#include "app/chrome.h"
#include "app/shell_ui.h"
#include "app/velto_app.h"
#include "platform/link_opener.h"
#include "ui/fonts.h"
#include "ui/panels.h"

namespace velto {

// ---- Pure rules

std::string_view page_name(Page page) {
    switch (page) {
        case Page::Files: return "文件状态";
        case Page::History: return "提交图谱";
        case Page::Branches: return "分支";
        case Page::Settings: return "配置";
        case Page::About: return "关于";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // with switch warnings can point at a page added later.
    return "";
}

// An empty result means the page is drawn even without a repository. Such a page must cope without
// a snapshot, as draw_settings and the about page do by not being given one.
std::optional<PageHint> empty_page_hint(Page page) {
    switch (page) {
        case Page::Files: return PageHint{"文件状态", "打开一个本地 Git 仓库，或从远程克隆仓库。"};
        case Page::History: return PageHint{"提交图谱", "导入仓库后显示真实提交历史。"};
        case Page::Branches: return PageHint{"分支", "导入仓库后显示本地和远程分支。"};
        case Page::Settings:
        case Page::About: return std::nullopt;
    }
    return std::nullopt;
}

// ---- Panels and router

void VeltoApp::draw_panels() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Starts below the title bar and reaches the window's lower right corner; the same variable
    // goes to the four panels in turn, the central one last. The toolbar runs first, so a folder
    // just picked is taken up before the sidebar and the page draw.
    panels::Area free{ImVec2(0, native_chrome::TITLE_BAR_HEIGHT), display};
    panels::top_panel(panels::TOP_ID, free, [&] { draw_toolbar(); });
    panels::side_panel(panels::SIDE_ID, free, native_chrome::HANDLE_EDGE, [&] { draw_sidebar(); });
    panels::bottom_panel(panels::BOTTOM_ID, free, [&] { draw_status_bar(); });
    panels::central_panel(panels::CENTRAL_ID, free, [&] { draw_central_page(); });
}

void VeltoApp::draw_central_page() {
    // The pages draw this frame from the snapshot as it was when they started, even when they
    // replace it while drawing.
    const SnapshotPtr shown = snapshot;
    if (!shown) {
        if (auto hint = empty_page_hint(page)) {
            fonts::heading(hint->heading);
            fonts::label(hint->hint);
            return;
        }
    }
    switch (page) {
        case Page::Files:
            // Showing the file page ends a selection made in the history, so going back there
            // starts without one.
            if (history_selection) clear_history_selection();
            draw_workspace(shown);
            break;
        case Page::History: draw_history(shown); break;
        case Page::Branches:
            fonts::heading("分支");
            draw_branches(shown);
            break;
        case Page::Settings: draw_settings(); break;
        case Page::About: {
            native_about::AboutPage about;
            if (chrome_host) about.logo = native_chrome::logo(*chrome_host);
            about.heading_size = fonts::text_size(fonts::TextStyle::Heading);
            about.heading_font = fonts::font(fonts::TextStyle::Heading);
            about.strong_font = fonts::strong_font();
            about.title_font = fonts::title_font();
            // Called for a click on a link; a link that cannot be opened goes to the error report
            // instead of being lost inside the page.
            about.open_link = [this](std::string_view url) {
                if (auto opened = platform::open_link(url); !opened) report_error(opened.error());
            };
            native_about::show(about);
            break;
        }
    }
}

}  // namespace velto
