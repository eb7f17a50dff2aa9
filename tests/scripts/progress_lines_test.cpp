// The progress lines scripts/common.sh prints while apt-get installs, fed with a recorded apt-get
// session whose install upgrades packages besides the new ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "util/lines.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// From the build's own absolute name of the test tree: __FILE__ is relative under a compiler cache.
const fs::path kTests = fs::path(VELTO_TEST_SUPPORT_DIR).parent_path();

TEST(ProgressLines, AptCountsEndAtTheSummarysTotalWithUpgradedPackages) {
    // The summary reads "2 upgraded, 3 newly installed": five packages fetched, five set up.
    ProcessOptions options;
    options.input = read_file(kTests / "scripts" / "testdata" / "apt-get-install.txt");
    const std::string common = (kTests.parent_path() / "scripts" / "common.sh").string();
    const ProcessRun run = run_process({"bash", "-c", "source \"$1\"; progress_lines", "bash", common}, options);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const std::regex line(R"(    (packages downloaded|packages set up) (\d+)/(\d+) \((\d+)%\))");
    std::map<std::string, std::string> last;
    for_each_line(run.out, [&](std::string_view text) {
        std::smatch m;
        const std::string s(text);
        ASSERT_TRUE(std::regex_match(s, m, line)) << s;
        SCOPED_TRACE(s);
        EXPECT_LE(std::stoi(m[2]), std::stoi(m[3]));
        EXPECT_LE(std::stoi(m[4]), 100);
        last[m[1].str()] = s.substr(4);
    });
    EXPECT_EQ(last["packages downloaded"], "packages downloaded 5/5 (100%)") << run.out;
    EXPECT_EQ(last["packages set up"], "packages set up 5/5 (100%)") << run.out;
}

}  // namespace
}  // namespace velto::test
