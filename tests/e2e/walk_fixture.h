#pragma once
// What the walk stands on. The program itself runs in a process of its own, with a HOME of its
// own that starts empty, on a private X server with a window manager, and is reached only through
// xdotool and the screen. Where to point comes from a twin of its state: the program's own drawing
// code, fonts and style, run without a window at the window's fixed size, tells where each text
// lands, so a click follows the layout wherever it moves. The twin is handed the same view input
// (page changes, selections, typing, menus) as the window; an operation goes to the window alone,
// and the twin then reads the repository anew from disk. Its background work is held back and run
// when the test says; it never fetches, so it only ever reads. Before each click the walk waits
// until the window draws, where the twin does, the texts the twin found the click's place by: the
// program notes what each of its frames drew in a file of the test's (VELTO_TEST_DRAWN_TEXTS), so
// a dialog its worker opens late, a list a refresh fills late, is waited for, never slept for.
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/panels.h"
#include "app/shell_fixture.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/https_git_server.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/screen_picture.h"
#include "support/stub_zenity.h"
#include "support/typed_characters.h"
#include "support/window_waits.h"

namespace velto::test {

using namespace std::chrono_literals;

class Walk : public ShellTest {
protected:
    static constexpr const char* kLogin = "velto-user";
    static constexpr const char* kToken = "walk-token-5Rk8";
    // A loaded machine stretches every git run and every frame; a step that takes this long failed.
    static constexpr std::chrono::milliseconds kStepLimit{60000};
    static constexpr int kStatusBar = 32;  // the status bar's height at the window's foot
    static constexpr int kKeyA = 'A';

    void SetUp() override {
        ImGui::GetIO().KeyMap[ImGuiKey_A] = kKeyA;
        shots = fs::path(VELTO_EXECUTABLE).parent_path() / "tests" / shots_folder;
        fs::remove_all(shots);
        fs::create_directories(shots);
        velto_home = sandbox.dir("velto-home");
        served = sandbox.dir("served");
        HttpsGitServer::Options o;
        o.username = kLogin;
        o.password = kToken;
        server = std::make_unique<HttpsGitServer>(served, sandbox.dir("server"), o);
        display = std::make_unique<PrivateDisplay>(true);
        sandbox.set_env("HOME", sandbox.home().string());  // the window manager's own went with it
        // The twin checks a recent row's access with the stored token as the program does; it
        // trusts the server's certificate the same way.
        sandbox.set_env("GIT_SSL_CAINFO", server->ca_file().string());
        twin = make_app();
    }

    void TearDown() override {
        // The program ends with the test; what it wrote to its outputs stays beside the pictures.
        velto.reset();
        if (HasFailure() && fs::exists(velto_log)) std::cerr << "velto's output:\n" << read_file(velto_log) << "\n";
    }

    // ---- The program -----------------------------------------------------------------------

    std::vector<std::pair<std::string, std::string>> velto_env() const {
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", velto_home.string()},
            {"XDG_CONFIG_HOME", (velto_home / ".config").string()},
            {"XDG_DATA_HOME", (velto_home / ".local/share").string()},
            {"XDG_CACHE_HOME", (velto_home / ".cache").string()},
            {"XDG_STATE_HOME", (velto_home / ".local/state").string()},
            {"GIT_SSL_CAINFO", server->ca_file().string()},
            {"VELTO_TEST_DRAWN_TEXTS", drawn_file().string()}};
        env.insert(env.end(), more_velto_env.begin(), more_velto_env.end());
        return env;
    }

    struct Placement {
        std::string window;  // the X window's id
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Placement&) const = default;
    };

    // Where the X server shows the program's window now; none while it shows none (not yet
    // open, minimised or gone). `env` runs the program in its own process: the pid is the window's.
    std::optional<Placement> velto_placement() const {
        const std::string found = trimmed(xdo({"search", "--onlyvisible", "--pid", std::to_string(velto->pid())}));
        if (found.empty()) return std::nullopt;
        Placement p;
        p.window = found.substr(0, found.find('\n'));
        std::istringstream geometry(xdo({"getwindowgeometry", "--shell", p.window}));
        for (std::string line; std::getline(geometry, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X") p.x = value;
            if (key == "Y") p.y = value;
            if (key == "WIDTH") p.width = value;
            if (key == "HEIGHT") p.height = value;
        }
        return p;
    }

    // The program started, and its window found where the X server placed it.
    void launch_velto() {
        std::vector<std::string> argv{"env"};
        for (const auto& [name, value] : velto_env()) argv.push_back(name + "=" + value);
        argv.push_back(VELTO_EXECUTABLE);
        velto_log = shots / "velto-output.log";
        velto = std::make_unique<BackgroundProcess>(argv, velto_log.string());
        std::optional<Placement> placed;
        ASSERT_TRUE(wait_until([&] { return (placed = velto_placement()).has_value(); }, kStepLimit))
            << "the window never appeared";
        place_x = placed->x;
        place_y = placed->y;
        place_width = placed->width;
        place_height = placed->height;
        ASSERT_EQ(place_width, WINDOW_WIDTH);
        ASSERT_EQ(place_height, WINDOW_HEIGHT);
    }

    void start_velto() {
        launch_velto();
        if (HasFatalFailure()) return;
        // The first frames bake the fonts and lay the panels out: the window has drawn once its
        // picture is no longer one colour, and has laid out once that picture rests.
        EXPECT_TRUE(wait_until(
            [&] {
                return !screen_is_flat(display->name(), place_x, place_y, place_width, place_height).value_or(true);
            },
            kStepLimit))
            << "the window never drew";
        EXPECT_TRUE(comes_to_rest([&] { return content_hash(); }, 2, 200ms, kStepLimit)) << "the window never came to rest";
    }

    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }

    // xdotool with these arguments, each one word; its standard output.
    static std::string xdo(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.timeout = 20s;
        return run_process(argv, options).out;
    }

    ScreenPoint window_point(ImVec2 at) const {
        return {place_x + static_cast<int>(std::lround(at.x)), place_y + static_cast<int>(std::lround(at.y))};
    }

    // A press and release of `button` at a window point, once the window draws what the point was
    // aimed at, with pauses a busy machine's frames can follow: the pointer arrives in one frame,
    // the press in another, the release in a third. Then it waits for the window's answer.
    void press(ImVec2 at, int button = 1) {
        await_targets();
        const std::string b = std::to_string(button);
        const std::uint64_t before = content_hash();
        EXPECT_TRUE(move_pointer(window_point(at)));
        xdo({"sleep", "0.3", "mousedown", b, "sleep", "0.15", "mouseup", b});
        await_window(before);
    }

    // A hash of the window's rows from `top` to `bottom` points above its lower edge.
    std::uint64_t band_hash(int top, int bottom) const {
        return screen_hash(display->name(), place_x, place_y + top, place_width, place_height - top - bottom).value_or(0);
    }

    // A hash of the window below the toolbar's first row and above the status bar: the spinners
    // beside the repository's name and in the status bar, which turn as long as a dialog holds the
    // window busy, are left out, so such a window still comes to rest.
    std::uint64_t content_hash() const { return band_hash(64, kStatusBar); }

    // Whether `picture` comes to rest within `limit`: `alike` times in a row the same as a moment
    // before.
    static bool comes_to_rest(const std::function<std::uint64_t()>& picture, int alike, std::chrono::milliseconds pause,
                              std::chrono::milliseconds limit) {
        std::uint64_t last = picture();
        int same = 0;
        return wait_until(
            [&] {
                std::this_thread::sleep_for(pause);
                const std::uint64_t now = picture();
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= alike;
            },
            limit);
    }

    // The status bar turns a spinner while a job of the program runs (a push, a branch change, a
    // refresh) and shows the job's outcome once its result, with the repository read anew, has
    // been taken. Two pictures of it alike, twice in a row, mean no job runs.
    void await_no_job() {
        EXPECT_TRUE(comes_to_rest([&] { return band_hash(place_height - kStatusBar, 0); }, 2, 150ms, kStepLimit))
            << "a job of the program never ended";
    }

    // The window's answer to an input: first a picture that differs from `before`, then rest, two
    // pictures alike a moment apart. Either can take seconds on a loaded machine (a dialog reads
    // the repository before it opens, a refresh runs git); an input that changes nothing visible
    // costs only the first wait.
    void await_window(std::uint64_t before) {
        wait_until([&] { return content_hash() != before; }, 3s);
        comes_to_rest([&] { return content_hash(); }, 1, 200ms, kStepLimit / 4);
    }

    // ---- View input to both ---------------------------------------------------------------

    void view_click(ImVec2 at, bool right = false) {
        press(at, right ? 3 : 1);
        twin_click(at, right);
    }

    // A click on a button the window holds disabled for moments the walk does not choose: a diff
    // panel's roll-back buttons wait for the shown diff, which the status read every five seconds
    // asks for again, and a click then does nothing. The click opens `opens` in the frame that
    // takes it, so a window that has drawn frames after the release without it took none: the
    // button is pressed again, as a user would. The twin, which reads nothing behind the walk's
    // back, takes the click once.
    void view_click_opening(ImVec2 at, std::string_view opens) {
        constexpr int kTries = 5, kFramesAfter = 5;
        const std::vector<Drawn> aimed = targets;
        const auto opened = [&](const WindowFrame& frame) {
            return std::any_of(frame.texts.begin(), frame.texts.end(), [&](const Drawn& d) { return d.text == opens; });
        };
        for (int attempt = 0; attempt < kTries; ++attempt) {
            targets = aimed;
            press(at);
            const int from = window_frame().frame;
            WindowFrame last;
            eventually([&] { return opened(last = window_frame()) || last.frame >= from + kFramesAfter; });
            if (opened(last)) break;
            std::cout << "the window took no click at (" << at.x << ", " << at.y << "): pressed again" << std::endl;
        }
        twin_click(at, false);
    }

    void twin_click(ImVec2 at, bool right) {
        twin_input(at, false, false);
        twin_input(at, !right, right);
        twin_input(at, false, false);
        settle_twin();
    }

    // Types into the focused field; the window has taken it once its field shows it (a password
    // field: as many stars).
    void type(const std::string& text, bool secret = false) {
        map_typed_characters(display->name(), text);
        xdo({"type", "--delay", "40", text});
        const std::string shown =
            secret ? std::string(static_cast<std::size_t>(ImTextCountCharsFromUtf8(text.data(), text.data() + text.size())), '*')
                   : text;
        EXPECT_TRUE(eventually([&] {
            const WindowFrame now = window_frame();
            return std::any_of(now.texts.begin(), now.texts.end(),
                               [&](const Drawn& d) { return d.text.find(shown) != std::string::npos; });
        })) << "the window's field never showed " << shown;
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        twin_input(ImVec2(-1, -1), false, false);
        settle_twin();
    }

    // Everything in the focused field selected, as Ctrl+A does, so typing replaces it.
    void select_all() {
        // Held until the window has drawn a frame that began after the press: the toolkit reads
        // keys as state once a frame, so a tap that begins and ends between two frames is never
        // seen. The frame under way and the one after may have read the keys before the press.
        xdo({"keydown", "ctrl+a"});
        EXPECT_TRUE(await_window_frames(3)) << "the window drew no frame with Ctrl+A held";
        xdo({"keyup", "ctrl+a"});
        EXPECT_TRUE(await_window_frames(3)) << "the window drew no frame after Ctrl+A";
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        io.KeysDown[kKeyA] = true;
        twin_input(ImVec2(-1, -1), false, false);
        io.KeysDown[kKeyA] = false;
        io.KeyCtrl = false;
        settle_twin();
    }

    // The pointer resting on a point, long enough for a submenu to open.
    void hover(ImVec2 at) {
        await_targets();
        const std::uint64_t before = content_hash();
        EXPECT_TRUE(move_pointer(window_point(at)));
        await_window(before);
        for (int i = 0; i < 6; ++i) twin_input(at, false, false);
    }

    // An item of the context menu of the row at `row`: the menu opens, the item is chosen. Items
    // that open a dialog are view input too.
    void context_menu(ImVec2 row, std::string_view item) {
        view_click(row, true);
        view_click(spot(item));
        settle_twin();
    }

    // Clicks into the text field of a form row and types `text` there.
    void fill(ImVec2 field, const std::string& text, bool secret = false) {
        view_click(field);
        type(text, secret);
    }

    // The commit dialog opened from the file-status page and `message` typed into it.
    void write_commit_message(const std::string& message) {
        view_click(in_main("填写提交信息"));
        settle_twin();
        view_click(in_main("填写本次提交的说明…"));
        type(message);
    }

    // A sidebar entry or any other page switch the window and the twin both follow.
    void go_to(std::string_view page_label) { view_click(in_side(page_label)); }

    // ---- The twin ---------------------------------------------------------------------------

    void twin_input(ImVec2 pos, bool left, bool right) {
        ImGui::GetIO().MouseDown[1] = right;
        frame(*twin, pos, left);
    }

    void settle_twin(int frames = 4) {
        for (int i = 0; i < frames; ++i) twin_input(ImVec2(-1, -1), false, false);
    }

    // The twin's view of the repository as it is on disk now, once the window has its own.
    void twin_reads(const fs::path& root, bool add_to_recent = false) {
        // The window takes the repository as it is now at the end of its job; the twin follows then.
        await_no_job();
        auto snap = [&] {
            runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
            return read_repo(root.string());
        }();
        ASSERT_TRUE(snap.has_value()) << snap.error();
        twin->apply_snapshot(*snap, add_to_recent);
        run_twin_work();
    }

    // The twin anew from the program's own files (identities, bindings, recent list, preferences)
    // as the program starts from them, showing the repository at `root` if given. The program's
    // lasting state changes in its files; the twin follows it this way rather than by copies.
    // For its lifetime the test process has the program's environment (its HOME and XDG
    // folders): the program's own code reads and writes the program's files then.
    class AsProgram {
    public:
        explicit AsProgram(const Walk& walk) {
            for (const auto& [name, value] : walk.velto_env()) {
                const char* old = std::getenv(name.c_str());
                saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        ~AsProgram() {
            for (const auto& [name, value] : saved_) {
                if (value) {
                    ::setenv(name.c_str(), value->c_str(), 1);
                } else {
                    ::unsetenv(name.c_str());
                }
            }
        }
        AsProgram(const AsProgram&) = delete;
        AsProgram& operator=(const AsProgram&) = delete;

    private:
        std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    };

    void restart_twin(const std::optional<fs::path>& root = std::nullopt) {
        {
            AsProgram as_program(*this);
            // What the old twin left unrun goes with it.
            for (; twin_ran < threads.size(); ++twin_ran) threads.drop(twin_ran);
            twin = VeltoApp::create(AppServices{&clock, threads.spawner(), true});
            // The twin never fetches: its clock stands still, so a counter fetched "just now" waits
            // for ever, and the automatic fetch is off.
            twin->monitor.auto_fetch = false;
            for (const std::string& path : twin->recent_repos) twin->recent_behind_times[path] = twin->now();
        }
        if (root) twin_reads(*root);
        settle_twin();
    }

    // Runs the twin's background reads held so far (diffs, a commit's files, the history's
    // layout, status and access checks) and lets their answers arrive.
    void run_twin_work() {
        for (int round = 0; round < 3; ++round) {
            for (; twin_ran < threads.size(); ++twin_ran) threads.run(twin_ran);
            settle_twin(2);
        }
    }

    struct Drawn {
        std::string text;
        ImVec2 at;
    };
    std::vector<Drawn> drawn(const std::function<bool(const std::string&, ImVec2)>& keep) const {
        std::vector<Drawn> out;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (keep(texts[i], positions[i])) out.push_back({texts[i], positions[i]});
        }
        return out;
    }
    // A point inside the first drawn text that is `text` and passes `where`, in window coordinates.
    // The next click waits until the window draws that text there too.
    ImVec2 spot(std::string_view text, const std::function<bool(ImVec2)>& where = nullptr) {
        // Some of what a page shows is worked out on a thread of its own (the history's layout):
        // the twin is given time for it.
        const auto end = std::chrono::steady_clock::now() + kStepLimit;
        do {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (texts[i] != text || (where && !where(positions[i]))) continue;
                return aim({texts[i], positions[i]});
            }
            std::this_thread::sleep_for(50ms);
            run_twin_work();
        } while (std::chrono::steady_clock::now() < end);
        ADD_FAILURE() << "the twin drew no " << text << "; it drew " << all_texts();
        return ImVec2(-100, -100);
    }
    ImVec2 in_side(std::string_view text) {
        const float side = panels::side_width(panels::SIDE_ID);
        return spot(text, [side](ImVec2 p) { return p.x < side; });
    }
    ImVec2 in_main(std::string_view text) {
        const float side = panels::side_width(panels::SIDE_ID);
        return spot(text, [side](ImVec2 p) { return p.x >= side; });
    }
    // A dialog's button: the last text of that wording drawn, since a dialog's title often says
    // what its confirming button says.
    ImVec2 button(std::string_view text) {
        for (std::size_t i = texts.size(); i-- > 0;) {
            if (texts[i] == text) return aim({texts[i], positions[i]});
        }
        ADD_FAILURE() << "the twin drew no button " << text << "; it drew " << all_texts();
        return ImVec2(-100, -100);
    }
    // The text on the same row as `row` (within half a line), nearest to its right.
    ImVec2 on_row(std::string_view text, ImVec2 row) {
        return spot(text, [row](ImVec2 p) { return std::abs(p.y - row.y) < 8 && p.x > row.x; });
    }
    bool twin_draws(std::string_view text) const { return shown(text); }
    // The one-line field a dialog draws on the line below its label.
    ImVec2 field_below(std::string_view label) {
        const ImVec2 at = in_main(label);  // the middle of the label's line
        const float line = fonts::text_size(fonts::TextStyle::Body);
        const ImGuiStyle& style = ImGui::GetStyle();
        return ImVec2(at.x + 20, at.y + line / 2 + style.ItemSpacing.y + (line + 2 * style.FramePadding.y) / 2);
    }

    // A point inside `target`, a text the twin drew, which the next click waits for in the window.
    ImVec2 aim(const Drawn& target) {
        targets.push_back(target);
        const ImVec2 size = ImGui::CalcTextSize(target.text.c_str());
        return ImVec2(target.at.x + std::min(size.x / 2, 12.0f), target.at.y + size.y / 2);
    }

    // ---- What the window drew ---------------------------------------------------------------

    fs::path drawn_file() const { return velto_home / "drawn-texts.json"; }

    struct WindowFrame {
        int frame = 0;  // frames drawn so far; 0 before the first
        std::vector<Drawn> texts;
    };
    // The last frame the window drew, as the program noted it.
    WindowFrame window_frame() const {
        WindowFrame out;
        std::ifstream in(drawn_file(), std::ios::binary);
        if (!in) return out;
        const nlohmann::json noted = nlohmann::json::parse(in, nullptr, false);
        if (noted.is_discarded() || !noted.is_object()) return out;
        out.frame = noted.value("frame", 0);
        for (const auto& t : noted.value("texts", nlohmann::json::array())) {
            out.texts.push_back({t[2].get<std::string>(), ImVec2(t[0].get<float>(), t[1].get<float>())});
        }
        return out;
    }

    // Whether the window's last frame drew `target`'s text where the twin drew it.
    static bool draws(const WindowFrame& frame, const Drawn& target) {
        return std::any_of(frame.texts.begin(), frame.texts.end(), [&](const Drawn& d) {
            return d.text == target.text && std::abs(d.at.x - target.at.x) <= 2 && std::abs(d.at.y - target.at.y) <= 2;
        });
    }

    // Waits until the window draws every text aimed at since the last click where the twin draws it.
    void await_targets() {
        for (const Drawn& target : targets) {
            WindowFrame last;
            if (eventually([&] { return draws(last = window_frame(), target); })) continue;
            std::string seen;
            for (const Drawn& d : last.texts) {
                if (d.text == target.text) seen += " (" + std::to_string(d.at.x) + ", " + std::to_string(d.at.y) + ")";
            }
            ADD_FAILURE() << "the window never drew " << target.text << " at (" << target.at.x << ", " << target.at.y
                          << ") as the twin does; its frame " << last.frame << " drew it at:" << (seen.empty() ? " none" : seen);
        }
        targets.clear();
    }

    // Waits until the window has drawn `n` more frames than it had noted at the call.
    bool await_window_frames(int n) {
        const int from = window_frame().frame;
        return eventually([&] { return window_frame().frame >= from + n; });
    }

    // ---- Evidence ---------------------------------------------------------------------------

    // A picture of the window; with `shows`, once the window draws that text (the last of that
    // wording the twin draws, as a dialog's button is) where the twin does: what a worker opens
    // late is in the picture.
    void shot(std::string name, std::optional<std::string_view> shows = std::nullopt) {
        if (shows) {
            button(*shows);
            await_targets();
        }
        char number[16];
        std::snprintf(number, sizeof number, "%02d-", ++shot_count);
        name = number + name;
        // The pointer off the window, which draws its rows without the hover then.
        EXPECT_TRUE(move_pointer({place_x + place_width + 40, place_y + 20}));
        comes_to_rest([&] { return content_hash(); }, 2, 150ms, kStepLimit);
        EXPECT_TRUE(save_screen_picture(display->name(), place_x, place_y, place_width, place_height,
                                        shots / (name + ".png")))
            << name;
    }

    // Presses a tile until `done` holds. A tile is disabled while a background fetch runs (the
    // recent list's counter fetches the open repository), and a press then does nothing.
    bool press_until(std::string_view tile, const std::function<bool()>& done) {
        constexpr int kTries = 4;
        for (int i = 0; i < kTries; ++i) {
            press(spot(tile));
            if (eventually(done, kStepLimit / kTries)) return true;
        }
        return false;
    }

    // The recent list counts the open repository's commits behind its upstream with a fetch of
    // its own, two minutes after its last one, at moments the walk does not choose; while that
    // fetch runs the window refuses to open the push dialog and to push or change branches on the
    // server. Before such a step the walk waits until the server has had no fetch for a moment
    // and none is due for a while: a fetch (upload-pack requests) that no other followed about two
    // minutes later may be the counter's, and its next is due then.
    void await_no_background_fetch() {
        constexpr double kQuiet = 3, kPause = 120, kAhead = 8, kLate = 5;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            std::vector<double> fetches;
            for (const auto& r : server->requests()) {
                if (r.path.find("git-upload-pack") != std::string::npos) fetches.push_back(r.time);
            }
            const bool quiet = fetches.empty() || now - fetches.back() >= kQuiet;
            const bool due = std::any_of(fetches.begin(), fetches.end(), [&](double t) {
                const bool followed = std::any_of(fetches.begin(), fetches.end(), [&](double u) { return u > t + kPause - 1; });
                return !followed && now >= t + kPause - kAhead && now <= t + kPause + kLate;
            });
            if (quiet && !due) return;
            std::this_thread::sleep_for(250ms);
        }
        ADD_FAILURE() << "the server never came to rest from background fetches";
    }

    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kStepLimit) {
        return wait_until(
            [&] {
                try {
                    return done();
                } catch (const std::exception&) {
                    return false;  // git between two of the program's writes
                }
            },
            limit);
    }

    // git run as the user would in a terminal, with the certificate the program trusts.
    std::string user_git(const fs::path& cwd, const std::vector<std::string>& args, int* code = nullptr) const {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.cwd = cwd.string();
        options.env = server->git_env();
        options.timeout = 60s;
        const ProcessRun run = run_process(argv, options);
        if (code) *code = run.exit_code;
        return run.out + run.err;
    }

    // The served repository, as git on the server sees it.
    std::string server_git(const std::vector<std::string>& args) const { return run_git(served / "team/app.git", args); }

    nlohmann::json velto_json(const std::string& file) const {
        return nlohmann::json::parse(read_file(velto_home / ".config" / "velto" / file));
    }

    // Below the build folder's tests/: the pictures and the program's output of this fixture.
    std::string shots_folder = "e2e-walk";
    fs::path shots;
    fs::path velto_home, velto_log;
    // More of the program's environment, set before it starts.
    std::vector<std::pair<std::string, std::string>> more_velto_env;
    fs::path served;
    std::unique_ptr<HttpsGitServer> server;
    std::unique_ptr<PrivateDisplay> display;
    std::unique_ptr<BackgroundProcess> velto;
    std::unique_ptr<VeltoApp> twin;
    int shot_count = 0;
    std::size_t twin_ran = 0;
    std::vector<Drawn> targets;  // what the next click waits for the window to draw
    int place_x = 0, place_y = 0, place_width = 0, place_height = 0;
};

}  // namespace velto::test
