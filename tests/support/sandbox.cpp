#include "support/sandbox.h"

#include "git/gui_thread_guard.h"
#include "git/runner.h"

#include <locale.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velto::test {

namespace {

// Variables through which the machine or the developer could steer git or the program.
constexpr const char* kCleared[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
    "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "GIT_SSL_NO_VERIFY", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_SSH_VARIANT",
    "GIT_ASKPASS", "SSH_ASKPASS", "GIT_EDITOR", "GIT_PAGER", "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR",
    "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE", "GIT_TRACE", "GIT_TRACE2", "GIT_TRACE_CURL", "GIT_CURL_VERBOSE", "GIT_TRACE_PACKET",
    "GIT_TRACE2_EVENT", "EMAIL", "APPDATA", "USERPROFILE", "WINDIR", "LC_ALL", "LANGUAGE", "LC_MESSAGES",
    "LC_CTYPE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
};

constexpr const char* kGitConfig = R"([user]
	name = Velto Test
	email = velto-test@example.com
[init]
	defaultBranch = main
[commit]
	gpgsign = false
[tag]
	gpgsign = false
[core]
	autocrlf = false
	fsmonitor = false
[advice]
	detachedHead = false
[protocol "file"]
	allow = always
[gc]
	auto = 0
[maintenance]
	auto = false
)";

// Sandboxes may nest (a fixture's and a helper's): the guard stays on until the outermost ends.
int g_sandboxes = 0;

// The window never waits on git: a run started from the thread that draws fails the test that
// made it. Only a thread while a VeltoApp it built lives counts, so tests without one are untouched.
void watch_gui_thread() {
    if (g_sandboxes++ > 0) return;
    runner_testing::on_gui_thread_git([](const Args& args) {
        std::string line = "git";
        for (const auto& a : args) line += " " + a;
        ADD_FAILURE() << "git started on the GUI thread: " << line;
    });
}

void stop_watching_gui_thread() {
    if (--g_sandboxes > 0) return;
    runner_testing::on_gui_thread_git(nullptr);
}

}  // namespace

Sandbox::Sandbox() {
    watch_gui_thread();
    std::string pattern = (fs::path("/tmp") / "velto-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    for (auto sub : {"home", "home/.config", "home/.local/share", "home/.cache", "tmp", "bin", "run"}) {
        fs::create_directories(root_ / sub);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    for (auto name : kCleared) unset_env(name);
    set_env("HOME", home().string());
    set_env("XDG_CONFIG_HOME", (home() / ".config").string());
    set_env("XDG_DATA_HOME", (home() / ".local/share").string());
    set_env("XDG_CACHE_HOME", (home() / ".cache").string());
    set_env("XDG_STATE_HOME", (home() / ".local/state").string());
    set_env("XDG_RUNTIME_DIR", (root_ / "run").string());
    set_env("TMPDIR", tmp().string());
    set_env("GIT_CONFIG_NOSYSTEM", "1");
    set_env("LANG", "C.UTF-8");
    set_env("TZ", "UTC");
    // The tests' own git runs keep the memory they free as the program's git does: on a busy
    // virtual machine a git that gives it back to the kernel per object spends minutes in the
    // kernel (a fast-import of 300,000 commits: 5.5 minutes beside 24 busy processes, 15 s with it
    // kept). A developer's own setting stays.
    if (!::getenv("GLIBC_TUNABLES")) {
        for (const std::string& entry : child_environment({})) {
            if (entry.starts_with("GLIBC_TUNABLES=")) set_env("GLIBC_TUNABLES", entry.substr(entry.find('=') + 1));
        }
    }
    write_file(home() / ".gitconfig", kGitConfig);
}

Sandbox::~Sandbox() {
    stop_watching_gui_thread();
    for (auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    // Tests may leave read-only folders behind (git objects); make them removable first.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(root_, ignored);
}

fs::path Sandbox::dir(const std::string& name) const {
    fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
}

void Sandbox::remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* current = ::getenv(name.c_str());
    saved_[name] = current ? std::optional<std::string>(current) : std::nullopt;
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void Sandbox::unset_env(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void Sandbox::prepend_path(const fs::path& folder) {
    const char* current = ::getenv("PATH");
    std::string value = folder.string();
    if (current && *current) value += std::string(":") + current;
    set_env("PATH", value);
}

void write_file(const fs::path& file, std::string_view content) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool locale_available(const char* name) {
    locale_t loc = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (!loc) return false;
    ::freelocale(loc);
    return true;
}

}  // namespace velto::test
