#pragma once
// The push dialog inside the whole application over the HTTPS fixture: a VeltoApp in the remote
// harness's sandbox (so its identity store holds the fixture's identity), held job threads that
// the test runs, and full frames drawn headless with every text recorded, clicked at its place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/shell_fixture.h"
#include "app/velto_app.h"
#include "push_fixture.h"
#include "util/channel.h"

namespace velto::test {

class PushDialogTest : public PushTest, public DrawnFrames {
protected:
    void SetUp() override {
        PushTest::SetUp();
        app = VeltoApp::with_recent({}, AppServices{&clock, threads.spawner(), true});
    }
    void TearDown() override {
        app.reset();
        PushTest::TearDown();
    }

public:
    // Public, so the rows of a table can reach them through a fixture reference.
    // The work clone's snapshot adopted as the open repository. The monitor's automatic fetch
    // would hold the dialog's idle gate shut at once; the tests start the fetches they need.
    void open_work() {
        app->monitor.auto_fetch = false;
        app->apply_snapshot(snap(), false);
        frame();
    }

    void frame(ImVec2 pos = ImVec2(-1, -1), bool down = false) { DrawnFrames::frame(*app, pos, down); }
    void click_at(ImVec2 p) {
        DrawnFrames::click(*app, p);
        frame();  // what the click changed, drawn
    }
    // Clicks the last text of the last frame that reads `text` (the dialogs are drawn after the
    // pages), `dx` points right of its start.
    void click(std::string_view text, float dx = 3.0f) {
        // A dialog that changed its view settles its size and place over two frames.
        frame();
        frame();
        ImVec2 p = last_at(text);
        click_at(ImVec2(p.x + dx - 3.0f, p.y));
    }

    // The commit row's tick box lies left of its short id.
    void tick_commit(const std::string& id) { click(id.substr(0, 7), -12.0f); }

    // A background fetch of the open repository is running until the returned sender goes.
    Sender<native_auto_refresh::FetchMessage> start_background_fetch() {
        auto [sender, receiver] = make_channel<native_auto_refresh::FetchMessage>();
        app->monitor.fetch_job = native_auto_refresh::MonitorJob<native_auto_refresh::FetchMessage>{std::move(receiver), 0, 0, app->repo_path};
        return sender;
    }

    // Runs the held workers (the dialog's read among them) and takes what they sent in a frame.
    void loaded() {
        threads.run_all();
        frame();
    }

    // Runs the job the dialog started and takes its result in the next frame.
    void finish_job() {
        ASSERT_TRUE(app->busy);
        threads.run_all();
        frame();
        ASSERT_FALSE(app->busy);
    }

    ManualClock clock;
    HeldThreads threads;
    std::unique_ptr<VeltoApp> app;
};

}  // namespace velto::test
