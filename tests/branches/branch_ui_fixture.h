#pragma once
// The branch lists, the branches page and the dialogs drawn without a window: a headless ImGui
// context with the program's style and fonts, a sidebar-like window holding the branch lists, the
// central page through the router, then the modal dialogs. Every text drawn is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "ui/fonts.h"
#include "app/headless_imgui.h"
#include "ui/modal_layer.h"
#include "app/velto_app.h"
#include "support/repo_builder.h"

namespace velto::test {

class BranchUi {
public:
    static constexpr float kSideWidth = 260.0f;

    BranchUi() : gui_(ImVec2(1440, 900)) {
        fonts::apply_style(ImGui::GetStyle());
        font_set_ = fonts::FontSet::install(fonts::font_candidates(nullptr));
        upload();
        ImGui::GetIO().KeyMap[ImGuiKey_Escape] = 256;
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) {
            texts_.emplace_back(t);
            positions_.push_back(p);
        });
    }
    ~BranchUi() { fonts::set_text_observer(nullptr); }
    BranchUi(const BranchUi&) = delete;
    BranchUi& operator=(const BranchUi&) = delete;

    struct Input {
        ImVec2 pos{-1, -1};
        bool left = false;
        bool right = false;
        bool escape = false;
    };

    // One frame: the logic steps, the lists, the page and the dialogs, drawn again while the
    // glyph atlas grows, as the window does.
    void frame(VeltoApp& app) { frame(app, Input{}); }
    void frame(VeltoApp& app, Input in) {
        draw(app, in, true);
        for (int i = 0; i < 3 && font_set_->rebuild(); ++i) {
            upload();
            draw(app, in, false);
        }
    }
    // Two frames at least: a dialog's window stays hidden in the frame it first appears.
    void idle(VeltoApp& app, int frames = 2) {
        for (int i = 0; i < frames; ++i) frame(app);
    }
    // Press and release in separate frames, as a real pointer does.
    void click(VeltoApp& app, ImVec2 p, bool right = false) {
        frame(app, {p, false, false});
        frame(app, {p, !right, right});
        frame(app, {p, false, false});
    }
    void click(VeltoApp& app, std::string_view text, bool right = false) { click(app, at(text), right); }
    void double_click(VeltoApp& app, ImVec2 p) {
        frame(app, {p, false});
        frame(app, {p, true});
        frame(app, {p, false});
        frame(app, {p, true});
        frame(app, {p, false});
    }
    void escape(VeltoApp& app) {
        frame(app, {ImVec2(-1, -1), false, false, true});
        frame(app);
    }

    // A point inside the text drawn last frame (its first occurrence); fails the test when absent.
    ImVec2 at(std::string_view text) const { return at(text, false); }
    // The same in its last occurrence: a dialog's button after a heading of the same words.
    ImVec2 at_last(std::string_view text) const { return at(text, true); }
    ImVec2 at(std::string_view text, bool last) const {
        std::optional<ImVec2> found;
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            if (texts_[i] != text) continue;
            found = ImVec2(positions_[i].x + 3, positions_[i].y + 6);
            if (!last) break;
        }
        if (!found) ADD_FAILURE() << "not drawn: " << text << " in " << all_texts();
        return found.value_or(ImVec2(-100, -100));
    }
    // Clicks the button `label`, the last text of those words.
    void press(VeltoApp& app, std::string_view label) { click(app, at_last(label)); }
    // A point inside `text` drawn last frame on the line at `y` (within half a line).
    ImVec2 at_on_line(std::string_view text, float y) const {
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            if (texts_[i] == text && std::abs(positions_[i].y + 6 - y) < 8) return ImVec2(positions_[i].x + 3, positions_[i].y + 6);
        }
        ADD_FAILURE() << "not drawn on the line: " << text;
        return ImVec2(-100, -100);
    }
    bool shown(std::string_view text) const { return std::find(texts_.begin(), texts_.end(), text) != texts_.end(); }
    // The texts drawn last frame that begin with `prefix`, in drawing order.
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& t : texts_) {
            if (t.starts_with(prefix)) out.push_back(t);
        }
        return out;
    }
    std::string all_texts() const {
        std::string out;
        for (const auto& t : texts_) out += "[" + t + "]";
        return out;
    }
private:
    void upload() {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }

    void draw(VeltoApp& app, const Input& in, bool logic) {
        texts_.clear();
        positions_.clear();
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = in.pos;
        io.MouseDown[0] = in.left;
        io.MouseDown[1] = in.right;
        io.KeysDown[256] = in.escape;
        ImGui::NewFrame();
        if (logic) app.update_logic(false);
        const ImVec2 display = io.DisplaySize;
        constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kSideWidth, display.y));
        ImGui::Begin("##test-sidebar", nullptr, flags & ~ImGuiWindowFlags_NoScrollbar);
        app.draw_branch_lists();
        ImGui::End();
        ImGui::SetNextWindowPos(ImVec2(kSideWidth, 0));
        ImGui::SetNextWindowSize(ImVec2(display.x - kSideWidth, display.y));
        ImGui::Begin("##test-central", nullptr, flags);
        app.draw_central_page();
        ImGui::End();
        app.draw_modals();
        modal_layer::end_frame();
        ImGui::Render();
    }

    HeadlessImGui gui_;
    std::unique_ptr<fonts::FontSet> font_set_;
    std::vector<std::string> texts_;
    std::vector<ImVec2> positions_;
};

// An upstream with main, dev, "B" and "a", and a work clone whose main tracks origin/main and
// whose dev tracks origin/dev; the application drawn headless with the clone open.
class BranchUiTest : public AppTest {
protected:
    void SetUp() override {
        up.commit_file("a.txt", "1\n", "first");
        for (const char* name : {"dev", "B", "a"}) up.branch(name);
        up.checkout("dev");
        up.commit_file("dev.txt", "d\n", "on dev");
        up.checkout("main");
        work = Repo::clone(up.path().string(), sandbox.root() / "work");
        work.git({"branch", "--track", "dev", "origin/dev"});
        app = make_app();
        open(work);
    }
    // Loads `repo` and takes the job's result in a drawn frame.
    void open(const Repo& repo) {
        app->load_repo(repo.path().string());
        finish_job();
        ASSERT_TRUE(app->snapshot);
    }
    // Runs the held threads (the job among them) and takes the result.
    void finish_job() {
        threads.run_all();
        ui.idle(*app);
    }
    // The frame's action; the tracking dialog opens once its worker (the last thread started) has
    // read the branch's upstream.
    void dispatch(native_branch_tree::BranchAction action) {
        app->dispatch_branch_action(std::move(action));
        if (!app->pending_tracking_dialog) return;
        threads.run(threads.size() - 1);
        app->poll_tracking_dialog_open();
    }
    // Reads the repository again, as the refresh button does.
    void reload() { open(work); }
    std::string root() const { return app->repo_path; }

    BranchUi ui;
    Repo up = Repo::init(sandbox.dir("up"));
    Repo work{""};
    std::unique_ptr<VeltoApp> app;
};

}  // namespace velto::test
