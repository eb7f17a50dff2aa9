#pragma once
// An ImGui context without a window or renderer: the tests set the pointer and the buttons for
// each frame themselves (ImGui 1.86 reads input as state, one state per frame).
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

namespace velto::test {

class HeadlessImGui {
public:
    explicit HeadlessImGui(ImVec2 display = ImVec2(1440, 900)) {
        ctx_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
        io.KeyMap[ImGuiKey_Escape] = 256;
    }
    ~HeadlessImGui() { ImGui::DestroyContext(ctx_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // One frame with the pointer at `pos` and the primary button as given.
    void frame(ImVec2 pos, bool down, const std::function<void()>& draw, bool escape = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = pos;
        io.MouseDown[0] = down;
        io.KeysDown[256] = escape;
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }

    ImGuiContext* context() const { return ctx_; }

private:
    ImGuiContext* ctx_;
};

}  // namespace velto::test
