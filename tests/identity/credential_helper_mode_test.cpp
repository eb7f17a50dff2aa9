// The credential-helper mode as git meets it: the real executable, the identity file in the
// sandbox's home, tokens in the private test keyring, and git itself asking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "git/runner.h"
#include "identity/credential_helper.h"
#include "identity/token_vault.h"
#include "support/https_git_server.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto::native_identity {
namespace {

using namespace std::chrono_literals;

// Each test writes an identity file and, where needed, tokens, then starts the executable as a
// separate process. The two meet only through the file and the keyring, so what the test holds in
// memory has no effect until write_store or save_token has run.
class CredentialHelperMode : public test::SandboxTest {
protected:
    void SetUp() override {
        // With no display named, the helper has to answer without opening a window.
        sandbox.unset_env("DISPLAY");
        sandbox.unset_env("WAYLAND_DISPLAY");
        // Process id and counter make an id such as t4711-0, then t4711-1, so tests running one
        // after another or in parallel do not find each other's tokens in the keyring.
        static std::atomic<int> n{0};
        id = "t" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    }
    void TearDown() override {
        // The result is ignored: an entry saved several times is listed several times, and after
        // the first deletion there may be nothing left to delete.
        for (const auto& e : saved) (void)store.delete_token_entry(id, e);
    }

    void write_store(std::vector<AuthEntry> entries) {
        IdentityProfile p;
        p.id = id;
        p.label = "测试";
        p.name = "Velto";
        p.email = "v@example.com";
        p.auth_entries = std::move(entries);
        // The same default path the executable looks up for itself, so the file must be written
        // here and nowhere else for the helper to find it.
        store.path = *default_store_path();
        store.profiles = {p};
        std::filesystem::create_directories(store.path.parent_path());
        auto ok = store.save();
        ASSERT_TRUE(ok.has_value()) << ok.error().display();
    }
    void save_token(const AuthEntry& entry, const std::string& token) {
        auto ok = store.save_token(id, entry.url, entry.username, token);
        ASSERT_TRUE(ok.has_value()) << ok.error().display();
        // Noted only after the save succeeded; TearDown deletes what stands in this list.
        saved.push_back(entry);
    }

    test::ProcessRun helper(std::vector<std::string> args, test::ProcessOptions options = {}) {
        args.insert(args.begin(), VELTO_EXECUTABLE);
        return test::run_process(args, options);
    }
    // The input replaces whatever the options carried, while their environment and output mode are
    // kept.
    test::ProcessRun get(const std::string& input, test::ProcessOptions options = {}) {
        options.input = input;
        return helper({"credential-helper", "--identity", id, "get"}, options);
    }
    // Git appends the operation (get, store or erase) itself, so the command ends with the id. A
    // test can thus name another identity by adding to the end of this string.
    std::string helper_config() const {
        return std::string("credential.helper=") + VELTO_EXECUTABLE + " credential-helper --identity " + id;
    }

    std::string id;
    IdentityStore store;
    std::vector<AuthEntry> saved;
};

TEST_F(CredentialHelperMode, CommandLineDecidesTheExitCodeWithoutReadingInput) {
    write_store({{"https://gitee.com", "alice", false}});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    // A malformed command line gives 1. A well-formed one with an operation other than get gives 0
    // and says nothing, as git expects helpers to pass over operations they do not know; GET in
    // capitals counts as such.
    const Case cases[] = {
        {"one argument too many", {"credential-helper", "--identity", id, "get", "more"}, 1},
        {"identity id missing", {"credential-helper", "--identity", "get"}, 1},
        {"misspelt option", {"credential-helper", "--ident", id, "get"}, 1},
        {"id before the option", {"credential-helper", id, "--identity", "get"}, 1},
        {"store returns at once", {"credential-helper", "--identity", id, "store"}, 0},
        {"erase returns at once", {"credential-helper", "--identity", id, "erase"}, 0},
        {"GET is not get", {"credential-helper", "--identity", id, "GET"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ProcessOptions options;
        // The input never ends, so a helper that tried to read it to the end would hang until the
        // time limit. The absence of a timeout is what shows that it did not wait for input.
        options.stdin_mode = test::Stdin::NeverClosed;
        auto run = helper(c.args, options);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.code);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CredentialHelperMode, InputIsAtMost16KiBOfUtf8) {
    write_store({{"https://gitee.com", "alice", false}});
    // Requests for a host without an entry: read and parsed, answered with nothing.
    const std::string head = "protocol=https\nhost=github.com\n";
    // Fills up with the letter a so that head, filler and tail together are exactly size bytes.
    // The head and x= take 33 bytes, so for 16384 bytes and a tail of 3 the filler is 16348 long.
    auto padded = [&](std::size_t size, const std::string& tail) {
        std::string text = head + "x=";
        text.append(size - text.size() - tail.size(), 'a');
        return text + tail;
    };
    struct Case {
        const char* name;
        std::string input;
        int code;
    };
    // The limit counts bytes, and only what lies within it must be UTF-8. In the second case the
    // bad bytes come after the cut and do no harm. In the third the text is 16385 bytes long, so
    // the cut keeps two of the character's three bytes and the request fails. In the last, 0x28
    // cannot follow 0xc3.
    const Case cases[] = {
        {"exactly 16 KiB ending in a whole character", padded(kMaxCredentialRequest, "\xe4\xb8\xad"), 0},
        {"longer input is cut and the rest never read", padded(kMaxCredentialRequest, "\n") + "\xff\xff", 0},
        {"the cut falls inside a character", padded(kMaxCredentialRequest - 1, "\xe4") + "\xb8\xad", 1},
        {"not UTF-8", head + "path=\xc3\x28\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = get(c.input);
        EXPECT_EQ(run.exit_code, c.code);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(CredentialHelperMode, DamagedIdentityFileFails) {
    // The JSON breaks off inside the list. That must be told apart from a host without an entry,
    // which would exit with 0.
    test::write_file(*default_store_path(), "{\"version\": 3, \"profiles\": [");
    auto run = get("protocol=https\nhost=github.com\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out + run.err, "");
}

TEST_F(CredentialHelperMode, NoSecretServiceFailsFastAndSilently) {
    write_store({{"https://gitee.com", "alice", false}});
    test::ProcessOptions options;
    // No socket exists at this path, so the connection to the session bus fails.
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string()}};
    // What the missing keyring adds to a run is held to two seconds: a request for a host without
    // an entry, which never asks the keyring, takes turns with it as the baseline of the start,
    // and the fastest of three of each counts.
    auto fastest = std::chrono::milliseconds::max(), baseline = std::chrono::milliseconds::max();
    for (int round = 0; round < 3; ++round) {
        auto run = get("protocol=https\nhost=gitee.com\n", options);
        // This host has an entry, so its token has to be fetched: failing to reach the keyring is
        // an error, not an empty answer.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out + run.err, "");
        fastest = std::min(fastest, run.elapsed);
        auto unasked = get("protocol=https\nhost=github.com\n", options);
        EXPECT_EQ(unasked.exit_code, 0);
        baseline = std::min(baseline, unasked.elapsed);
    }
    EXPECT_LT(fastest, baseline + 2s) << "baseline " << baseline.count() << " ms";
}

TEST_F(CredentialHelperMode, AnswerIsWrittenWholeAndAClosedOutputFails) {
    VELTO_REQUIRE_PRIVATE_KEYRING();
    const AuthEntry site{"https://gitee.com", "alice", false};
    write_store({site});
    save_token(site, "tok-123");
    auto run = get("protocol=https\nhost=gitee.com\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The blank line at the end closes the answer in git's credential format.
    EXPECT_EQ(run.out, "username=alice\npassword=tok-123\n\n");
    EXPECT_EQ(run.err, "");

    test::ProcessOptions closed_output;
    closed_output.stdout_mode = test::Stdout::Closed;
    auto closed = get("protocol=https\nhost=gitee.com\n", closed_output);
    // Writing to a closed output must not kill the process by a signal; it has to notice the
    // failed write and exit with 1.
    EXPECT_EQ(closed.signal, 0);
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_EQ(closed.err, "");
}

TEST_F(CredentialHelperMode, GitCredentialFillUsesTheHelper) {
    VELTO_REQUIRE_PRIVATE_KEYRING();
    const AuthEntry site{"https://gitee.com", "alice", false};
    // On the same host as the site entry but with a path. A request that names the path must get
    // bob, and one without it alice.
    const AuthEntry repo{"https://gitee.com/team/app.git", "bob", false};
    write_store({site, repo});
    save_token(site, "site-token");
    save_token(repo, "repo-token");

    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // empty: git must give up without prompting
        bool use_http_path = false;  // git sends the path only when asked to
    };
    const Case cases[] = {
        {"site", "protocol=https\nhost=gitee.com\n\n",
         "protocol=https\nhost=gitee.com\nusername=alice\npassword=site-token\n"},
        {"repository path", "protocol=https\nhost=gitee.com\npath=team/app.git\n\n",
         "protocol=https\nhost=gitee.com\npath=team/app.git\nusername=bob\npassword=repo-token\n", true},
        {"no entry for the host", "protocol=https\nhost=github.com\n\n", ""},
        {"unknown identity", "protocol=https\nhost=gitee.com\n\n", ""},
        {"other login name", "protocol=https\nhost=gitee.com\nusername=carol\n\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ProcessOptions options;
        options.input = c.request;
        // Git then gives up with an error where it would otherwise ask at the terminal, which is
        // how the cases without an answer are recognised.
        options.env = {{"GIT_TERMINAL_PROMPT", "0"}};
        options.cwd = sandbox.root().string();
        std::string config = helper_config();
        // Chosen by the case's name, so the two texts have to stay the same. The changed id
        // belongs to no profile, although the host does have an entry.
        if (std::string(c.name) == "unknown identity") config += "-ghost";
        // The empty credential.helper comes first because it clears the helpers configured
        // elsewhere; the one added after it is then the only one git asks.
        auto run = test::run_process({"git", "-c", "credential.helper=", "-c", config, "-c",
                                      std::string("credential.useHttpPath=") + (c.use_http_path ? "true" : "false"),
                                      "credential", "fill"},
                                     options);
        if (c.answer.empty()) {
            EXPECT_NE(run.exit_code, 0);
            EXPECT_NE(run.err.find("terminal prompts disabled"), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find("password="), std::string::npos);
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.out, c.answer);
        }
    }
}

TEST_F(CredentialHelperMode, LsRemoteOverHttpsSucceedsWithTheTokenAndFailsFastWithAWrongOne) {
    VELTO_REQUIRE_PRIVATE_KEYRING();
    const auto root = sandbox.dir("served");
    // The folders under root form the path of the address, so this repository is served as
    // team/app.git.
    auto bare = test::Repo::init_bare(root / "team" / "app.git");
    auto work = test::Repo::init(sandbox.dir("work"));
    const std::string head = work.commit_file("a.txt", "a\n", "first");
    // Pushed through the file system, so filling the repository needs neither the server nor a
    // token.
    work.git({"push", bare.path().string(), "main"});

    test::HttpsGitServer::Options options;
    options.username = "alice";
    options.password = "right-token";
    test::HttpsGitServer server(root, sandbox.dir("server"), options);
    // git leaves the path out of its credential requests by default, so a site entry serves.
    const AuthEntry entry{server.url(""), "alice", false};
    // Written only now, since the entry carries the address of the running server.
    write_store({entry});
    auto ls_remote = [&] {
        return command_output_with_env_timeout(sandbox.root(),
                                               {"-c", "credential.helper=", "-c", helper_config(), "ls-remote",
                                                server.url("team/app.git")},
                                               server.git_env(), 30s);
    };

    // Fast is against the right token's run: the two take turns, the fastest of three of each
    // counts, and the wrong one may take twice as long and a few scheduling slices more (the
    // helper is asked to forget the token then), never a retry or a prompt's wait. On a loaded
    // machine three turns may each have caught one of the two waiting for a processor: more are
    // taken then, up to twelve; a retry or a wait costs its time in every turn.
    auto fastest_ok = std::chrono::steady_clock::duration::max(), fastest_bad = fastest_ok;
    // Three rounds at least. With a best right run of 80 ms the limit is 260 ms, so a best wrong
    // run of 300 ms calls for a fourth round, and at the twelfth the loop ends whatever the times.
    for (int round = 0; round < 3 || (round < 12 && fastest_bad > 2 * fastest_ok + 100ms); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // Saved anew in every round, because the second half of the round before left the wrong
        // token under the same entry.
        save_token(entry, "right-token");
        // The server's list keeps growing over the rounds; the count taken before a run marks
        // where its own requests begin.
        const auto ok_before = server.requests().size();
        auto start = std::chrono::steady_clock::now();
        auto ok = ls_remote();
        fastest_ok = std::min(fastest_ok, std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(ok.has_value()) << ok.error();
        EXPECT_TRUE(ok->success()) << ok->err;
        EXPECT_NE(ok->out.find(head + "\trefs/heads/main"), std::string::npos) << ok->out;
        auto requests = server.requests();
        ASSERT_GT(requests.size(), ok_before);
        EXPECT_FALSE(requests[ok_before].auth_ok);  // git asks the helper only after the server's 401
        EXPECT_TRUE(requests.back().auth_ok);

        save_token(entry, "wrong-token");
        const auto before = server.requests().size();
        start = std::chrono::steady_clock::now();
        auto bad = ls_remote();
        fastest_bad = std::min(fastest_bad, std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(bad.has_value()) << bad.error();
        EXPECT_FALSE(bad->success());
        EXPECT_NE(bad->err.find("Authentication failed"), std::string::npos) << bad->err;
        // The error text may be shown to the user, so the token must not appear in it.
        EXPECT_EQ(bad->err.find("wrong-token"), std::string::npos);
        auto after = server.requests();
        ASSERT_GT(after.size(), before);
        // Every request of this run has to be refused; one accepted would mean the right token was
        // still in use somewhere.
        for (auto i = before; i < after.size(); ++i) EXPECT_FALSE(after[i].auth_ok);
    }
    EXPECT_LE(fastest_bad, 2 * fastest_ok + 100ms)
        << "wrong token " << std::chrono::duration_cast<std::chrono::milliseconds>(fastest_bad).count() << " ms, right one "
        << std::chrono::duration_cast<std::chrono::milliseconds>(fastest_ok).count() << " ms";
}

}  // namespace
}  // namespace velto::native_identity
