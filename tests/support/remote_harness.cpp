/*
 * Sets up remote git tests against a local HTTPS server and checks that no token leaks from them.
 * `SetUp` puts recording wrappers before the real git, seeds a bare repository and starts the
 * server; a test then saves an identity, clones and talks to it. Restarting the server changes
 * what `url()` answers, so identity and user configuration have to be written after the start.
 * Tokens handed to `save_identity` pile up in `tokens_used`, and `TearDown` searches the recorded
 * arguments and the sandbox's files for them.
 */
#include "support/remote_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "git/runner.h"
#include "platform/keyring.h"
#include "support/process.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace velto::test {

namespace {

std::string real_exec_path() {
    auto run = run_process({"git", "--exec-path"});
    if (run.exit_code != 0) throw std::runtime_error("git --exec-path failed: " + run.err);
    return std::string(unicode::trim(run.out));
}

// The wrapper writes `$0` and its arguments, each ended by a NUL, to a file named from its process
// id and random numbers, so parallel runs do not share one. Exporting GIT_EXEC_PATH makes the real
// git look up its own programs among the wrappers too. A git command inside the trigger script may
// hold the word itself: the script has been renamed by then, so it does not fire again. The paths
// stand in single quotes and must not contain one.
void write_wrapper(const fs::path& file, const fs::path& real, const fs::path& shim, const fs::path& log,
                   const fs::path& trigger) {
    const std::string t = "'" + trigger.string() + "'";
    write_file(file, "#!/bin/bash\n"
                     "printf '%s\\0' \"$0\" \"$@\" > '" + log.string() + "/'\"$$-$RANDOM$RANDOM\"\n"
                     // The one-shot trigger: the first run whose argv holds the word claims the
                     // script by renaming it (atomic, so parallel runs cannot both fire) and runs
                     // it to its end before the real program starts.
                     "if [ -e " + t + "/word ] && [ -e " + t + "/script ]; then\n"
                     "  word=$(cat " + t + "/word)\n"
                     "  for arg in \"$@\"; do\n"
                     "    if [ \"$arg\" = \"$word\" ]; then\n"
                     "      if mv " + t + "/script " + t + "/fired 2>/dev/null; then\n"
                     "        bash " + t + "/fired </dev/null >" + t + "/output 2>&1\n"
                     "      fi\n"
                     "      break\n"
                     "    fi\n"
                     "  done\n"
                     "fi\n"
                     "export GIT_EXEC_PATH='" + shim.string() + "'\n"
                     "exec '" + real.string() + "' \"$@\"\n");
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

ArgvLog::ArgvLog(Sandbox& sandbox)
    : shim_(sandbox.dir("argv-shim")), log_(sandbox.dir("argv-log")), trigger_(sandbox.dir("argv-trigger")) {
    const fs::path real = real_exec_path();
    for (const auto& entry : fs::directory_iterator(real)) {
        const fs::path target = shim_ / entry.path().filename();
        std::error_code ec;
        auto status = fs::status(entry.path(), ec);
        // `fs::status` follows links, so a link to an executable gets a wrapper under its own name
        // and still starts the real program by that name. Folders and files without the execute
        // bit are linked to the originals.
        const bool program = !ec && fs::is_regular_file(status) &&
                             (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        if (program) {
            write_wrapper(target, entry.path(), shim_, log_, trigger_);
        } else {
            fs::create_symlink(entry.path(), target);
        }
    }
    // Comes last, so that `real_exec_path` above asked the real git and not a wrapper.
    sandbox.prepend_path(shim_);
}

// Splits at the NULs: the bytes `git\0push\0` have them at 3 and 8 and give {"git", "push"}, and
// an empty argument stays as an empty string. Folder order is unspecified, so the runs do not come
// in the order they were started.
std::vector<std::vector<std::string>> ArgvLog::runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : fs::directory_iterator(log_)) {
        std::string bytes = read_file(entry.path());
        std::vector<std::string> argv;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
            argv.push_back(bytes.substr(start, end - start));
        }
        out.push_back(std::move(argv));
    }
    return out;
}

void ArgvLog::trigger_once(const std::string& word, const std::string& script) const {
    for (const char* name : {"fired", "output"}) fs::remove(trigger_ / name);
    write_file(trigger_ / "word", word);
    // Written last: a wrapper needs both files before it fires, so this one arms the trigger.
    write_file(trigger_ / "script", script);
}

// True as soon as a wrapper has claimed the script, which may be before it has ended. The output
// is complete once the git run that claimed it goes on.
bool ArgvLog::trigger_fired() const { return fs::exists(trigger_ / "fired"); }

std::string ArgvLog::trigger_output() const {
    return fs::exists(trigger_ / "output") ? read_file(trigger_ / "output") : std::string();
}

void ArgvLog::clear() const {
    for (const auto& entry : fs::directory_iterator(log_)) fs::remove(entry.path());
}

// The words may stand anywhere in the argv and in any order. With no words, all recorded runs
// count.
std::size_t ArgvLog::count_with(std::initializer_list<std::string> words) const {
    auto all = runs();
    return std::count_if(all.begin(), all.end(), [&](const auto& argv) {
        return std::all_of(words.begin(), words.end(),
                           [&](const auto& w) { return std::find(argv.begin(), argv.end(), w) != argv.end(); });
    });
}

// A file is listed once however many secrets it holds. Links and files that cannot be read are
// passed over, and an empty secret would match whatever was read.
std::vector<fs::path> files_containing(const fs::path& root, const std::vector<std::string>& secrets) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::string bytes;
        try {
            bytes = read_file(it->path());
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& s : secrets) {
            if (bytes.find(s) != std::string::npos) {
                found.push_back(it->path());
                break;
            }
        }
    }
    return found;
}

// The memory keyring comes first, so that test tokens stay out of the system's. The wrappers come
// before the first repository, so the set-up's own git runs are recorded as well.
void RemoteTest::SetUp() {
    native_keyring::use_memory_keyring();
    argv_log = std::make_unique<ArgvLog>(sandbox);
    served = sandbox.dir("served");
    Repo::init_bare(served / kRepoPath);
    Repo seed = Repo::init(sandbox.dir("seed"));
    seed.commit_file("README.md", "first\n", "first");
    seed.git({"push", "-q", (served / kRepoPath).string(), "main"});
    start_server();
}

void RemoteTest::TearDown() {
    runner_testing::cap_wait(std::nullopt);
    const auto hidden = secrets();
    for (const auto& argv : argv_log->runs()) {
        for (const auto& arg : argv) {
            for (const auto& s : hidden) {
                EXPECT_EQ(arg.find(s), std::string::npos) << "argv of " << argv.front() << " holds a secret: " << arg;
            }
        }
    }
    // The server is destroyed before the files are searched, and the keyring is switched back
    // after the checks.
    server.reset();
    for (const auto& file : files_containing(sandbox.root(), hidden)) ADD_FAILURE() << "secret written to " << file;
    native_keyring::use_system_keyring();
}

HttpsGitServer& RemoteTest::start_server(HttpsGitServer::Mode mode, const std::string& redirect_to) {
    HttpsGitServer::Options o;
    o.mode = mode;
    o.redirect_to = redirect_to;
    return start_server(std::move(o));
}

// Destroys the old server first, so references to it returned earlier dangle. The counter gives
// each server a folder of its own: "server-1", then "server-2". `identity` is renewed in memory
// alone; `save_identity` has to follow for the stored profile to carry the new URL.
HttpsGitServer& RemoteTest::start_server(HttpsGitServer::Options options) {
    server.reset();
    options.username = kLogin;
    options.password = kToken;
    server = std::make_unique<HttpsGitServer>(served, sandbox.dir("server-" + std::to_string(++server_count)), std::move(options));
    sandbox.set_env("GIT_SSL_CAINFO", server->ca_file().string());
    identity.id = "id-alice";
    identity.label = "Alice";
    identity.name = "Alice";
    identity.email = "alice@example.com";
    identity.auth_entries = {{url(), kLogin, false}};
    return *server;
}

// With an empty token the profile is saved without one, and `stored_token` keeps its earlier
// value. A token that differs from `kToken` makes `expect_only_velto_header` expect the server to
// refuse it.
void RemoteTest::save_identity(const std::string& token) {
    if (!token.empty()) {
        stored_token = token;
        tokens_used.push_back(token);
    }
    native_identity::IdentityStore store;
    store.path = *native_identity::default_store_path();
    store.profiles = {identity};
    store.active_id = identity.id;
    auto saved = store.save();
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    if (token.empty()) return;
    for (const auto& e : identity.auth_entries) {
        auto put = store.save_token(identity.id, e.url, e.username, token);
        ASSERT_TRUE(put.has_value()) << put.error().display();
    }
}

void RemoteTest::install_hostile_user_config() {
    const std::string site = "https://127.0.0.1:" + std::to_string(server->port());
    // The quotes are needed because an unquoted `;` starts a comment in git's configuration; the
    // leading `!` makes git run the rest as a shell command.
    const std::string helper = "\"!f() { echo ran >> '" + marker().string() + "'; }; f\"";
    std::string config = read_file(sandbox.home() / ".gitconfig");
    config += "[credential]\n\thelper = " + helper + "\n";
    config += "[credential \"" + site + "\"]\n\thelper = " + helper + "\n";
    config += "[http]\n\textraHeader = X-Velto-Leak: generic\n";
    config += "[http \"" + site + "/\"]\n\textraHeader = X-Velto-Leak: scoped\n\tfollowRedirects = true\n";
    write_file(sandbox.home() / ".gitconfig", config);
}

void RemoteTest::expect_only_velto_header() const {
    auto requests = server->requests();
    // Without this, the loop would pass when no request had arrived at all.
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        SCOPED_TRACE(r.method + " " + r.path);
        EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(), "authorization"), 1);
        EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(), "x-velto-leak"), 0);
        EXPECT_EQ(r.auth_ok, stored_token == kToken);
    }
    EXPECT_FALSE(fs::exists(marker())) << "a credential helper of the user ran";
}

Repo RemoteTest::work_clone(const std::string& name) {
    Repo repo = Repo::clone((served / kRepoPath).string(), sandbox.root() / name);
    repo.git({"remote", "set-url", "origin", url()});
    return repo;
}

std::string RemoteTest::commit_upstream(const std::string& file, const std::string& content) {
    const fs::path dir = sandbox.root() / "upstream-writer";
    if (!fs::exists(dir)) Repo::clone((served / kRepoPath).string(), dir);
    Repo writer(dir);
    // Catches up with whatever else was pushed to main since the last call; otherwise the push
    // below would be refused as not a fast-forward.
    writer.git({"pull", "-q", "--ff-only"});
    std::string id = writer.commit_file(file, content, "upstream " + file);
    writer.git({"push", "-q", "origin", "main"});
    return id;
}

// A row's `setup` replaces the default `save_identity`, so it must save an identity itself if it
// needs one. `name` must be new within the test, as git refuses to clone into a folder that has
// files.
Repo RemoteTest::begin_server_case(const std::string& name, HttpsGitServer::Mode mode,
                                   const std::function<void()>& setup) {
    // Each row starts with an empty keyring: a new server can get the port of an earlier row's,
    // and that row's token would then answer for this one.
    native_keyring::use_memory_keyring();
    start_server(mode);
    install_hostile_user_config();
    if (setup) {
        setup();
    } else {
        save_identity();
    }
    return work_clone("work-" + name);
}

void RemoteTest::end_server_case() {
    runner_testing::cap_wait(std::nullopt);
    sandbox.set_env("GIT_SSL_CAINFO", server->ca_file().string());
    EXPECT_FALSE(fs::exists(marker())) << "a credential helper of the user ran";
}

// Three forms per token, so two tokens give six strings. The login and its colon are 11 bytes, not
// a multiple of 3, so the Base64 of the pair does not contain the Base64 of the token alone and
// both are needed.
std::vector<std::string> RemoteTest::secrets() const {
    std::vector<std::string> out;
    for (const auto& t : tokens_used) {
        out.insert(out.end(), {t, base64_encode(std::string(kLogin) + ":" + t), base64_encode(t)});
    }
    return out;
}

void RemoteTest::expect_no_secret(const std::string& text) const {
    for (const auto& s : secrets()) EXPECT_EQ(text.find(s), std::string::npos) << text;
}

}  // namespace velto::test
