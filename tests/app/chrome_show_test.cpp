// The title bar, caption buttons and resize handles drawn in a headless ImGui context with a host
// that records the window commands.
#include <gtest/gtest.h>

#include "app/headless_imgui.h"
#include "app/chrome.h"
#include "ui/modal_layer.h"

namespace velto::native_chrome {
namespace {

using K = WindowCommand::Kind;

class FakeHost : public ChromeHost {
public:
    ViewportInfo view;
    std::vector<WindowCommand> sent;
    int textures = 0;
    FakeHost() {
        view.inner_rect = Rect{{100, 50}, {1540, 950}};
        view.outer_rect = view.inner_rect;
        view.focused = true;
        view.maximized = false;
    }
    ViewportInfo viewport() override { return view; }
    void send(const WindowCommand& c) override { sent.push_back(c); }
    std::optional<ImTextureID> create_texture(const Icon&) override {
        ++textures;
        return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(42));
    }
    std::vector<K> kinds() const {
        std::vector<K> out;
        for (const auto& c : sent) out.push_back(c.kind);
        return out;
    }
};

class ChromeShow : public ::testing::Test {
protected:
    test::HeadlessImGui gui;
    FakeHost host;
    std::function<void()> extra;  // drawn after the chrome, like the panels and dialogs

    void frame(ImVec2 p, bool down) {
        gui.frame(p, down, [&] {
            show("示例仓库", host);
            if (extra) extra();
        });
    }
    void click(ImVec2 p) {
        frame(p, false);
        frame(p, true);
        frame(p, false);
    }
    TitleBarLayout layout() const {
        const bool max = host.view.maximized.value_or(false);
        return title_bar_layout({{0, 0}, {1440, TITLE_BAR_HEIGHT}}, max);
    }
    static ImVec2 centre(const Rect& r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }
};

TEST_F(ChromeShow, DoubleClickOnTitleBarMaximisesThenRestoresWithoutDrag) {
    const ImVec2 p(400, 20);
    frame(p, false);
    frame(p, true);
    frame(p, false);
    frame(p, true);
    EXPECT_EQ(host.kinds(), std::vector<K>{K::Maximize});
    EXPECT_TRUE(host.sent.at(0).maximize);
    frame(p, false);
    host.sent.clear();
    host.view.maximized = true;
    for (int i = 0; i < 30; ++i) frame(p, false);  // past the double-click time
    frame(p, true);
    frame(p, false);
    frame(p, true);
    frame(p, false);
    ASSERT_EQ(host.kinds(), std::vector<K>{K::Maximize});
    EXPECT_FALSE(host.sent.at(0).maximize);
}

TEST_F(ChromeShow, DraggingTheTitleBarStartsOneWindowDrag) {
    frame({400, 20}, false);
    frame({400, 20}, true);
    frame({402, 21}, true);  // within the drag threshold
    EXPECT_TRUE(host.sent.empty());
    frame({430, 40}, true);
    frame({480, 60}, true);
    frame({480, 60}, false);
    // Start-drag once, then the fallback moves the window because it did not move by itself.
    ASSERT_EQ(host.kinds(), (std::vector<K>{K::StartDrag, K::OuterPosition}));
    EXPECT_EQ(host.sent[1].value.x, 100 + 80);
    EXPECT_EQ(host.sent[1].value.y, 50 + 40);
}

TEST_F(ChromeShow, CaptionButtonsSendTheirCommands) {
    click(centre(layout().buttons.minimize));
    click(centre(layout().buttons.maximize));
    click(centre(layout().buttons.close));
    ASSERT_EQ(host.kinds(), (std::vector<K>{K::Minimize, K::Maximize, K::Close}));
    EXPECT_TRUE(host.sent[1].maximize);

    host.sent.clear();
    host.view.maximized = true;
    // Maximised, the buttons reach the top edge and the middle one restores.
    click(ImVec2(centre(layout().buttons.maximize).x, 1));
    ASSERT_EQ(host.kinds(), std::vector<K>{K::Maximize});
    EXPECT_FALSE(host.sent[0].maximize);
}

TEST_F(ChromeShow, EdgePressBeginsResizeAndSetsTheDiagonalCursor) {
    frame({700, 400}, false);
    frame({2, 400}, false);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
    frame({2, 400}, true);
    ASSERT_EQ(host.kinds(), std::vector<K>{K::BeginResize});
    EXPECT_EQ(host.sent[0].direction, ResizeDirection::West);
    frame({2, 400}, false);
    frame({1436, 896}, false);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeNWSE);
    frame({1436, 4}, false);
    EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeNESW);
}

TEST_F(ChromeShow, MaximisedWindowHasNoHandles) {
    host.view.maximized = true;
    frame({2, 400}, false);
    frame({2, 400}, true);
    frame({300, 400}, true);
    frame({300, 400}, false);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
}

TEST_F(ChromeShow, EdgeCoveredByADialogRecordsNoAttempt) {
    extra = [] {
        // A window over the whole screen, drawn after the chrome and brought to the front, as a
        // dialog's own window lies over what it covers.
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({1440, 900});
        ImGui::Begin("backdrop", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        ImGui::End();
    };
    frame({2, 400}, false);
    frame({2, 400}, true);
    frame({502, 400}, true);
    frame({502, 400}, false);
    EXPECT_TRUE(host.sent.empty());
    // The title bar is covered too: no drag and no fallback move.
    frame({400, 20}, true);
    frame({500, 80}, true);
    frame({500, 80}, false);
    EXPECT_TRUE(host.sent.empty());
}

// The chrome under an open dialog, the frame's order: the chrome, then the modal layer. The title
// bar and the edges answer as they do without the dialog wherever the dialog's own window does
// not lie over them; a click on them is no click outside the dialog, and the keys are the
// dialog's again once the press ends.
TEST_F(ChromeShow, TitleBarAndEdgesAnswerUnderADialog) {
    std::optional<ImVec2> dialog_at;  // the dialog's top-right corner; none centres it
    int close_requests = 0;
    extra = [&] {
        modal_layer::Options options;
        if (dialog_at) {
            options.pos = dialog_at;
            options.pivot = ImVec2(1, 0);
        }
        if (modal_layer::begin(modal_layer::Slot::Commit, "##dialog", options)) ++close_requests;
        ImGui::Dummy(ImVec2(300, 200));
        modal_layer::end();
        modal_layer::end_frame();
    };
    const TitleBarLayout l = layout();
    struct Case {
        const char* name;
        ImVec2 from, to;  // press and release; the same point for a click
        std::vector<K> sent;
        bool outside_click;  // the dialog is asked to close
        std::optional<ImVec2> dialog_at = std::nullopt;
    };
    const Case cases[] = {
        {"minimise", centre(l.buttons.minimize), centre(l.buttons.minimize), {K::Minimize}, false},
        {"maximise", centre(l.buttons.maximize), centre(l.buttons.maximize), {K::Maximize}, false},
        {"close", centre(l.buttons.close), centre(l.buttons.close), {K::Close}, false},
        // The window system ignores the drag in this host: the fallback moves and resizes.
        {"title bar drag", {400, 20}, {480, 60}, {K::StartDrag, K::OuterPosition}, false},
        {"west edge drag", {2, 400}, {102, 400}, {K::BeginResize, K::OuterPosition, K::InnerSize}, false},
        {"south-east corner press", {1436, 896}, {1436, 896}, {K::BeginResize}, false},
        {"backdrop click", {100, 600}, {100, 600}, {}, true},
        {"close under the dialog's own window", centre(l.buttons.close), centre(l.buttons.close), {}, false,
         ImVec2(1430, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog_at = c.dialog_at;
        for (int i = 0; i < 30; ++i) frame({700, 450}, false);  // placed, and past the double-click time
        host.sent.clear();
        close_requests = 0;
        frame(c.from, false);
        frame(c.from, true);
        frame(ImVec2((c.from.x + c.to.x) / 2, (c.from.y + c.to.y) / 2), true);
        frame(c.to, true);
        frame(c.to, false);
        EXPECT_EQ(host.kinds(), c.sent);
        EXPECT_EQ(close_requests, c.outside_click ? 1 : 0);
        if (!c.outside_click) {
            frame(c.to, false);
            EXPECT_EQ(ImGui::GetCurrentContext()->NavWindow, modal_layer::dialog_window(modal_layer::Slot::Commit));
        }
    }
}

TEST_F(ChromeShow, LogoTextureIsMadeOnceFromTheEmbeddedIcon) {
    frame({700, 400}, false);
    frame({700, 400}, false);
    EXPECT_EQ(host.textures, 1);
    auto icon = icon_data();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
    EXPECT_EQ(icon->rgba[3], 0);                          // the corner lies outside the disc
    EXPECT_EQ(icon->rgba[(128 * 256 + 20) * 4 + 3], 255);  // inside the disc
}

}  // namespace
}  // namespace velto::native_chrome
