// A SHA-256 repository served over HTTPS: ids of 64 digits load, reach the server and come back.
#include <gtest/gtest.h>

#include "git/remote.h"
#include "push/selective_push.h"
#include "push_fixture.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace native_selective_push;
using test::Repo;

// Takes a SHA-256 repository through clone, load, remote read, partial push, undo and full push.
// Each step starts from what the last one left: of three outgoing commits the oldest is pushed,
// the newest is undone, and the middle one is what the final push delivers. The dialog is loaded
// afresh before the undo and the final push, since the step before changed what is outgoing.
class Sha256Push : public test::PushTest {};

TEST_F(Sha256Push, EveryStepTakesSixtyFourDigitIds) {
    const std::string path = "team/app256.git";
    test::run_git(sandbox.root(), {"init", "-q", "--bare", "--object-format=sha256", "-b", "main",
                                   (served / path).string()});
    const fs::path seed_dir = sandbox.dir("seed256");
    test::run_git(seed_dir, {"init", "-q", "--object-format=sha256", "-b", "main", "."});
    Repo seed(seed_dir);
    const std::string root_commit = seed.commit_file("README.md", "first\n", "first");
    seed.git({"push", "-q", (served / path).string(), "main"});
    // With 40-digit ids the steps below could pass without meeting a long id, so the test stops
    // here.
    ASSERT_EQ(root_commit.size(), 64u);

    identity.auth_entries = {{server->url(path), kLogin, false}};
    save_identity();
    const fs::path target = sandbox.root() / "work256";
    auto cloned = clone_repo(server->url(path), target.string(), identity);
    ASSERT_TRUE(cloned) << cloned.error();
    work.emplace(target);
    ASSERT_EQ(work->git_line({"rev-parse", "--show-object-format"}), "sha256");
    commit_abc();

    PushDialog dialog = load();
    ASSERT_EQ(dialog.commits.size(), 3u);
    EXPECT_EQ(dialog.commits[0].id, id_a);
    EXPECT_EQ(dialog.commits[1].parents, std::vector<std::string>{id_a});
    ASSERT_TRUE(dialog.selection);
    EXPECT_TRUE(dialog.can_undo_commit(0));

    const fs::path root = fs::canonical(target);
    auto on_server = remote_head(root, "origin", "main", &identity, server->url(path));
    ASSERT_TRUE(on_server) << on_server.error();
    EXPECT_EQ(*on_server, root_commit);

    PushSelectionDialog sel = *dialog.selection;
    // The oldest commit already sits on the server's head, so it goes up under its own id, not as
    // a copy.
    sel.commits[0].selected = true;
    auto first = push_selected(std::move(sel), identity);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(Repo(served / path).git_line({"rev-parse", "refs/heads/main"}), id_a);

    PushDialog again = load();
    // A is on the server now, which leaves B and C.
    ASSERT_EQ(again.commits.size(), 2u);
    auto undone = undo_unpushed_commit(std::move(again), id_c, identity);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(work->head(), id_b);

    PushDialog rest = load();
    auto pushed = push_to_targets(std::move(rest), identity);
    ASSERT_TRUE(pushed) << pushed.error();
    // Undoing C moved the branch back to B without rewriting it, so B arrives with the id it was
    // made with.
    EXPECT_EQ(Repo(served / path).git_line({"rev-parse", "refs/heads/main"}), id_b);
    expect_only_velto_header();
}

}  // namespace
}  // namespace velto
