// Whether a folder may be deleted at all, and the plan the user confirms. The checks run in a fixed
// order and the first failing one is the answer; nothing on disk is changed here.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "repos/delete/delete_engine.h"
#include "repos/delete/delete_fs.h"
#include "repos/delete/delete_user_dirs.h"
#include "repos/delete/delete_views.h"
#include "util/format.h"
#include "util/unicode.h"

extern char** environ;

namespace velto::native_repo_delete {

using namespace detail;

namespace {

const char* const kThroughLink = "仓库路径经过链接或重解析目录，已拒绝删除。";
const char* const kInsideOther = "此文件夹虽没有 .git，但它位于其他 Git 仓库 {} 内，已拒绝整夹删除。";
const char* const kContains = "仓库目录包含系统用户目录 {}，已拒绝删除。";
const char* const kWithin = "仓库目录位于受保护的系统目录 {} 内，已拒绝删除。";
const char* const kEncryptedLower =
    "待删除目录与 ecryptfs 文件系统 {} 的下层目录 {} 重叠：其中的文件名可能已加密，无法逐一核对，已拒绝删除。";
const char* const kLowerUnknown = "无法确认 ecryptfs 文件系统 {} 的下层目录 {}，已拒绝删除。";
const char* const kLowersUnread = "无法读取挂载表 {}，无法确认各 ecryptfs 文件系统的下层目录，已拒绝删除：{}";

// Characters the window would not show as themselves: the user types the path to confirm, so
// what they read must be the real path.
bool displayable(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = unicode::next_code_point(text, pos);
        if (unicode::is_control(cp) || cp > 0xFFFF) return false;
        const bool format = cp == 0x00AD || (cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD ||
                            cp == 0x070F || cp == 0x0890 || cp == 0x0891 || cp == 0x08E2 || cp == 0x180E ||
                            (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                            (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
                            (cp >= 0xFFF9 && cp <= 0xFFFB);
        const bool line_break = cp == 0x2028 || cp == 0x2029;
        if (format || line_break) return false;
    }
    return true;
}

// A relative HOME names a different folder from every working folder, and none of them is
// where the user's files are; the user database's home is.
const std::string* absolute_home(const DeleteContext& context) {
    const std::string* home = context.var("HOME");
    return home && home->starts_with('/') ? home : nullptr;
}

std::optional<std::string> home_of(const DeleteContext& context) {
    if (const std::string* home = absolute_home(context)) return *home;
    if (context.passwd_home) return context.passwd_home->string();
    return std::nullopt;
}

// A place as the checks compare it: its canonical path and every view of it, the place as it
// stands first.
struct Place {
    std::string path;
    std::vector<View> views;
};

// The chosen folder against the protected places, by path and by identity, in every view of
// each: a second path to a place (a bind mount of the home, of /home or of "/") names the same
// folders, and an overlay names its layers' folders under identities of its own, so what either
// reaches is refused as the place itself. Every place the folder could hold is kept for the
// walk, which meets each folder below the root and may reach a place by a path of its own.
class Guard {
public:
    Guard(std::vector<View> views, ViewFinder finder) : views_(std::move(views)), finder_(std::move(finder)) {}

    // Refuses with `message` when the place at `dir` is the folder or lies inside it.
    Result<void> holding(const std::string& dir, const std::string& message) {
        auto p = place_of(dir);
        if (!p) return fail(p.error());
        if (!*p) return {};
        for (const View& view : (*p)->views) {
            for (const FileIdentity& id : view.chain) held_.emplace(id, message);
        }
        if (any_view(**p, [](const View& folder, const View& place) {
                return path_inside(place.path, folder.path) ||
                       (!folder.chain.empty() && std::ranges::find(place.chain, folder.chain.back()) != place.chain.end());
            })) {
            return fail(message);
        }
        return {};
    }
    // Refuses with `message`, its "{}" filled with `shown` or else the place's path, when the
    // folder lies inside the place at `dir` (the place itself included).
    Result<void> within(const std::string& dir, const char* message, const char* shown = nullptr) {
        return refuse_if(dir, message, shown, [](const View& folder, const View& place) {
            return path_inside(folder.path, place.path) ||
                   (!place.chain.empty() && std::ranges::find(folder.chain, place.chain.back()) != folder.chain.end());
        });
    }
    // Refuses with `message` when the folder is the place at `dir`, holds it or lies inside it. A
    // place that does not resolve is compared by its path as written.
    Result<void> overlapping(const std::string& dir, const std::string& message) {
        auto p = place_of(dir);
        if (!p) return fail(p.error());
        Place place = *p ? std::move(**p) : Place{normalised(dir), {View{normalised(dir), {}}}};
        for (const View& view : place.views) {
            for (const FileIdentity& id : view.chain) held_.emplace(id, message);
        }
        auto contains = [](const View& outer, const View& inner) {
            return path_inside(inner.path, outer.path) ||
                   (!outer.chain.empty() && std::ranges::find(inner.chain, outer.chain.back()) != inner.chain.end());
        };
        if (any_view(place, [&](const View& folder, const View& view) {
                return contains(folder, view) || contains(view, folder);
            })) {
            return fail(message);
        }
        return {};
    }
    // The same when the folder is the place at `dir`.
    Result<void> at(const std::string& dir, const char* message) {
        return refuse_if(dir, message, nullptr, [](const View& folder, const View& place) {
            return folder.path == place.path ||
                   (!folder.chain.empty() && !place.chain.empty() && folder.chain.back() == place.chain.back());
        });
    }

    const ProtectedFolders& held() const { return held_; }
    ViewFinder& finder() { return finder_; }

private:
    // The place at `dir` in all its views; none where nothing is there.
    Result<std::optional<Place>> place_of(const std::string& dir) {
        auto resolved = canonical(dir);
        if (!resolved) return std::optional<Place>();
        auto views = finder_.views(*resolved, ViewFinder::Role::Place);
        if (!views) return fail(views.error());
        return std::optional<Place>(Place{*resolved, std::move(*views)});
    }
    template <class Related>
    bool any_view(const Place& place, Related related) const {
        for (const View& folder : views_) {
            for (const View& view : place.views) {
                if (related(folder, view)) return true;
            }
        }
        return false;
    }
    template <class Related>
    Result<void> refuse_if(const std::string& dir, const char* message, const char* shown, Related related) {
        auto p = place_of(dir);
        if (!p) return fail(p.error());
        if (*p && any_view(**p, related)) return fail(velto::format(message, shown ? std::string(shown) : (*p)->path));
        return {};
    }

    std::vector<View> views_;  // the folder's, "/" down to the folder itself in the first
    ViewFinder finder_;
    ProtectedFolders held_;
};

// The entries of a folder as full paths, sorted; none when it cannot be read.
std::vector<std::string> folders_below(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") out.push_back(join(dir, n));
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct GitRun {
    const DeleteContext& context;
    std::string cwd;

    // Discovery must not stop early: a ceiling or a file-system boundary would make a folder
    // inside a work tree look like a plain folder.
    Result<ProcessOutput> run(const Args& args) const {
        static const EnvPairs env = {{"GIT_CEILING_DIRECTORIES", ""}, {"GIT_DISCOVERY_ACROSS_FILESYSTEM", "1"}};
        return command_output_with_env_timeout(cwd, args, env, context.git_timeout);
    }
    Result<std::string> text(const Args& args) const {
        auto out = run(args);
        if (!out) return fail(out.error());
        if (!out->success()) return fail(git_error(args, *out));
        return std::move(out->out);
    }
    // A failed command means absence; a time-out or a failed start is still a refusal.
    Result<std::optional<std::string>> optional_line(const Args& args) const {
        auto out = run(args);
        if (!out) return fail(out.error());
        if (!out->success()) return std::optional<std::string>();
        return std::optional<std::string>(std::string(unicode::trim(out->out)));
    }
};

const Args kTopLevel = {"rev-parse", "--show-toplevel"};

// git's top-level line without its line end; the path itself is kept byte for byte.
std::string toplevel_line(std::string out) {
    if (out.ends_with('\n')) out.pop_back();
    if (out.ends_with('\r')) out.pop_back();
    return out;
}

Result<void> check_program(const DeleteContext& context, Guard& guard) {
    std::vector<std::string> candidates;
    if (context.working_folder) candidates.push_back(context.working_folder->string());
    if (context.executable) candidates.push_back(context.executable->string());
    const std::string* tmp = context.var("TMPDIR");
    candidates.push_back(tmp && !tmp->empty() ? *tmp : "/tmp");
    for (const std::string& c : candidates) {
        if (auto r = guard.holding(c, "当前程序或其工作目录位于该仓库内，已拒绝删除。"); !r) return r;
    }
    return {};
}

Result<void> check_user_folders(const DeleteContext& context, Guard& guard) {
    auto refusal = [](std::string_view name) {
        return velto::format("待删除目录包含受保护的 {} 文件夹，已拒绝删除。请选择具体项目子文件夹。", name);
    };
    for (const char* var : {"USERPROFILE", "OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
        const std::string* value = context.var(var);
        if (!value) continue;
        for (const char* name : {"Desktop", "Documents", "Downloads"}) {
            if (auto r = guard.holding(*value + "/" + name, refusal(name)); !r) return r;
        }
    }
    // Each user folder where user-dirs.dirs puts it and at its default place: a user who moved
    // the pictures elsewhere may still keep the old folder, and a file may be missing or stale.
    auto home = home_of(context);
    auto read = user_dir_lines(context, home);
    if (!read) return fail(read.error());
    const std::vector<UserDirLine>& lines = *read;
    for (const UserDirKey& k : kUserDirKeys) {
        for (const UserDirLine& line : lines) {
            if (line.key != k.key) continue;
            if (auto r = guard.holding(line.folder, refusal(k.name)); !r) return r;
        }
        if (!home) continue;
        if (auto r = guard.holding(*home + "/" + k.name, refusal(k.name)); !r) return r;
    }
    // Keys of the file beyond the usual ones are user folders too; they are named by their key.
    for (const UserDirLine& line : lines) {
        if (std::ranges::any_of(kUserDirKeys, [&](const UserDirKey& k) { return line.key == k.key; })) continue;
        if (auto r = guard.holding(line.folder, refusal(line.key)); !r) return r;
    }
    return {};
}

Result<void> check_system_folders(const DeleteContext& context, Guard& guard) {
    for (const char* var : {"USERPROFILE", "HOME", "APPDATA", "LOCALAPPDATA", "WINDIR", "PROGRAMDATA", "PROGRAMFILES",
                            "PROGRAMFILES(X86)"}) {
        const std::string* value = std::string_view(var) == "HOME" ? absolute_home(context) : context.var(var);
        if (!value) continue;
        if (auto r = guard.holding(*value, velto::format(kContains, var)); !r) return r;
        const std::string_view v = var;
        const bool system = v == "WINDIR" || v == "PROGRAMDATA" || v == "PROGRAMFILES" || v == "PROGRAMFILES(X86)";
        if (!system) continue;
        if (auto r = guard.within(*value, kWithin, var); !r) return r;
    }

    // The folders Linux keeps per user. A variable that is set is named; a default is shown as
    // the folder itself.
    auto contains = [&](const std::string& dir, const std::string& shown) {
        return guard.holding(dir, velto::format(kContains, shown));
    };
    // The defaults are protected whatever the variables say (other programs do not read them),
    // and so is each variable's own folder. A variable that is set is named; a default is shown
    // as the folder itself.
    auto home = home_of(context);
    struct XdgRow {
        const char* var;
        const char* below_home;
    };
    for (const XdgRow& row : {XdgRow{"XDG_CONFIG_HOME", "/.config"}, XdgRow{"XDG_DATA_HOME", "/.local/share"},
                              XdgRow{"XDG_CACHE_HOME", "/.cache"}, XdgRow{"XDG_STATE_HOME", "/.local/state"},
                              XdgRow{"XDG_RUNTIME_DIR", nullptr}}) {
        if (const std::string* value = context.var(row.var); value && !value->empty()) {
            if (auto r = contains(*value, row.var); !r) return r;
        }
        std::string dir;
        if (row.below_home) {
            if (!home) continue;
            dir = *home + row.below_home;
        } else {
            dir = "/run/user/" + std::to_string(::geteuid());
        }
        if (auto r = contains(dir, dir); !r) return r;
    }
    // Velto's own stores, wherever the stores look for them.
    std::vector<std::string> own;
    if (const std::string* appdata = context.var("APPDATA")) own.push_back(*appdata + "/velto");
    if (const std::string* profile = context.var("USERPROFILE")) own.push_back(*profile + "/.config/velto");
    if (home) own.push_back(*home + "/.config/velto");
    for (const std::string& dir : own) {
        if (auto r = contains(dir, dir); !r) return r;
    }

    std::vector<std::string> system = {"/bin", "/boot", "/dev", "/etc"};
    if (DIR* root = ::opendir("/")) {
        std::vector<std::string> libs;
        while (dirent* d = ::readdir(root)) {
            if (std::string_view(d->d_name).starts_with("lib")) libs.push_back(std::string("/") + d->d_name);
        }
        ::closedir(root);
        std::sort(libs.begin(), libs.end());
        system.insert(system.end(), libs.begin(), libs.end());
    }
    for (const char* dir : {"/proc", "/run", "/sbin", "/sys", "/usr", "/var/lib", "/var/cache", "/var/log",
                            "/var/spool", "/var/mail"}) {
        system.emplace_back(dir);
    }
    for (const std::string& dir : system) {
        // Named as resolved: "/lib" is "/usr/lib" on a merged system, and that is what the user sees.
        if (auto r = guard.within(dir, kWithin); !r) return r;
    }
    for (const char* dir : {"/", "/home", "/mnt", "/media", "/opt", "/srv", "/var", "/root"}) {
        if (auto r = guard.at(dir, kWithin); !r) return r;
    }
    // The shared temporary folders, also when TMPDIR names another one.
    for (const char* dir : {"/tmp", "/var/tmp"}) {
        if (auto r = contains(dir, dir); !r) return r;
    }
    // Every home of the user database and every folder directly below /home, whoever runs the
    // program: as root another user's home is as writable as one's own. A user database read
    // only in part would leave the homes after the failure unprotected.
    if (context.passwd_error) {
        return fail(velto::format("无法完整读取用户数据库 /etc/passwd，已拒绝删除：{}", *context.passwd_error));
    }
    if (context.passwd_home) {
        if (auto r = contains(context.passwd_home->string(), context.passwd_home->string()); !r) return r;
    }
    for (const fs::path& user_home : context.passwd_homes) {
        if (auto r = contains(user_home.string(), user_home.string()); !r) return r;
    }
    for (const std::string& dir : folders_below("/home")) {
        if (auto r = contains(dir, dir); !r) return r;
    }
    return {};
}

// Whether the kernel's list of file systems names ecryptfs; none where the list cannot be read.
std::optional<bool> kernel_has_ecryptfs(const fs::path& filesystems) {
    auto list = read_regular_file(filesystems, std::size_t{1} << 20);
    if (!list || !*list) return std::nullopt;
    // "nodev\tecryptfs": the name follows the last tab.
    for (std::string_view rest = **list; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t tab = line.rfind('\t');
        if ((tab == std::string_view::npos ? line : line.substr(tab + 1)) == "ecryptfs") return true;
    }
    return false;
}

// The lower folder of every ecryptfs mount, whatever it shows: its entries are the upper folder's
// under names that may be encrypted, so no place seen through the mount can be found in it by
// name. A folder that is, holds or lies inside one is refused.
Result<void> check_encrypted_lowers(const DeleteContext& context, Guard& guard) {
    const std::vector<MountEntry>* table = guard.finder().table();
    if (!table) {
        // A lower folder is a plain folder of its own file system: only the table tells it from
        // any other. Without the table no folder is cleared, unless the kernel has no ecryptfs
        // to mount one with.
        if (kernel_has_ecryptfs(context.filesystems) == false) return {};
        return fail(velto::format(kLowersUnread, context.mountinfo.string(),
                                  system_error_text(guard.finder().table_error().value_or(EIO))));
    }
    for (const MountEntry& mount : *table) {
        if (mount.type != "ecryptfs") continue;
        // The kernel resolved a relative source against the working folder of whoever mounted it.
        if (!mount.source.starts_with('/')) return fail(velto::format(kLowerUnknown, mount.point, mount.source));
        if (auto r = guard.overlapping(mount.source, velto::format(kEncryptedLower, mount.point, mount.source)); !r) {
            return r;
        }
    }
    return {};
}

// Step 11 for a folder without ".git": inside a work tree, or a plain folder.
Result<DeleteKind> plain_folder_kind(const GitRun& git, const std::string& folder) {
    auto top = git.run(kTopLevel);
    if (!top) return fail("无法确认此文件夹是否位于其他 Git 仓库内，已拒绝删除：" + top.error());
    if (top->success()) return fail(velto::format(kInsideOther, toplevel_line(top->out)));
    std::string message = git_error(kTopLevel, *top);
    if (unicode::ascii_lower(message).find("not a git repository") == std::string::npos) {
        return fail("无法确认此文件夹是否位于其他 Git 仓库内，已拒绝删除：" + message);
    }
    // git may still be told to look elsewhere, or may not accept what an ancestor holds; either
    // way an ancestor's ".git" means the folder belongs to something larger.
    std::string ancestor = folder;
    while (ancestor != "/") {
        ancestor = ancestor.substr(0, ancestor.rfind('/'));
        if (ancestor.empty()) ancestor = "/";
        struct stat st;
        if (::lstat(join(ancestor, ".git").c_str(), &st) == 0) return fail(velto::format(kInsideOther, ancestor));
        if (errno != ENOENT && errno != ENOTDIR) {
            return fail("无法确认此文件夹是否位于其他 Git 仓库内，已拒绝删除：" + system_error_text(errno));
        }
    }
    return DeleteKind::plain_folder();
}

Result<DeleteKind> repository_kind(const GitRun& git, const std::string& folder, const std::string& git_path) {
    auto git_dir = canonical(git_path);
    if (!git_dir) return fail(velto::format("无法核对仓库的 .git 目录：{}", system_error_text(errno)));
    if (!path_inside(*git_dir, folder)) return fail("仓库的 .git 目录位于其他位置，已拒绝删除。");

    auto top = git.text(kTopLevel);
    if (!top) return fail(top.error());
    auto root = canonical(toplevel_line(*top));
    if (!root || *root != folder) return fail("所选目录不是仓库根目录，已拒绝删除。");

    auto worktrees = git.text({"worktree", "list", "--porcelain"});
    if (!worktrees) return fail(worktrees.error());
    int count = 0;
    std::string_view rest = *worktrees;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.starts_with("worktree ")) ++count;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (count != 1) return fail("此仓库还关联其他工作区；请先在 Git 中移除关联工作区。");

    // A repository's own fsmonitor setting would start a program of its choosing.
    auto status = git.text({"-c", "core.fsmonitor=false", "status", "--porcelain=v1", "-z", "--untracked-files=all"});
    if (!status) return fail(status.error());
    auto head = git.optional_line({"rev-parse", "--verify", "HEAD"});
    if (!head) return fail(head.error());
    auto branch = git.optional_line({"symbolic-ref", "--quiet", "HEAD"});
    if (!branch) return fail(branch.error());

    DeleteKind kind;
    kind.tag = DeleteKind::Tag::Repository;
    kind.git_dir = *git_dir;
    kind.status = std::move(*status);
    kind.head = std::move(*head);
    kind.branch = std::move(*branch);
    return kind;
}

// What keeps the folder itself from being moved out of its parent and removed there.
Result<void> check_parent(int parent_fd, const std::string& name, const std::string& folder) {
    auto refuse = [&] { return fail(velto::format("文件夹内有当前用户无法删除的项目 {}，已拒绝删除。", folder)); };
    if (::faccessat(parent_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return refuse();
    auto parent = read_at(parent_fd, "");
    auto self = read_at(parent_fd, name.c_str());
    if (parent && self && sticky_forbids(*parent, *self, ::geteuid())) return refuse();
    if (parent && parent->flagged) {
        if (*parent->flagged) return refuse();
    } else if (auto readable = open_at(parent_fd, ".", O_RDONLY | O_DIRECTORY);
               readable && undeletable_flags(readable->get())) {
        return refuse();
    }
    return {};
}

// The home field of every line of the user database, read from the file itself (the C library's
// enumeration keeps one cursor per process and stops at an entry longer than its buffer). Lines
// have no length limit; a read that fails part way is noted, so the checks refuse rather than
// go on without the homes after it. No file: no homes.
void read_passwd_homes(const char* file, DeleteContext& c) {
    std::FILE* in = std::fopen(file, "re");
    if (!in) {
        if (errno != ENOENT) c.passwd_error = system_error_text(errno);
        return;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t n;
    while ((n = ::getline(&line, &capacity, in)) >= 0) {
        // name:password:uid:gid:gecos:home:shell
        std::string_view rest(line, static_cast<std::size_t>(n));
        if (rest.ends_with('\n')) rest.remove_suffix(1);
        for (int field = 0; field < 5 && !rest.empty(); ++field) {
            std::size_t colon = rest.find(':');
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        std::string_view home = rest.substr(0, rest.find(':'));
        if (home.starts_with('/')) c.passwd_homes.emplace_back(std::string(home));
    }
    if (std::ferror(in)) c.passwd_error = system_error_text(errno);
    std::free(line);
    std::fclose(in);
}

}  // namespace

const std::string* DeleteContext::var(std::string_view name) const {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

DeleteContext DeleteContext::current() {
    DeleteContext c;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        c.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) c.working_folder = cwd;
    c.executable = "/proc/self/exe";
    // An entry longer than the buffer is asked for again with a larger one.
    std::vector<char> buffer(4096);
    passwd pw;
    passwd* found = nullptr;
    int code;
    while ((code = ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 24)) {
        buffer.resize(buffer.size() * 2);
    }
    if (code == 0 && found && found->pw_dir && found->pw_dir[0] == '/') c.passwd_home = fs::path(found->pw_dir);
    read_passwd_homes("/etc/passwd", c);
    return c;
}

Result<DeletePlan> prepare(const std::string& path) { return prepare(path, DeleteContext::current()); }

Result<DeletePlan> prepare(const std::string& path, const DeleteContext& context) {
    // 1. Variables that would point git somewhere else than the folder shown.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"}) {
        if (context.var(name)) return fail(velto::format("检测到 {} 环境覆盖，已拒绝删除仓库。", name));
    }

    // 2. Path form, judged on components.
    auto parts = components(path);
    if (path.empty() || path.front() != '/' || parts.empty() ||
        std::ranges::find(parts, std::string_view("..")) != parts.end()) {
        return fail("仓库路径必须是完整的普通文件夹路径。");
    }

    // 3-4. The folder itself, not followed.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return fail("仓库文件夹已不存在。请切换到“全部仓库”，右击该记录选择“从最近仓库移除（保留文件）”。");
        }
        return fail(velto::format("无法检查仓库文件夹：{}", system_error_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return fail("仓库路径不是普通文件夹，已拒绝删除。");

    // 5. Every ancestor, from the parent up to "/".
    for (std::size_t n = parts.size(); n-- > 0;) {
        std::string ancestor;
        for (std::size_t i = 0; i < n; ++i) ancestor += "/" + std::string(parts[i]);
        if (ancestor.empty()) ancestor = "/";
        struct stat a;
        if (::lstat(ancestor.c_str(), &a) != 0) return fail(velto::format("无法核对仓库上级目录：{}", system_error_text(errno)));
        if (S_ISLNK(a.st_mode)) return fail(kThroughLink);
    }

    // 6. The canonical path, which must be the given path's plain form and must be shown as it is.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(velto::format("无法核对仓库路径：{}", system_error_text(errno)));
    const std::string folder(resolved);
    ::free(resolved);
    if (!displayable(folder)) return fail("仓库实际路径无法完整显示，已拒绝删除。");
    if (folder != normalised(path)) return fail(kThroughLink);

    // 7. The parent, opened through real folders only.
    if (folder == "/") return fail("无法核对仓库上级目录，已拒绝删除。");
    std::string parent_path = folder.substr(0, folder.rfind('/'));
    if (parent_path.empty()) parent_path = "/";
    const std::string name = folder.substr(folder.rfind('/') + 1);
    auto parent_fd = walk_to_folder(parent_path);
    if (!parent_fd) return fail(velto::format("无法核对文件身份 {}：{}", parent_path, system_error_text(parent_fd.error())));
    auto parent_identity = file_identity_from_handle(parent_fd->get());
    if (!parent_identity) return fail(velto::format("{}：{}", parent_path, parent_identity.error()));

    // 8-10. The program's own places and the folders a user or the system cannot do without.
    auto chain = identity_chain(folder);
    if (!chain) return fail(velto::format("无法核对文件身份 {}：{}", folder, system_error_text(chain.error())));
    if (chain->size() < 2) return fail("无法核对仓库上级目录，已拒绝删除。");
    // The folders judged below, by identity: what is read and planned later must be these.
    const FileIdentity judged = chain->back(), judged_parent = (*chain)[chain->size() - 2];
    ViewFinder finder(context.mountinfo);
    auto views = finder.views(folder, ViewFinder::Role::Chosen);
    if (!views) return fail(views.error());
    views->front().chain = std::move(*chain);
    Guard guard(std::move(*views), std::move(finder));
    if (auto r = check_program(context, guard); !r) return fail(r.error());
    if (auto r = check_user_folders(context, guard); !r) return fail(r.error());
    if (auto r = check_system_folders(context, guard); !r) return fail(r.error());
    if (auto r = check_encrypted_lowers(context, guard); !r) return fail(r.error());
    if (context.hooks.after_guards) context.hooks.after_guards();

    // 11. Repository or plain folder.
    GitRun git{context, folder};
    const std::string git_path = join(folder, ".git");
    Result<DeleteKind> kind = fail("");
    struct stat g;
    if (::lstat(git_path.c_str(), &g) != 0) {
        if (errno != ENOENT) return fail(velto::format("无法检查仓库的 .git 目录：{}", system_error_text(errno)));
        kind = plain_folder_kind(git, folder);
    } else if (!S_ISDIR(g.st_mode)) {
        return fail("只允许删除独立的普通仓库；链接工作区或 .git 链接已拒绝。");
    } else {
        kind = repository_kind(git, folder, git_path);
    }
    if (!kind) return fail(kind.error());

    if (auto r = check_parent(parent_fd->get(), name, folder); !r) return fail(r.error());

    // 12. The tree.
    auto snap = snapshot_at(parent_fd->get(), name, folder, context, &guard.held());
    if (!snap) return fail(snap.error());
    // git ran in between: a folder renamed into this place meanwhile is not the one the guards
    // judged, nor is a parent opened before another took its path.
    if (snap->root_identity != judged || *parent_identity != judged_parent) {
        return fail("检查期间待删除文件夹已变化，请重新发起删除。");
    }

    // 13.
    if (!unicode::is_valid_utf8(name)) return fail("仓库文件夹名称无法安全显示。");

    return DeletePlan{
        .path = path,
        .canonical_path = folder,
        .name = name,
        .entries = std::move(snap->entries),
        .kind = std::move(*kind),
        .parent_identity = *parent_identity,
        .root_identity = snap->root_identity,
        .file_count = snap->file_count,
        .total_bytes = snap->total_bytes,
    };
}

}  // namespace velto::native_repo_delete
