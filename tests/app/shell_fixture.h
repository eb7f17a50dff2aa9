#pragma once
// The whole window's drawing without a window: a VeltoApp in its sandbox, a headless ImGui
// context with the program's style and fonts, and a host that carries out no window command. Every
// text a frame draws is recorded, and the glyph atlas grows between frames as in the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "app/chrome.h"

namespace velto::test {

class QuietHost : public native_chrome::ChromeHost {
public:
    bool maximized = false;
    int closes = 0;  // close commands the title bar sent
    native_chrome::ViewportInfo viewport() override {
        native_chrome::ViewportInfo v;
        v.maximized = maximized;
        v.fullscreen = false;
        v.focused = true;
        return v;
    }
    void send(const native_chrome::WindowCommand& c) override {
        if (c.kind == native_chrome::WindowCommand::Kind::Close) ++closes;
    }
    std::optional<ImTextureID> create_texture(const native_chrome::Icon&) override {
        return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7));
    }
};

// What a frame drew, for fixtures on any harness: a headless context with the program's style and
// fonts, every text a frame draws recorded with its place, and the glyph atlas grown between
// frames as in the window.
class DrawnFrames {
public:
    explicit DrawnFrames(ImVec2 display = ImVec2(1440, 900)) : gui(display) {
        fonts::apply_style(ImGui::GetStyle());
        font_set = fonts::FontSet::install(fonts::font_candidates(nullptr));
        upload();
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) {
            texts.emplace_back(t);
            positions.push_back(p);
        });
    }
    ~DrawnFrames() { fonts::set_text_observer(nullptr); }
    DrawnFrames(const DrawnFrames&) = delete;
    DrawnFrames& operator=(const DrawnFrames&) = delete;

    void upload() {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }

    // One frame as the window runs it: logic, drawing, and the redraw after the atlas grew.
    void frame(VeltoApp& app, ImVec2 pos = ImVec2(-1, -1), bool down = false, bool escape = false) {
        forget();
        gui.frame(pos, down, [&] { last_requests = app.update(host, false); }, escape);
        for (int i = 0; i < 3 && font_set->rebuild(); ++i) {
            upload();
            forget();
            gui.frame(pos, down, [&] { app.draw_frame(host); }, escape);
        }
    }
    void click(VeltoApp& app, ImVec2 p) {
        frame(app, p, false);
        frame(app, p, true);
        frame(app, p, false);
    }
    void forget() {
        texts.clear();
        positions.clear();
    }
    // A point inside the text drawn last frame (its first occurrence); fails the test when absent.
    ImVec2 at(std::string_view text) const { return point_of(text, false); }
    // The same at its last occurrence: what is drawn over the rest, as dialogs are over the pages.
    ImVec2 last_at(std::string_view text) const { return point_of(text, true); }
    bool shown(std::string_view text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
    std::string all_texts() const {
        std::string out;
        for (const auto& t : texts) out += "[" + t + "]";
        return out;
    }

    HeadlessImGui gui;
    QuietHost host;
    FrameRequests last_requests;  // what the last frame asked of the window
    std::unique_ptr<fonts::FontSet> font_set;
    std::vector<std::string> texts;
    std::vector<ImVec2> positions;

private:
    ImVec2 point_of(std::string_view text, bool last) const {
        for (std::size_t k = 0; k < texts.size(); ++k) {
            const std::size_t i = last ? texts.size() - 1 - k : k;
            if (texts[i] == text) return ImVec2(positions[i].x + 3, positions[i].y + 6);
        }
        ADD_FAILURE() << "not drawn: " << text << " in " << all_texts();
        return ImVec2(-100, -100);
    }
};

class ShellTest : public AppTest, protected DrawnFrames {
protected:
    explicit ShellTest(ImVec2 display = ImVec2(1440, 900)) : DrawnFrames(display) {}
};

}  // namespace velto::test
