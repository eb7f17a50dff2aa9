// The folder picker and the link opener against stand-ins on PATH: the exact argument vectors,
// the answers, the failures, and that polling never waits for the child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <variant>

#include "platform/folder_picker.h"
#include "platform/link_opener.h"
#include "support/sandbox.h"
#include "support/stub_zenity.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using test::fs::path;

// The answer is examined before the clock, so one that arrives late is still returned. Past the
// deadline the result is Pending, which makes the caller's check fail instead of hanging the test.
FolderPicker::Outcome wait_for(FolderPicker& picker) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        FolderPicker::Outcome o = picker.poll();
        if (!std::holds_alternative<FolderPicker::Pending>(o) || std::chrono::steady_clock::now() > end) return o;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    return out;
}

class FolderPickerTest : public test::SandboxTest {};

TEST_F(FolderPickerTest, AnswersTheChosenFolderAndAsksWithTheTitle) {
    const path args = test::install_stub_zenity(sandbox, {"/home/用户/我的 仓库", 0});
    auto picker = FolderPicker::open();
    ASSERT_TRUE(picker) << picker.error();
    FolderPicker::Outcome o = wait_for(*picker);
    auto* chosen = std::get_if<Result<std::string>>(&o);
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(*chosen) << chosen->error();
    EXPECT_EQ(**chosen, "/home/用户/我的 仓库");
    EXPECT_EQ(lines(test::read_file(args)),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=选择 Git 仓库"}));
}

// Exit code 1 and an empty answer with code 0 both count as cancelled, while another code such as
// 5 becomes an error that names it.
TEST_F(FolderPickerTest, OutcomeByExitCode) {
    struct Case {
        const char* name;
        test::StubPicker stub;
        bool cancelled;
        const char* message;  // empty: a chosen folder
    } cases[] = {
        {"cancelled", {"", 1}, true, ""},
        {"chosen but empty answer", {"", 0}, true, ""},
        {"picker failure", {"", 5}, false, "文件夹选择窗口失败（退出码 5）。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::install_stub_zenity(sandbox, c.stub);
        auto picker = FolderPicker::open();
        ASSERT_TRUE(picker);
        FolderPicker::Outcome o = wait_for(*picker);
        EXPECT_EQ(std::holds_alternative<FolderPicker::Cancelled>(o), c.cancelled);
        // The cancelled cases hold no Result and skip this block, so only the failure reaches the
        // message check.
        if (auto* r = std::get_if<Result<std::string>>(&o)) {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error(), c.message);
        }
    }
}

TEST_F(FolderPickerTest, PollingNeverWaitsForThePicker) {
    // The picker stays open until the polls are done, however slowly a loaded machine makes them;
    // the fastest of a few is what the bound holds, so one poll a busy moment slowed does not count.
    const path gate = sandbox.root() / "picker-gate";
    test::write_file(gate, "");
    test::install_stub_zenity(sandbox, {"/srv/repo", 0, gate});
    auto picker = FolderPicker::open();
    ASSERT_TRUE(picker);
    // Starting from the largest duration lets the first measured poll replace it.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(std::holds_alternative<FolderPicker::Pending>(picker->poll()));
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(fastest, 200ms);
    test::fs::remove(gate);
    FolderPicker::Outcome o = wait_for(*picker);
    auto* chosen = std::get_if<Result<std::string>>(&o);
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ(**chosen, "/srv/repo");
}

TEST_F(FolderPickerTest, MissingPickerGivesAClearMessage) {
    // PATH now names one empty directory, so no picker can be found and the failure comes from
    // open itself, before there is anything to poll.
    sandbox.set_env("PATH", sandbox.dir("empty").string());
    auto picker = FolderPicker::open();
    ASSERT_FALSE(picker);
    EXPECT_EQ(picker.error(), FOLDER_PICKER_MISSING);
}

TEST_F(FolderPickerTest, LinkGoesToTheOpenerAsOneArgumentWithoutAShell) {
    const path args = sandbox.root() / "xdg-open.args";
    const path marker = sandbox.root() / "injected";
    // The script collects its arguments in a ".part" file and renames it at the end, so once the
    // final name exists the list is complete.
    test::write_file(sandbox.bin() / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args.string() +
                                                     ".part'; done\nmv '" + args.string() + ".part' '" + args.string() + "'\n");
    ::chmod((sandbox.bin() / "xdg-open").c_str(), 0755);
    sandbox.prepend_path(sandbox.bin());
    // A shell would run the `touch` and split the text at "&" and ";". The marker file would then
    // exist, or the recorded argument would differ from the address.
    const std::string url = "https://example.com/a?b=$(touch " + marker.string() + ")&c=;d";
    ASSERT_TRUE(open_link(url));
    // The opener's list appears whole, once it has written every argument it got.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!test::fs::exists(args) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(test::fs::exists(args)) << "the opener never ran";
    EXPECT_EQ(lines(test::read_file(args)), std::vector<std::string>{url});
    EXPECT_FALSE(test::fs::exists(marker));

    // The first of these would be read as an option by the opener, and the other two use schemes
    // that are not web addresses.
    for (const char* refused : {"-h", "file:///etc/passwd", "javascript:alert(1)"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(open_link(refused));
    }
}

}  // namespace
}  // namespace velto::platform
