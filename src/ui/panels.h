#pragma once
// A small layout layer over plain toolkit windows: panels placed against the edges of the window
// in the order they are added, each taking its strip from the area that is still free, and a
// central panel that fills the rest. The side panel has a splitter on its free edge.
#include <imgui.h>

#include <functional>

namespace velto::panels {

inline constexpr const char* TOP_ID = "##velto-top-panel";
inline constexpr const char* SIDE_ID = "##velto-side-panel";
inline constexpr const char* BOTTOM_ID = "##velto-bottom-panel";
inline constexpr const char* CENTRAL_ID = "##velto-central-panel";

inline constexpr float MIN_BAR_HEIGHT = 20.0f;
inline constexpr float SIDE_DEFAULT_WIDTH = 220.0f;
inline constexpr float SIDE_MIN_WIDTH = 96.0f;
inline constexpr float SIDE_MAX_WIDTH = 320.0f;
inline constexpr float SPLITTER_GRIP = 6.0f;    // wide, centred on the side panel's edge
inline const ImVec2 PANEL_MARGIN{8.0f, 2.0f};
inline const ImVec2 CENTRAL_MARGIN{8.0f, 8.0f};

// The least area the pages are laid out for (the central panel of the smallest window the
// screen allows at 1050 × 680 points). A smaller central panel scrolls over a page of this size
// rather than squeezing its lists to nothing.
inline const ImVec2 MIN_PAGE{760.0f, 480.0f};

struct Area {
    ImVec2 min;
    ImVec2 max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
};

float clamp_side_width(float width);

// Full width of `free` at its top, as tall as its content was in the last frame (at least 20).
Area top_panel(const char* id, Area& free, const std::function<void()>& body);
// At the left of `free`, its whole height; the user drags the right edge, all but its lowest
// `bottom_gap` points (the window's own resize edge keeps its corner). The content scrolls.
Area side_panel(const char* id, Area& free, float bottom_gap, const std::function<void()>& body);
Area bottom_panel(const char* id, Area& free, const std::function<void()>& body);
void central_panel(const char* id, const Area& free, const std::function<void()>& body);
// The content size the central panel gives its page for its inner size: 0 on an axis where the
// page fits (the panel's own size), else the least page size.
ImVec2 page_content_size(ImVec2 inner);

// The side panel's width as the user left it (the default before any drag).
float side_width(const char* id);

// Called inside a window that lies over the central panel and has nothing to scroll (the window's
// resize edges): the wheel over it scrolls the page under it.
void let_wheel_through();

}  // namespace velto::panels
