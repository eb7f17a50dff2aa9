#pragma once
// The push dialog inside the whole application over the HTTPS fixture: a VeltoApp in the remote
// harness's sandbox (so its identity store holds the fixture's identity), held job threads that
// the test runs, and full frames drawn headless with every text recorded, clicked at its place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/fonts.h"
#include "app/headless_imgui.h"
#include "app/shell_fixture.h"
#include "app/velto_app.h"
#include "push_fixture.h"
#include "util/channel.h"

namespace velto::test {

class PushDialogTest : public PushTest {
protected:
    void SetUp() override {
        PushTest::SetUp();
        fonts::apply_style(ImGui::GetStyle());
        font_set = fonts::FontSet::install(fonts::font_candidates(nullptr));
        upload();
        fonts::set_text_observer([this](std::string_view t, ImVec2 p) {
            texts.emplace_back(t);
            positions.push_back(p);
        });
        app = VeltoApp::with_recent({}, AppServices{&clock, threads.spawner(), true});
    }
    void TearDown() override {
        fonts::set_text_observer(nullptr);
        app.reset();
        PushTest::TearDown();
    }

public:
    // Public, so the rows of a table can reach them through a fixture reference.
    // The work clone's snapshot adopted as the open repository.
    void open_work() {
        app->apply_snapshot(snap(), false);
        frame();
    }

    void upload() {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }
    void frame(ImVec2 pos = ImVec2(-1, -1), bool down = false) {
        texts.clear();
        positions.clear();
        gui.frame(pos, down, [&] { app->update(host, false); });
        for (int i = 0; i < 3 && font_set->rebuild(); ++i) {
            upload();
            texts.clear();
            positions.clear();
            gui.frame(pos, down, [&] { app->draw_frame(host); });
        }
    }
    void click_at(ImVec2 p) {
        frame(p, false);
        frame(p, true);
        frame(p, false);
        frame();  // what the click changed, drawn
    }
    // Clicks the last text of the last frame that reads `text` (the dialogs are drawn after the
    // pages), `dx` points right of its start.
    void click(std::string_view text, float dx = 3.0f) {
        // A dialog that changed its view settles its size and place over two frames.
        frame();
        frame();
        ImVec2 p = at(text);
        click_at(ImVec2(p.x + dx - 3.0f, p.y));
    }
    ImVec2 at(std::string_view text) const {
        for (std::size_t i = texts.size(); i-- > 0;) {
            if (texts[i] == text) return ImVec2(positions[i].x + 3, positions[i].y + 6);
        }
        ADD_FAILURE() << "not drawn: " << text << " in " << all_texts();
        return ImVec2(-100, -100);
    }
    bool shown(std::string_view text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
    std::string all_texts() const {
        std::string out;
        for (const auto& t : texts) out += "[" + t + "]";
        return out;
    }

    // The commit row's tick box lies left of its short id.
    void tick_commit(const std::string& id) { click(id.substr(0, 7), -12.0f); }

    // A background fetch of the open repository is running until the returned sender goes.
    Sender<native_auto_refresh::FetchMessage> start_background_fetch() {
        auto [sender, receiver] = make_channel<native_auto_refresh::FetchMessage>();
        app->monitor.fetch_job = native_auto_refresh::MonitorJob<native_auto_refresh::FetchMessage>{std::move(receiver), 0, 0};
        return sender;
    }

    // Runs the job the dialog started and takes its result in the next frame.
    void finish_job() {
        ASSERT_TRUE(app->busy);
        threads.run_all();
        frame();
        ASSERT_FALSE(app->busy);
    }

    HeadlessImGui gui;
    QuietHost host;
    std::unique_ptr<fonts::FontSet> font_set;
    std::vector<std::string> texts;
    std::vector<ImVec2> positions;
    ManualClock clock;
    HeldThreads threads;
    std::unique_ptr<VeltoApp> app;
};

}  // namespace velto::test
