// Every kind of run that reaches the server, against the loopback HTTPS server: the right token
// works, and credentials the server refuses read as the fetch diagnosis words them, followed by
// git's redacted text. RemoteTest::TearDown proves that no argv of git or of its children, and no
// file, held a token or its Base64 form.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <tuple>

#include "branches/branch_operations.h"
#include "git/gui_thread_guard.h"
#include "git/remote.h"
#include "git/snapshot.h"
#include "push/selective_push.h"
#include "support/remote_harness.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::HttpsGitServer;
using test::Repo;
namespace branches = native_branch_tree;
namespace push = native_selective_push;

// What the server makes of the run's credentials.
struct Answer {
    const char* name;
    HttpsGitServer::Mode mode;
    const char* token;  // null: the right one
    const char* title;  // null: the run succeeds, or with `pull_title` fails as no refusal
    const char* advice;
    const char* git_says;
    int error_status = 500;  // Mode::Error: the status, and the body git prints as the server's lines
    const char* error_body = "";
    const char* pull_title = nullptr;  // what the pull titles a failure that is no refusal; other runs keep git's message
};

constexpr const char* k403Advice = "请检查当前 velto 身份的访问令牌是否有效、令牌是否具备仓库访问范围，以及该账号是否有此私有仓库的读取权限。";

const Answer kAnswers[] = {
    {"RightToken", HttpsGitServer::Mode::Serve, nullptr, nullptr, nullptr, nullptr},
    // With prompts off git reports the refused token as a user name it could not ask for.
    {"WrongToken", HttpsGitServer::Mode::Serve, "wrong-token-Zk1", "远程认证失败 · 检查凭据",
     "Git 无法用当前 HTTPS 凭据或 SSH 密钥完成认证。请检查当前身份的令牌是否有效、账号是否有仓库权限，或检查系统 Git 凭据与 SSH "
     "密钥；提交姓名和邮箱不用于远程登录。",
     "could not read Username"},
    {"Forbidden", HttpsGitServer::Mode::Forbidden, nullptr, "远程 403 · 检查账号权限", k403Advice, "403"},
    // An error whose body holds curl's or a status's words: the server's own lines, never its status.
    {"ServerErrorBodyQuotesCurl", HttpsGitServer::Mode::Error, nullptr, nullptr, nullptr, "The requested URL returned error: 500", 500,
     "curl: (22) The requested URL returned error: 403\nHTTP 401\n", "拉取失败 · 远程服务异常"},
    {"NotFoundBodySays403", HttpsGitServer::Mode::Error, nullptr, nullptr, nullptr, "' not found", 404, "HTTP 403\n",
     "拉取失败 · 找不到远程仓库"},
    {"RateLimitBodySays401", HttpsGitServer::Mode::Error, nullptr, nullptr, nullptr, "The requested URL returned error: 429", 429,
     "status code 401\n", "拉取失败 · 远程请求受限"},
    // A real 403 stays one, whatever its body says.
    {"ForbiddenBodySays401", HttpsGitServer::Mode::Error, nullptr, "远程 403 · 检查账号权限", k403Advice,
     "The requested URL returned error: 403", 403, "returned error: 401\n"},
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

// None of the refusal rows' titles.
void expect_no_refusal(const std::string& message) {
    for (const char* refusal : {"远程认证失败", "远程 403", "远程访问被拒绝"}) {
        EXPECT_EQ(message.find(refusal), std::string::npos) << message;
    }
}

// The runs of the program that reach the server.
enum class Kind { Pull, Clone, Push, SelectivePush, ServerCreate, ServerDelete, ServerRename, FetchAndCheckOut };

struct RunKind {
    const char* name;
    Kind kind;
};

const RunKind kKinds[] = {
    {"Pull", Kind::Pull},
    {"Clone", Kind::Clone},
    {"Push", Kind::Push},
    {"SelectivePush", Kind::SelectivePush},
    {"ServerBranchCreate", Kind::ServerCreate},
    {"ServerBranchDelete", Kind::ServerDelete},
    {"ServerBranchRename", Kind::ServerRename},
    {"FetchAndCheckOut", Kind::FetchAndCheckOut},
};

void PrintTo(const RunKind& k, std::ostream* os) { *os << k.name; }

class ServerRuns : public test::RemoteTest, public ::testing::WithParamInterface<std::tuple<Answer, RunKind>> {
protected:
    fs::path bare() const { return served / kRepoPath; }

    // The served repository gains dev, one commit past main; its work clone is two commits ahead
    // on main.
    Repo twin_repositories(const std::string& name) {
        Repo writer = Repo::clone(bare().string(), sandbox.root() / "dev-writer");
        writer.git({"switch", "-q", "-c", "dev"});
        dev_tip = writer.commit_file("dev.txt", "d\n", "dev work");
        writer.git({"push", "-q", "origin", "dev"});
        main_tip = writer.rev("main");
        Repo work = work_clone(name);
        // Two: the push dialog offers the ticked commits alone from two on.
        work.commit_file("ahead-1.txt", "1\n", "ahead one");
        work.commit_file("ahead-2.txt", "2\n", "ahead two");
        return work;
    }

    push::PushDialog push_dialog(const Repo& work) const {
        runner_testing::OffGuiThread off_gui;  // the test's own read, as the dialog's loader makes it
        auto snap = snapshot(fs::canonical(work.path()));
        EXPECT_TRUE(snap.has_value()) << snap.error();
        if (!snap) return {};
        auto dialog = push::PushDialog::load(**snap);
        EXPECT_TRUE(dialog.has_value()) << dialog.error();
        if (!dialog) return {};
        for (auto& t : dialog->targets) t.selected = t.name == "origin/main";
        return std::move(*dialog);
    }

    std::string main_tip, dev_tip;
};

TEST_P(ServerRuns, ARefusalReadsAsTheFetchDiagnosisWordsItAndTheRightTokenWorks) {
    const auto& [a, k] = GetParam();
    if (a.mode == HttpsGitServer::Mode::Error) {
        HttpsGitServer::Options answer;
        answer.mode = a.mode;
        answer.error_status = a.error_status;
        answer.error_body = a.error_body;
        start_server(std::move(answer));
    } else if (a.mode != HttpsGitServer::Mode::Serve) {
        start_server(a.mode);
    }
    install_hostile_user_config();
    save_identity(a.token ? a.token : kToken);
    Repo work = twin_repositories("work");
    const std::string repo = work.path().string();
    const std::optional<native_identity::IdentityProfile> who = identity;
    Result<SnapshotPtr> done = fail(std::string("no run"));
    switch (k.kind) {
        case Kind::Pull: done = run_remote(repo, "origin", "main", who); break;
        case Kind::Clone: done = clone_repo(url(), (sandbox.root() / "clone").string(), who); break;
        case Kind::Push: done = push::push_to_targets(push_dialog(work), who); break;
        case Kind::SelectivePush: {
            auto dialog = push_dialog(work);
            ASSERT_TRUE(dialog.selection);
            for (auto& c : dialog.selection->commits) c.selected = true;
            done = push::push_selected(std::move(*dialog.selection), who);
            break;
        }
        case Kind::ServerCreate: done = branches::create_remote_branch(repo, "origin/main", main_tip, "feature", who); break;
        case Kind::ServerDelete: done = branches::delete_remote_branch(repo, "origin/dev", dev_tip, who); break;
        case Kind::ServerRename: done = branches::rename_remote_branch(repo, "origin/dev", dev_tip, "topic", who); break;
        case Kind::FetchAndCheckOut:
            done = branches::fetch_and_checkout_remote_branch(repo, "origin/dev", "dev-here", dev_tip, who);
            break;
    }
    end_server_case();
    if (!a.title && !a.pull_title) {
        EXPECT_TRUE(done.has_value()) << done.error();
        return;
    }
    ASSERT_FALSE(done.has_value());
    const std::string& message = done.error();
    if (!a.title) {
        EXPECT_TRUE(message.starts_with(k.kind == Kind::Pull ? std::string(kPullFailedPrefix) + a.pull_title + "\n\n"
                                                             : std::string("Git 命令失败："))) << message;
        EXPECT_NE(message.find(a.git_says), std::string::npos) << message;
        // git printed the body, so the words were there to be misread.
        const std::string_view body(a.error_body);
        EXPECT_NE(message.find("remote: " + std::string(body.substr(0, body.find('\n')))), std::string::npos) << message;
        expect_no_refusal(message);
        expect_no_secret(message);
        return;
    }
    // The pull keeps its own frame around the rows: its prefix, and git's text under its header.
    const std::string head = k.kind == Kind::Pull ? std::string(kPullFailedPrefix) + a.title + "\n\n" + a.advice +
                                                         "\n\nGit 错误（已隐藏凭据）：\n"
                                                   : std::string(a.title) + "\n\n" + a.advice + "\n\nGit 返回：Git 命令失败：";
    EXPECT_TRUE(message.starts_with(head)) << message;
    EXPECT_NE(message.find(a.git_says, head.size()), std::string::npos) << message;
    expect_no_secret(message);
}

INSTANTIATE_TEST_SUITE_P(ServerAnswers, ServerRuns, ::testing::Combine(::testing::ValuesIn(kAnswers), ::testing::ValuesIn(kKinds)),
                         [](const auto& cell) {
                             return std::string(std::get<0>(cell.param).name) + "_" + std::get<1>(cell.param).name;
                         });

// Names that hold "401" or "403" (a branch, a repository) beside a server that answers, and a hook
// that declines pushes in curl's and a status's words: no run reads them as refused credentials,
// each keeps git's own message.
class NamedServerRuns : public test::RemoteTest {
protected:
    fs::path bare() const { return served / kRepoPath; }
};

TEST_F(NamedServerRuns, DigitsInsideANameAndAHooksWordsNeverReadAsRefusedCredentials) {
    install_hostile_user_config();
    const std::string missing_repository = server->url("team/course-401.git");
    identity.auth_entries.push_back({missing_repository, kLogin, false});
    save_identity();
    // The server holds issue-401 at main's tip; the work clone is two commits ahead of both.
    Repo writer = Repo::clone(bare().string(), sandbox.root() / "writer");
    writer.git({"push", "-q", "origin", "main:refs/heads/issue-401"});
    const std::string tip = writer.rev("main");
    Repo work = work_clone("work");
    work.commit_file("ahead-1.txt", "1\n", "ahead one");
    work.commit_file("ahead-2.txt", "2\n", "ahead two");
    const std::string repo = work.path().string();
    const std::optional<native_identity::IdentityProfile> who = identity;
    // From here on the server's hook declines every push, in curl's and a status's words: its first
    // line stands right after the runner's frame, one more after its own progress, one in colour.
    test::write_file(bare() / "hooks" / "pre-receive",
                     "#!/bin/sh\n"
                     "echo 'curl: (22) The requested URL returned error: 403' >&2\n"
                     "echo 'issue-401 and issue-403 are frozen: HTTP 401' >&2\n"
                     "printf 'checking 1/2\\rstatus code 401, Access denied, Authentication failed\\n' >&2\n"
                     "printf '\\033[31mThe requested URL returned error: 401\\033[m\\n' >&2\n"
                     "exit 1\n");
    fs::permissions(bare() / "hooks" / "pre-receive", fs::perms::owner_all, fs::perm_options::replace);

    auto dialog_for = [&](const std::string& target) {
        runner_testing::OffGuiThread off_gui;
        auto snap = snapshot(fs::canonical(work.path()));
        EXPECT_TRUE(snap.has_value()) << snap.error();
        auto dialog = push::PushDialog::load(**snap);
        EXPECT_TRUE(dialog.has_value()) << dialog.error();
        for (auto& t : dialog->targets) t.selected = t.name == target;
        return std::move(*dialog);
    };
    struct Case {
        const char* name;
        std::function<Result<SnapshotPtr>()> run;
        const char* git_says;
        const char* title;  // null: git's own message, as the run returned it
    };
    const Case cases[] = {
        {"server branch issue-401 deleted, the hook declines",
         [&] { return branches::delete_remote_branch(repo, "origin/issue-401", tip, who); },
         "issue-401 (pre-receive hook declined)", nullptr},
        {"server branch issue-401 renamed to issue-403, the hook declines",
         [&] { return branches::rename_remote_branch(repo, "origin/issue-401", tip, "issue-403", who); },
         "issue-403 (pre-receive hook declined)", nullptr},
        {"server branch issue-403 created, the hook declines",
         [&] { return branches::create_remote_branch(repo, "origin/main", tip, "issue-403", who); },
         "issue-403 (pre-receive hook declined)", nullptr},
        {"push to issue-401, the hook declines", [&] { return push::push_to_targets(dialog_for("origin/issue-401"), who); },
         "-> issue-401 (pre-receive hook declined)", nullptr},
        {"ticked commits to issue-401, the hook declines",
         [&] {
             work.git({"branch", "-q", "--set-upstream-to=origin/issue-401"});
             auto dialog = dialog_for("origin/issue-401");
             EXPECT_TRUE(dialog.selection);
             if (!dialog.selection) return Result<SnapshotPtr>(fail(std::string("no selection")));
             for (auto& c : dialog.selection->commits) c.selected = true;
             return push::push_selected(std::move(*dialog.selection), who);
         },
         "-> issue-401 (pre-receive hook declined)", nullptr},
        {"clone of repository course-401 that is not there",
         [&] { return clone_repo(missing_repository, (sandbox.root() / "clone").string(), who); },
         "team/course-401.git/' not found", nullptr},
        {"check-out of issue-401, gone from the server",
         [&] {
             test::run_git(bare(), {"update-ref", "-d", "refs/heads/issue-401"});
             return branches::fetch_and_checkout_remote_branch(repo, "origin/issue-401", "here-401", tip, who);
         },
         "couldn't find remote ref refs/heads/issue-401", nullptr},
        {"pull of issue-401, gone from the server", [&] { return run_remote(repo, "origin", "issue-401", who); },
         "couldn't find remote ref issue-401", "拉取失败 · 上游分支不存在"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<SnapshotPtr> done = c.run();
        ASSERT_FALSE(done.has_value());
        const std::string& message = done.error();
        if (c.title) {
            EXPECT_TRUE(message.starts_with(std::string(kPullFailedPrefix) + c.title + "\n\n")) << message;
        } else {
            EXPECT_TRUE(message.starts_with("Git 命令失败：")) << message;
        }
        EXPECT_NE(message.find(c.git_says), std::string::npos) << message;
        // A declined push shows the hook's words, so they were there to be misread.
        if (message.find("(pre-receive hook declined)") != std::string::npos) {
            EXPECT_NE(message.find("remote: curl: (22) The requested URL returned error: 403"), std::string::npos) << message;
        }
        expect_no_refusal(message);
        expect_no_secret(message);
    }
}

}  // namespace
}  // namespace velto
