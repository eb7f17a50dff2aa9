// The folder the picker answers is the folder that opens: a name may end in a blank or in U+3000
// (a file manager allows both; a Chinese input method types the second), and the repository of the
// name without it beside it stays closed. Only an answer that names nothing as given loses the
// blanks around it, the slip of a paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "app_fixture.h"
#include "repos/recent_list.h"
#include "support/stub_zenity.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

class PickedFolder : public test::AppTest {};

TEST_F(PickedFolder, OpensTheFolderItNamesAndTrimsOnlyWhatNamesNothing) {
    struct Case {
        const char* name;
        const char* folder;               // the repository made in the row's own parent folder
        std::optional<const char*> twin;  // a repository beside it
        std::string before, after;        // typed around the folder's path in the picker's answer
        const char* opens;                // the folder that must open
    };
    const Case cases[] = {
        {"a name ending in a blank, beside the name without it", "app ", "app", "", "", "app "},
        {"a name ending in a blank, alone", "app ", std::nullopt, "", "", "app "},
        {"a name ending in U+3000, beside the name without it", "项目　", "项目", "", "", "项目　"},
        {"a name ending in U+3000, alone", "项目　", std::nullopt, "", "", "项目　"},
        {"blanks and a line end pasted around a folder", "app", std::nullopt, "  ", "\n", "app"},
        {"a blank typed after a folder", "app", std::nullopt, "", " ", "app"},
        {"a U+3000 typed after a folder", "项目", std::nullopt, "", "　", "项目"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = sandbox.dir("row-" + std::to_string(row++));
        auto make = [&](const char* name, const char* marker) {
            Repo repo = Repo::init(parent / name);
            repo.commit_file("a.txt", "a\n", "first");
            repo.write(marker, "x\n");  // untracked: the snapshot lists it
        };
        make(c.folder, "chosen.txt");
        if (c.twin) make(*c.twin, "twin.txt");
        const std::string opens = fs::canonical(parent / c.opens).string();
        test::install_stub_zenity(sandbox, {c.before + (parent / c.folder).string() + c.after, 0});
        fs::remove(recent_path());

        auto app = make_app();
        app->monitor.auto_fetch = false;
        pick_folder(*app);
        if (app->error_message || !app->snapshot) {
            ADD_FAILURE() << "nothing opened: " << app->error_message.value_or("");
            continue;
        }
        EXPECT_EQ(app->snapshot->root, opens);
        EXPECT_EQ(app->repo_path, opens);
        EXPECT_EQ(app->repo_name, c.opens);
        const auto& files = app->snapshot->files;
        auto listed = [&](const char* path) {
            return std::any_of(files.begin(), files.end(), [&](const RepoFile& f) { return f.path == path; });
        };
        EXPECT_TRUE(listed("chosen.txt"));
        EXPECT_FALSE(listed("twin.txt"));
        EXPECT_EQ(app->recent_repos, std::vector<std::string>{opens});
        EXPECT_EQ(read_recent_list(recent_path()), std::vector<std::string>{opens});
    }
}

}  // namespace
}  // namespace velto
