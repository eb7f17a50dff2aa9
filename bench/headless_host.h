#pragma once
// What the benchmarks of whole headless frames share: a window that takes no commands, and the
// glyph atlas handed to a renderer that is not there.
#include <imgui.h>

#include <cstdint>
#include <optional>

#include "app/native_chrome.h"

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

}  // namespace velto::bench
