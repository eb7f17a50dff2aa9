// Executing a confirmed deletion while other programs change the disk: every race is injected at
// a hook point, and afterwards the folder is back, quarantined under the name the message gives,
// or gone, with nothing unconfirmed removed and the victim tree untouched.
#include <gtest/gtest.h>

#include "repos/delete/delete_fixture.h"

namespace velto {
namespace {

using namespace test;
using del::DeleteContext;

// Rows that expect this text also check that the folder stayed where it was: it is the refusal
// given before anything has been moved into quarantine.
constexpr const char* kPlanChanged = "确认期间仓库路径或文件状态已变化，请重新发起删除。";
// Only the first half of a message. The tests append what became of the folder, either put back at
// its path or kept in quarantine, and compare the whole text exactly.
constexpr const char* kMoved = "隔离后检测到目录身份或内容已变化。";

// Lists names by prefix alone, so folders, files and dangling links all count. The result is
// sorted because directory iteration has no fixed order. A missing parent makes the iterator
// throw, which fails the test.
std::vector<std::string> quarantines(const fs::path& parent) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(".velto-delete-")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Tests build a target, confirm it with plan_for, arm hooks on a copy of the context, run the
// deletion and then look beside the target for leftovers. The victim tree is checked again by the
// base class at teardown; tests with several rows also check it per row, so a failure carries the
// row's trace.
class DeleteExecute : public DeleteSandboxTest {
protected:
    // A repository with history, a nested folder and files, in its own parent folder.
    fs::path make_target(const std::string& row, const std::string& name = "t") {
        // The extra level "p" lets a test rename the parent folder to a sibling such as "p-moved"
        // without leaving the row's own folder. This also overwrites the member, so a test that
        // loops over rows sees the parent of the latest target.
        parent = row_dir(row) / "p";
        fs::path t = parent / name;
        Repo repo = Repo::init(t);
        // README is the one committed file; the files written below stay untracked. A target
        // therefore holds both history and content that exists nowhere in that history.
        repo.commit_file("README", "readme\n", "first commit");
        repo.write("file.txt", "file content\n");
        repo.write("sub/inner.txt", "inner\n");
        repo.write("sub/deeper/x.bin", std::string(100000, 'x'));
        return t;
    }
    // Throws rather than asserts, because a fatal gtest assertion can't be used in a function that
    // returns a value. The plan records the state at this moment, so whatever a test does to the
    // folder afterwards counts as a change after confirmation.
    del::DeletePlan plan_for(const fs::path& t) {
        auto plan = guarded_prepare(t.string(), context);
        if (!plan) throw std::runtime_error("prepare refused: " + plan.error());
        return *plan;
    }
    // Predicts a name from this process's id and the current counter, without advancing the
    // counter. Offset 0 is the next name, 1 the one after. The prediction goes stale once an
    // execution has drawn names, so it must be made before the call, and it doesn't hold for a
    // forked child with its own process id.
    std::string next_quarantine(std::uint64_t offset = 0) const {
        return del::quarantine_name(static_cast<std::uint32_t>(::getpid()),
                                    del::DELETE_QUARANTINE_COUNTER.load() + offset);
    }
    // Set by make_target, or directly by a test that builds its own folder. It is empty until
    // then.
    fs::path parent;
};

TEST_F(DeleteExecute, RemovesTheConfirmedFolderAndOnlyIt) {
    fs::path t = make_target("success");
    // A second name outside the folder for the same file. It must be made before the plan, since
    // adding a link alters the file's change time. The deletion may take away the name inside but
    // must leave the content readable through this one.
    fs::create_hard_link(t / "file.txt", sandbox.root() / "outside-link");
    // A second name inside: unlinking the first moves the change time of the second.
    fs::create_hard_link(t / "sub/inner.txt", t / "inner-again.txt");
    write_file(parent / "sibling.txt", "stays\n");
    const std::string siblings = tree_state(parent / "sibling.txt");
    del::DeletePlan plan = plan_for(t);
    auto done = guarded_execute(plan, context);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, plan);
    // Asks about the entry itself, so a dangling link left at the path would count as still
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
    EXPECT_TRUE(quarantines(parent).empty());
    EXPECT_EQ(tree_state(parent / "sibling.txt"), siblings);
    EXPECT_EQ(read_file(sandbox.root() / "outside-link"), "file content\n");
}

// Each change falls between confirmation and execution, so the deletion has to be refused before
// the folder is moved at all.
TEST_F(DeleteExecute, ChangesBeforeTheMoveLeaveEverythingInPlace) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& t)> before;  // before confirmation
        std::function<void(const fs::path& t)> change;  // between confirmation and execution
    };
    auto nothing = [](const fs::path&) {};
    const std::vector<Row> rows = {
        {"a file added", nothing, [](const fs::path& t) { write_file(t / "sub/new.txt", "new\n"); }},
        {"a file rewritten", nothing, [](const fs::path& t) { write_file(t / "file.txt", "file CONTENT\n"); }},
        {"a real fetch into the repository",
         [this](const fs::path& t) {
             // Prepares a remote that is one commit ahead: the target pushes its history, then a
             // second clone adds a commit and pushes it. The later fetch thus really brings in new
             // objects and refs, changing the repository's data while the working files stay the
             // same.
             fs::path remote = sandbox.dir("fetch/remote.git");
             Repo::init_bare(remote);
             Repo(t).add_remote("origin", remote.string());
             Repo(t).git({"push", "-q", "origin", "main"});
             Repo other = Repo::clone(remote.string(), sandbox.root() / "fetch/other");
             other.commit_file("remote.txt", "from elsewhere\n", "remote commit");
             other.git({"push", "-q", "origin", "main"});
         },
         [](const fs::path& t) { Repo(t).git({"fetch", "-q", "origin"}); }},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path t = make_target("before" + std::to_string(i++));
        row.before(t);
        del::DeletePlan plan = plan_for(t);
        row.change(t);
        // Taken after the change, so a difference later can only come from the execution. The
        // state includes the parent folder's own modification time, so even a move into quarantine
        // and back would normally show.
        const std::string state = tree_state(parent);
        auto done = guarded_execute(plan, context);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), kPlanChanged);
        EXPECT_EQ(tree_state(parent), state);
        expect_victim_intact();
    }
}

TEST_F(DeleteExecute, TakenQuarantineNamesAreSkippedAndLeftAlone) {
    fs::path t = make_target("taken");
    del::DeletePlan plan = plan_for(t);
    // Occupies the next three names with one kind of entry each. With the counter at 7, say, these
    // are the names for 7, 8 and 9, and the deletion has to go on to a later one.
    fs::path folder = parent / next_quarantine(0), file = parent / next_quarantine(1), link = parent / next_quarantine(2);
    write_file(folder / "theirs.txt", "someone else's\n");
    write_file(file, "a file\n");
    fs::create_symlink(parent / "nowhere", link);  // a dangling link takes its name too
    const std::string before = tree_state(folder) + tree_state(file);
    auto done = guarded_execute(plan, context);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(t));
    EXPECT_EQ(tree_state(folder) + tree_state(file), before);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), parent / "nowhere");
    // Exactly the three entries placed here remain, so the quarantine that the deletion used for
    // itself is gone.
    EXPECT_EQ(quarantines(parent).size(), 3u);
}

TEST_F(DeleteExecute, ThirtyTwoTakenNamesCancel) {
    fs::path t = make_target("all-taken");
    del::DeletePlan plan = plan_for(t);
    // Takes offsets 0 to 31, which uses up all the attempts. The deletion must then give up with
    // the target still at its path instead of searching on or reusing a taken name.
    for (std::uint64_t i = 0; i < 32; ++i) fs::create_directory(parent / next_quarantine(i));
    const std::string state = tree_state(parent);
    auto done = guarded_execute(plan, context);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "无法分配临时隔离路径，已取消删除。");
    EXPECT_EQ(tree_state(parent), state);
}

TEST_F(DeleteExecute, AFolderAppearingAtTheChosenNameIsNotReplaced) {
    fs::path t = make_target("appearing");
    del::DeletePlan plan = plan_for(t);
    DeleteContext ctx = context;
    fs::path raced;
    // Runs once a name has been chosen but before the move, which is the gap a check for a free
    // name can't cover. The path is remembered on the first call and doubles as a flag, so the
    // next name tried is left free and the deletion can succeed.
    ctx.hooks.before_move = [&](const fs::path& quarantine) {
        if (!raced.empty()) return;
        raced = quarantine;
        fs::create_directory(quarantine);  // empty: a plain rename would silently replace it
    };
    auto done = guarded_execute(plan, ctx);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(t));
    ASSERT_FALSE(raced.empty());
    EXPECT_TRUE(fs::is_directory(raced));
    EXPECT_TRUE(fs::is_empty(raced));
    // The raced folder is the sole leftover: it was neither filled with the target nor removed
    // along with it.
    EXPECT_EQ(quarantines(parent), std::vector<std::string>{raced.filename().string()});
}

// The folder is already in quarantine when things change, and nothing has been deleted yet. The
// expected outcome is a return to the old name, unless something new occupies it; then the
// quarantine stays and the message has to say where.
TEST_F(DeleteExecute, ChangesAfterTheMoveRestoreOrKeepTheQuarantineNamed) {
    struct Row {
        const char* name;
        bool change_file;     // makes the verify fail
        bool folder_at_path;  // a new folder at the former path
        bool parent_moved;    // the parent renamed away (optionally replaced)
        bool parent_replaced;
        std::string message;  // "{q}" stands for the quarantine path
        // When the parent was renamed, "back" means inside the renamed folder. The old parent path
        // is then missing or leads to a different folder, so the way back can't rely on it.
        bool folder_back;     // true: back at its path (in the parent as it is now)
    };
    const std::string restored = " 已恢复原路径；未删除任何文件。";
    const std::vector<Row> rows = {
        {"a file changed", true, false, false, false, std::string(kMoved) + restored, true},
        {"a file changed and a folder created at the old path", true, true, false, false,
         std::string(kMoved) + " 未执行删除；文件夹保留在 {q}。恢复原路径失败：目标路径已存在。请手动检查隔离目录。", false},
        {"the parent moved away", false, false, true, false, "上级目录不可用" + restored, true},
        {"the parent replaced by another folder", false, false, true, true, std::string(kMoved) + restored, true},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path t = make_target("after-move" + std::to_string(i++));
        const fs::path original_parent = parent;
        del::DeletePlan plan = plan_for(t);
        // Holds inodes and modification times as well as content, so an equal state later shows
        // that the same folder came back and not a copy of it.
        const std::string confirmed = tree_state(t);
        DeleteContext ctx = context;
        fs::path q;
        fs::path moved_parent = original_parent.string() + "-moved";
        ctx.hooks.after_move = [&](const fs::path& quarantine) {
            q = quarantine;
            if (row.change_file) write_file(quarantine / "sub/inner.txt", "changed after the move\n");
            // The target has just been moved away, so this write creates a new folder at the old
            // path, which blocks the way back.
            if (row.folder_at_path) write_file(t / "newcomer.txt", "not confirmed\n");
            if (row.parent_moved) {
                fs::rename(original_parent, moved_parent);
                // Recreates both the parent and a folder "t" at the old paths. Code that looked up
                // the path again would find this decoy and not the confirmed folder.
                if (row.parent_replaced) write_file(t / "decoy.txt", "a new parent with a folder of the same name\n");
            }
        };
        auto done = guarded_execute(plan, ctx);
        ASSERT_FALSE(done);
        std::string expected = row.message;
        if (auto at = expected.find("{q}"); at != std::string::npos) expected.replace(at, 3, q.string());
        EXPECT_EQ(done.error(), expected);
        // The quarantine lies in the parent and travels with it, so the result has to be looked
        // for under the parent's present name.
        const fs::path now_parent = row.parent_moved ? moved_parent : original_parent;
        if (row.folder_back) {
            EXPECT_TRUE(fs::exists(now_parent / "t" / ".git"));
            EXPECT_TRUE(quarantines(now_parent).empty());
        } else {
            // Stops the row here if the quarantine is gone, before the reads below depend on it.
            // The two reads show that the quarantined folder and the newcomer were kept apart, not
            // merged.
            ASSERT_TRUE(fs::exists(q / ".git"));
            EXPECT_EQ(read_file(q / "sub/inner.txt"), "changed after the move\n");
            EXPECT_EQ(read_file(t / "newcomer.txt"), "not confirmed\n");
        }
        // Rows that altered a file are left out, because their state differs from the confirmed
        // one by design.
        if (!row.change_file && row.folder_back) {
            EXPECT_EQ(tree_state(now_parent / "t"), confirmed);
        }
        if (row.parent_replaced) {
            EXPECT_EQ(read_file(original_parent / "t/decoy.txt"), "a new parent with a folder of the same name\n");
        }
        expect_victim_intact();
    }
}

// Here the quarantined content is unchanged, so the deletion goes through. A new folder at the old
// path matters only when the quarantine has to be moved back.
TEST_F(DeleteExecute, AFolderCreatedAtTheOldPathWhileQuarantinedIsUntouched) {
    fs::path t = make_target("newcomer");
    del::DeletePlan plan = plan_for(t);
    DeleteContext ctx = context;
    ctx.hooks.after_move = [&](const fs::path&) { write_file(t / "newcomer.txt", "not confirmed\n"); };
    auto done = guarded_execute(plan, ctx);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(t / "newcomer.txt"), "not confirmed\n");
    EXPECT_TRUE(quarantines(parent).empty());
}

// After the verify there is no way back to the old path, as confirmed entries are already being
// removed. Each entry therefore has to be checked on its own turn: confirmed ones go, while
// changed or new ones stay and the deletion reports failure.
TEST_F(DeleteExecute, ChangesAfterTheVerifyKeepWhatWasNotConfirmed) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& q)> change;  // right after the verify
        std::string kept;                               // the entry the message names
        std::function<void(const fs::path& q)> check;
    };
    const std::vector<Row> rows = {
        {"a folder swapped for a link to the victim, and a new file",
         [this](const fs::path& q) {
             // The real folder leaves first, which frees its name for the link. A removal that
             // followed the link would delete inside the victim tree, and one that held on to the
             // old folder would delete files at their new place; both are checked.
             fs::rename(q / "sub", sandbox.root() / "sub-moved-away");
             fs::create_directory_symlink(victim, q / "sub");
             write_file(q / "new.txt", "arrived after the verify\n");
         },
         "sub",
         [this](const fs::path& q) {
             EXPECT_EQ(read_file(q / "new.txt"), "arrived after the verify\n");
             EXPECT_TRUE(fs::is_symlink(q / "sub"));
             EXPECT_FALSE(fs::exists(q / "file.txt"));
             EXPECT_EQ(read_file(sandbox.root() / "sub-moved-away/inner.txt"), "inner\n");
         }},
        // Same name, same content, another file: only what was confirmed may go.
        {"a file replaced by another",
         [](const fs::path& q) {
             // Removing first makes the write below create a new file; writing straight over it
             // would only alter the confirmed one.
             fs::remove(q / "file.txt");
             write_file(q / "file.txt", "file content\n");
         },
         "file.txt",
         [](const fs::path& q) {
             EXPECT_EQ(read_file(q / "file.txt"), "file content\n");
             // The removal went on to the other entries after meeting the one it had to keep.
             EXPECT_FALSE(fs::exists(q / "sub"));
         }},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path t = make_target("after-verify" + std::to_string(i++));
        del::DeletePlan plan = plan_for(t);
        DeleteContext ctx = context;
        fs::path q;
        ctx.hooks.after_verify = [&](const fs::path& quarantine) {
            q = quarantine;
            row.change(quarantine);
        };
        auto done = guarded_execute(plan, ctx);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), velto::format("删除已隔离文件夹失败：{} 在确认后已变化，已保留\n可能已有部分文件被删除；"
                                              "剩余内容位于 {}。请先检查该隔离目录，不要直接重试。",
                                              (q / row.kept).string(), q.string()));
        // A confirmed, unchanged file is gone, which proves that the removal had really begun and
        // didn't just stop at the first difference.
        EXPECT_FALSE(fs::exists(q / "README"));
        // Something stayed, so the history stays too.
        EXPECT_NE(run_git(q, {"log", "--format=%s"}).find("first commit"), std::string::npos);
        row.check(q);
        expect_victim_intact();
    }
}

TEST_F(DeleteExecute, AFileRewrittenWithItsSizeAndTimeIsNotDeleted) {
    // The modification time can be set back, the change time cannot.
    auto rewrite = [](const fs::path& file, const std::string& content) {
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Guards the row data: a text of another length would be detected by its size, and the
        // test would no longer prove anything about the change time.
        ASSERT_EQ(content.size(), static_cast<std::size_t>(st.st_size));
        write_file(file, content);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // The three moments lead to three outcomes: refused with nothing moved, moved and put back, or
    // partly deleted with the rewritten file kept in quarantine.
    enum class When { BeforeExecution, AfterTheMove, AfterTheVerify };
    struct Row {
        const char* name;
        When when;
        std::string content;  // as long as "file content\n"
        std::string message;  // "{q}" stands for the quarantine path
    };
    const std::vector<Row> rows = {
        {"the same bytes, between confirmation and execution", When::BeforeExecution, "file content\n", kPlanChanged},
        {"the same bytes, after the move", When::AfterTheMove, "file content\n",
         std::string(kMoved) + " 已恢复原路径；未删除任何文件。"},
        {"other bytes, after the verify", When::AfterTheVerify, "FILE CONTENT\n",
         "删除已隔离文件夹失败：{q}/file.txt 在确认后已变化，已保留\n可能已有部分文件被删除；剩余内容位于 {q}。"
         "请先检查该隔离目录，不要直接重试。"},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path t = make_target("rewritten" + std::to_string(i++));
        del::DeletePlan plan = plan_for(t);
        DeleteContext ctx = context;
        fs::path q;
        if (row.when == When::BeforeExecution) rewrite(t / "file.txt", row.content);
        ctx.hooks.after_move = [&](const fs::path& quarantine) {
            q = quarantine;
            if (row.when == When::AfterTheMove) rewrite(quarantine / "file.txt", row.content);
        };
        // Receives the entry's path relative to the quarantine just before that entry's turn. This
        // is the latest point for a rewrite, after the verify has passed and possibly after other
        // files are gone.
        ctx.hooks.before_removal = [&](const fs::path& rel) {
            if (row.when == When::AfterTheVerify && rel == "file.txt") rewrite(q / "file.txt", row.content);
        };
        // Taken after the early rewrite, so for that row it already contains the change and any
        // difference would come from the execution.
        const std::string before = tree_state(parent);
        auto done = guarded_execute(plan, ctx);
        ASSERT_FALSE(done);
        std::string expected = row.message;
        // Repeats because the last row's message names the quarantine twice, once before
        // "/file.txt" and once as the place of the remaining content.
        for (std::size_t at; (at = expected.find("{q}")) != std::string::npos;) expected.replace(at, 3, q.string());
        EXPECT_EQ(done.error(), expected);
        if (row.when == When::AfterTheVerify) {
            EXPECT_EQ(read_file(q / "file.txt"), row.content);
        } else {
            EXPECT_EQ(read_file(t / "file.txt"), row.content);
            EXPECT_TRUE(quarantines(parent).empty());
        }
        if (row.when == When::BeforeExecution) {
            EXPECT_EQ(tree_state(parent), before);
        }
        expect_victim_intact();
    }
}

TEST_F(DeleteExecute, AFolderMovedOutOfTheTreeKeepsItsFiles) {
    // An open folder handle follows its folder: the removal must notice that the folder left the
    // tree, at whatever level, before it unlinks anything through that handle.
    struct Row {
        const char* name;
        // Compared with the relative path given to before_removal; the move happens when this
        // entry is about to go.
        const char* when;   // the entry whose turn it is
        std::string moved;  // relative to the quarantine; empty: the quarantine itself
        std::vector<std::string> gone;  // what went before the move
    };
    // The rows also fix the order of removal: README goes before file.txt, and both go before the
    // content of "sub". A different order would break the lists of what is already gone.
    const std::vector<Row> rows = {
        {"the folder whose file goes next", "sub/deeper/x.bin", "sub/deeper", {"README", "file.txt"}},
        {"a folder two levels up", "sub/deeper/x.bin", "sub", {"README", "file.txt"}},
        {"the quarantine itself", "file.txt", "", {"README"}},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path t = make_target("moved-out" + std::to_string(i++));
        del::DeletePlan plan = plan_for(t);
        // The last component doesn't exist yet, so the rename can give the moved folder this name.
        // The counter has already been raised here, which still yields a separate folder for each
        // row.
        const fs::path outside = sandbox.dir("outside" + std::to_string(i)) / "moved";
        DeleteContext ctx = context;
        fs::path q;
        std::string moved_state;
        // The later hook is given relative paths only, so the quarantine's full path has to be
        // caught here first.
        ctx.hooks.after_verify = [&](const fs::path& quarantine) { q = quarantine; };
        ctx.hooks.before_removal = [&](const fs::path& rel) {
            // An empty state means that the move hasn't happened yet. Without this check a
            // repeated call for the same entry would try to rename a folder that is no longer
            // there.
            if (rel != row.when || !moved_state.empty()) return;
            fs::rename(row.moved.empty() ? q : q / row.moved, outside);
            moved_state = tree_state(outside);
        };
        auto done = guarded_execute(plan, ctx);
        ASSERT_FALSE(done);
        // The message is expected to name the folder that left, not the file whose turn it was. In
        // the second row that is "sub", although "sub/deeper/x.bin" was next.
        const fs::path kept = row.moved.empty() ? q : q / row.moved;
        EXPECT_EQ(done.error(), velto::format("删除已隔离文件夹失败：{} 在确认后已变化，已保留\n可能已有部分文件被删除；"
                                              "剩余内容位于 {}。请先检查该隔离目录，不要直接重试。",
                                              kept.string(), q.string()));
        ASSERT_FALSE(moved_state.empty());
        EXPECT_EQ(tree_state(outside), moved_state) << "files were removed at the folder's new place";
        // Looks in both places, because in the last row the whole quarantine was moved and its
        // README would have gone along to the outside folder.
        for (const std::string& rel : row.gone) EXPECT_FALSE(fs::exists(outside / rel) || fs::exists(q / rel)) << rel;
        // What was not moved and not removed yet still has its history beside it.
        if (!row.moved.empty()) {
            EXPECT_NE(run_git(q, {"log", "--format=%s"}).find("first commit"), std::string::npos);
        }
        expect_victim_intact();
    }
}

// Ordinary files have to go before the repository data, so that a removal cut short at an early
// point leaves a folder whose history can still be read.
TEST_F(DeleteExecute, AnInterruptedRemovalKeepsTheHistory) {
    fs::path t = make_target("killed");
    del::DeletePlan plan = plan_for(t);
    std::string out = in_child([&]() -> std::string {
        DeleteContext ctx = context;
        int removals = 0;
        ctx.hooks.before_removal = [&](const fs::path&) {
            // Ends the child before its fourth removal, so at most three entries are gone. The
            // immediate exit runs no destructors, which leaves the disk as a killed program would.
            // The child then reports nothing, hence the empty output expected below; any text
            // means that execute returned.
            if (++removals == 4) ::_exit(0);  // as if the program were killed here
        };
        auto done = del::execute(plan, ctx);
        return done ? "the removal was not interrupted" : done.error();
    });
    EXPECT_EQ(out, "");
    // Must hold before front() is used below. The name is found by listing because the child built
    // it from its own process id.
    ASSERT_EQ(quarantines(parent).size(), 1u);
    fs::path q = parent / quarantines(parent).front();
    EXPECT_FALSE(fs::exists(t));
    EXPECT_FALSE(fs::exists(q / "README"));
    EXPECT_NE(run_git(q, {"log", "--format=%s"}).find("first commit"), std::string::npos);
}

TEST_F(DeleteExecute, AParentSwappedBeforeTheMoveMovesNothing) {
    struct Row {
        const char* name;
        bool link;  // a link to the victim (which holds a folder of the same name), else a new folder
    };
    for (const Row& row : {Row{"for a link to the victim", true}, Row{"for another folder", false}}) {
        SCOPED_TRACE(row.name);
        // Named "target" like the folder inside the victim tree, so that once the parent is a link
        // to the victim, the confirmed path leads to a real folder there.
        fs::path t = make_target(std::string("parent-swap-") + (row.link ? "link" : "folder"), "target");
        del::DeletePlan plan = plan_for(t);
        const std::string confirmed = tree_state(t);
        DeleteContext ctx = context;
        fs::path moved = parent.string() + "-moved";
        // Swaps the parent inside the execution, before the move. The old path still resolves
        // afterwards, but to a folder that nobody confirmed, so merely checking that it exists
        // wouldn't be enough.
        ctx.hooks.after_reprepare = [&] {
            fs::rename(parent, moved);
            if (row.link) {
                fs::create_directory_symlink(victim, parent);
            } else {
                write_file(t / "decoy.txt", "same path, other folder\n");
            }
        };
        auto done = guarded_execute(plan, ctx);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), kPlanChanged);
        // The confirmed folder is untouched in its renamed parent. The unchanged message and the
        // missing quarantine show that the deletion stopped before moving either folder.
        EXPECT_EQ(tree_state(moved / "target"), confirmed);
        EXPECT_TRUE(quarantines(moved).empty());
        if (!row.link) {
            EXPECT_EQ(read_file(t / "decoy.txt"), "same path, other folder\n");
        }
        expect_victim_intact();
    }
}

TEST_F(DeleteExecute, APlainFolderIsDeletedToo) {
    parent = row_dir("plain");
    write_file(parent / "t/a/b/c.txt", "c");
    // An empty folder has no file to lead the removal to it, so it has to be removed as an entry
    // in its own right.
    fs::create_directories(parent / "t/empty");
    del::DeletePlan plan = plan_for(parent / "t");
    // Makes sure that this test really covers a folder without a repository; otherwise it would
    // only repeat the ordinary case.
    ASSERT_TRUE(plan.kind.is_plain_folder());
    auto done = guarded_execute(plan, context);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(parent / "t"));
}

}  // namespace
}  // namespace velto
