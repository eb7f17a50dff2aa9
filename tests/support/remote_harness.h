#pragma once
// What every remote test stands on: the loopback HTTPS server with a served repository, an
// identity whose token sits in the in-memory keyring, a user configuration that tries to interfere
// (credential helpers, extra headers, redirects), and a record of the argv of git and of every
// program git starts, checked at the end of each test for the token and its Base64 form.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "support/https_git_server.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::test {

// A copy of git's exec path in which every program is a wrapper that records its argv and then
// runs the real one; the wrapper of `git` itself is first on PATH. So git, the remote helpers it
// starts and the git commands those start are all recorded, each in a file of its own.
class ArgvLog {
public:
    explicit ArgvLog(Sandbox& sandbox);
    std::vector<std::vector<std::string>> runs() const;
    // Forgets what was recorded so far.
    void clear() const;
    // Recorded runs whose argv holds each of `words` as one argument.
    std::size_t count_with(std::initializer_list<std::string> words) const;
    // Races made deterministic: the first git run (or program git starts) whose argv holds `word`
    // as one argument first runs `script` with bash, to its end, then goes on. The script gets that
    // run's environment; give it absolute paths. Replaces an earlier trigger that has not fired.
    void trigger_once(const std::string& word, const std::string& script) const;
    bool trigger_fired() const;
    // What the script printed on both outputs.
    std::string trigger_output() const;

private:
    fs::path shim_, log_, trigger_;
};

// Every file below `root` whose bytes contain one of `secrets`.
std::vector<fs::path> files_containing(const fs::path& root, const std::vector<std::string>& secrets);

class RemoteTest : public SandboxTest {
protected:
    static constexpr const char* kLogin = "velto-user";
    static constexpr const char* kToken = "velto-test-token-7Q2x";
    static constexpr const char* kRepoPath = "team/app.git";

    void SetUp() override;
    void TearDown() override;

    // (Re)starts the server; the identity's entry and the hostile configuration follow its port.
    HttpsGitServer& start_server(HttpsGitServer::Mode mode = HttpsGitServer::Mode::Serve,
                                 const std::string& redirect_to = "");
    // The same with the server's other options; its login and token are always the test's own.
    HttpsGitServer& start_server(HttpsGitServer::Options options);
    std::string url() const { return server->url(kRepoPath); }
    // Saves the identity store (the identity active) and, unless empty, the token for its entry.
    void save_identity(const std::string& token = kToken);
    // The user's global configuration gains a credential helper (generic and URL-scoped) that
    // writes `marker()`, extra headers (generic and URL-scoped) and URL-scoped redirect following.
    void install_hostile_user_config();
    fs::path marker() const { return sandbox.root() / "credential-helper-ran"; }
    // Fails unless every request carried exactly one Authorization header, the right one, and
    // none of the hostile headers.
    void expect_only_velto_header() const;
    // A work clone of the served repository whose origin is the HTTPS address.
    Repo work_clone(const std::string& name);
    // A commit on the served repository's main, made through a file-path clone.
    std::string commit_upstream(const std::string& file, const std::string& content);
    // One row of a table of server answers: a fresh server in `mode`, the hostile user
    // configuration, the row's own setup (or the default identity) and a work clone.
    Repo begin_server_case(const std::string& name, HttpsGitServer::Mode mode, const std::function<void()>& setup);
    // Undoes what a row may have changed (time-out cap, trusted certificate); no helper of the user ran.
    void end_server_case();
    // The stored token and its Base64 forms: never in an argv, a message or a file.
    std::vector<std::string> secrets() const;
    void expect_no_secret(const std::string& text) const;

    fs::path served;
    std::unique_ptr<HttpsGitServer> server;
    std::unique_ptr<ArgvLog> argv_log;
    native_identity::IdentityProfile identity;
    std::string stored_token = kToken;
    std::vector<std::string> tokens_used = {kToken};
    int server_count = 0;
};

}  // namespace velto::test
