// Velto's entry point. Until the application shell lands this opens the window and shows a
// placeholder, so the GUI stack is proven to build, link and draw.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "identity/native_credential_helper.h"
#include "util/channel.h"

namespace {
void wake_event_loop() { glfwPostEmptyEvent(); }
}  // namespace

int main(int argc, char** argv) {
    // The credential-helper mode answers git and exits; it never creates a window or app state.
    if (argc >= 2 && std::string(argv[1]) == "credential-helper") {
        return velto::native_identity::run_credential_helper(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (!glfwInit()) {
        std::fprintf(stderr, "velto: 无法初始化窗口系统。\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(1440, 900, "Velto", nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "velto: 无法创建窗口。\n");
        glfwTerminate();
        return 1;
    }
    glfwSetWindowSizeLimits(window, 1050, 680, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    velto::set_channel_wakeup(wake_event_loop);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");

    while (!glfwWindowShouldClose(window)) {
        glfwWaitEventsTimeout(0.1);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("velto-placeholder", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::TextUnformatted("Velto");
        ImGui::End();
        ImGui::Render();
        int w, h;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0.96f, 0.96f, 0.97f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
