// The remote-access probe against the loopback HTTPS server, and its explanations.
#include "git/identity_probe.h"

#include <gtest/gtest.h>

#include <functional>

#include "git/run_hook.h"
#include "git/runner.h"
#include "support/remote_harness.h"

namespace velto::native_identity_probe {
namespace {

namespace fs = std::filesystem;
using test::HttpsGitServer;
using test::Repo;

constexpr const char* kAuthReason = "当前身份的令牌未通过远程认证，或令牌与账号没有此仓库读取权限。请检查认证用户名、令牌权限范围及仓库授权。";
constexpr const char* kNotFoundReason = "远程仓库不存在，或服务端对无权限的私有仓库返回了 404。请检查远程地址和当前账号权限。";
constexpr const char* kNetworkReason = "无法连接远程主机或验证 TLS 证书。请检查网络、代理与证书。";
constexpr const char* kOtherReason = "当前身份无法读取此远程仓库。请检查远程地址及服务器返回的信息。";
constexpr const char* kNotHttps =
    "此仓库的远程不是 HTTPS；仅当前身份模式需要该身份保存的 HTTPS 令牌，SSH 和本地远程可在“全部仓库”中查看。";

class Probe : public test::RemoteTest {
protected:
    native_identity::IdentityStore store() const {
        auto s = native_identity::IdentityStore::load_default();
        EXPECT_TRUE(s.has_value());
        return *s;
    }
    Result<std::string> probe(const Repo& repo) {
        return probe_identity_remote_url(repo.path().string(), identity, store());
    }
};

TEST_F(Probe, ProvesTheTokenWithOnlyVeltosHeader) {
    save_identity();
    install_hostile_user_config();
    Repo work = work_clone("work");
    auto probed = probe(work);
    ASSERT_TRUE(probed.has_value()) << probed.error();
    EXPECT_EQ(*probed, url());
    expect_only_velto_header();
    EXPECT_EQ(argv_log->count_with({"ls-remote", "--", url()}), 1u);
}

TEST_F(Probe, EveryServerAnswerGetsItsReason) {
    struct Case {
        const char* name;
        HttpsGitServer::Mode mode;
        std::function<void()> setup;
        const char* reason;
        const char* detail;  // in the message
        const char* repository = nullptr;  // on the server; none: the served one
    };
    const Case cases[] = {
        {"repository course-401 that is not there", HttpsGitServer::Mode::Serve,
         [this] {
             identity.auth_entries = {{server->url("team/course-401.git"), kLogin, false}};
             save_identity();
         },
         kNotFoundReason, "team/course-401.git/' not found", "team/course-401.git"},
        {"wrong token", HttpsGitServer::Mode::Serve, [this] { save_identity("wrong-token-Zk1"); }, kAuthReason,
         "could not read Username"},
        {"403", HttpsGitServer::Mode::Forbidden, nullptr, kAuthReason, "403"},
        {"404", HttpsGitServer::Mode::NotFound, nullptr, kNotFoundReason, "not found"},
        {"untrusted certificate", HttpsGitServer::Mode::Serve,
         [this] {
             save_identity();
             sandbox.unset_env("GIT_SSL_CAINFO");
         },
         kNetworkReason, "certificate"},
        {"server never answers", HttpsGitServer::Mode::Hang,
         [this] {
             save_identity();
             runner_testing::cap_wait_after([this] { return server->reached(); }, std::chrono::seconds(2));
         },
         kOtherReason, "Git 返回：Git 操作超过 20 秒，已停止以避免界面一直等待。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo work = begin_server_case(c.name, c.mode, c.setup);
        if (c.repository) work.git({"remote", "set-url", "origin", server->url(c.repository)});
        auto probed = probe(work);
        end_server_case();
        ASSERT_FALSE(probed.has_value());
        EXPECT_TRUE(probed.error().starts_with(std::string(c.reason) + "\n\nGit 返回：")) << probed.error();
        EXPECT_NE(probed.error().find(c.detail), std::string::npos) << probed.error();
        expect_no_secret(probed.error());
    }
}

TEST_F(Probe, RedirectIsRefusedAndNothingReachesTheOtherServer) {
    auto elsewhere = std::make_unique<HttpsGitServer>(served, sandbox.dir("elsewhere"));
    start_server(HttpsGitServer::Mode::Redirect, elsewhere->url(""));
    save_identity();
    install_hostile_user_config();
    Repo work = work_clone("work");
    auto probed = probe(work);
    ASSERT_FALSE(probed.has_value());
    EXPECT_NE(probed.error().find("302"), std::string::npos) << probed.error();
    EXPECT_TRUE(elsewhere->requests().empty());
    expect_only_velto_header();
}

TEST_F(Probe, RefusalsBeforeAnyNetworkCommand) {
    save_identity();
    struct Case {
        const char* name;
        std::function<std::string()> repo;  // the repository path
        std::function<void(native_identity::IdentityStore&, native_identity::IdentityProfile&)> change;
        std::string expected;
    };
    int n = 0;
    auto repo_with = [&](std::vector<std::pair<std::string, std::string>> remotes) {
        Repo r = Repo::init(sandbox.dir("r" + std::to_string(n++)));
        r.commit_file("f", "1", "one");
        for (auto& [name, address] : remotes) r.add_remote(name, address);
        return r.path().string();
    };
    const Case cases[] = {
        {"identity not active", [&] { return repo_with({{"origin", url()}}); },
         [](auto& s, auto&) { s.active_id = "id-other"; }, "此身份尚未启用；请先在左侧选择身份。"},
        {"identity without entries", [&] { return repo_with({{"origin", url()}}); },
         [](auto&, auto& who) { who.auth_entries.clear(); },
         "当前身份未配置 HTTPS 认证地址和用户名；请在“配置 → 身份与认证”中填写并保存。"},
        {"SSH remote", [&] { return repo_with({{"origin", "git@127.0.0.1:team/app.git"}}); }, nullptr, kNotHttps},
        {"no network remote", [&] { return repo_with({{"origin", served.string()}}); }, nullptr, kNotHttps},
        {"no remote", [&] { return repo_with({}); }, nullptr, "此仓库没有可检测的远程；请先配置 HTTPS 远程。"},
        {"several remotes", [&] { return repo_with({{"a", url()}, {"b", url()}}); }, nullptr,
         "当前分支没有设置跟踪远程，且仓库有多个远程（没有 origin）；请先配置当前分支的上游，避免从错误的远程获取。"},
        {"login in the remote", [&] { return repo_with({{"origin", "https://bob:s3cret@127.0.0.1:8443/team/app.git?x"}}); },
         nullptr,
         "此仓库的 HTTPS 远程地址无效。Git 实际选用的地址：https://127.0.0.1/…（路径和参数已隐藏）。原因："},
        {"entry for another repository", [&] { return repo_with({{"origin", server->url("team/other.git")}}); }, nullptr,
         "当前身份的 HTTPS 认证地址与此仓库远程地址不匹配；请切换身份或核对认证地址。"},
        {"no token stored",
         [&] {
             identity.auth_entries.push_back({server->url("team/bare.git"), kLogin, false});
             save_identity("");
             return repo_with({{"origin", server->url("team/bare.git")}});
         },
         nullptr, "当前身份尚未保存访问令牌；请在“配置 → 身份与认证”中填写令牌并保存。"},
        {"not a repository", [&] { return sandbox.dir("plain" + std::to_string(n++)).string(); }, nullptr,
         "仓库目录已不再是独立的 Git 仓库："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.repo();
        auto s = store();
        auto who = identity;
        if (c.change) c.change(s, who);
        argv_log->clear();
        auto probed = probe_identity_remote_url(path, who, s);
        ASSERT_FALSE(probed.has_value());
        EXPECT_TRUE(probed.error().starts_with(c.expected)) << probed.error();
        EXPECT_EQ(probed.error().find("s3cret"), std::string::npos);
        EXPECT_EQ(argv_log->count_with({"ls-remote"}), 0u);
        if (std::string(c.name) == "identity not active") {
            EXPECT_TRUE(argv_log->runs().empty());
        }
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Probe, RewrittenRemoteIsProbedAtTheRewrittenAddress) {
    save_identity();
    Repo work = work_clone("work");
    work.git({"remote", "set-url", "origin", "velto-test:team/app.git"});
    work.git({"config", "url." + server->url("") + ".insteadOf", "velto-test:"});
    auto probed = probe(work);
    ASSERT_TRUE(probed.has_value()) << probed.error();
    EXPECT_EQ(*probed, url());
}

TEST_F(Probe, StandardOutputServesWhenStandardErrorIsBlank) {
    // A git that fails with its message on standard output only.
    test::write_file(sandbox.bin() / "git", "#!/bin/bash\necho 'error: RPC failed; HTTP 403 from stdout'\necho '  ' >&2\nexit 2\n");
    fs::permissions(sandbox.bin() / "git", fs::perms::owner_all, fs::perm_options::replace);
    sandbox.prepend_path(sandbox.bin());
    auto r = ls_remote_with_token(sandbox.root(), url(), kLogin, kToken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(kAuthReason) + "\n\nGit 返回：error: RPC failed; HTTP 403 from stdout");
}

TEST(ProbeFailure, HidesTheTokenAndItsBase64FormBeforeExplaining) {
    struct Case {
        const char* name;
        std::string text;
        std::string token;
        std::string basic;
        std::string expected;
    };
    const Case cases[] = {
        {"echoed token and header", "fatal: returned error: 401 tok-1 and dTp0b2stMQ== tok-1", "tok-1", "dTp0b2stMQ==",
         std::string(kAuthReason) + "\n\nGit 返回：fatal: returned error: 401 [凭据已隐藏] and [凭据已隐藏] [凭据已隐藏]"},
        // The stand-in that replaces a token contains no token itself, so replacing never loops.
        {"token inside its own replacement", "x 凭据 x", "凭据", "", std::string(kOtherReason) + "\n\nGit 返回：x [凭据已隐藏] x"},
        {"empty token and Base64 change nothing", "fatal: Repository not found", "", "",
         std::string(kNotFoundReason) + "\n\nGit 返回：fatal: Repository not found"},
        {"blank text gives the reason alone", " \n ", "tok-9", "YjpiYg==", kOtherReason},
        {"token user", "remote: The token username invalid", "tok-9", "YjpiYg==",
         "Gitee 拒绝了令牌与认证用户名的配对。请将认证用户名填写为此令牌所属 Gitee 账号的 login（个人空间地址），确认令牌由该账号生成，"
         "然后保存并重新验证。\n\nGit 返回：remote: The token username invalid"},
        {"network", "fatal: Could not resolve host: h", "tok-9", "YjpiYg==", std::string(kNetworkReason) + "\n\nGit 返回：fatal: Could not resolve host: h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_failure(c.text, c.token, c.basic), c.expected);
    }
}

TEST(ProbeFailure, StatusCodesAndRefusalsCountOnlyInGitsOwnForms) {
    struct Case {
        const char* name;
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"RPC line 401", "error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401", kAuthReason},
        {"403 for repository course-404", "fatal: unable to access 'https://h/course-404.git/': The requested URL returned error: 403",
         kAuthReason},
        {"refused login for repository course-404", "fatal: Authentication failed for 'https://h/course-404.git/'", kAuthReason},
        {"404 for repository course-401", "fatal: unable to access 'https://h/course-401.git/': The requested URL returned error: 404",
         kNotFoundReason},
        {"repository course-401 not found", "fatal: repository 'https://h/team/course-401.git/' not found", kNotFoundReason},
        {"repository course-403 not found", "fatal: repository 'https://h/team/course-403.git/' not found", kNotFoundReason},
        {"repository course-402 not found", "fatal: repository 'https://h/team/course-402.git/' not found", kNotFoundReason},
        {"repository named after a refusal unreachable",
         "fatal: unable to access 'https://h/permission denied/access denied/': Could not resolve host: h", kNetworkReason},
        {"repository course-401 on a server that fails", "fatal: unable to access 'https://h/course-401.git/': The requested URL returned error: 500",
         kOtherReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_failure(c.text, "tok-9", "YjpiYg=="), std::string(c.reason) + "\n\nGit 返回：" + c.text);
    }
}

}  // namespace
}  // namespace velto::native_identity_probe
