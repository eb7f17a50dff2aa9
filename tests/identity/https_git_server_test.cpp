// The loopback HTTPS server fixture itself: what later remote tests rely on.
#include "support/https_git_server.h"

#include <gtest/gtest.h>

#include "git/run_hook.h"
#include "git/runner.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// The Authorization header through git's environment-only configuration.
EnvPairs with_auth(const HttpsGitServer& server, const std::string& basic) {
    // Starts from the server's own settings, without which git refuses its certificate.
    EnvPairs env = server.git_env();
    // Git reads the numbered pairs from 0 up to the count minus one, so the count must match the
    // pairs given. The empty credential.helper clears the list of helpers, which keeps those
    // configured on the machine from being asked.
    env.insert(env.end(), {{"GIT_CONFIG_COUNT", "2"},
                           {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                           {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + basic},
                           {"GIT_CONFIG_KEY_1", "credential.helper"},
                           {"GIT_CONFIG_VALUE_1", ""}});
    return env;
}

// base64("alice:right-token")
constexpr const char* kGoodAuth = "YWxpY2U6cmlnaHQtdG9rZW4=";

class HttpsGitServerTest : public SandboxTest {
protected:
    // Returned by value, so a test can change the mode of its copy without touching other servers.
    HttpsGitServer::Options options() {
        HttpsGitServer::Options o;
        o.username = "alice";
        o.password = "right-token";
        return o;
    }
};

TEST_F(HttpsGitServerTest, ChunkedPushAndCloneWithBasicAuth) {
    const auto root = sandbox.dir("served");
    auto bare = Repo::init_bare(root / "app.git");
    HttpsGitServer server(root, sandbox.dir("server"), options());
    auto work = Repo::init(sandbox.dir("work"));
    std::string big;
    // The numbers run up to 2999 * 7919 = 23749081, which fits an int. Their varied digits keep
    // the compressed pack well above the 1024-byte post buffer.
    for (int i = 0; i < 3000; ++i) big += std::to_string(i * 7919) + "\n";
    const std::string head = work.commit_file("big.txt", big, "big");

    // A post buffer smaller than the pack makes git send the body chunked.
    auto pushed = command_output_with_env_timeout(
        work.path(), {"-c", "http.postBuffer=1024", "push", server.url("app.git"), "main"},
        with_auth(server, kGoodAuth), 60s);
    // A missing value means the command could not be run to its end; success() is about git's own
    // exit, so both are checked.
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    ASSERT_TRUE(pushed->success()) << pushed->err;
    // Read from the bare repository on disk, so the push is confirmed without going through the
    // server again.
    EXPECT_EQ(bare.rev("main"), head);

    auto cloned = command_output_with_env_timeout(sandbox.root(), {"clone", server.url("app.git"), "copy"},
                                                  with_auth(server, kGoodAuth), 60s);
    ASSERT_TRUE(cloned.has_value()) << cloned.error();
    ASSERT_TRUE(cloned->success()) << cloned->err;
    EXPECT_EQ(Repo(sandbox.root() / "copy").head(), head);
    // The header is configured up front, so git sends it with the first request too and no
    // unauthenticated round is expected.
    for (const auto& r : server.requests()) EXPECT_TRUE(r.auth_ok) << r.method << " " << r.path;
}

TEST_F(HttpsGitServerTest, UntrustedCertificateAndWrongAuthAreRefused) {
    const auto root = sandbox.dir("served");
    Repo::init_bare(root / "app.git");
    HttpsGitServer server(root, sandbox.dir("server"), options());
    // The empty environment leaves out git_env(), so git does not know the server's certificate
    // and stops during the TLS handshake.
    auto untrusted = command_output_with_env_timeout(sandbox.root(), {"ls-remote", server.url("app.git")}, {}, 30s);
    ASSERT_TRUE(untrusted.has_value());
    EXPECT_FALSE(untrusted->success());
    EXPECT_TRUE(server.requests().empty());  // refused before any request reached the server

    // Here the certificate is accepted and the header is what fails, so the request does reach the
    // server.
    auto wrong = command_output_with_env_timeout(sandbox.root(), {"ls-remote", server.url("app.git")},
                                                 with_auth(server, "YWxpY2U6d3Jvbmc="), 30s);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(wrong->success());
    // front() needs a non-empty list, hence the assertion.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_FALSE(server.requests().front().auth_ok);
}

TEST_F(HttpsGitServerTest, FailureModes) {
    const auto root = sandbox.dir("served");
    Repo::init_bare(root / "app.git");
    struct Case {
        const char* name;
        HttpsGitServer::Mode mode;
        // Empty for the hanging server, whose branch compares the timeout message instead.
        const char* expected;  // in git's error output
    };
    const Case cases[] = {
        {"403", HttpsGitServer::Mode::Forbidden, "403"},
        {"404", HttpsGitServer::Mode::NotFound, "not found"},
        {"302 not followed", HttpsGitServer::Mode::Redirect, "error: 302"},
        {"never answers", HttpsGitServer::Mode::Hang, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.mode = c.mode;
        o.redirect_to = "https://127.0.0.1:1";
        // A new server per case keeps its request list free of requests from earlier cases.
        HttpsGitServer server(root, sandbox.dir(std::string("server-") + c.name), o);
        EnvPairs env = with_auth(server, kGoodAuth);
        // The list now holds the count twice, 2 and then 3. The later one has to win, otherwise
        // git would not read pair 2 and would follow the redirect.
        env.insert(env.end(), {{"GIT_CONFIG_COUNT", "3"},
                               {"GIT_CONFIG_KEY_2", "http.followRedirects"},
                               {"GIT_CONFIG_VALUE_2", "false"}});
        // The server that never answers is left a second once git reached it, however long a
        // loaded machine took to get there.
        if (c.mode == HttpsGitServer::Mode::Hang) runner_testing::cap_wait_after([&] { return server.reached(); }, 1s);
        auto run = command_output_with_env_timeout(sandbox.root(), {"ls-remote", server.url("app.git")}, env, 60s);
        // Lifted straight after the run, before an assertion can leave the test with the cap still
        // set for later commands.
        runner_testing::cap_wait(std::nullopt);
        // Shows that git got as far as the server, so the failure below is not a failed
        // connection.
        ASSERT_FALSE(server.requests().empty());
        if (c.mode == HttpsGitServer::Mode::Hang) {
            ASSERT_FALSE(run.has_value());
            // The text names the 60 seconds asked for, although the cap ended the wait about a
            // second after the server was reached.
            EXPECT_EQ(run.error(), "Git 操作超过 60 秒，已停止以避免界面一直等待。");
            continue;
        }
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_FALSE(run->success());
        // Only a part of the error output is compared, since git puts its own wording and the
        // address around it.
        EXPECT_NE(run->err.find(c.expected), std::string::npos) << run->err;
    }
}

}  // namespace
}  // namespace velto::test
