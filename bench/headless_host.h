#pragma once
// What the benchmarks of whole headless frames share: a window that takes no commands, and the
// glyph atlas handed to a renderer that is not there.
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "ui/fonts.h"
#include "app/chrome.h"

namespace velto::bench {

// The frame draws its chrome all the same.
class NoWindow : public native_chrome::ChromeHost {
public:
    native_chrome::ViewportInfo viewport() override {
        native_chrome::ViewportInfo v;
        v.focused = true;
        return v;
    }
    void send(const native_chrome::WindowCommand&) override {}
    std::optional<ImTextureID> create_texture(const native_chrome::Icon&) override {
        return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(2));
    }
};

inline void upload_atlas() {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

// An ImGui context of its own as the window sets it up: its size and pace, no settings file, the
// program's style and fonts. Made current on construction, gone with the object.
class HeadlessContext {
public:
    HeadlessContext() : context_(ImGui::CreateContext()) {
        ImGui::SetCurrentContext(context_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1440, 900);
        io.DeltaTime = 1.0f / 60.0f;
        fonts::apply_style(ImGui::GetStyle());
        font_set_ = fonts::FontSet::install(fonts::font_candidates(nullptr));
        upload_atlas();
    }
    ~HeadlessContext() {
        font_set_.reset();
        ImGui::DestroyContext(context_);
    }
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;

    // As the window does between frames: the characters new in the last frame are baked.
    void bake_new_glyphs() {
        if (font_set_->rebuild()) upload_atlas();
    }

private:
    ImGuiContext* context_;
    std::unique_ptr<fonts::FontSet> font_set_;
};

}  // namespace velto::bench
