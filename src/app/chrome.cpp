/*
 * Draws the window's own title bar, resize edges and rounded corners with ImGui, and carries out
 * the window commands they produce. Each frame `show` asks the host for the window's state, draws
 * the bar and the edges, then offers the frame's press and release to a fallback that moves or
 * resizes the window itself when the window system did not. Commands pass through ChromeHost in
 * points; GlfwChromeHost converts them to pixels for GLFW and the X11 layer. A Memory per ImGui
 * context carries the drag attempt, the logo and the window pointers from frame to frame. Around
 * that, frame_in_points scales ImGui's input and update_platform_window applies monitor changes,
 * the minimum size and the cursor.
 */
#include "app/chrome.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <imgui_internal.h>
#include <stb_image.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "ui/modal_layer.h"
#include "ui/panels.h"
#include "ui/widgets.h"
#include "platform/window_x11.h"

namespace velto::native_chrome {

namespace {

// This has to stay an array, since icon_data takes the length of the image from sizeof.
const unsigned char ICON_PNG[] = {
#include "app/velto_icon_png.inc"
};

bool has(ResizeDirection d, std::initializer_list<ResizeDirection> set) {
    for (ResizeDirection s : set) {
        if (s == d) return true;
    }
    return false;
}

// NaN or infinite coordinates would make every later comparison and movement meaningless, so
// recover_unapplied_drag gives up on them.
bool finite(const Rect& r) {
    return std::isfinite(r.min.x) && std::isfinite(r.min.y) && std::isfinite(r.max.x) && std::isfinite(r.max.y);
}

std::uint8_t channel(ImU32 c, int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFF); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure rules

std::array<Handle, 8> handle_rects(const Rect& s) {
    const float c = HANDLE_CORNER, e = HANDLE_EDGE;
    const float x0 = s.min.x, y0 = s.min.y, x1 = s.max.x, y1 = s.max.y;
    using D = ResizeDirection;
    // The edge strips run only between the corner squares, so the eight areas do not overlap. Were
    // c 10 and e 4, a window of 100 by 80 would have its north strip from (10, 0) to (90, 4). Each
    // entry names its direction, so users need not rely on the order.
    return {{
        {D::NorthWest, {{x0, y0}, {x0 + c, y0 + c}}, ImGuiMouseCursor_ResizeNWSE},
        {D::NorthEast, {{x1 - c, y0}, {x1, y0 + c}}, ImGuiMouseCursor_ResizeNESW},
        {D::SouthWest, {{x0, y1 - c}, {x0 + c, y1}}, ImGuiMouseCursor_ResizeNESW},
        {D::SouthEast, {{x1 - c, y1 - c}, {x1, y1}}, ImGuiMouseCursor_ResizeNWSE},
        {D::North, {{x0 + c, y0}, {x1 - c, y0 + e}}, ImGuiMouseCursor_ResizeNS},
        {D::South, {{x0 + c, y1 - e}, {x1 - c, y1}}, ImGuiMouseCursor_ResizeNS},
        {D::West, {{x0, y0 + c}, {x0 + e, y1 - c}}, ImGuiMouseCursor_ResizeEW},
        {D::East, {{x1 - e, y0 + c}, {x1, y1 - c}}, ImGuiMouseCursor_ResizeEW},
    }};
}

std::optional<ResizeDirection> hit_handle(const Rect& screen, ImVec2 p) {
    // The first match wins. The corners stand first in the list, so a point on a border shared
    // with an edge strip would go to the corner.
    for (const Handle& h : handle_rects(screen)) {
        if (h.rect.contains(p)) return h.direction;
    }
    return std::nullopt;
}

TitleBarLayout title_bar_layout(const Rect& panel, bool maximized_or_fullscreen) {
    // The inset keeps the drag area and the buttons clear of the resize handles. A maximised or
    // fullscreen window has no handles, so there the buttons reach the very edge of the screen.
    const float ix = maximized_or_fullscreen ? 0.0f : HANDLE_CORNER;
    const float iy = maximized_or_fullscreen ? 0.0f : HANDLE_EDGE;
    const float x0 = panel.min.x, y0 = panel.min.y, x1 = panel.max.x, y1 = panel.max.y;
    // The buttons are placed from the right, and the drag area takes what remains, which is
    // negative in width when the panel is too narrow.
    const float buttons_left = x1 - ix - 3 * CAPTION_BUTTON_WIDTH;
    const float cy = (y0 + y1) / 2;
    auto button = [&](int i) {
        const float left = buttons_left + i * CAPTION_BUTTON_WIDTH;
        return Rect{{left, y0 + iy}, {left + CAPTION_BUTTON_WIDTH, y1}};
    };
    TitleBarLayout l;
    l.drag_area = {{x0 + ix, y0 + iy}, {buttons_left, y1}};
    l.paint_clip = {{x0 + 5, y0 + iy}, {buttons_left, y1}};
    // A square of 25 points centred 23 points from the left: with the panel at 0 it spans 10.5 to
    // 35.5. It does not move with the inset, so the logo stays in place when the window is
    // maximised.
    l.logo = {{x0 + 23 - 12.5f, cy - 12.5f}, {x0 + 23 + 12.5f, cy + 12.5f}};
    l.buttons = {button(0), button(1), button(2)};
    return l;
}

std::vector<WindowCommand> resize_after_completed_drag(ResizeDirection d, ImVec2 origin, ImVec2 size,
                                                       ImVec2 movement, ImVec2 min_size) {
    using D = ResizeDirection;
    // A corner counts on both axes, so SouthEast sets `east` and `south` and changes width and
    // height together.
    const bool east = has(d, {D::East, D::NorthEast, D::SouthEast});
    const bool west = has(d, {D::West, D::NorthWest, D::SouthWest});
    const bool south = has(d, {D::South, D::SouthEast, D::SouthWest});
    const bool north = has(d, {D::North, D::NorthEast, D::NorthWest});
    float w = size.x, h = size.y;
    if (east) w = size.x + movement.x;
    // On the west and north sides the sign turns: dragging the left edge by -50 makes a width of
    // 800 into 850.
    if (west) w = size.x - movement.x;
    if (south) h = size.y + movement.y;
    if (north) h = size.y - movement.y;
    // The minimum is applied before the origin is worked out. With x 100, width 500 and minimum
    // 400, pulling the west edge by 150 asks for 350 and gets 400; the origin moves to 200 and the
    // right edge stays at 600.
    w = std::max(w, min_size.x);
    h = std::max(h, min_size.y);
    // The edge that moved stops where the minimum is reached; the opposite edge stays put.
    const ImVec2 new_origin(west ? origin.x + (size.x - w) : origin.x, north ? origin.y + (size.y - h) : origin.y);
    std::vector<WindowCommand> out;
    // Unchanged values produce no command, so a drag at the minimum size may yield an empty list.
    if (new_origin.x != origin.x || new_origin.y != origin.y) out.push_back(WindowCommand::outer_position(new_origin));
    if (w != size.x || h != size.y) out.push_back(WindowCommand::inner_size(ImVec2(w, h)));
    return out;
}

// Takes the attempt of the last frame and answers the one to keep for the next. A press starts an
// attempt, a release ends it, and commands go out only if the window did not change in between.
std::optional<DragAttempt> recover_unapplied_drag(std::optional<DragAttempt> attempt, const DragFrame& f,
                                                  const LayerProbe& layer_owns, ChromeHost& host) {
    const ViewportInfo& v = f.viewport;
    // An unknown focus counts as focused and an unknown maximised or fullscreen state as not set.
    // Without both rectangles there is nothing to measure against, and Escape cancels the attempt.
    if (!v.outer_rect || !v.inner_rect || !v.focused.value_or(true) || v.maximized.value_or(false) ||
        v.fullscreen.value_or(false) || f.escape_pressed) {
        return std::nullopt;
    }
    const Rect outer = *v.outer_rect, inner = *v.inner_rect;
    if (!finite(outer) || !finite(inner)) return std::nullopt;
    // A window that moved, resized or changed scale since the press shows that the window system
    // took the drag. The mark stays until the release, where it keeps the same drag from being
    // applied twice.
    if (attempt && (!(attempt->outer_rect == outer) || !(attempt->inner_rect == inner) ||
                    attempt->pixels_per_point != v.pixels_per_point)) {
        attempt->window_changed = true;
    }
    for (const PointerEvent& e : f.events) {
        const ImVec2 p = e.pos;
        if (e.pressed) {
            std::optional<std::uint8_t> kind;
            // A handle beats the drag area. If the point lies on a handle but another window is
            // above it, the press counts for nothing and does not become a move.
            if (auto d = hit_handle(f.screen, p)) {
                const auto k = static_cast<std::uint8_t>(*d);
                if (layer_owns(k, p)) kind = k;
            } else if (f.drag_area.contains(p) && layer_owns(MOVE_KIND, p)) {
                kind = MOVE_KIND;
            }
            // Each press replaces an older attempt, even one that hits neither a handle nor the
            // drag area.
            attempt.reset();
            if (kind) {
                // The press is stored in desktop coordinates by adding the inner origin, while the
                // pointer events are relative to the window.
                attempt = DragAttempt{outer, inner, ImVec2(inner.min.x + p.x, inner.min.y + p.y), v.pixels_per_point,
                                      *kind, false};
            }
            continue;
        }
        if (!attempt) continue;
        const DragAttempt a = *attempt;
        // The release uses up the attempt whatever the checks below decide.
        attempt.reset();
        if (a.window_changed) continue;  // the window system carried out the drag itself
        // With the inner origin at (100, 50), a press at (300, 10) was stored as (400, 60); a
        // release at (340, 30) gives a movement of (40, 20).
        const ImVec2 movement(inner.min.x + p.x - a.press_pos.x, inner.min.y + p.y - a.press_pos.y);
        // A distance equal to the limit still counts as a click; only a longer one moves or
        // resizes the window.
        if (!std::isfinite(movement.x) || !std::isfinite(movement.y) ||
            std::hypot(movement.x, movement.y) <= f.max_click_distance) {
            continue;
        }
        if (a.kind == MOVE_KIND) {
            host.send(WindowCommand::outer_position(
                ImVec2(a.outer_rect.min.x + movement.x, a.outer_rect.min.y + movement.y)));
        } else {
            // The origin comes from the outer rectangle but the size from the inner one, matching
            // what the outer_position and inner_size commands expect.
            for (const WindowCommand& c : resize_after_completed_drag(static_cast<ResizeDirection>(a.kind), a.outer_rect.min,
                                                                      a.inner_rect.size(), movement, f.min_inner_size)) {
                host.send(c);
            }
        }
    }
    // An attempt survives only while the button is down, so a release that was never delivered
    // cannot leave one behind.
    if (f.primary_down && attempt) return attempt;
    return std::nullopt;
}

WindowFit fit_window(ImVec2 size_points, ImVec2 min_points, float scale, window_x11::Geometry area) {
    const auto px = [scale](float points) { return static_cast<int>(std::lround(points * scale)); };
    // An unknown work area limits nothing.
    const int aw = area.width > 0 ? area.width : std::numeric_limits<int>::max();
    const int ah = area.height > 0 ? area.height : std::numeric_limits<int>::max();
    WindowFit fit;
    // The minimum is itself cut to the work area, so raising the size to it afterwards cannot push
    // the window past the area. At scale 1.5 a minimum of 1000 points is 1500 pixels; on an area
    // 1366 wide both minimum and width become 1366.
    fit.min_width = std::min(px(min_points.x), aw);
    fit.min_height = std::min(px(min_points.y), ah);
    fit.width = std::max(std::min(px(size_points.x), aw), fit.min_width);
    fit.height = std::max(std::min(px(size_points.y), ah), fit.min_height);
    return fit;
}

window_x11::Geometry place_inside(window_x11::Geometry w, window_x11::Geometry area) {
    if (area.width <= 0 || area.height <= 0) return w;
    const auto axis = [](int pos, int size, int start, int length) {
        // In an area from 0 to 1000, a window of 800 at 300 is moved back to 200. One of 1200
        // would get -200, and the outer max puts it at 0, so its left or top edge stays reachable.
        return std::max(start, std::min(pos, start + length - size));
    };
    w.x = axis(w.x, w.width, area.x, area.width);
    w.y = axis(w.y, w.height, area.y, area.height);
    return w;
}

float wanted_corner_radius(bool maximized, bool fullscreen) {
    // A radius of 0 makes `show` skip the corner cutting.
    return maximized || fullscreen ? 0.0f : WINDOW_CORNER_RADIUS;
}

ImU32 title_bar_fill(bool focused) { return focused ? IM_COL32(24, 83, 156, 255) : IM_COL32(75, 104, 143, 255); }

// The alpha is clamped first, then encoded for the colour channels. For 32/255 the encoded value
// is about 0.389, which gives (99, 99, 99, 32); the colour is larger than the alpha, so it must go
// through over_opaque and not to ImGui's ordinary blending.
ImU32 premultiplied_white(float a) {
    a = std::clamp(a, 0.0f, 1.0f);
    // sRGB transfer function: the colour channels carry the linear alpha gamma-encoded.
    const float encoded = a <= 0.0031308f ? a * 12.92f : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f;
    const auto c = static_cast<int>(std::lround(encoded * 255.0f));
    return IM_COL32(c, c, c, static_cast<int>(std::lround(a * 255.0f)));
}

ImU32 over_opaque(ImU32 src, ImU32 bg) {
    // The source is already multiplied by its alpha, so it is added whole and only the background
    // is scaled. Colour 99 with alpha 32 over a red of 24 gives 99 + 24 * 223/255, about 120. The
    // cap at 255 is needed because encoded channels can exceed their alpha. The background's alpha
    // is ignored and taken as full.
    const float keep = 1.0f - channel(src, IM_COL32_A_SHIFT) / 255.0f;
    auto mix = [&](int shift) {
        return std::min(255, static_cast<int>(std::lround(channel(src, shift) + channel(bg, shift) * keep)));
    };
    return IM_COL32(mix(IM_COL32_R_SHIFT), mix(IM_COL32_G_SHIFT), mix(IM_COL32_B_SHIFT), 255);
}

// ---------------------------------------------------------------------------------------------
// Per-context memory: the drag attempt and the logo texture live as long as the ImGui context.

namespace {

struct Memory {
    std::optional<DragAttempt> attempt;
    std::optional<ImTextureID> logo;
    // Cleared once the button is up, so each press sends at most one start-drag command.
    bool drag_sent = false;  // the start-drag command of the current press went out
    // These pointers are recorded while the windows are drawn and compared with the window under a
    // press. They stay null until the first drawing.
    ImGuiWindow* title_bar = nullptr;
    std::array<ImGuiWindow*, 8> handles{};  // by ResizeDirection
};

std::unordered_map<ImGuiContext*, Memory>& memories() {
    // References into an unordered_map survive insertions, so a Memory& stays valid when another
    // context adds its own entry.
    static std::unordered_map<ImGuiContext*, Memory> all;
    return all;
}

Memory& memory() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    auto [it, inserted] = memories().try_emplace(ctx);
    // The hook is added once per context and drops the entry at shutdown. Without it a new context
    // at the same address would inherit window pointers and a texture of the old one.
    if (inserted) {
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_Shutdown;
        hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) { memories().erase(c); };
        ImGui::AddContextHook(ctx, &hook);
    }
    return it->second;
}

ImVec2 offset(ImVec2 p, float dx, float dy) { return ImVec2(p.x + dx, p.y + dy); }

// The topmost window under the point in the current stack.
ImGuiWindow* topmost_window_at(ImVec2 p) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // ImGui keeps its windows from back to front, so the search starts at the end.
    for (int i = g.Windows.Size - 1; i >= 0; --i) {
        ImGuiWindow* w = g.Windows[i];
        // Early in a frame a window may not have been submitted yet, so WasActive stands for the
        // last frame. Hidden windows and those that take no mouse input let the press through.
        if (!(w->Active || w->WasActive) || w->Hidden || (w->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
        // The root is returned so that a press inside a child window is credited to the panel that
        // holds it.
        if (w->OuterRectClipped.Contains(p)) return w->RootWindow;
    }
    return nullptr;
}

// NoBringToFrontOnFocus keeps a click on the bar or an edge from changing the window order, which
// is set explicitly elsewhere.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

void stroke_glyph(ImDrawList& dl, const Rect& r, int which, bool maximized) {
    const ImU32 white = IM_COL32_WHITE;
    const float t = 1.3f;
    const ImVec2 c((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
    if (which == 0) {
        dl.AddLine(offset(c, -5, 0), offset(c, 5, 0), white, t);
    } else if (which == 1 && !maximized) {
        dl.AddRect(offset(c, -5, -5), offset(c, 5, 5), white, 0.0f, 0, t);
    } else if (which == 1) {
        // The restore glyph: the front square is drawn whole, and the polyline adds only the
        // visible part of a second square shifted by (3, -3), starting and ending on the outline
        // of the first.
        dl.AddRect(offset(c, -5.5f, -2.5f), offset(c, 2.5f, 5.5f), white, 0.0f, 0, t);
        const ImVec2 back[] = {offset(c, -2.5f, -2.5f), offset(c, -2.5f, -5.5f), offset(c, 5.5f, -5.5f), offset(c, 5.5f, 2.5f),
                               offset(c, 2.5f, 2.5f)};
        dl.AddPolyline(back, 5, white, 0, t);
    } else {
        dl.AddLine(offset(c, -5, -5), offset(c, 5, 5), white, t);
        dl.AddLine(offset(c, -5, 5), offset(c, 5, -5), white, t);
    }
}

// Scales what is already in the framebuffer by one minus the drawn alpha: opaque shapes erase
// (colour and alpha, so the result stays premultiplied for the compositor) and their
// anti-aliased fringe fades out. That is how the rounded corners become transparent.
void erase_blend(const ImDrawList*, const ImDrawCmd*) {
    glBlendFuncSeparate(GL_ZERO, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE_MINUS_SRC_ALPHA);
}

void cut_corners(const Rect& s, float r) {
    // The foreground list is rendered after all windows, so the corners are cut out of the
    // finished picture.
    ImDrawList& dl = *ImGui::GetForegroundDrawList();
    // The callback runs when the draw list is rendered, not here; it switches the blending for the
    // commands recorded after it.
    dl.AddCallback(erase_blend, nullptr);
    const ImU32 erase = IM_COL32(0, 0, 0, 255);
    struct Corner {
        ImVec2 point, centre;
        // Angles count in twelfths of a circle, clockwise on screen: 0 is right, 3 down, 6 left
        // and 9 up. The top left corner therefore spans 6 to 9.
        int a_min;
    };
    const Corner corners[] = {
        {s.min, offset(s.min, r, r), 6},
        {ImVec2(s.max.x, s.min.y), ImVec2(s.max.x - r, s.min.y + r), 9},
        {s.max, offset(s.max, -r, -r), 0},
        {ImVec2(s.min.x, s.max.y), ImVec2(s.min.x + r, s.max.y - r), 3},
    };
    // Each wedge is star-shaped around its corner point, so the fan from that point fills it; the
    // arc runs backwards to keep the clockwise order that the anti-aliased fill expects.
    for (const Corner& c : corners) {
        dl.PathLineTo(c.point);
        dl.PathArcToFast(c.centre, r, c.a_min + 3, c.a_min);
        dl.PathFillConvex(erase);
    }
    // Has the renderer set up its usual state again; otherwise anything drawn later would erase as
    // well.
    dl.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Drawing

void resize_handles(const Rect& screen, ChromeHost& host) {
    Memory& m = memory();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // ImGui's default minimum window size is larger than a thin edge strip and would widen the
    // handles over the content.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    int index = 0;
    for (const Handle& h : handle_rects(screen)) {
        const std::string id = "velto-window-edge" + std::to_string(index++);
        ImGui::SetNextWindowPos(h.rect.min);
        ImGui::SetNextWindowSize(h.rect.size());
        ImGui::Begin(id.c_str(), nullptr,
                     PANEL_FLAGS | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing |
                         ImGuiWindowFlags_NoNav);
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        // Indexed by direction, not by loop position, because drag_fallback looks the window up by
        // the direction stored in the attempt.
        m.handles[static_cast<int>(h.direction)] = window;
        modal_layer::chrome_window();
        panels::let_wheel_through();
        ImGui::InvisibleButton("edge", h.rect.size());
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(h.cursor);
        // The command goes out on the press, not on the release: the window system has to take
        // over while the button is still held.
        if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            host.send({WindowCommand::Kind::BeginResize, h.direction, {}, false});
        }
        ImGui::End();
        // Above the panels, which are drawn later in the frame; the modal layer puts the edges
        // back above its backdrops and below its topmost dialog.
        ImGui::BringWindowToDisplayFront(window);
    }
    ImGui::PopStyleVar(3);
}

namespace {

// ---- The steps of show

// What the title bar and the drag fallback read of this frame's window.
struct ChromeFrame {
    ViewportInfo vp;
    bool maximized = false;
    bool fullscreen = false;
    Rect screen;
    ImU32 fill = 0;
};

// The drag area: a double click maximises or restores, a drag hands the move to the window system.
void title_drag_area(Memory& m, const TitleBarLayout& l, const ChromeFrame& f, ChromeHost& host) {
    ImGui::SetCursorScreenPos(l.drag_area.min);
    // InvisibleButton does not accept a width of zero, and in a very narrow window the drag area
    // would have none or less.
    ImGui::InvisibleButton("title-drag", ImVec2(std::max(1.0f, l.drag_area.size().x), l.drag_area.size().y));
    // Tested before the drag, so the second press of a double click does not also start a move.
    // The command's last field is the wanted state, the opposite of the present one.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        host.send({WindowCommand::Kind::Maximize, {}, {}, !f.maximized});
        m.drag_sent = true;  // no drag for the rest of this press
    } else if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        if (!m.drag_sent) host.send({WindowCommand::Kind::StartDrag, {}, {}, false});
        m.drag_sent = true;
    }
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) m.drag_sent = false;
}

// The logo, the program's name and, after a divider, the subtitle.
void title_texts(ImDrawList& dl, const TitleBarLayout& l, const Rect& panel, std::string_view subtitle, ImU32 fill,
                 ChromeHost& host) {
    // The clip ends where the buttons begin, so a long subtitle is cut off there instead of
    // running beneath them.
    dl.PushClipRect(l.paint_clip.min, l.paint_clip.max, true);
    float x = l.logo.max.x + 10;
    // The text position comes from the layout, so a missing texture leaves a gap and moves
    // nothing.
    if (auto tex = logo(host)) dl.AddImage(*tex, l.logo.min, l.logo.max);
    const float cy = (panel.min.y + panel.max.y) / 2;
    ImFont* font = ImGui::GetFont();
    const ImVec2 name = font->CalcTextSizeA(16.0f, FLT_MAX, 0.0f, "velto");
    dl.AddText(font, 16.0f, ImVec2(x, cy - name.y / 2), IM_COL32_WHITE, "velto");
    x += name.x;
    if (!subtitle.empty()) {
        const float line_x = x + 14;
        dl.AddLine(ImVec2(line_x, panel.min.y + 12), ImVec2(line_x, panel.max.y - 12),
                   over_opaque(IM_COL32(148, 148, 148, 76), fill), 1.0f);
        // A string_view need not end in a null character, so the text is passed by its two ends.
        const char* begin = subtitle.data();
        const char* end = begin + subtitle.size();
        const ImVec2 sub = font->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, begin, end);
        dl.AddText(font, 14.0f, ImVec2(line_x + 15, cy - sub.y / 2), IM_COL32(225, 237, 255, 255), begin, end);
    }
    dl.PopClipRect();
}

void caption_buttons(ImDrawList& dl, const TitleBarLayout& l, const ChromeFrame& f, ChromeHost& host) {
    const Rect rects[] = {l.buttons.minimize, l.buttons.maximize, l.buttons.close};
    const char* labels[] = {"最小化", f.maximized ? "还原窗口" : "最大化", "关闭 velto"};
    for (int i = 0; i < 3; ++i) {
        const Rect& r = rects[i];
        ImGui::SetCursorScreenPos(r.min);
        // The label doubles as the id, so the middle button gets another id when the window is
        // maximised or restored.
        const bool clicked = ImGui::InvisibleButton(labels[i], r.size());
        const bool hovered = ImGui::IsItemHovered();
        const bool pressed = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
        // The focus frame shows only while ImGui's keyboard highlight is visible, so a mouse click
        // leaves no ring behind.
        const bool has_focus = ImGui::IsItemFocused() && ImGui::GetCurrentContext()->NavDisableHighlight == false;
        if (hovered) widgets::tooltip(labels[i]);
        if (hovered || has_focus || pressed) {
            // The close button turns red; the other two get a white wash, stronger while pressed,
            // mixed with the title colour into an opaque fill.
            const ImU32 bg = i == 2 ? IM_COL32(199, 49, 59, 255)
                                    : over_opaque(premultiplied_white((pressed ? 62 : 32) / 255.0f), f.fill);
            dl.AddRectFilled(r.min, r.max, bg);
        }
        if (has_focus) dl.AddRect(offset(r.min, 3, 3), offset(r.max, -3, -3), IM_COL32_WHITE, 2.0f, 0, 1.0f);
        stroke_glyph(dl, r, i, f.maximized);
        if (!clicked) continue;
        if (i == 0) host.send({WindowCommand::Kind::Minimize, {}, {}, false});
        if (i == 1) host.send({WindowCommand::Kind::Maximize, {}, {}, !f.maximized});
        if (i == 2) host.send({WindowCommand::Kind::Close, {}, {}, false});
    }
}

// The title bar's window with its drag area, texts and caption buttons; answers its drag area.
Rect title_bar(Memory& m, std::string_view subtitle, const ChromeFrame& f, ChromeHost& host) {
    // The styles pushed here are popped after End, four variables and one colour; the counts must
    // change together. The bar starts at the window's origin and spans its whole width.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(f.screen.max.x, TITLE_BAR_HEIGHT));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, f.fill);
    ImGui::Begin("##velto-title-bar", nullptr, PANEL_FLAGS);
    m.title_bar = ImGui::GetCurrentWindow();
    modal_layer::chrome_window();
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const Rect panel{{0, 0}, {f.screen.max.x, TITLE_BAR_HEIGHT}};
    const TitleBarLayout l = title_bar_layout(panel, f.maximized || f.fullscreen);
    title_drag_area(m, l, f, host);
    title_texts(dl, l, panel, subtitle, f.fill, host);
    caption_buttons(dl, l, f, host);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(4);
    return l.drag_area;
}

// A press and release the window system did not turn into a move or a resize become one here.
void drag_fallback(Memory& m, const ChromeFrame& f, const Rect& drag_area, ImGuiWindow* pressed_layer,
                   ChromeHost& host) {
    const ImGuiIO& io = ImGui::GetIO();
    PointerEvent events[2];
    int count = 0;
    // The press is listed before the release, so a click that begins and ends within one frame is
    // seen as a complete attempt. There is at most one of each, hence the array of two.
    if (io.MouseClicked[0]) events[count++] = {true, io.MouseClickedPos[0]};
    if (io.MouseReleased[0]) events[count++] = {false, io.MousePos};
    DragFrame frame;
    frame.viewport = f.vp;
    frame.events = std::span<const PointerEvent>(events, count);
    frame.primary_down = io.MouseDown[0];
    frame.escape_pressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    // The limit is ImGui's own drag threshold, so the fallback and title_drag_area agree on when a
    // click becomes a drag.
    frame.max_click_distance = io.MouseDragThreshold;
    frame.screen = f.screen;
    frame.drag_area = drag_area;
    frame.min_inner_size = host.min_inner_size();
    m.attempt = recover_unapplied_drag(
        m.attempt, frame,
        [&m, pressed_layer](std::uint8_t kind, ImVec2) {
            // A kind other than MOVE_KIND is a direction and so an index into the handles. A
            // window not drawn yet is null and owns no press.
            ImGuiWindow* own = kind == MOVE_KIND ? m.title_bar : m.handles[kind];
            return own && pressed_layer == own;
        },
        host);
}

}  // namespace

void show(std::string_view subtitle, ChromeHost& host) {
    Memory& m = memory();
    ChromeFrame f;
    // The state is read once, so the bar, the edges, the fallback and the corners all work from
    // the same values in a frame.
    f.vp = host.viewport();
    f.maximized = f.vp.maximized.value_or(false);
    f.fullscreen = f.vp.fullscreen.value_or(false);
    const ImGuiIO& io = ImGui::GetIO();
    f.screen = Rect{{0, 0}, io.DisplaySize};
    f.fill = title_bar_fill(f.vp.focused.value_or(true));
    // The layer under a press is judged by the stack the last frame left, before the handles
    // below bring themselves to the front again.
    ImGuiWindow* pressed_layer = io.MouseClicked[0] ? topmost_window_at(io.MouseClickedPos[0]) : nullptr;

    const Rect drag_area = title_bar(m, subtitle, f, host);
    if (!f.maximized && !f.fullscreen) resize_handles(f.screen, host);
    // Runs after the bar and the handles, whose window pointers it compares with the pressed
    // window.
    drag_fallback(m, f, drag_area, pressed_layer, host);
    if (f.vp.corner_cutout_radius > 0) cut_corners(f.screen, f.vp.corner_cutout_radius);
}

std::optional<Icon> icon_data() {
    int w = 0, h = 0, n = 0;
    // The last argument asks for four channels whatever the image holds, so the buffer is always
    // width * height * 4 bytes; `n` only receives the image's own count.
    stbi_uc* pixels = stbi_load_from_memory(ICON_PNG, static_cast<int>(sizeof ICON_PNG), &w, &h, &n, 4);
    if (!pixels) return std::nullopt;
    Icon icon;
    icon.width = w;
    icon.height = h;
    icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
    stbi_image_free(pixels);
    return icon;
}

std::optional<ImTextureID> logo(ChromeHost& host) {
    Memory& m = memory();
    if (m.logo) return m.logo;
    // A failure stores nothing, so the next call tries again.
    auto icon = icon_data();
    if (!icon) return std::nullopt;
    m.logo = host.create_texture(*icon);
    return m.logo;
}

// ---------------------------------------------------------------------------------------------
// The GLFW window

namespace {

window_x11::MoveResize move_resize_of(ResizeDirection d) {
    using D = ResizeDirection;
    using M = window_x11::MoveResize;
    switch (d) {
        case D::North: return M::Top;
        case D::South: return M::Bottom;
        case D::East: return M::Right;
        case D::West: return M::Left;
        case D::NorthEast: return M::TopRight;
        case D::SouthEast: return M::BottomRight;
        case D::NorthWest: return M::TopLeft;
        case D::SouthWest: return M::BottomLeft;
    }
    // Reached only by a value outside the enumeration.
    return M::Move;
}

window_x11::Cursor cursor_of(ImGuiMouseCursor c) {
    using C = window_x11::Cursor;
    switch (c) {
        case ImGuiMouseCursor_None: return C::Hidden;
        case ImGuiMouseCursor_TextInput: return C::Text;
        case ImGuiMouseCursor_ResizeAll: return C::ResizeAll;
        case ImGuiMouseCursor_ResizeNS: return C::ResizeNS;
        case ImGuiMouseCursor_ResizeEW: return C::ResizeEW;
        case ImGuiMouseCursor_ResizeNESW: return C::ResizeNESW;
        case ImGuiMouseCursor_ResizeNWSE: return C::ResizeNWSE;
        case ImGuiMouseCursor_Hand: return C::Hand;
        case ImGuiMouseCursor_NotAllowed: return C::NotAllowed;
        default: return C::Arrow;
    }
}

}  // namespace

float desktop_scale() {
    float x = 1.0f, y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
    // The scale never goes below 1: 1.5 stays 1.5, while 0.8, a value that is not finite or a
    // missing monitor gives 1. Callers can divide by it without a check.
    return std::isfinite(x) && x > 1.0f ? x : 1.0f;
}

// The X layer gets its minimum in pixels worked out from scale_, so the class has to declare
// scale_ before x11_: members are initialised in the order of declaration.
GlfwChromeHost::GlfwChromeHost(GLFWwindow* window, std::function<void()> close_request)
    : window_(window),
      scale_(desktop_scale()),
      close_request_(std::move(close_request)),
      x11_(std::make_unique<window_x11::Window>(window, static_cast<int>(std::lround(MIN_INNER_WIDTH * scale_)),
                                                static_cast<int>(std::lround(MIN_INNER_HEIGHT * scale_)))) {
    fit_to_monitor();
}

// Defined here rather than in the class, since a unique_ptr needs the complete type of what it
// deletes.
GlfwChromeHost::~GlfwChromeHost() = default;

void GlfwChromeHost::fit_to_monitor() {
    // The monitor and the position are noted before the early returns, so follow_monitor compares
    // with the present state even if no work area is known.
    monitor_ = x11_->monitor();
    seen_ = x11_->geometry();
    const std::optional<window_x11::Geometry> area = x11_->work_area();
    if (!area) return;
    // The wanted size equals the minimum because only the minimum of the result is used.
    const WindowFit fit = fit_window(ImVec2(MIN_INNER_WIDTH, MIN_INNER_HEIGHT),
                                     ImVec2(MIN_INNER_WIDTH, MIN_INNER_HEIGHT), scale_, *area);
    x11_->set_minimum(fit.min_width, fit.min_height);
    // Converted back from the pixels, as the work area may have lowered them: 1366 pixels at scale
    // 1.5 are about 910.7 points. The drag fallback then resizes against the same limit.
    min_points_ = ImVec2(static_cast<float>(fit.min_width) / scale_, static_cast<float>(fit.min_height) / scale_);
    // The new minimum still applies to a maximised or fullscreen window, but its size and place
    // are left to the window system.
    if (x11_->maximized() || glfwGetWindowMonitor(window_)) return;
    window_x11::Geometry g = seen_;
    // A window is only ever shrunk here, never enlarged to fill the area.
    const int w = std::min(g.width, area->width), h = std::min(g.height, area->height);
    if (w != g.width || h != g.height) {
        g.width = w;
        g.height = h;
        glfwSetWindowSize(window_, w, h);
    }
    const window_x11::Geometry placed = place_inside(g, *area);
    if (placed.x != g.x || placed.y != g.y) glfwSetWindowPos(window_, placed.x, placed.y);
    // Remembers the place just asked for, so that arriving there does not count as a new move in
    // follow_monitor.
    seen_ = placed;
}

void GlfwChromeHost::follow_monitor() {
    const window_x11::Geometry g = x11_->geometry();
    // A move is only noted here and stays noted over several calls, until the button is released.
    if (g.x != seen_.x || g.y != seen_.y) {
        seen_ = g;
        moved_ = true;
    }
    // Refit once the button is up: a move the window manager still carries out would fight a
    // window resized under it.
    if (!moved_ || (ImGui::GetCurrentContext() && ImGui::GetIO().MouseDown[0])) return;
    moved_ = false;
    if (x11_->monitor() != monitor_) fit_to_monitor();
}

ViewportInfo GlfwChromeHost::viewport() {
    ViewportInfo info;
    info.maximized = x11_->maximized();
    info.fullscreen = glfwGetWindowMonitor(window_) != nullptr;
    info.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
    int x = 0, y = 0, w = 0, h = 0, left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowPos(window_, &x, &y);
    glfwGetWindowSize(window_, &w, &h);
    glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
    const float s = scale_;
    const auto f = [s](int i) { return static_cast<float>(i) / s; };
    info.inner_rect = Rect{{f(x), f(y)}, {f(x + w), f(y + h)}};
    // GLFW reports the content area, so the outer rectangle is widened by the frame on each side.
    info.outer_rect = Rect{{f(x - left), f(y - top)}, {f(x + w + right), f(y + h + bottom)}};
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window_, &fw, &fh);
    // Framebuffer pixels per window unit times the scale: a window 1200 wide with a framebuffer of
    // 2400 at scale 1.5 gives 3. A width of 0 falls back to the scale alone.
    info.pixels_per_point = w > 0 ? static_cast<float>(fw) / static_cast<float>(w) * s : s;
    // Cut corners need both an alpha channel in the framebuffer and a compositor that honours it;
    // otherwise the erased pixels would show as black corners.
    if (glfwGetWindowAttrib(window_, GLFW_TRANSPARENT_FRAMEBUFFER) && x11_->compositor_running()) {
        info.corner_cutout_radius = wanted_corner_radius(*info.maximized, *info.fullscreen);
    }
    return info;
}

void GlfwChromeHost::send(const WindowCommand& c) {
    using K = WindowCommand::Kind;
    switch (c.kind) {
        case K::StartDrag: x11_->start_move_resize(window_x11::MoveResize::Move); break;
        case K::BeginResize: x11_->start_move_resize(move_resize_of(c.direction)); break;
        case K::OuterPosition: {
            int left = 0, top = 0, right = 0, bottom = 0;
            glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
            // GLFW positions the content area, so the frame is added to the outer position: x 100
            // at scale 1.5 with a left frame of 4 becomes 154.
            glfwSetWindowPos(window_, static_cast<int>(std::lround(c.value.x * scale_)) + left,
                             static_cast<int>(std::lround(c.value.y * scale_)) + top);
            break;
        }
        case K::InnerSize:
            x11_->set_size(static_cast<int>(std::lround(c.value.x * scale_)),
                           static_cast<int>(std::lround(c.value.y * scale_)));
            break;
        case K::Minimize: glfwIconifyWindow(window_); break;
        case K::Maximize: x11_->set_maximized(c.maximize); break;
        case K::Close:
            // With a callback set, closing is left to it and GLFW's close flag is not touched
            // here.
            if (close_request_) {
                close_request_();
            } else {
                glfwSetWindowShouldClose(window_, GLFW_TRUE);
            }
            break;
    }
}

std::optional<ImTextureID> GlfwChromeHost::create_texture(const Icon& icon) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (!texture) return std::nullopt;
    GLint previous = 0;
    // The logo is created in the middle of a frame, so the binding found here is put back at the
    // end.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    // OpenGL's default minifying filter expects mipmaps, and with only level 0 loaded the texture
    // would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, icon.width, icon.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, icon.rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    // The texture's number itself travels in the ImTextureID; it is not a pointer that may be
    // followed.
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture));
}

// Needs a current ImGui context. From here on the cursor is set only by update_platform_window.
void configure_platform_window(GlfwChromeHost& host) {
    // GLFW 3.3's cursor set has no diagonal resize cursors; the X layer sets every cursor instead.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    // Without a window manager nobody gives the window the input focus.
    if (host.x11().is_x11() && !host.x11().window_manager_running()) glfwFocusWindow(host.window());
}

// Expects display size and mouse position in window units, as ImGui's GLFW backend leaves them, so
// it belongs between that and ImGui::NewFrame. At scale 1.5 a window of 1500 by 900 becomes 1000
// by 600 points, and a framebuffer of the same 1500 by 900 gives a framebuffer scale of 1.5.
void frame_in_points(GlfwChromeHost& host) {
    const float s = host.scale();
    if (s == 1.0f) return;
    ImGuiIO& io = ImGui::GetIO();
    int w = 0, h = 0, fw = 0, fh = 0;
    glfwGetWindowSize(host.window(), &w, &h);
    glfwGetFramebufferSize(host.window(), &fw, &fh);
    io.DisplaySize = ImVec2(static_cast<float>(w) / s, static_cast<float>(h) / s);
    // A minimised window reports no size; its scale stays what it is.
    if (w > 0 && h > 0) {
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(fw) / io.DisplaySize.x, static_cast<float>(fh) / io.DisplaySize.y);
    }
    // ImGui marks an absent mouse with a special position, which is left as it is.
    if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / s, io.MousePos.y / s);
}

void update_platform_window(GlfwChromeHost& host) {
    window_x11::Window& x = host.x11();
    // The order matters: follow_monitor may set a new minimum for another monitor, and the clamp
    // after it then works with that one.
    x.finish_move_resize();
    host.follow_monitor();
    x.clamp_to_minimum();
    if (ImGui::GetCurrentContext()) {
        const ImGuiIO& io = ImGui::GetIO();
        // When ImGui draws the pointer itself, the system's is hidden so that two are not shown.
        x.set_cursor(io.MouseDrawCursor ? window_x11::Cursor::Hidden : cursor_of(ImGui::GetMouseCursor()));
    }
}

}  // namespace velto::native_chrome
