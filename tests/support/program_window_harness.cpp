/*
 * Runs the program's window on the calling thread while a script on a second thread watches and
 * clicks it. The text observer appends to `drawing` while a frame is drawn, `take_frame` turns
 * that into `texts` once it is finished, and the script reads them through `find` and `count`
 * under the same mutex. Place and frame count travel beside them as atomics. A step that gets no
 * answer notes its failure and returns false, which ends a chain of steps.
 */
#include "support/program_window_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "identity/identity.h"
#include "support/chrome_harness.h"
#include "ui/fonts.h"

namespace velto::test {

int run_window_beside(WindowHooks hooks, const std::function<void()>& script) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        script();
        done = true;
    });
    // The caller's hook is moved out before its slot is replaced. It runs before `done` is looked
    // at, so the frame on which the window closes still reaches it.
    const auto after_frame = std::move(hooks.after_frame);
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet& fonts, const ShownFrame& frame) {
        const bool more = !after_frame || after_frame(app, fonts, frame);
        return more && !done;
    };
    const int code = run_window(hooks);
    // When `after_frame` closed the window early, this waits until the script returns by itself,
    // so a script must not wait without a limit.
    thread.join();
    fonts::set_text_observer(nullptr);
    return code;
}

void activate_work_identity(VeltoApp& app) {
    auto p = native_identity::IdentityProfile::create("工作", "Zhang San", "zhang@example.com");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(app.identity_store.upsert(*p).has_value());
    EXPECT_TRUE(app.identity_store.set_active(p->id).has_value());
    app.sync_identity_profiles();
}

void note_frame(ShownWindow& window, const ShownFrame& frame) {
    window.x = frame.x;
    window.y = frame.y;
    window.width = frame.width;
    window.height = frame.height;
    // Counted last, so a reader that sees the new count sees this frame's place or a later one.
    ++window.frames;
}

FrameCount frames_of(const ShownWindow& window) { return frames_of(window.frames); }

ScreenArea program_content(const ShownWindow& window) {
    return program_content(window.x, window.y, window.width, window.height);
}

ScreenPoint on_screen(const ShownWindow& window, ImVec2 p, float dx, float dy) {
    return {window.x + static_cast<int>(p.x + dx), window.y + static_cast<int>(p.y + dy)};
}

void click_at(const ShownWindow& window, ImVec2 p, float dx, float dy) {
    move_pointer_and_wait(on_screen(window, p, dx, dy), frames_of(window));
    xdotool("click 1");
}

bool window_picture(const std::string& display, const ShownWindow& window, const std::filesystem::path& png) {
    rest_pointer_at(display, {1500, 950}, frames_of(window), program_content(window));
    return screenshot_root(png.string(), {0, 0, 1440, 900});
}

std::optional<ImVec2> DrawnTexts::find(std::string_view text, std::optional<float> row) {
    std::lock_guard lock(mutex);
    std::optional<ImVec2> best;
    for (const auto& [t, p] : texts) {
        if (t != text) continue;
        // With `row` 100, a text at y 95 is on the row and one at 107 is not.
        if (row && std::abs(p.y - *row) > 6) continue;
        if (!best || (row && p.x < best->x)) best = p;
        if (!row) break;
    }
    return best;
}

std::size_t DrawnTexts::count(std::string_view text) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return t.first == text; }));
}

void observe_texts(DrawnTexts& drawn) {
    fonts::set_text_observer([&drawn](std::string_view text, ImVec2 pos) {
        std::lock_guard lock(drawn.mutex);
        drawn.drawing.emplace_back(std::string(text), pos);
    });
}

std::unique_lock<std::mutex> take_frame(DrawnTexts& drawn, const ShownFrame& frame) {
    std::unique_lock lock(drawn.mutex);
    drawn.texts = std::move(drawn.drawing);
    // A moved-from vector has unspecified contents, so it is emptied before the next frame appends
    // to it.
    drawn.drawing.clear();
    note_frame(drawn.window, frame);
    // Still locked on return: calling `find` or `count` while holding it would lock a
    // non-recursive mutex twice.
    return lock;
}

bool fail_step(ScriptSteps& steps, const std::string& what) {
    window_picture(steps.display, steps.window, steps.failed_picture);
    // An unset `error` adds nothing, as calling an empty std::function would throw.
    steps.failures.push_back(what + " (error: " + (steps.error ? steps.error() : std::string()) + ")");
    return false;
}

bool step(ScriptSteps& steps, const std::string& what, const std::function<bool()>& ready) {
    return wait_until(ready, kWindowWait) || fail_step(steps, what);
}

bool click_step(ScriptSteps& steps, std::optional<ImVec2> p, const std::string& what, const std::function<bool()>& landed,
                float dx, float dy) {
    if (!p) return fail_step(steps, what + ": nothing to click");
    return click_until(on_screen(steps.window, *p, dx, dy), landed, frames_of(steps.window)) || fail_step(steps, what);
}

}  // namespace velto::test
