// The monitor's fetch and queries: remote choice, the fetch command line, SSH refusals, the
// behind count, and failed fetches explained, the HTTPS ones against the loopback server.
#include "git/monitor/fetch.h"

#include <gtest/gtest.h>

#include <functional>

#include "git/failure_reading.h"
#include "git/monitor/redaction.h"
#include "git/remote.h"
#include "git/run_hook.h"
#include "support/remote_harness.h"

namespace velto::native_monitor {
namespace {

namespace fs = std::filesystem;
using test::HttpsGitServer;
using test::Repo;

const Args kHttpsFetch = {"-c", "credential.interactive=false", "-c", "core.askPass=", "fetch", "--prune",
                          "--no-recurse-submodules", "--no-auto-gc", "--", "origin"};
constexpr const char* kSshCommand = "core.sshCommand=ssh -o BatchMode=yes -o ConnectTimeout=15 -o StrictHostKeyChecking=yes";
constexpr const char* kCustomSsh =
    "此仓库使用自定义 SSH 传输；velto 暂不能保证该传输无交互，已跳过获取且未覆盖配置。请使用默认 OpenSSH、SSH agent 或 HTTPS 令牌认证。";

class FetchQueries : public test::SandboxTest {};

TEST_F(FetchQueries, ChoosesTheTrackingRemoteElseOriginElseTheOnlyOne) {
    struct Case {
        const char* name;
        std::vector<std::string> remotes;
        std::string tracking;  // branch.main.remote, "" for none
        bool detached;
        std::optional<std::string> expected;
        const char* message;
    };
    const Case cases[] = {
        {"tracking remote wins", {"origin", "up"}, "up", false, "up", nullptr},
        {"tracks a local branch: none, no fallback", {"origin"}, ".", false, std::nullopt, nullptr},
        {"detached, origin among several", {"upstream", "origin"}, "", true, "origin", nullptr},
        {"only remote", {"mine"}, "", false, "mine", nullptr},
        {"no remote", {}, "", false, std::nullopt, nullptr},
        {"several without origin", {"a", "b"}, "", true, std::nullopt,
         "当前分支没有设置跟踪远程，且仓库有多个远程（没有 origin）；请先配置当前分支的上游，避免从错误的远程获取。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo = Repo::init(sandbox.dir("r" + std::to_string(n++)));
        repo.commit_file("f", "1", "one");
        for (const auto& r : c.remotes) repo.add_remote(r, "https://example.com/" + r + ".git");
        if (!c.tracking.empty()) repo.git({"config", "branch.main.remote", c.tracking});
        if (c.detached) repo.git({"checkout", "-q", "--detach"});
        auto got = fetch_remote(repo.path());
        if (c.message) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.message);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.expected);
        }
    }
}

TEST_F(FetchQueries, OptionalConfigTellsUnsetFromEmpty) {
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.git({"config", "velto.empty", ""});
    repo.git({"config", "velto.value", " v "});
    EXPECT_EQ(*optional_config(repo.path(), "velto.unset"), std::nullopt);
    EXPECT_EQ(*optional_config(repo.path(), "velto.empty"), std::optional<std::string>(""));
    EXPECT_EQ(*optional_config(repo.path(), "velto.value"), std::optional<std::string>("v"));
    // Found in the user's global file too.
    EXPECT_EQ(*optional_config(repo.path(), "user.name"), std::optional<std::string>("Velto Test"));
    Repo broken = Repo::init(sandbox.dir("broken"));
    test::write_file(broken.path() / ".git" / "config", "[core\n");
    auto bad = optional_config(broken.path(), "velto.value");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Git 命令失败：")) << bad.error();
}

TEST(SshUrl, Classification) {
    struct Case {
        const char* url;
        bool ssh;
    };
    const Case cases[] = {
        {"ssh://git@host/x.git", true}, {"git+ssh://host/x", true},   {"git@gitee.com:team/app.git", true},
        {"host:path", true},            {"SSH://host/x", false},      {"https://host/x.git", false},
        {"C:/repos/x", false},          {"./a:b", false},             {"/srv/a:b", false},
        {"a\\b:c", false},              {"file:///srv/x", false},     {"plain-path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_ssh_url(c.url), c.ssh);
    }
}

TEST_F(FetchQueries, FetchArgumentsForHttpsAndPlainSsh) {
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.add_remote("origin", "https://example.com/team/app.git");
    EXPECT_EQ(*fetch_arguments(repo.path(), "origin"), kHttpsFetch);

    repo.git({"remote", "set-url", "origin", "git@example.com:team/app.git"});
    Args ssh = kHttpsFetch;
    ssh.insert(ssh.begin() + 4, {"-c", kSshCommand});
    EXPECT_EQ(*fetch_arguments(repo.path(), "origin"), ssh);
    // An empty GIT_SSH_COMMAND is no custom transport.
    sandbox.set_env("GIT_SSH_COMMAND", "");
    EXPECT_EQ(*fetch_arguments(repo.path(), "origin"), ssh);
}

TEST_F(FetchQueries, CustomSshTransportsAndBadRemoteNamesAreRefused) {
    struct Case {
        const char* name;
        const char* env;      // set to "x"
        const char* config;   // set in the repository
        const char* value;
        const char* remote;
        const char* expected;
    };
    const Case cases[] = {
        {"GIT_SSH_COMMAND", "GIT_SSH_COMMAND", nullptr, nullptr, "origin", kCustomSsh},
        {"GIT_SSH", "GIT_SSH", nullptr, nullptr, "origin", kCustomSsh},
        {"GIT_SSH_VARIANT", "GIT_SSH_VARIANT", nullptr, nullptr, "origin", kCustomSsh},
        {"core.sshCommand even empty", nullptr, "core.sshCommand", "", "origin", kCustomSsh},
        {"ssh.variant", nullptr, "ssh.variant", "simple", "origin", kCustomSsh},
        {"remote as option", nullptr, nullptr, nullptr, "-origin", "当前分支的远程名称无效；请检查仓库远程配置。"},
        {"remote with line feed", nullptr, nullptr, nullptr, "ori\ngin", "当前分支的远程名称无效；请检查仓库远程配置。"},
        {"remote with carriage return", nullptr, nullptr, nullptr, "origin\r", "当前分支的远程名称无效；请检查仓库远程配置。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox scope;  // restores the environment after each row
        Repo repo = Repo::init(scope.dir("r" + std::to_string(n++)));
        repo.add_remote("origin", "ssh://git@example.com/team/app.git");
        if (c.env) scope.set_env(c.env, "x");
        if (c.config) repo.git({"config", c.config, c.value});
        auto got = fetch_arguments(repo.path(), c.remote);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
    }
}

TEST_F(FetchQueries, SshFetchHandsTheBatchOptionsToSsh) {
    const fs::path record = sandbox.root() / "ssh-argv";
    test::write_file(sandbox.bin() / "ssh", "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                                "'\necho 'fake ssh: no server here' >&2\nexit 255\n");
    fs::permissions(sandbox.bin() / "ssh", fs::perms::owner_all, fs::perm_options::replace);
    sandbox.prepend_path(sandbox.bin());
    Repo repo = Repo::init(sandbox.dir("r"));
    repo.commit_file("f", "1", "one");
    repo.add_remote("origin", "git@example.invalid:team/app.git");
    auto fetched = fetch_snapshot(repo.path(), std::nullopt);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_NE(fetched.error().find("fake ssh: no server here"), std::string::npos) << fetched.error();
    const std::string argv = test::read_file(record);
    for (const char* option : {"-o\nBatchMode=yes\n", "-o\nConnectTimeout=15\n", "-o\nStrictHostKeyChecking=yes\n",
                               "git@example.invalid\n"}) {
        EXPECT_NE(argv.find(option), std::string::npos) << argv;
    }
    // The user's configuration is left as it was.
    EXPECT_EQ(*optional_config(repo.path(), "core.sshCommand"), std::nullopt);
}

TEST_F(FetchQueries, ReadHead) {
    Repo repo = Repo::init(sandbox.dir("r"));
    EXPECT_EQ(*read_head(repo.path()), std::nullopt);
    const std::string id = repo.commit_file("f", "1", "one");
    EXPECT_EQ(*read_head(repo.path()), std::optional<std::string>(id));
    auto outside = read_head(sandbox.dir("plain"));
    ASSERT_FALSE(outside.has_value());
    EXPECT_TRUE(outside.error().starts_with("Git 命令失败：")) << outside.error();
}

TEST_F(FetchQueries, BehindCountOverAFileRemote) {
    Repo upstream = Repo::init(sandbox.dir("up"));
    upstream.commit_file("f", "1", "one");
    Repo work = Repo::clone(upstream.path().string(), sandbox.root() / "work");
    upstream.commit_file("f", "2", "two");
    upstream.commit_file("f", "3", "three");
    native_identity::IdentityProfile other_host;
    other_host.id = "id-o";
    other_host.auth_entries = {{"https://other.example.com", "u", false}};
    EXPECT_EQ(*fetch_behind(work.path(), other_host), std::optional<std::uint32_t>(2));
    EXPECT_EQ(*fetch_behind(work.path(), std::nullopt), std::optional<std::uint32_t>(2));

    work.git({"checkout", "-q", "-b", "loose"});  // no upstream, fetch still succeeds
    EXPECT_EQ(*fetch_behind(work.path(), std::nullopt), std::nullopt);
    EXPECT_EQ(*fetch_behind(sandbox.dir("plain"), std::nullopt), std::nullopt);
}

TEST_F(FetchQueries, FetchSnapshotWithoutRemote) {
    Repo repo = Repo::init(sandbox.dir("r"));
    const std::string id = repo.commit_file("f", "1", "one");
    auto report = fetch_snapshot(repo.path(), std::nullopt);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_FALSE(report->fetched);
    EXPECT_FALSE(report->auth_matched);
    EXPECT_EQ(report->snapshot->head, id);
}

TEST(FetchDiagnosis, RowsAndIdentityAdvice) {
    native_identity::IdentityProfile bare;
    bare.id = "id-b";
    native_identity::IdentityProfile with_entries = bare;
    with_entries.auth_entries = {{"https://gitee.com", "u", false}};
    struct Case {
        const char* name;
        std::string error;
        const native_identity::IdentityProfile* who;
        const char* title;
        const char* advice_start;
    };
    const Case cases[] = {
        {"403 without identity", "fatal: unable to access 'https://h/x/': The requested URL returned error: 403", nullptr,
         "远程 403 · 检查账号权限", "当前未启用 velto 身份"},
        {"403, identity without entries", "HTTP 403", &bare, "远程 403 · 检查账号权限", "当前身份未配置 HTTPS 认证"},
        {"403, identity with entries", "status code 403", &with_entries, "远程 403 · 检查账号权限",
         "请检查当前 velto 身份的访问令牌"},
        {"access denied", "remote: Access denied\nfatal: Authentication failed for 'https://h/x/'", &with_entries,
         "远程访问被拒绝 · 检查权限", "请检查当前 velto 身份"},
        {"a server's access denied alone", "remote: Access denied", &with_entries, "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"401 before the network row", "HTTP 401 ... Could Not Resolve Host: x", nullptr, "远程认证失败 · 检查凭据",
         "Git 无法用当前 HTTPS 凭据"},
        {"401 inside a port is no status", "fatal: unable to access 'https://127.0.0.1:34401/x/': server certificate verification failed. CAfile: none", nullptr,
         "远程连接失败 · 检查网络", "Git 未能连接远程主机"},
        {"token user", "remote: The token username invalid", nullptr, "远程认证失败 · 令牌账号不匹配", "Gitee 拒绝了"},
        {"server asks for credentials it did not take",
         "remote: HTTP Basic: Authentication required\nfatal: could not read Username for 'https://h': terminal prompts disabled",
         &with_entries,
         "远程认证失败 · 检查凭据", "Git 无法用当前 HTTPS 凭据"},
        {"401 inside an object id is no status", "error: cannot lock ref: is at 3a401f2 but expected 1b2c3d4", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"network", "fatal: unable to access: Failed to connect to h port 443", nullptr, "远程连接失败 · 检查网络",
         "Git 未能连接远程主机"},
        {"anything else", "fatal: something odd", nullptr, "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        // Digits and words inside names are no status and no refusal; 402 was never one.
        {"branch issue-401 gone from the server", "fatal: couldn't find remote ref refs/heads/issue-401", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"branch issue-403 gone from the server", "fatal: couldn't find remote ref refs/heads/issue-403", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"branch issue-402 gone from the server", "fatal: couldn't find remote ref refs/heads/issue-402", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"quoted branch issue-401 that is not there", "error: unable to delete 'issue-401': remote ref does not exist", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"repository course-401 not found", "fatal: repository 'https://h/team/course-401.git/' not found", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"repository course-403 not found", "fatal: repository 'https://h/team/course-403.git/' not found", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"repository course-402 not found", "fatal: repository 'https://h/team/course-402.git/' not found", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"repository course-401 unreachable", "fatal: unable to access 'https://h/team/course-401.git/': Could not resolve host: h",
         nullptr, "远程连接失败 · 检查网络", "Git 未能连接远程主机"},
        {"folder 401 of a local remote", "fatal: '/srv/401/app.git' does not appear to be a git repository", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"folder named after a status", "fatal: '/srv/HTTP 403/app.git' does not appear to be a git repository", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"folder named after a refusal", "fatal: '/srv/access denied/app.git' does not appear to be a git repository", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"hook rejects issue-401", "To https://h/x.git\n ! [remote rejected] HEAD -> issue-401 (pre-receive hook declined)\nerror: failed to push some refs to 'https://h/x.git'",
         nullptr, "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"hook rejects issue-403", " ! [remote rejected] HEAD -> issue-403 (pre-receive hook declined)", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        {"hook rejects issue-402", " ! [remote rejected] HEAD -> issue-402 (pre-receive hook declined)", nullptr,
         "远程检测失败 · 查看原因", "请查看下方 Git 错误"},
        // The forms git and curl print still refuse, whatever the names beside them.
        {"RPC line 401", "error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401", nullptr,
         "远程认证失败 · 检查凭据", "Git 无法用当前 HTTPS 凭据"},
        {"RPC line 403", "error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403", &bare, "远程 403 · 检查账号权限",
         "当前身份未配置 HTTPS 认证"},
        {"403 for repository course-401", "fatal: unable to access 'https://h/team/course-401.git/': The requested URL returned error: 403",
         nullptr, "远程 403 · 检查账号权限", "当前未启用 velto 身份"},
        {"refused login for repository course-403", "fatal: Authentication failed for 'https://h/team/course-403.git/'", nullptr,
         "远程认证失败 · 检查凭据", "Git 无法用当前 HTTPS 凭据"},
        {"password git could not ask for", "fatal: could not read Password for 'https://u@h': terminal prompts disabled", nullptr,
         "远程认证失败 · 检查凭据", "Git 无法用当前 HTTPS 凭据"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [title, detail] = diagnose_fetch_failure(c.error, c.who);
        EXPECT_EQ(title, c.title);
        EXPECT_TRUE(detail.starts_with(c.advice_start)) << detail;
        EXPECT_TRUE(detail.ends_with("\n\nGit 返回：" + safe_error(c.error))) << detail;
    }
}

TEST(FailedRun, OnlyRefusedCredentialsAndMissingFiltersAreExplained) {
    struct Case {
        const char* name;
        std::string error;
        const char* title;  // null: the message stays as it is
    };
    const Case cases[] = {
        {"token refused", "Git 命令失败：fatal: could not read Username for 'https://h': terminal prompts disabled",
         "远程认证失败 · 检查凭据"},
        {"RPC line 401", "Git 命令失败：error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401",
         "远程认证失败 · 检查凭据"},
        {"hook rejects issue-401", "Git 命令失败：To https://h/x\n ! [remote rejected] HEAD -> issue-401 (pre-receive hook declined)",
         nullptr},
        {"hook rejects issue-403", "Git 命令失败：To https://h/x\n ! [remote rejected] HEAD -> issue-403 (pre-receive hook declined)",
         nullptr},
        {"branch issue-401 already gone", "Git 命令失败：error: unable to delete 'issue-401': remote ref does not exist", nullptr},
        {"repository course-401 not found", "Git 命令失败：fatal: repository 'https://h/team/course-401.git/' not found", nullptr},
        {"login and token in the address", "Git 命令失败：fatal: unable to access 'https://bob:s3cret-Tk@h/x/': The requested URL returned error: 401",
         "远程认证失败 · 检查凭据"},
        {"403", "Git 命令失败：fatal: unable to access 'https://h/x/': The requested URL returned error: 403", "远程 403 · 检查账号权限"},
        {"no token stored", std::string(kNoToken), nullptr},
        {"lease lost", "Git 命令失败：To https://h/x\n ! [rejected]        main (stale info)", nullptr},
        {"network", "Git 命令失败：fatal: unable to access 'https://h/': Could not resolve host: h", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = explain_failed_run(c.error, nullptr);
        if (!c.title) {
            EXPECT_EQ(shown, c.error);
            continue;
        }
        EXPECT_TRUE(shown.starts_with(std::string(c.title) + "\n\n")) << shown;
        EXPECT_TRUE(shown.ends_with("\n\nGit 返回：" + safe_error(c.error))) << shown;
        EXPECT_EQ(shown.find("s3cret-Tk"), std::string::npos) << shown;
        EXPECT_EQ(shown, diagnose_fetch_failure(c.error, nullptr).first + "\n\n" + diagnose_fetch_failure(c.error, nullptr).second);
    }
    // A clone whose check-out needs a filter program that is not installed: nothing remote.
    const std::string filter =
        "Git 命令失败：Cloning into 'c'...\ngit-lfs filter-process: 1: git-lfs: not found\nfatal: the remote end hung up "
        "unexpectedly\nwarning: Clone succeeded, but checkout failed.";
    const MissingFilter lfs{"", "git-lfs filter-process", "git-lfs"};
    EXPECT_EQ(explain_failed_run(filter, nullptr), std::string(kMissingFilterTitle) + "\n\n" + missing_filter_cause(lfs) +
                                                       missing_filter_advice(lfs) + "\n\nGit 返回：" + safe_error(filter));
}

// ---------------------------------------------------------------------------------------------
// Against the loopback server

class Fetch : public test::RemoteTest {};

TEST_F(Fetch, AuthenticatedFetchUpdatesTrackingRefs) {
    save_identity();
    install_hostile_user_config();
    Repo work = work_clone("work");
    const std::string upstream = commit_upstream("a.txt", "a\n");
    auto report = fetch_snapshot(work.path(), identity);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->fetched);
    EXPECT_TRUE(report->auth_matched);
    EXPECT_EQ(report->snapshot->remote_branches.at("origin/main").oid, upstream);
    expect_only_velto_header();
    // An HTTPS fetch carries no SSH override.
    EXPECT_EQ(argv_log->count_with({"fetch", "--prune"}), 1u);
    for (const auto& argv : argv_log->runs()) {
        for (const auto& a : argv) EXPECT_EQ(a.find("core.sshCommand"), std::string::npos);
    }
    EXPECT_EQ(*fetch_behind(work.path(), identity), std::optional<std::uint32_t>(1));
}

TEST_F(Fetch, BehindCounterSendsNoTokenForAnotherHostsEntries) {
    save_identity();
    Repo work = work_clone("work");
    native_identity::IdentityProfile other = identity;
    other.auth_entries = {{"https://other.example.com", kLogin, false}};
    auto behind = fetch_behind(work.path(), other);
    ASSERT_FALSE(behind.has_value());
    for (const auto& r : server->requests()) {
        EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(), "authorization"), 0) << r.path;
    }
    // The background fetch keeps the identity and explains the mismatch.
    auto fetched = fetch_snapshot(work.path(), other);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(diagnose_fetch_failure(fetched.error(), &other).first, "远程认证地址不匹配");
}

TEST_F(Fetch, EveryServerAnswerGetsItsDiagnosis) {
    struct Case {
        const char* name;
        HttpsGitServer::Mode mode;
        std::function<void()> setup;
        const char* title;
        const char* repository = nullptr;  // on the server; none: the served one
    };
    const Case cases[] = {
        {"wrong token", HttpsGitServer::Mode::Serve, [this] { save_identity("wrong-token-Zk1"); }, "远程认证失败 · 检查凭据"},
        {"repository course-401 that is not there", HttpsGitServer::Mode::Serve,
         [this] {
             identity.auth_entries = {{server->url("team/course-401.git"), kLogin, false}};
             save_identity();
         },
         "远程检测失败 · 查看原因", "team/course-401.git"},
        {"403", HttpsGitServer::Mode::Forbidden, nullptr, "远程 403 · 检查账号权限"},
        {"404", HttpsGitServer::Mode::NotFound, nullptr, "远程检测失败 · 查看原因"},
        {"untrusted certificate", HttpsGitServer::Mode::Serve,
         [this] {
             save_identity();
             sandbox.unset_env("GIT_SSL_CAINFO");
         },
         "远程连接失败 · 检查网络"},
        {"no token stored", HttpsGitServer::Mode::Serve, [this] { save_identity(""); }, "远程认证未配置 · 保存令牌"},
        {"server never answers", HttpsGitServer::Mode::Hang,
         [this] {
             save_identity();
             runner_testing::cap_wait_after([this] { return server->reached(); }, std::chrono::seconds(2));
         },
         "远程检测失败 · 查看原因"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = begin_server_case(c.name, c.mode, c.setup);
        if (c.repository) work.git({"remote", "set-url", "origin", server->url(c.repository)});
        auto fetched = fetch_snapshot(work.path(), identity);
        end_server_case();
        ASSERT_FALSE(fetched.has_value());
        auto [title, detail] = diagnose_fetch_failure(fetched.error(), &identity);
        EXPECT_EQ(title, c.title) << fetched.error();
        if (c.repository) EXPECT_NE(detail.find(std::string(c.repository) + "/' not found"), std::string::npos) << detail;
        expect_no_secret(detail);
    }
}

}  // namespace
}  // namespace velto::native_monitor
