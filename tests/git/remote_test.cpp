// Token-authenticated runs, pull and clone against the loopback HTTPS server. Every test also
// proves (in RemoteTest::TearDown) that no argv of git or of its children, and no file, held the
// token or its Base64 form.
#include "git/remote.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "git/monitor/fetch.h"
#include "git/run_hook.h"
#include "git/runner.h"
#include "support/remote_harness.h"
#include "support/work_state.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsGitServer;
using test::Repo;

// Adds only a suite name to RemoteTest. Unlike Pull and Clone, it saves no identity and installs
// no user configuration in SetUp, so each test here has to prepare what it needs.
class AuthenticatedGit : public test::RemoteTest {};

TEST_F(AuthenticatedGit, TokenTravelsOnlyAsTheScopedHeaderAndTheUsersConfigCannotInterfere) {
    save_identity();
    install_hostile_user_config();
    // ls-remote with a full address needs no repository, so the run can start in the bare sandbox
    // folder. The "--" keeps git from ever reading the address as an option.
    auto listed = authenticated_git(sandbox.root(), {"ls-remote", "--", url()}, &identity, url());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_NE(listed->find("refs/heads/main"), std::string::npos);
    expect_only_velto_header();
    // The remote helper, a child of git, was seen by the argv record too.
    EXPECT_GE(argv_log->count_with({url()}), 2u);
}

TEST_F(AuthenticatedGit, RunsWithoutAnyHeaderUnlessAnHttpsRemoteAndEntriesCallForIt) {
    // A damaged identity file: reading it would fail the run, so a success proves it was not read.
    test::write_file(*native_identity::default_store_path(), "{ damaged");
    // The table below keeps a pointer to this copy, so it has to outlive the loop. The fixture's
    // own identity keeps its entries for the remaining rows.
    native_identity::IdentityProfile no_entries = identity;
    no_entries.auth_entries.clear();
    struct Case {
        const char* name;
        const native_identity::IdentityProfile* who;
        std::string remote;
    };
    const Case cases[] = {
        {"no identity", nullptr, url()},
        {"identity without entries", &no_entries, url()},
        {"short SSH form", &identity, "git@127.0.0.1:team/app.git"},
        {"plain HTTP", &identity, "http://127.0.0.1/team/app.git"},
        {"leading blank", &identity, " " + url()},
        {"too short", &identity, "https:/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "config --list" prints the settings in effect for this very run, including those handed
        // over by its caller, so it works as a probe: a header or credential helper set for the
        // run would show up by name. It contacts no server, so unreachable remotes are fine as
        // rows.
        auto config = authenticated_git(sandbox.root(), {"config", "--list", "--name-only"}, c.who, c.remote);
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_EQ(config->find("extraheader"), std::string::npos) << *config;
        EXPECT_EQ(config->find("credential.helper"), std::string::npos) << *config;
    }
}

TEST_F(AuthenticatedGit, HeaderKeyKeepsTheRemotesCapitalsAndDropsItsLineEnd) {
    // The entry is in small letters while the first row's remote has a capital scheme and host.
    // The match has to ignore that difference, yet the key has to keep the remote's spelling,
    // because git compares what it was given.
    identity.auth_entries = {{"https://example.com/team/app.git", kLogin, false}};
    save_identity();
    struct Case {
        const char* name;
        std::string remote;
        std::string key;
    };
    const Case cases[] = {
        {"capital scheme and host", "HTTPS://EXAMPLE.com/team/app.git", "http.HTTPS://EXAMPLE.com/team/app.git.extraheader"},
        {"line feed as read from git", "https://example.com/team/app.git\n", "http.https://example.com/team/app.git.extraheader"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = authenticated_git(sandbox.root(), {"config", "--list", "--name-only"}, &identity, c.remote);
        ASSERT_TRUE(config.has_value()) << config.error();
        // git prints one name per line and leaves the middle part of a key as written. The added
        // "\n" pins the end of the name; if the remote's own line feed were kept, it would split
        // the key before ".extraheader" and this search would fail.
        EXPECT_NE(config->find(c.key + "\n"), std::string::npos) << *config;
        EXPECT_NE(config->find("credential.helper\n"), std::string::npos);
    }
}

TEST_F(AuthenticatedGit, CredentialProblemsStartNoGit) {
    struct Case {
        const char* name;
        // Runs inside the loop, after the server has started. The functions return void because
        // the ASSERT macros need that; a failed ASSERT in one of them leaves only that function,
        // not the test.
        std::function<void()> setup;
        std::string expected;
    };
    const Case cases[] = {
        {"no token stored", [this] { save_identity(""); },
         "当前身份尚未保存访问令牌；请在“配置 → 身份与认证”中填写令牌并保存。"},
        {"identity deleted meanwhile",
         [this] {
             // Saves a store without any profile over the default one. The caller still holds the
             // identity in memory, which is the situation of an identity deleted while a window
             // still shows it.
             native_identity::IdentityStore store;
             store.path = *native_identity::default_store_path();
             ASSERT_TRUE(store.save().has_value());
         },
         "身份配置无效：身份不存在"},
        {"no entry covers the remote",
         [this] {
             // This changes the fixture's identity for good, so the row stands last. Its save also
             // puts back the identity that the row before removed from the store.
             identity.auth_entries = {{"https://other.example.com/x/y.git", kLogin, false}};
             save_identity();
         },
         "身份配置无效：当前身份的 HTTPS 认证地址与仓库远程地址不匹配；请在“配置”中检查地址，或切换身份"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_server();
        c.setup();
        // The record is emptied after the setup, so that the check for no runs speaks of
        // authenticated_git alone.
        argv_log->clear();
        auto run = authenticated_git(sandbox.root(), {"ls-remote", "--", url()}, &identity, url());
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), c.expected);
        // Two separate proofs: no git process was started, and no request reached the server. The
        // problem was therefore found from the stored identity alone.
        EXPECT_TRUE(argv_log->runs().empty());
        EXPECT_TRUE(server->requests().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Pull

class Pull : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        install_hostile_user_config();
    }
    // Covers the usual case, branch main of origin with the fixture's identity. Tests that vary
    // the remote, the branch or the identity call run_remote directly.
    Result<SnapshotPtr> pull(const Repo& repo) {
        return run_remote(repo.path().string(), "origin", "main", identity);
    }
    // Tells the two kinds of pull apart by their words. The fast-forward attempt carries
    // "--no-rebase", which does not contain "--rebase", so it is not counted here.
    std::size_t rebase_pulls() const { return argv_log->count_with({"pull", "--rebase"}); }
};

TEST_F(Pull, FastForwardNeverRunsTheRebasePull) {
    // The clone is made before the upstream commit, which leaves it one commit behind with nothing
    // of its own: the one shape of history a fast-forward can settle.
    Repo work = work_clone("work");
    const std::string upstream = commit_upstream("a.txt", "a\n");
    // Drops the git runs of the preparation, so the exact count of one fast-forward pull below is
    // that of the pull under test.
    argv_log->clear();
    auto snap = pull(work);
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_EQ((*snap)->head, upstream);
    EXPECT_EQ(argv_log->count_with({"pull", "--ff-only"}), 1u);
    EXPECT_EQ(rebase_pulls(), 0u);
    expect_only_velto_header();
}

TEST_F(Pull, DivergedHistoryFallsBackToTheRebasePull) {
    Repo work = work_clone("work");
    // The local and the upstream commit touch different files, so the histories diverge but the
    // rebase meets no conflict.
    work.commit_file("local.txt", "l\n", "local");
    const std::string upstream = commit_upstream("remote.txt", "r\n");
    auto snap = pull(work);
    ASSERT_TRUE(snap.has_value()) << snap.error();
    // The parent of HEAD is the upstream commit, so the local commit was replayed on top of it. A
    // merge commit would have the old local commit as its first parent instead.
    EXPECT_EQ(work.rev("HEAD~1"), upstream);
    EXPECT_EQ(work.read("local.txt"), "l\n");
    EXPECT_GE(rebase_pulls(), 1u);
    expect_only_velto_header();
}

TEST_F(Pull, ConflictDuringTheRebaseIsExplainedAndABlockedRetryRunsNoNetworkCommand) {
    Repo work = work_clone("work");
    // Both sides rewrite the same file from the same base, so replaying the local commit must
    // conflict.
    work.commit_file("README.md", "local\n", "local");
    commit_upstream("README.md", "remote\n");
    auto first = pull(work);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().starts_with("拉取失败：拉取暂停 · 解决变基冲突\n\n原因：")) << first.error();
    // The conflict is left open on purpose for the user to resolve. The second half of the test
    // depends on this state.
    EXPECT_TRUE(rebase_in_progress(work.path()));
    expect_no_secret(first.error());

    // Requests are compared by number because the first pull has already made some, while the argv
    // record can simply be emptied.
    const auto requests = server->requests().size();
    argv_log->clear();
    auto again = pull(work);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with("拉取失败：变基进行中 · 先完成或取消\n\n")) << again.error();
    EXPECT_NE(again.error().find("仓库已有未完成的变基。"), std::string::npos);
    EXPECT_EQ(server->requests().size(), requests);
    // Not even the fast-forward attempt may run: the unfinished rebase is noticed before any pull
    // command is built.
    EXPECT_EQ(argv_log->count_with({"pull"}), 0u);
}

TEST_F(Pull, HostileRemoteOrBranchNamesAreRefusedBeforeGitSeesThem) {
    Repo work = work_clone("work");
    struct Case {
        const char* name;
        std::string remote;
        std::string branch;
        const char* reason;
    };
    // Each row has one bad name and one good one. As a plain argument, "--upload-pack=..." would
    // be taken by git as an option naming a program to run, and "-x" as a short option; line ends
    // cannot be part of a valid name.
    const Case cases[] = {
        {"remote as option", "--upload-pack=touch pwned", "main", "当前分支的远程名称无效"},
        {"remote with line feed", "origin\nx", "main", "当前分支的远程名称无效"},
        {"branch as option", "origin", "-x", "当前分支的上游分支名称无效"},
        {"branch with carriage return", "origin", "main\r", "当前分支的上游分支名称无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        argv_log->clear();
        auto r = run_remote(work.path().string(), c.remote, c.branch, identity);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("拉取失败：")) << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
        // Both names are counted, the harmless one too. For the first row neither the option-like
        // remote nor "main" may appear in a run, so no command was started with half of the pair.
        EXPECT_EQ(argv_log->count_with({c.remote}) + argv_log->count_with({c.branch}), 0u);
    }
    // This covers the work clone as well: it has to be made without the server, or its requests
    // would be seen here.
    EXPECT_TRUE(server->requests().empty());
}

TEST(PullArgs, ExactCommandLines) {
    struct Case {
        const char* name;
        // Both builders have the same signature, so the table can hold a plain function pointer
        // and one loop checks the two.
        Args (*build)(std::string_view, std::string_view);
        std::string remote;
        std::string branch;
        Args expected;
    };
    // "--no-rebase" in the fast-forward form overrides a pull.rebase setting of the user, which
    // could otherwise turn the first attempt into a rebase. "feature/x y" stays one argument with
    // its blank, because the arguments form a list and pass through no shell that would need
    // quotes.
    const Case cases[] = {
        {"rebasing pull", pull_args, "origin", "main", {"pull", "--rebase", "origin", "main"}},
        {"fast-forward first", fast_forward_pull_args, "origin", "main",
         {"pull", "--no-rebase", "--ff-only", "origin", "main"}},
        {"names passed as they are", pull_args, "team", "feature/x y", {"pull", "--rebase", "team", "feature/x y"}},
        {"names passed as they are, fast-forward", fast_forward_pull_args, "team", "feature/x y",
         {"pull", "--no-rebase", "--ff-only", "team", "feature/x y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.build(c.remote, c.branch), c.expected);
    }
}

TEST_F(Pull, OutsideARepositoryTheMessageIsNotWrapped) {
    const std::string plain = sandbox.dir("plain").string();
    // The message starts with the folder's problem itself, without the "拉取失败：" that run_remote
    // puts before the failures in the other pull tests.
    auto not_repo = run_remote(plain, "origin", "main", identity);
    ASSERT_FALSE(not_repo.has_value());
    EXPECT_TRUE(not_repo.error().starts_with("仓库目录已不再是独立的 Git 仓库：" + plain + "\n")) << not_repo.error();
}

// What a real server or network does to a pull, and the title the user reads.
TEST_F(Pull, EveryServerAnswerGetsItsDiagnosis) {
    // The last two members have defaults, so a row may stop after its title. A row that gives a
    // repository has to spell out the branch as well, since the values are matched by position.
    struct Case {
        const char* name;
        HttpsGitServer::Mode mode;
        std::function<void()> setup;
        const char* title;
        const char* branch = "main";
        const char* repository = nullptr;  // on the server; none: the served one
    };
    // The rows with 401 and 403 in a repository or branch name guard the diagnosis against reading
    // a status out of a name that git repeats in its message: "issue-401" has to be reported as a
    // missing branch, not as refused credentials.
    const Case cases[] = {
        {"wrong token", HttpsGitServer::Mode::Serve, [this] { save_identity("wrong-token-Zk1"); },
         "远程认证失败 · 检查凭据"},
        {"repository course-401 that is not there", HttpsGitServer::Mode::Serve,
         [this] {
             // The entry has to match the changed address, or the run would end at the mismatch
             // between identity and remote and never reach the server.
             identity.auth_entries = {{server->url("team/course-401.git"), kLogin, false}};
             save_identity();
         },
         "拉取失败 · 找不到远程仓库", "main", "team/course-401.git"},
        {"unknown branch issue-401", HttpsGitServer::Mode::Serve, nullptr, "拉取失败 · 上游分支不存在", "issue-401"},
        {"unknown branch issue-403", HttpsGitServer::Mode::Serve, nullptr, "拉取失败 · 上游分支不存在", "issue-403"},
        {"403", HttpsGitServer::Mode::Forbidden, nullptr, "远程 403 · 检查账号权限"},
        {"404", HttpsGitServer::Mode::NotFound, nullptr, "拉取失败 · 找不到远程仓库"},
        {"untrusted certificate", HttpsGitServer::Mode::Serve,
         [this] {
             save_identity();
             // GIT_SSL_CAINFO tells git which certificates to accept for HTTPS. Without it the
             // loopback server's certificate cannot be verified and the connection ends in the TLS
             // handshake.
             sandbox.unset_env("GIT_SSL_CAINFO");
         },
         "拉取失败 · TLS 证书验证异常"},
        {"server never answers", HttpsGitServer::Mode::Hang,
         [this] {
             save_identity();
             // The two seconds are tied to the server having been reached. A slow start of git on
             // a busy machine then cannot turn this row into a timeout before the connection
             // exists.
             runner_testing::cap_wait_after([this] { return server->reached(); }, std::chrono::seconds(2));
         },
         "拉取超时 · 先检查仓库状态"},
        {"no token stored", HttpsGitServer::Mode::Serve, [this] { save_identity(""); },
         "拉取失败 · 当前身份缺少令牌"},
        {"entry for another address", HttpsGitServer::Mode::Serve,
         [this] {
             // The row after this one has no setup and still expects the token to work, so the
             // identity must be back in its usual state when that row begins.
             identity.auth_entries = {{"https://other.example.com/team/app.git", kLogin, false}};
             save_identity();
         },
         "拉取失败 · 认证地址不匹配"},
        {"unknown branch", HttpsGitServer::Mode::Serve, nullptr, "拉取失败 · 上游分支不存在", "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = begin_server_case(c.name, c.mode, c.setup);
        // Redirects origin after the clone exists, because the repository named here is not on the
        // server and could not be cloned.
        if (c.repository) work.git({"remote", "set-url", "origin", server->url(c.repository)});
        argv_log->clear();
        auto r = run_remote(work.path().string(), "origin", c.branch, identity);
        // Ends the case before the first ASSERT. A failed ASSERT returns from the test at once and
        // would skip this step.
        end_server_case();
        ASSERT_FALSE(r.has_value());
        // The general prefix and the title are separate, so both may begin alike: "拉取失败：拉取失败 ·
        // 上游分支不存在" is the full first line for a missing branch. An empty line divides it from the
        // explanation.
        EXPECT_TRUE(r.error().starts_with(std::string("拉取失败：") + c.title + "\n\n")) << r.error();
        // Refused before the rebase pull: only the fast-forward attempt ran.
        EXPECT_EQ(rebase_pulls(), 0u);
        expect_no_secret(r.error());
    }
}

TEST_F(Pull, RedirectIsNotFollowedAndNoHeaderGoesElsewhere) {
    // Gets the same served folder as the first server. A client that followed the redirect would
    // therefore find a working repository there, and its request would be recorded.
    auto elsewhere = std::make_unique<HttpsGitServer>(served, sandbox.dir("elsewhere"));
    start_server(HttpsGitServer::Mode::Redirect, elsewhere->url(""));
    save_identity();
    install_hostile_user_config();  // includes followRedirects = true for the server's address
    Repo work = work_clone("work");
    auto r = pull(work);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("拉取失败：")) << r.error();
    // The status in the message shows that git stopped at the redirect answer itself and not at
    // some earlier failure, which would also leave the second server without requests.
    EXPECT_NE(r.error().find("302"), std::string::npos) << r.error();
    EXPECT_TRUE(elsewhere->requests().empty());
    expect_only_velto_header();
}

// On a machine whose git configuration names nobody, the user the identities serve. git guesses a
// committer from the host name where it can; "useConfigOnly" makes it refuse as it does on a host
// without a domain, so every machine sees the same.
class PullWithoutUserConfig : public Pull {
protected:
    // Pull::SetUp comes first because it installs the user configuration that is read here. Both
    // variants derive from that text, so they differ in the user section alone.
    void SetUp() override {
        Pull::SetUp();
        with_user = test::read_file(config_file());
        const std::string named = "[user]\n\tname = Velto Test\n\temail = velto-test@example.com\n";
        std::string nobody = with_user;
        // Looks for the section literally, with its tabs and line ends. If the harness writes it
        // differently, find returns npos and the ASSERT stops before replace, which would throw
        // for that position.
        const auto at = nobody.find(named);
        ASSERT_NE(at, std::string::npos) << "the sandbox's configuration changed: " << nobody;
        nobody.replace(at, named.size(), "[user]\n\tuseConfigOnly = true\n");
        without_user = nobody;
    }
    fs::path config_file() const { return sandbox.home() / ".gitconfig"; }
    // The fixtures' own commits need a name; the pull runs without one.
    void name_the_user(bool named) const { test::write_file(config_file(), named ? with_user : without_user); }

    // A fresh served repository with main at R, and a work clone of it.
    Repo fresh_twins(const std::string& name) {
        // An earlier row may have stopped while the configuration named nobody, and the steps from
        // here to the first commit of the row need a name.
        name_the_user(true);
        // The served repository and the clone used for writing upstream go together: a writer left
        // over from the row before would still hold that row's history.
        fs::remove_all(served / kRepoPath);
        fs::remove_all(sandbox.root() / "upstream-writer");
        Repo::init_bare(served / kRepoPath);
        // The seed repository outlives the rows and gives each new served repository the same
        // first commit.
        Repo(sandbox.root() / "seed").git({"push", "-q", (served / kRepoPath).string(), "main"});
        return work_clone(name);
    }

    // The two complete texts of the configuration file. name_the_user writes one or the other, so
    // switching back and forth loses nothing.
    std::string with_user, without_user;
};

TEST_F(PullWithoutUserConfig, RebaseCommitsAsTheIdentityAndAnyStopButAConflictIsTakenBack) {
    // Refused: git stopped before its rebase began, so there is nothing to take back. Left: the
    // rebase could not be taken back either, and the message says it is the pull's own.
    enum class Expect { Rebased, TakenBack, Refused, Left, Conflict };
    struct Case {
        const char* name;
        bool with_identity;
        bool https;  // else the remote is the served folder: the server wants the identity's token
        std::function<void(const Repo&)> diverge;  // local commits, after the server's
        Expect expect;
        const char* reason;  // git's words, in the message
    };
    // Two commits in files that the upstream commit does not touch, so a stop can only come from
    // the committer, the signature or the hook, never from a conflict. In the successful row they
    // are HEAD and HEAD~1, with upstream at HEAD~2.
    const auto two_commits = [](const Repo& work) {
        work.commit_file("local-1.txt", "1\n", "local one");
        work.commit_file("local-2.txt", "2\n", "local two");
    };
    const Case cases[] = {
        // The committer goes along with the token's header.
        {"identity commits the copies", true, true, two_commits, Expect::Rebased, nullptr},
        {"no committer anywhere", false, false, two_commits, Expect::TakenBack, "Please tell me who you are"},
        // git says "Could not apply" here too: only its index tells this from a conflict.
        {"a copy that cannot be signed", true, false,
         [&](const Repo& work) {
             // The commits are made before signing is switched on; afterwards they would fail in
             // the fixture. "false" is the standard program that only exits with an error, so each
             // attempt to sign fails during the rebase.
             two_commits(work);
             work.git({"config", "commit.gpgSign", "true"});
             work.git({"config", "gpg.program", "false"});
         },
         Expect::TakenBack, "gpg failed to sign the data"},
        // Another git's lock on the index, taken while the copy failed, stops the abort as well.
        {"a copy that cannot be signed, and the index locked", true, false,
         [&](const Repo& work) {
             two_commits(work);
             const fs::path signer = sandbox.root() / "signer-locking-the-index";
             // The script creates an empty index.lock and then fails as a signer. git takes an
             // existing index.lock as a sign of another process at work and refuses to write the
             // index, which is what aborting the rebase needs to do.
             test::write_file(signer, "#!/bin/sh\n: > '" + (work.path() / ".git" / "index.lock").string() + "'\nexit 1\n");
             fs::permissions(signer, fs::perms::owner_all);
             work.git({"config", "commit.gpgSign", "true"});
             work.git({"config", "gpg.program", signer.string()});
         },
         Expect::Left, "index.lock"},
        {"a hook refusing the rebase", true, false,
         [&](const Repo& work) {
             two_commits(work);
             // A pre-rebase hook that exits with an error makes git give up before it moves
             // anything. git ignores a hook that is not executable, hence the permissions below,
             // and what the hook prints has to reach the user's message.
             test::write_file(work.path() / ".git" / "hooks" / "pre-rebase", "#!/bin/sh\necho not on this branch >&2\nexit 1\n");
             fs::permissions(work.path() / ".git" / "hooks" / "pre-rebase", fs::perms::owner_all);
         },
         Expect::Refused, "not on this branch"},
        {"conflict with the identity", true, false, [](const Repo& work) { work.commit_file("README.md", "local\n", "local"); },
         Expect::Conflict, "could not apply"},
        {"conflict before any copy needs a committer", false, false,
         [](const Repo& work) { work.commit_file("README.md", "local\n", "local"); }, Expect::Conflict,
         "could not apply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = fresh_twins(std::string("work-") + c.name);
        // A remote that is a plain folder needs no token, which is what allows the rows that pull
        // without an identity.
        if (!c.https) work.git({"remote", "set-url", "origin", (served / kRepoPath).string()});
        // Made after the clone, so the local commits that follow diverge from it. It changes
        // README.md, the file the conflict rows change as well.
        commit_upstream("README.md", "remote\n");
        const std::string upstream = Repo(served / kRepoPath).git_line({"rev-parse", "refs/heads/main"});
        c.diverge(work);
        const std::string local_tip = work.head();
        // Taken away only now, when the fixture's commits are done, and given back right after the
        // pull.
        name_the_user(false);
        // Checks the premise of the test: with this configuration git cannot name a committer and
        // its command fails. If it could, the row without a committer would rebase successfully.
        ASSERT_THROW(work.git({"var", "GIT_COMMITTER_IDENT"}), std::runtime_error);
        // Recorded after the local commits and the row's settings, so an equal state after the
        // pull means that the pull itself left nothing behind.
        const test::RepoState before = test::state_of(work);
        argv_log->clear();

        auto pulled = run_remote(work.path().string(), "origin", "main",
                                 c.with_identity ? std::optional(identity) : std::nullopt);
        // Read before the checks below run further git commands in the clone, so it describes what
        // the pull left.
        const bool mid_rebase = rebase_in_progress(work.path());
        // Comes before the ASSERTs, which may leave the test, and before later git runs of the
        // fixture.
        name_the_user(true);
        if (c.expect == Expect::Rebased) {
            ASSERT_TRUE(pulled.has_value()) << pulled.error();
            // Both local commits sit on top of the upstream commit. For the log below, git lists
            // the newest first, so "local two" precedes "local one".
            EXPECT_EQ(work.rev("HEAD~2"), upstream);
            // A rebase keeps each commit's author; the identity committed the copies.
            EXPECT_EQ(work.git({"log", "--format=%s|%an <%ae>|%cn <%ce>", "-2"}),
                      "local two|Velto Test <velto-test@example.com>|Alice <alice@example.com>\n"
                      "local one|Velto Test <velto-test@example.com>|Alice <alice@example.com>\n");
            EXPECT_EQ((*pulled)->head, work.head());
        } else {
            ASSERT_FALSE(pulled.has_value());
            EXPECT_NE(pulled.error().find(c.reason), std::string::npos) << pulled.error();
            expect_no_secret(pulled.error());
        }
        if (c.expect == Expect::TakenBack) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基中途停止，已撤销\n\n原因：")) << pulled.error();
        }
        // A rebase that was undone and one that never began must look the same in the repository.
        // They differ only in the message, which speaks of undoing just in the first case.
        if (c.expect == Expect::TakenBack || c.expect == Expect::Refused) {
            EXPECT_TRUE(pulled.error().starts_with(kPullFailedPrefix)) << pulled.error();
            // The title for a rebase in progress would send the user to finish or cancel something
            // that no longer exists.
            EXPECT_EQ(pulled.error().find("变基进行中"), std::string::npos) << pulled.error();
            // git's hints are for the rebase that is gone.
            EXPECT_EQ(pulled.error().find("rebase --continue"), std::string::npos) << pulled.error();
            EXPECT_FALSE(mid_rebase);
            // git keeps a running rebase in one of these two folders, depending on the method it
            // uses. Either one left behind would make later commands believe that a rebase is
            // still open.
            for (const char* left : {"rebase-merge", "rebase-apply"}) EXPECT_FALSE(fs::exists(work.path() / ".git" / left)) << left;
            EXPECT_EQ(test::state_of(work), before);
            EXPECT_EQ(work.head(), local_tip);
        }
        if (c.expect == Expect::Left) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 变基中途停止，未能撤销\n\n原因：")) << pulled.error();
            // Here the message has to carry two failures: the one that stopped the rebase, and the
            // one that kept it from being undone.
            EXPECT_NE(pulled.error().find("撤销变基失败："), std::string::npos) << pulled.error();
            EXPECT_EQ(pulled.error().find("变基进行中"), std::string::npos) << pulled.error();
            EXPECT_TRUE(mid_rebase);
        }
        if (c.expect == Expect::Conflict) {
            EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取暂停 · 解决变基冲突\n\n原因：")) << pulled.error();
            EXPECT_TRUE(mid_rebase);
            // Entries with unmerged stages in the index are the mark of a true conflict. A failed
            // signature leaves none, although git's wording is the same.
            EXPECT_NE(work.git({"ls-files", "--unmerged"}), "");
        }
        // Holds for the refused row too: the hook only runs once the rebasing pull has started, so
        // each row got past the fast-forward attempt.
        EXPECT_GE(rebase_pulls(), 1u);
        // Name and e-mail reach git through its environment only.
        for (const auto& argv : argv_log->runs()) {
            for (const auto& arg : argv) EXPECT_EQ(arg.find("alice@example.com"), std::string::npos) << arg;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Clone

class Clone : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        install_hostile_user_config();
    }
};

TEST_F(Clone, IntoAnEmptyOrNewFolder) {
    struct Case {
        const char* name;
        fs::path target;
        bool create_first;
        // The default slash checks that a trailing separator is accepted. The row whose folder
        // name ends in a blank sets it to nothing, so that the blank is the last character typed
        // and would be lost if the path were trimmed.
        const char* typed_after = "/";  // typed after the target's path
    };
    const Case cases[] = {
        {"existing empty folder", sandbox.root() / "empty", true},
        {"new folder below missing parents", sandbox.root() / "a" / "b" / "app", false},
        // After the first row, a repository of the name without the blank is beside it.
        {"existing empty folder whose name ends in a blank", sandbox.root() / "empty ", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create_first) fs::create_directories(c.target);
        // The address is given with blanks around it and still has to work, so it is trimmed,
        // while the target's trailing blank has to be kept.
        auto snap = clone_repo("  " + url() + " ", c.target.string() + c.typed_after, identity);
        ASSERT_TRUE(snap.has_value()) << snap.error();
        // canonical resolves symbolic links and the trailing slash, so the comparison holds even
        // where the sandbox's own path contains a link.
        EXPECT_EQ((*snap)->root, fs::canonical(c.target).string());
        EXPECT_EQ((*snap)->branch, "main");
        EXPECT_EQ(Repo(c.target).read("README.md"), "first\n");
    }
    expect_only_velto_header();
}

TEST_F(Clone, RefusesBadAddressesAndTargets) {
    const fs::path busy = sandbox.dir("busy");
    // The folder's only content is a dot file, which a plain listing would not show but which
    // still makes the folder not empty.
    test::write_file(busy / ".hidden", "x");
    test::write_file(sandbox.root() / "file", "x");
    struct Case {
        const char* name;
        std::string url;
        std::string target;
        std::string expected;
    };
    // Capitals in the scheme are refused for a clone, although authenticated_git accepts them for
    // a remote that is already configured. In the last row "new" does not exist, and the final
    // part ".." is no name for a new folder.
    const Case cases[] = {
        {"scheme in capitals", "HTTPS://127.0.0.1/team/app.git", (sandbox.root() / "t").string(),
         "远程地址必须以 HTTPS、HTTP、SSH 或 git@ 开头。"},
        {"option-like address", "--upload-pack=x", (sandbox.root() / "t").string(),
         "远程地址必须以 HTTPS、HTTP、SSH 或 git@ 开头。"},
        {"blank target", url(), "  ", "请输入克隆目标目录。"},
        {"folder with a hidden file", url(), busy.string(), "克隆目标不是空目录：" + busy.string()},
        {"a file", url(), (sandbox.root() / "file").string(), "克隆目标不是空目录：" + (sandbox.root() / "file").string()},
        {"dot-dot name", url(), (sandbox.root() / "new" / "..").string(), "克隆目标目录无效。"},
    };
    argv_log->clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = clone_repo(c.url, c.target, identity);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    EXPECT_EQ(argv_log->count_with({"clone"}), 0u);
    // Valid and invalid addresses alike: with a bad target, the server is not asked even though
    // the address itself would work.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Clone, GitFailureIsReturnedRedactedAndRefusedCredentialsExplained) {
    struct Case {
        const char* name;
        HttpsGitServer::Mode mode;
        std::string token;
        std::string start;
        const char* git_says;
    };
    // When the server refuses the header, git falls back to asking for a user name and fails
    // because nobody can answer, hence its words about Username. The second row has no special
    // explanation and keeps the general prefix before git's text.
    const Case cases[] = {
        {"wrong token", HttpsGitServer::Mode::Serve, "wrong-token-Zk1", "远程认证失败 · 检查凭据\n\nGit 无法用当前 HTTPS 凭据",
         "could not read Username"},
        {"no such repository", HttpsGitServer::Mode::NotFound, kToken, "Git 命令失败：", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_server_case(c.name, c.mode, [&] { save_identity(c.token); });
        // The row's name goes into the target, so a folder left by one row cannot make the next
        // one fail as not empty.
        auto r = clone_repo(url(), (sandbox.root() / (std::string("copy-") + c.name)).string(), identity);
        end_server_case();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.start)) << r.error();
        EXPECT_NE(r.error().find(c.git_says), std::string::npos) << r.error();
        expect_no_secret(r.error());
    }
}

// ---------------------------------------------------------------------------------------------
// A filter program the user's configuration names but this machine lacks: filter.lfs.* where
// git-lfs is not installed. git fails the check-out of a pull or a clone; the user reads that a
// local filter cannot run, which one, and both ways out, and nothing points at the server.

class MissingFilterProgram : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        install_hostile_user_config();
        // Kept as the base for configure_filter, after the hostile configuration is in place.
        user_config = test::read_file(sandbox.home() / ".gitconfig");
    }
    // The user's configuration with these lines of a "filter.lfs" section.
    void configure_filter(const std::string& lines) const {
        // Writes the whole file anew from the kept base, so the second row's filter replaces the
        // first one's and the two do not add up.
        test::write_file(sandbox.home() / ".gitconfig", user_config + "[filter \"lfs\"]\n" + lines);
    }
    // Searches the folders of PATH in order. For "/usr/bin:/bin" the first colon is at 8, so
    // "/usr/bin" is tried and 9 characters are dropped; "/bin" then has no colon and is the last
    // one. An unset PATH counts as empty, and empty elements are skipped.
    static bool on_path(const std::string& program) {
        const char* path = ::getenv("PATH");
        std::string_view rest = path ? path : "";
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string dir(rest.substr(0, colon));
            if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
            // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and
            // the last folder would be tried forever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return false;
    }
    std::string user_config;
};

TEST_F(MissingFilterProgram, PullAndCloneNameTheLocalFilterThatCannotRun) {
    if (on_path("git-lfs")) GTEST_SKIP() << "git-lfs is installed on this machine: no filter program is missing";
    struct Case {
        const char* name;
        // Both variants set "required", which makes git treat a filter that fails as an error.
        // Without it git would carry on with the unfiltered content, and the check-out would
        // succeed.
        const char* filter;  // the lines of the user's "filter.lfs" section
    };
    const Case cases[] = {
        {"long-running filter", "\tprocess = git-lfs filter-process\n\trequired = true\n"},
        {"one-shot filters", "\tsmudge = git-lfs smudge -- %f\n\tclean = git-lfs clean -- %f\n\trequired = true\n"},
    };
    // Work clones made before the served repository asks for the filter, and their twins, which
    // git alone pulls from the served folder.
    std::vector<std::pair<Repo, Repo>> clones;
    // One pair for each row, in the order of the table, because a row needs a clone that has not
    // yet seen the new commits. No filter is configured at this point, so cloning cannot fail on
    // one.
    for (const auto& c : cases) {
        clones.emplace_back(work_clone(std::string("work-") + c.name),
                            Repo::clone((served / kRepoPath).string(), sandbox.root() / (std::string("twin-") + c.name)));
    }
    const std::string before = clones.front().first.rev("HEAD");
    // The attribute has to be in the repository for the filter to apply to a.bin. The commits
    // themselves go through, as a filter that is named but not configured does nothing.
    commit_upstream(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    commit_upstream("a.bin", "large\n");
    // Counts by index because the rows and the pairs of clones are matched by position.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        configure_filter(c.filter);
        const auto& [work, twin] = clones[i];
        // A control without the program under test: plain git has to fail here, and for the
        // missing filter. If it does not, the expectations below would mean nothing, so both
        // checks are ASSERTs.
        auto twin_pull = test::run_process({"git", "-C", twin.path().string(), "pull", "--no-rebase", "--ff-only", "origin", "main"});
        ASSERT_NE(twin_pull.exit_code, 0) << twin_pull.out;
        ASSERT_NE(twin_pull.err.find("git-lfs: not found"), std::string::npos) << twin_pull.err;

        auto pulled = run_remote(work.path().string(), "origin", "main", identity);
        ASSERT_FALSE(pulled.has_value());
        auto cloned = clone_repo(url(), (sandbox.root() / (std::string("clone-") + c.name)).string(), identity);
        ASSERT_FALSE(cloned.has_value());
        // The pull puts its general prefix before the title, while the clone starts with the title
        // itself. The explanation that follows is the same, and the loop below checks it for both.
        EXPECT_TRUE(pulled.error().starts_with("拉取失败：拉取失败 · 本地过滤程序无法运行\n\n原因：Git 在本机检出或读入文件时要运行 Git 配置中"))
            << pulled.error();
        EXPECT_TRUE(cloned.error().starts_with(std::string(native_monitor::kMissingFilterTitle) + "\n\nGit 在本机检出或读入文件时要运行 Git 配置中"))
            << cloned.error();
        for (const std::string& message : {pulled.error(), cloned.error()}) {
            EXPECT_NE(message.find("的程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。"), std::string::npos)
                << message;
            EXPECT_NE(message.find("安装“git-lfs”并确认它在 PATH 中；如果不需要这个过滤器，从 Git 配置中移除"), std::string::npos) << message;
            EXPECT_NE(message.find("git-lfs: not found"), std::string::npos) << message;
            // A filter that cannot run must not be reported as trouble with the remote service,
            // even though the failure shows up in a pull or a clone.
            EXPECT_EQ(message.find("远程服务异常"), std::string::npos) << message;
            expect_no_secret(message);
        }
        EXPECT_NE(cloned.error().find("Clone succeeded, but checkout failed"), std::string::npos) << cloned.error();
        // git alone left its clone where the program's pull left this one.
        EXPECT_EQ(work.rev("HEAD"), before);
        EXPECT_EQ(twin.rev("HEAD"), before);
    }
}

// ---------------------------------------------------------------------------------------------
// Guards without a server

TEST(ChangedAuthScopeUrls, ListsEntriesMissingFromTheOtherSide) {
    using E = native_identity::AuthEntry;
    // Three entries against four: "a" gets another user, "b" another flag, "c" stays equal and "d"
    // is new. An entry counts as the same only if all its parts agree, so "a" and "b" are missing
    // from both sides.
    const std::vector<E> a = {{"https://h/a", "u", false}, {"https://h/b", "u", false}, {"https://h/c", "u", false}};
    EXPECT_TRUE(changed_auth_scope_urls(a, a).empty());
    const std::vector<E> b = {{"https://h/a", "v", false}, {"https://h/b", "u", true}, {"https://h/c", "u", false},
                              {"https://h/d", "u", false}};
    // First what the second list lacks, then what the first list lacks, each in its own order: a,
    // b and then a, b, d. A changed entry therefore appears twice, as duplicates are not removed.
    EXPECT_EQ(changed_auth_scope_urls(a, b),
              (std::vector<std::string>{"https://h/a", "https://h/b", "https://h/a", "https://h/b", "https://h/d"}));
}

class BindingTarget : public test::SandboxTest {};

TEST_F(BindingTarget, ReportsChangedEntriesOrRemote) {
    Repo repo = Repo::init(sandbox.dir("repo"));
    repo.add_remote("origin", "https://gitee.com/team/app.git");
    native_identity::IdentityProfile who;
    who.id = "id-x";
    who.auth_entries = {{"https://gitee.com/team", "u", false}, {"https://gitee.com", "u", false}};
    const auto path = repo.path().string();
    const std::string remote = "https://gitee.com/team/app.git";
    // The base line for the cases below: same remote, same entries. Each later step then changes
    // one thing against it.
    EXPECT_TRUE(binding_target_unchanged(path, remote, who.auth_entries, who).has_value());

    auto reordered = who.auth_entries;
    // The same two entries in another order already count as a change, so the comparison goes by
    // position.
    std::swap(reordered[0], reordered[1]);
    auto changed = binding_target_unchanged(path, remote, reordered, who);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "验证期间身份的仓库认证已变更，请重新验证关联。");

    repo.git({"remote", "set-url", "origin", "https://gitee.com/team/other.git"});
    // The entries are the unchanged ones again, so only the remote's new address can cause this
    // refusal.
    auto moved = binding_target_unchanged(path, remote, who.auth_entries, who);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "验证期间当前仓库的远程地址已变更，请重新验证关联。");

    repo.git({"remote", "set-url", "origin", "git@gitee.com:team/app.git"});
    // An SSH address cannot be read as an HTTPS remote at all. This gets a message of its own,
    // with the reason placed between the opening words and the request to verify again.
    auto unreadable = binding_target_unchanged(path, remote, who.auth_entries, who);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with("验证期间无法再读取当前仓库的 HTTPS 远程：此仓库的远程不是 HTTPS；"))
        << unreadable.error();
    EXPECT_TRUE(unreadable.error().ends_with(" 请重新验证关联。"));
}

TEST_F(BindingTarget, GitMetadataCheckReadsOnlyTheFileSystem) {
    Repo::init(sandbox.dir("repo"));
    // In a linked worktree .git is a file that points to the real folder. This one points nowhere
    // and is still accepted, so the check sees that .git exists and does not follow it.
    test::write_file(sandbox.root() / "worktree" / ".git", "gitdir: elsewhere\n");
    test::write_file(sandbox.root() / "file", "x");
    EXPECT_TRUE(recent_repo_has_git_metadata((sandbox.root() / "repo").string()));
    EXPECT_TRUE(recent_repo_has_git_metadata((sandbox.root() / "worktree").string()));
    EXPECT_FALSE(recent_repo_has_git_metadata(sandbox.dir("plain").string()));
    EXPECT_FALSE(recent_repo_has_git_metadata((sandbox.root() / "file").string()));
    // A path that does not exist is answered with false, like a folder without .git, and not with
    // an error.
    EXPECT_FALSE(recent_repo_has_git_metadata((sandbox.root() / "missing").string()));
}

TEST(NonBlankLines, KeepsLinesWithContentUntrimmed) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {}},
        {"only blank lines", "\n  \n\t\r\n", {}},
        {"one line without end", "https://a/x", {"https://a/x"}},
        {"CRLF ends", "one\r\ntwo\r\n", {"one", "two"}},
        {"spaces kept", "  padded  \n", {"  padded  "}},
        {"blank between", "a\n\n \nb\n", {"a", "b"}},
        {"lone CR without LF stays", "a\r", {"a\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A CR is dropped only as part of a CRLF end: "one\r\n" gives "one", while "a\r" without a
        // line feed keeps it. Blank lines are left out, but a line with content keeps its spaces
        // on both sides.
        auto lines = non_blank_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
    }
}

class SingleRemoteUrl : public test::SandboxTest {};

TEST_F(SingleRemoteUrl, OneSharedAddressOrTheRefusal) {
    const std::string refusal = "此远程配置了多个地址或单独的推送地址，无法安全校验选择性推送目标。";
    struct Case {
        const char* name;
        // Each inner list is the arguments of one git command, run in order after origin has been
        // added; an empty setup leaves the single address.
        std::vector<std::vector<std::string>> setup;
        std::string expected;  // the URL, or the message
    } cases[] = {
        {"one address", {}, "https://example.com/team/app.git"},
        {"a second fetch address", {{"remote", "set-url", "--add", "origin", "https://example.com/b.git"}}, refusal},
        {"a separate push address", {{"remote", "set-url", "--push", "origin", "https://example.com/b.git"}}, refusal},
        {"the same push address set apart",
         {{"remote", "set-url", "--push", "origin", "https://example.com/team/app.git"}},
         "https://example.com/team/app.git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = Repo::init(sandbox.dir(c.name));
        repo.add_remote("origin", "https://example.com/team/app.git");
        for (const auto& args : c.setup) repo.git(args);
        auto url = remote_url(repo.path(), "origin");
        // One column serves both outcomes, the address on success and the message on failure. The
        // last row shows that a push address is compared by value: setting it apart is no reason
        // to refuse as long as it equals the fetch address.
        EXPECT_EQ(url ? *url : url.error(), c.expected);
    }
    Repo bare = Repo::init(sandbox.dir("no remote"));
    auto missing = remote_url(bare.path(), "origin");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Git 命令失败：")) << missing.error();
    // A name that looks like an option is refused with a message of its own. The repository has no
    // remote, so a name handed on to git would have given the "Git 命令失败：" of the check before.
    auto option = remote_url(bare.path(), "--all");
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error(), "远程名称无效。");
}

class Trigger : public test::RemoteTest {};

TEST_F(Trigger, RunsOnceBeforeTheFirstMatchingGitRun) {
    Repo work = work_clone("work");
    const std::string served_repo = (served / kRepoPath).string();
    // Taken before the trigger is armed, as the expected target of the new ref.
    const std::string before = Repo(served / kRepoPath).git_line({"rev-parse", "refs/heads/main"});
    // Between the client's look at the server and its push, somebody else moves main.
    argv_log->trigger_once("update-ref", "git -C '" + served_repo + "' update-ref refs/heads/moved refs/heads/main\n"
                                         "echo fired\n");
    EXPECT_FALSE(argv_log->trigger_fired());
    // The first matching command after arming. The script has to have finished by the time this
    // returns, since its output and its effect are checked right away.
    work.git({"update-ref", "refs/heads/first", "HEAD"});
    EXPECT_TRUE(argv_log->trigger_fired());
    EXPECT_EQ(argv_log->trigger_output(), "fired\n");
    EXPECT_EQ(Repo(served / kRepoPath).git_line({"rev-parse", "refs/heads/moved"}), before);
    // Once only: a second matching run leaves the served repository alone.
    Repo(served / kRepoPath).git({"update-ref", "-d", "refs/heads/moved"});
    // The ref was deleted just before, so if the trigger fired again it would be back. "--verify"
    // makes rev-parse fail for a missing ref, which the fixture turns into the exception expected
    // below.
    work.git({"update-ref", "refs/heads/second", "HEAD"});
    EXPECT_THROW(Repo(served / kRepoPath).git_line({"rev-parse", "--verify", "refs/heads/moved"}), std::runtime_error);
}

}  // namespace
}  // namespace velto
