// Files whose names and contents are not UTF-8 in the program's own window on a private X server:
// a Latin-1 name beside one that differs from it only in that byte, a GBK name, GBK and Latin-1
// text in the diff, and a nested repository. Every text drawn is UTF-8, with U+FFFD for each byte
// that is not; the rows stay two; the diff and the roll-back confirmation show the decoded text.
// A screenshot of the list with the diff and one of the confirmation go to the build folder.
#include <gtest/gtest.h>

#include <mutex>

#include "app/velto_app.h"
#include "app/window_main.h"
#include "support/chrome_harness.h"
#include "support/program_window_harness.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "support/shown_repository.h"
#include "support/window_waits.h"
#include "ui/fonts.h"
#include "util/unicode.h"

namespace velto::test {
namespace {

// What the GUI thread drew in its last frame, for the script's thread; `drawn.mutex` guards it.
struct Seen {
    DrawnTexts drawn;
    bool diff_shown = false;
    bool open_dialog = false;  // the script asks the GUI thread to begin the roll-back of hunk 0
};

class NonUtf8Window : public SandboxTest {};

TEST_F(NonUtf8Window, ListDiffAndRollBackShowDecodedNamesAndText) {
    if (!commands_present({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    const std::string latin = "caf\xe9.txt", twin = "caf\xe8.txt", gbk = "\xd6\xd0\xce\xc4.txt";  // 中文
    Repo repo = Repo::init(sandbox.dir("repo"));
    repo.commit_file(latin, "caf\xe9 cr\xe8me\nligne 2\nligne 3\nligne 4\nligne 5\n", "Latin-1");
    repo.commit_file(gbk, "\xd6\xd0\xce\xc4\n", "GBK");
    repo.write(latin, "caf\xe9 cr\xe8me br\xfbl\xe9\x65\nligne 2\nligne 3\nligne 4\nligne 5\n\xe0 bient\xf4t\n");
    repo.write(gbk, "\xd6\xd0\xce\xc4\n\xd0\xc2\xce\xc4\xbc\xfe\n");  // 中文, 新文件
    repo.git({"add", "--", gbk});
    repo.write(twin, "the other one\n");
    Repo::init(repo.path() / "inner").commit_file("x.txt", "x\n", "inner");
    const std::string root = fs::canonical(repo.path()).string();
    const fs::path folder = fs::path(VELTO_EXECUTABLE).parent_path();
    const char* names[] = {"velto-non-utf8-1-list-and-diff.png", "velto-non-utf8-2-rollback.png"};
    for (const char* n : names) fs::remove(folder / n);

    PrivateDisplay display(false);
    Seen seen;
    DrawnTexts& drawn = seen.drawn;
    observe_texts(drawn);
    const FrameCount frames = frames_of(drawn.window);
    const auto diff_shown = asked_under<Seen>(drawn.mutex, seen, [](Seen& s) { return s.diff_shown; });
    std::vector<std::string> failures;
    auto script = [&] {
        do {
            if (!wait_until(diff_shown, kWindowWait)) {
                failures.push_back("diff not shown");
                break;
            }
            screen_at_rest(display.name(), frames, program_content(drawn.window));
            if (!screenshot_root((folder / names[0]).string())) failures.push_back("no picture of the list");
            // Two rows of one look, the other name, the nested repository, the title and the
            // decoded lines of the diff, with its function-context line.
            EXPECT_EQ(drawn.count("caf\uFFFD.txt"), 2u);
            EXPECT_EQ(drawn.count("\uFFFD\uFFFD\uFFFD\uFFFD.txt"), 1u);  // staged
            EXPECT_EQ(drawn.count("inner/"), 1u);
            EXPECT_EQ(drawn.count("未暂存差异  ·  caf\uFFFD.txt"), 1u);
            EXPECT_EQ(drawn.count("caf\uFFFD cr\uFFFDme br\uFFFDl\uFFFDe"), 1u);
            EXPECT_EQ(drawn.count("\uFFFD bient\uFFFDt"), 1u);

            {
                std::lock_guard lock(drawn.mutex);
                seen.open_dialog = true;
            }
            if (!wait_until([&] { return drawn.count("文件：caf\uFFFD.txt") == 1; }, kWindowWait)) {
                failures.push_back("confirmation not shown");
                break;
            }
            screen_at_rest(display.name(), frames, program_content(drawn.window));
            if (!screenshot_root((folder / names[1]).string())) failures.push_back("no picture of the confirmation");
        } while (false);
    };

    std::vector<std::string> invalid;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& frame) {
        if (frame.index == 0) {
            show_repository(app, root, Page::Files);
            app.start_group_diff(latin, false);
        }
        const auto lock = take_frame(drawn, frame);
        for (const auto& [t, at] : drawn.texts) {
            if (!unicode::is_valid_utf8(t)) invalid.push_back(unicode::from_utf8_lossy(t));
        }
        seen.diff_shown = !app.diff_receiver && app.diff_key == "unstaged:" + latin &&
                          app.diff_text.find("@@") != std::string::npos;
        if (seen.open_dialog && !app.hunk_rollback) {
            seen.open_dialog = false;
            app.begin_hunk_rollback(0);
        }
        return true;
    };
    const int code = run_window_beside(hooks, script);

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(invalid.empty()) << "drawn as bytes: " << invalid.front();
    for (const char* n : names) EXPECT_TRUE(fs::exists(folder / n)) << n;
}

}  // namespace
}  // namespace velto::test
