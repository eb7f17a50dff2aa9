// Commit texts in the encodings older projects wrote them in. With i18n.commitEncoding=GBK, git
// prints its log in GBK unless asked for UTF-8; every reader of commit texts (the history list, the
// commit detail, the push dialog's outgoing commits, which the undo names, and the roll-back's
// summary) shows what `git log --encoding=UTF-8` says.
#include <gtest/gtest.h>

#include <algorithm>

#include "git/gui_thread_guard.h"
#include "git/snapshot.h"
#include "history/history_view.h"
#include "history/rollback.h"
#include "push/selective_push.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

class CommitEncoding : public test::SandboxTest {};

TEST_F(CommitEncoding, EveryReaderShowsWhatGitSaysInUtf8) {
    struct Case {
        const char* name;
        const char* encoding;  // i18n.commitEncoding of the commit; none: the object written by hand
        std::string subject, author;  // the bytes written
        std::string shown_subject, shown_author;
    };
    const Case cases[] = {
        {"GBK, named in the commit", "GBK", "\xd6\xd0\xce\xc4\xcc\xe1\xbd\xbb", "\xd5\xc5\xc8\xfd", "中文提交", "张三"},
        {"UTF-8 in a repository whose output is GBK", "UTF-8", "提交说明", "李四", "提交说明", "李四"},
        // git's commit itself takes bytes that are not UTF-8 for Latin-1 and stores them as UTF-8.
        {"Latin-1 given to a commit in UTF-8", "UTF-8", "caf\xe9", "Jos\xe9", "café", "José"},
        // A commit naming no encoding whose bytes are not UTF-8 (another tool wrote it): git hands
        // the bytes on as they are, and they are drawn with U+FFFD.
        {"bytes that are not UTF-8 naming no encoding", nullptr, "caf\xe9", "Jos\xe9", "caf\uFFFD", "Jos\uFFFD"},
        // An encoding git cannot convert from: its bytes come as they are, drawn with U+FFFD.
        {"an encoding git does not know", "x-velto-unknown", "caf\xe9", "Jos\xe9", "caf\uFFFD", "Jos\uFFFD"},
    };

    Repo origin = Repo::init_bare(sandbox.dir("origin.git"));
    Repo repo = Repo::init(sandbox.dir("repo"));
    repo.commit_file("a.txt", "a\n", "base");
    repo.add_remote("origin", origin.path().string());
    repo.git({"push", "-q", "-u", "origin", "main"});
    // The repository's own setting, as such projects have it: git's log output is GBK from now on.
    repo.git({"config", "i18n.commitEncoding", "GBK"});
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        if (c.encoding) {
            repo.git({"-c", std::string("i18n.commitEncoding=") + c.encoding, "commit", "-q", "--allow-empty",
                      "--author=" + c.author + " <a@example.com>", "-m", c.subject});
        } else {
            const std::string who = c.author + " <a@example.com> 1700000000 +0000\n";
            repo.write(".git/raw-commit", "tree " + repo.rev("HEAD^{tree}") + "\nparent " + repo.head() + "\nauthor " + who +
                                              "committer " + who + "\n" + c.subject + "\n");
            repo.git({"update-ref", "HEAD", repo.git_line({"hash-object", "-t", "commit", "-w", ".git/raw-commit"})});
            ASSERT_EQ(repo.git({"cat-file", "commit", "HEAD"}).find("\nencoding "), std::string::npos);
        }
        ids.push_back(repo.head());
    }
    repo.commit_file("b.txt", "b\n", "tip");  // so that each commit above can be rolled back to

    runner_testing::OffGuiThread off_gui;  // the test's own reads, as the program's workers make them
    auto snap = snapshot(fs::canonical(repo.path()));
    ASSERT_TRUE(snap) << snap.error();
    auto dialog = native_selective_push::PushDialog::load(**snap);
    ASSERT_TRUE(dialog) << dialog.error();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& id = ids[i];
        const std::string git_subject = unicode::from_utf8_lossy(repo.git_line({"log", "-1", "--encoding=UTF-8", "--format=%s", id}));
        const std::string git_author =
            unicode::from_utf8_lossy(repo.git_line({"log", "-1", "--encoding=UTF-8", "--format=%an <%ae>", id}));
        EXPECT_EQ(git_subject, c.shown_subject);
        EXPECT_EQ(git_author, c.shown_author + " <a@example.com>");

        auto commit = std::find_if((*snap)->commits.begin(), (*snap)->commits.end(), [&](const Commit& x) { return x.hash == id; });
        ASSERT_NE(commit, (*snap)->commits.end());
        EXPECT_EQ(commit->subject, git_subject);
        EXPECT_EQ(commit->author, git_author);
        const auto detail = native_history_view::detail_lines(*commit);
        EXPECT_EQ(detail[1], "作者：" + git_author);
        EXPECT_EQ(detail[4], git_subject);

        auto outgoing = std::find_if(dialog->commits.begin(), dialog->commits.end(), [&](const auto& x) { return x.id == id; });
        ASSERT_NE(outgoing, dialog->commits.end());
        EXPECT_EQ(outgoing->subject, git_subject);

        auto plan = native_rollback::prepare(repo.path().string(), id);
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->subject, git_subject);
    }
}

}  // namespace
}  // namespace velto
