// File names and file contents that are not UTF-8, as archives and sources from other systems bring
// them (Latin-1, GBK): every action of the file list and the diff view gives on them what git itself
// gives on a twin repository (the index, the work tree, the commit's tree), or refuses and changes
// nothing. The path of every action is the one the snapshot lists, as the panel passes it on.
#include <gtest/gtest.h>

#include <algorithm>

#include "git/commit_paths.h"
#include "git/local_writes.h"
#include "git/snapshot.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/unicode.h"
#include "worktree/gitignore.h"
#include "worktree/history_diff_loaders.h"
#include "worktree/hunk_rollback.h"
#include "worktree/worktree_fixture.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using native_hunk_rollback::HunkState;
using native_hunk_rollback::Pending;
using native_hunk_rollback::Source;
using test::numbered;
using test::Repo;

struct Name {
    const char* name;
    std::string bytes;
};

const Name kNames[] = {
    {"Latin-1", "caf\xe9.txt"},
    {"GBK", "\xd6\xd0\xce\xc4.txt"},  // 中文
    // A GBK folder ("目录"), then UTF-8, a space and Latin-1 in the file's own name.
    {"GBK, UTF-8 and Latin-1 in one name", "\xc4\xbf\xc2\xbc/\xe6\xb7\xb7 caf\xe9.txt"},
};

// What git says of a repository's state: the index with its blobs, every file's status against
// HEAD and the index, HEAD's tree, and the bytes of the files the tests act on.
struct State {
    std::string index, status, head_tree, file, untracked;
    bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& out, const State& s) {
    return out << "index:\n" << unicode::from_utf8_lossy(s.index) << "\nstatus:\n" << unicode::from_utf8_lossy(s.status)
               << "\ntree " << s.head_tree << "\nfile:\n" << unicode::from_utf8_lossy(s.file);
}

// Hunk `index` of git's one-file patch behind its file header, cut where the "@@ " lines begin:
// the reference a roll-back of that hunk is held to.
std::string hunk_of(std::string_view patch, std::size_t index) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < patch.size();) {
        if (patch.substr(at).starts_with("@@ ")) starts.push_back(at);
        const std::size_t nl = patch.find('\n', at);
        at = nl == std::string_view::npos ? patch.size() : nl + 1;
    }
    EXPECT_LT(index, starts.size());
    if (index >= starts.size()) return "";
    const std::size_t end = index + 1 < starts.size() ? starts[index + 1] : patch.size();
    return std::string(patch.substr(0, starts[0])) + std::string(patch.substr(starts[index], end - starts[index]));
}

// The same history, built twice: one repository for the program, one for git itself.
class Twins : public test::SandboxTest {
protected:
    void build(const std::string& path) {
        name = path;
        untracked = path + ".new";
        int n = 0;
        for (Repo* repo : {&ours, &theirs}) {
            *repo = Repo::init(sandbox.dir(format("{}-{}", counter, n++)));
            repo->commit_file(name, numbered(), "base");
            repo->commit_file("other.txt", "other\n", "other");
            // Two hunks in the file; a staged change elsewhere, which a commit of the file alone
            // must leave staged; an untracked file of the same kind of name.
            repo->write(name, numbered("\n", {{2, "LINE 2"}, {18, "LINE 18"}}));
            repo->write("other.txt", "other, staged\n");
            repo->git({"add", "other.txt"});
            repo->write(untracked, "new\n");
        }
        ++counter;
    }
    State state(const Repo& repo) const {
        auto bytes = [&](const std::string& rel) { return fs::exists(repo.path() / rel) ? repo.read(rel) : "(absent)"; };
        return {repo.git({"ls-files", "-s", "-z"}), repo.git({"status", "--porcelain=2", "-z", "--untracked-files=all"}),
                repo.git_line({"rev-parse", "HEAD^{tree}"}), bytes(name), bytes(untracked)};
    }
    SnapshotPtr snap(const Repo& repo) const {
        auto s = read_repo(repo.path().string());
        EXPECT_TRUE(s) << s.error();
        return s ? *s : std::make_shared<Snapshot>();
    }
    // The path the file list holds for `bytes`, as the panel hands it to every action.
    std::string listed(const Repo& repo, const std::string& bytes) const {
        SnapshotPtr s = snap(repo);
        auto it = std::find_if(s->files.begin(), s->files.end(), [&](const RepoFile& f) { return f.path == bytes; });
        if (it == s->files.end()) {
            ADD_FAILURE() << "not listed: " << unicode::from_utf8_lossy(bytes);
            return "";
        }
        EXPECT_TRUE(unicode::is_valid_utf8(it->display()));
        EXPECT_NE(it->display(), it->path);
        return it->path;
    }
    std::string git_diff(const Repo& repo, std::initializer_list<std::string> range, const std::string& path) const {
        std::vector<std::string> args{"-c", "core.quotePath=false", "diff"};
        args.insert(args.end(), range);
        args.insert(args.end(), {"--", path});
        return repo.git(args);
    }
    // git's own reverse apply of `patch` on the twin.
    void git_apply_reverse(const Repo& repo, const std::string& patch) const {
        const fs::path file = sandbox.root() / "reference.patch";
        test::write_file(file, patch);
        repo.git({"apply", "--reverse", "--whitespace=nowarn", file.string()});
    }

    int counter = 0;
    std::string name, untracked;
    Repo ours{fs::path()};
    Repo theirs{fs::path()};
};

TEST_F(Twins, DiffsAreGitsOwnBytes) {
    for (const Name& n : kNames) {
        SCOPED_TRACE(n.name);
        build(n.bytes);
        const std::string root = ours.path().string();
        auto unstaged = native_history::load_group_diff(root, listed(ours, n.bytes), false, 0);
        ASSERT_TRUE(unstaged) << unstaged.error();
        EXPECT_EQ(unstaged->text, git_diff(ours, {}, n.bytes));
        EXPECT_EQ(unstaged->key, "unstaged:" + n.bytes);

        ours.git({"add", "--", n.bytes});
        auto staged = native_history::load_group_diff(root, listed(ours, n.bytes), true, 0);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->text, git_diff(ours, {"--cached"}, n.bytes));

        auto fresh = native_history::load_group_diff(root, listed(ours, untracked), false, 0);
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_TRUE(fresh->text.starts_with("diff --git a/" + untracked + " b/" + untracked + "\nnew file mode 100644\n"))
            << unicode::from_utf8_lossy(fresh->text);
        EXPECT_TRUE(fresh->text.ends_with("@@ -0,0 +1,1 @@\n+new\n"));
    }
}

TEST_F(Twins, StagingUnstagingAndCommittingChosenFilesMatchGit) {
    struct Route {
        const char* name;
        std::optional<std::size_t> by_name_from;  // where staging writes paths by name instead of git add
    } routes[] = {{"through git add", std::nullopt}, {"written by name, as for many paths", 1}};
    for (const Route& route : routes) {
        for (const Name& n : kNames) {
            SCOPED_TRACE(format("{}, {}", route.name, n.name));
            build(n.bytes);
            local_writes_testing::set_bulk_stage_threshold(route.by_name_from);
            auto staged = add_paths(ours.path(), {listed(ours, n.bytes), listed(ours, untracked)}, true);
            local_writes_testing::set_bulk_stage_threshold(std::nullopt);
            ASSERT_TRUE(staged) << staged.error();
            theirs.git({"add", "--", n.bytes, untracked});
            EXPECT_EQ(state(ours), state(theirs));

            auto unstaged = add_paths(ours.path(), {listed(ours, n.bytes)}, false);
            ASSERT_TRUE(unstaged) << unstaged.error();
            theirs.git({"restore", "--staged", "--", n.bytes});
            EXPECT_EQ(state(ours), state(theirs));

            // The file alone goes into the commit; the staged change of other.txt and the staged
            // new file stay staged.
            ours.git({"add", "--", n.bytes});
            theirs.git({"add", "--", n.bytes});
            auto committed = commit_paths(ours.path(), "chosen", {listed(ours, n.bytes)}, "Tester", "t@example.com");
            ASSERT_TRUE(committed) << committed.error();
            theirs.git({"commit", "-q", "-m", "chosen", "--only", "--", n.bytes});
            EXPECT_EQ(state(ours), state(theirs));
            EXPECT_EQ(ours.git({"diff", "--name-only", "-z", "HEAD~1", "HEAD"}), n.bytes + '\0');
        }
    }
}

TEST_F(Twins, AStagedRenameOfSuchANameIsUnstagedAndCommittedWithItsSource) {
    for (bool commit : {false, true}) {
        for (const Name& n : kNames) {
            SCOPED_TRACE(format("{}, {}", commit ? "commit" : "unstage", n.name));
            build(n.bytes);
            const std::string moved = n.bytes + ".moved";
            // Staged whole, so that git's commit of the work tree's content commits what is staged.
            for (Repo* repo : {&ours, &theirs}) {
                repo->git({"mv", "--", n.bytes, moved});
                repo->git({"add", "--", moved});
            }
            ASSERT_EQ(ours.git({"diff", "--cached", "--name-status", "-z", "--", moved, n.bytes}).substr(0, 1), "R");
            const std::string path = listed(ours, moved);
            if (commit) {
                auto done = commit_paths(ours.path(), "moved", {path}, "Tester", "t@example.com");
                ASSERT_TRUE(done) << done.error();
            } else {
                auto done = add_paths(ours.path(), {path}, false);
                ASSERT_TRUE(done) << done.error();
            }
            if (commit) {
                theirs.git({"commit", "-q", "-m", "moved", "--only", "--", moved, n.bytes});
            } else {
                theirs.git({"restore", "--staged", "--", moved, n.bytes});
            }
            EXPECT_EQ(state(ours), state(theirs));
        }
    }
}

TEST_F(Twins, AFileInThePlaceOfATrackedFolderOfSuchANameIsStagedAsGitAddStagesIt) {
    for (const Name& n : kNames) {
        SCOPED_TRACE(n.name);
        build(n.bytes);
        for (Repo* repo : {&ours, &theirs}) {
            repo->commit_file(n.bytes + ".d/inner.txt", "inner\n", "folder");
            fs::remove_all(repo->path() / (n.bytes + ".d"));
            repo->write(n.bytes + ".d", "now a file\n");
        }
        // Written by name, the folder's entries would stay and the file could not be added.
        local_writes_testing::set_bulk_stage_threshold(1);
        auto staged = add_paths(ours.path(), {listed(ours, n.bytes + ".d")}, true);
        local_writes_testing::set_bulk_stage_threshold(std::nullopt);
        ASSERT_TRUE(staged) << staged.error();
        theirs.git({"add", "--", n.bytes + ".d"});
        EXPECT_EQ(state(ours), state(theirs));
    }
}

TEST_F(Twins, HunkAndWholeFileRollBackMatchGitsReverseApply) {
    struct Target {
        const char* name;
        std::optional<std::size_t> hunk;  // none: every hunk of the file
        bool committed;  // the change is HEAD's, reverted in the working tree; else the working tree's own
    } targets[] = {
        {"first hunk", 0, false},
        {"second hunk", 1, false},
        {"whole file", std::nullopt, false},
        {"a commit's second hunk", 1, true},
        {"a commit's whole file", std::nullopt, true},
    };
    for (const Name& n : kNames) {
        for (const Target& t : targets) {
            SCOPED_TRACE(format("{}, {}", n.name, t.name));
            build(n.bytes);
            std::optional<Source> source;
            if (t.committed) {
                // The file's edit alone is committed; the staged other.txt and the untracked file stay.
                for (Repo* repo : {&ours, &theirs}) repo->git({"commit", "-q", "-m", "edit", "--", n.bytes});
                const std::string commit = ours.git_line({"rev-parse", "HEAD"});
                // The path as the commit's file list holds it.
                auto detail = native_history::load_commit_detail(ours.path().string(), commit, 0);
                ASSERT_TRUE(detail) << detail.error();
                ASSERT_EQ(detail->files.size(), 1u);
                EXPECT_EQ(detail->files[0].path, n.bytes);
                source = Source{Source::Commit{commit, detail->files[0].path}};
            } else {
                source = Source{Source::Worktree{listed(ours, n.bytes)}};
            }
            auto diff = source->current_diff(ours.path());
            ASSERT_TRUE(diff) << diff.error();
            if (t.committed) {
                EXPECT_EQ(native_hunk_rollback::inspect_hunks(ours.path(), *diff),
                          (std::vector<HunkState>(2, HunkState::Available)));
            }
            auto pending = t.hunk ? Pending::one(*source, *diff, *t.hunk, *snap(ours)) : Pending::all(*source, *diff, *snap(ours));
            ASSERT_TRUE(pending) << pending.error();
            auto done = native_hunk_rollback::execute(ours.path().string(), *pending);
            ASSERT_TRUE(done) << done.error();

            const std::string patch = t.committed ? git_diff(theirs, {"HEAD~1", "HEAD"}, n.bytes) : git_diff(theirs, {}, n.bytes);
            EXPECT_EQ(*diff, patch);
            git_apply_reverse(theirs, t.hunk ? hunk_of(patch, *t.hunk) : patch);
            EXPECT_EQ(state(ours), state(theirs));
        }
    }
}

TEST_F(Twins, IgnoringSuchANameIsRefusedAndNothingIsWritten) {
    for (const Name& n : kNames) {
        SCOPED_TRACE(n.name);
        build(n.bytes);
        const std::string path = listed(ours, untracked);
        const State before = state(ours);
        // With a UTF-8 name beside it the whole request is refused, as for every other refusal.
        ours.write("plain.log", "x\n");
        auto result = native_gitignore::ignore_files(ours.path().string(), {"plain.log", path});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), format("文件名 {} 不是 UTF-8 编码，写入后 .gitignore 将不再是 UTF-8 文本，已拒绝添加。",
                                         unicode::from_utf8_lossy(untracked)));
        EXPECT_FALSE(fs::exists(ours.path() / ".gitignore"));
        ours.remove("plain.log");
        EXPECT_EQ(state(ours), before);
        EXPECT_EQ(ours.git({"ls-files", "--others", "--exclude-standard", "-z", "--", path}), path + '\0');
    }
}

TEST_F(Twins, CommitDetailOfSuchACommitLoadsGitsFilesAndDiffs) {
    ours = Repo::init(sandbox.dir("detail"));
    ours.commit_file(kNames[2].bytes, numbered(), "base");
    ours.commit_file(kNames[1].bytes, numbered(), "gbk");
    // An edit in two hunks, a rename to a GBK name ("旧") and a new Latin-1 file.
    ours.write(kNames[2].bytes, numbered("\n", {{3, "LINE 3"}, {17, "LINE 17"}}));
    ours.git({"mv", "--", kNames[1].bytes, "\xbe\xc9 renamed.txt"});
    ours.write(kNames[0].bytes, "new\n");
    const std::string commit = ours.commit("names from elsewhere");
    const std::string root = ours.path().string();

    auto detail = native_history::load_commit_detail(root, commit, 7);
    ASSERT_TRUE(detail) << detail.error();
    std::string listed_paths;
    for (const auto& f : detail->files) listed_paths += f.path + '\0';
    EXPECT_EQ(listed_paths, ours.git({"diff", "--name-only", "-z", "--find-renames", commit + "~1", commit}));

    for (const auto& f : detail->files) {
        SCOPED_TRACE(unicode::from_utf8_lossy(f.path));
        auto diff = native_history::load_commit_diff(root, commit, f.path, 8);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->text, git_diff(ours, {"--find-renames", commit + "~1", commit}, f.path));
        // The working tree holds the commit's state, so every hunk of the edit can be undone.
        if (f.status == "M") {
            EXPECT_EQ(diff->hunks, (std::vector<HunkState>(2, HunkState::Available)));
        }
    }
    ASSERT_EQ(detail->files.size(), 3u);
    auto whole = native_history::load_commit_diff(root, commit, std::nullopt, 9);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->text, ours.git({"-c", "core.quotePath=false", "diff", "--find-renames", commit + "~1", commit}));
}

// ---- Contents

TEST_F(Twins, HunksOfLatin1AndGbkTextAreAvailableAndRollBackAsGitsReverseApply) {
    auto text = [](const std::string& word) {
        std::string out;
        for (int i = 1; i <= 20; ++i) out += format("{} {}\n", word, i);
        return out;
    };
    auto edited = [](std::string base, const std::string& first, const std::string& last) {
        return first + "\n" + base + last + "\n";
    };
    struct Case {
        const char* name;
        std::string base, changed;
        bool committed;  // the change is a commit's, else the working tree's
    } cases[] = {
        {"Latin-1, a commit's change", text("caf\xe9"), edited(text("caf\xe9"), "na\xefve", "\xe0 bient\xf4t"), true},
        {"GBK, a commit's change", text("\xd6\xd0\xce\xc4"), edited(text("\xd6\xd0\xce\xc4"), "\xd0\xc2", "\xce\xb2"), true},
        {"Latin-1, the working tree's change", text("caf\xe9"), edited(text("caf\xe9"), "na\xefve", "fin"), false},
        {"GBK, the working tree's change", text("\xd6\xd0\xce\xc4"), edited(text("\xd6\xd0\xce\xc4"), "\xd0\xc2", "end"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        name = "text.txt";
        untracked = "none";
        std::string commit;  // ours; the twin's has a later date
        for (Repo* repo : {&ours, &theirs}) {
            *repo = Repo::init(sandbox.dir(format("{}-{}", counter++, repo == &ours ? "ours" : "theirs")));
            repo->commit_file(name, c.base, "base");
            repo->write(name, c.changed);
            if (c.committed && repo == &ours) commit = repo->commit("change");
            if (c.committed && repo == &theirs) repo->commit("change");
        }
        const Source source = c.committed ? Source{Source::Commit{commit, name}} : Source{Source::Worktree{name}};
        auto diff = c.committed ? native_history::load_commit_diff(ours.path().string(), commit, name, 1)
                                : native_history::load_group_diff(ours.path().string(), name, false, 1);
        ASSERT_TRUE(diff) << diff.error();
        const std::string patch = c.committed ? git_diff(theirs, {"HEAD~1", "HEAD"}, name) : git_diff(theirs, {}, name);
        EXPECT_EQ(diff->text, patch);
        if (c.committed) {
            EXPECT_EQ(diff->hunks, (std::vector<HunkState>(2, HunkState::Available)));
        }

        auto pending = Pending::one(source, diff->text, 1, *snap(ours));
        ASSERT_TRUE(pending) << pending.error();
        auto done = native_hunk_rollback::execute(ours.path().string(), *pending);
        ASSERT_TRUE(done) << done.error();
        git_apply_reverse(theirs, hunk_of(patch, 1));
        EXPECT_EQ(state(ours), state(theirs));
        EXPECT_EQ(ours.read(name), theirs.read(name));
    }
}

}  // namespace
}  // namespace velto
