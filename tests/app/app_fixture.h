#pragma once
// A VeltoApp without a window: its own HOME, a hand-moved clock and a spawner that holds thread
// bodies back until the test runs them, in any order.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "git/gui_thread_guard.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/thread.h"

namespace velto::test {

class HeldThreads {
public:
    struct Held {
        Work work = Work::Writes;
        std::function<void()> body;
        std::function<void(std::string)> on_error;
    };

    Spawner spawner() {
        return [this](Work work, std::function<void()> body, std::function<void(std::string)> on_error) -> Result<void> {
            held_.push_back({work, std::move(body), std::move(on_error)});
            return {};
        };
    }
    std::size_t size() const { return held_.size(); }
    // Runs the `index`-th held body (in start order) the way a real thread would.
    void run(std::size_t index) {
        Held held = std::move(held_.at(index));
        held_.at(index) = {};
        // The body stands in for a thread of its own, doing the work it was started for.
        runner_testing::OffGuiThread off_gui;
        WorkScope doing(held.work);
        try {
            held.body();
        } catch (...) {
            held.on_error(describe_exception(std::current_exception()));
        }
    }
    void run_all() {
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (held_[i].body) run(i);
        }
    }
    // Drops a held body unrun: its channel loses its sender without a message.
    void drop(std::size_t index) { held_.at(index) = {}; }

private:
    std::vector<Held> held_;
};

class AppTest : public SandboxTest {
protected:
    fs::path config() const { return sandbox.home() / ".config" / "velto"; }
    fs::path recent_path() const { return config() / "repositories.json"; }

    std::unique_ptr<VeltoApp> make_app(std::vector<std::string> recent = {}) {
        return VeltoApp::with_recent(std::move(recent), AppServices{&clock, threads.spawner(), true});
    }
    // Runs every held thread, then one frame.
    void settle(VeltoApp& app) {
        threads.run_all();
        app.update_logic(false);
    }
    // "打开仓库" clicked: the picker on PATH is asked until it has answered (or a minute has
    // passed), then the load its answer started runs.
    void pick_folder(VeltoApp& app) {
        app.open_folder_picker();
        ASSERT_TRUE(app.folder_picker.has_value());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (app.folder_picker && std::chrono::steady_clock::now() < deadline) {
            app.poll_folder_picker();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(app.folder_picker.has_value());
        settle(app);
    }

    ManualClock clock;
    HeldThreads threads;
};

}  // namespace velto::test
