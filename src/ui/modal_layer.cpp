#include "ui/modal_layer.h"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velto::modal_layer {

namespace {

struct Drawn {
    Slot slot;
    ImGuiWindow* backdrop = nullptr;
    ImGuiWindow* dialog = nullptr;
};

struct State {
    ImGuiContext* context = nullptr;
    int frame = -1;
    std::vector<Drawn> drawn;       // this frame, in call order
    std::vector<Drawn> last_drawn;  // the last finished frame
    std::optional<Slot> last_top;
    std::vector<ImGuiWindow*> chrome;  // this frame, in call order
};

State& state() {
    static State s;
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (s.context != context) {
        s = State{};
        s.context = context;
    }
    const int frame = ImGui::GetFrameCount();
    if (s.frame != frame) {
        // The dialogs of the frame before this one; a frame in which nobody asked drew none.
        s.last_drawn = s.frame == frame - 1 ? std::move(s.drawn) : std::vector<Drawn>{};
        s.last_top.reset();
        for (const Drawn& d : s.last_drawn) {
            if (!s.last_top || d.slot > *s.last_top) s.last_top = d.slot;
        }
        s.drawn.clear();
        s.chrome.clear();
        s.frame = frame;
    }
    return s;
}

constexpr ImGuiWindowFlags BACKDROP_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                            ImGuiWindowFlags_NoFocusOnAppearing |
                                            ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr ImGuiWindowFlags DIALOG_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus;

// The rest of the frame sees Escape as held, not pressed: a text field would otherwise take the
// same press to throw away what was typed since it was focused.
void consume_escape() {
    ImGuiIO& io = ImGui::GetIO();
    const int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
    if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDownDuration) && io.KeysDownDuration[key] == 0.0f) {
        io.KeysDownDuration[key] = 1e-4f;
    }
}

// Whether the item the pointer holds down lies in a window of the chrome.
bool chrome_holds_press(const State& s) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.ActiveId == 0 || !g.ActiveIdWindow) return false;
    return std::find(s.chrome.begin(), s.chrome.end(), g.ActiveIdWindow->RootWindow) != s.chrome.end();
}

}  // namespace

bool begin(Slot slot, const char* id, const Options& options) {
    State& s = state();
    const ImGuiIO& io = ImGui::GetIO();
    const bool topmost = s.last_top == slot;
    bool close = false;

    // ---- Backdrop: the whole window, darkened, answering every click behind the dialog.
    const std::string backdrop_id = std::string("##modal-backdrop/") + id;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, BACKDROP_COLOUR);
    ImGui::Begin(backdrop_id.c_str(), nullptr, BACKDROP_FLAGS);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    Drawn drawn{slot, ImGui::GetCurrentWindow(), nullptr};
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    // Pressed and released on the backdrop: a press inside the dialog that ends outside is no click.
    const bool clicked =
        ImGui::InvisibleButton("##backdrop", ImVec2(std::max(1.0f, io.DisplaySize.x), std::max(1.0f, io.DisplaySize.y)));
    if (options.close_on_backdrop && clicked) close = true;
    ImGui::End();
    ImGui::BringWindowToDisplayFront(drawn.backdrop);

    // ---- The dialog
    if (options.pos) {
        ImGui::SetNextWindowPos(*options.pos, ImGuiCond_Always, options.pivot);
    } else {
        ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::Begin(id, nullptr, DIALOG_FLAGS | options.flags);
    ImGui::PopStyleVar(3);
    drawn.dialog = ImGui::GetCurrentWindow();
    ImGui::BringWindowToDisplayFront(drawn.dialog);
    s.drawn.push_back(drawn);

    if (topmost && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        if (g.OpenPopupStack.Size > 0) {
            // The toolkit closes no popup on Escape without keyboard navigation: the layer does.
            ImGui::ClosePopupToLevel(0, true);
            consume_escape();
        } else if (options.close_on_escape) {
            close = true;
            consume_escape();
        }
    }
    return close;
}

void end() { ImGui::End(); }

void chrome_window() {
    ImGuiWindow* root = ImGui::GetCurrentWindow()->RootWindow;
    std::vector<ImGuiWindow*>& chrome = state().chrome;
    if (std::find(chrome.begin(), chrome.end(), root) == chrome.end()) chrome.push_back(root);
}

void end_frame() {
    State& s = state();
    std::vector<Drawn> order = s.drawn;
    std::stable_sort(order.begin(), order.end(), [](const Drawn& a, const Drawn& b) { return a.slot < b.slot; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        ImGui::BringWindowToDisplayFront(order[i].backdrop);
        // The chrome goes between the last backdrop and the topmost dialog: the toolkit gives the
        // pointer to the topmost window under it, so the chrome answers wherever that dialog
        // does not lie over it, and the dialog, dragged over the title bar, stays in sight.
        if (i + 1 == order.size()) {
            for (ImGuiWindow* w : s.chrome) ImGui::BringWindowToDisplayFront(w);
        }
        ImGui::BringWindowToDisplayFront(order[i].dialog);
    }
    if (order.empty()) return;

    // Combo lists, menus and tooltips opened from a dialog stay above it.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    std::vector<ImGuiWindow*> floating;
    for (ImGuiWindow* w : g.Windows) {
        if (w->Active && (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip))) floating.push_back(w);
    }
    for (ImGuiWindow* w : floating) ImGui::BringWindowToDisplayFront(w);

    // Keys go to the topmost dialog: a text field behind it must not keep typing. A press on its
    // backdrop focuses the backdrop, and a press on the chrome the chrome's window; each must keep
    // the press to see the click complete, and the keys come back to the dialog once it ends.
    const Drawn& top_drawn = order.back();
    ImGuiWindow* nav = g.NavWindow;
    const bool inside = nav && (nav == top_drawn.backdrop || ImGui::IsWindowChildOf(nav, top_drawn.dialog, true));
    if (!inside && !chrome_holds_press(s)) ImGui::FocusWindow(top_drawn.dialog);
}

std::optional<Slot> top() {
    std::optional<Slot> out;
    for (const Drawn& d : state().drawn) {
        if (!out || d.slot > *out) out = d.slot;
    }
    return out;
}

ImGuiWindow* dialog_window(Slot slot) {
    State& s = state();
    for (const auto* list : {&s.drawn, &s.last_drawn}) {
        for (const Drawn& d : *list) {
            if (d.slot == slot) return d.dialog;
        }
    }
    return nullptr;
}

}  // namespace velto::modal_layer
