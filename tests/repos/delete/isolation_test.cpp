// The deletion checks where the test process itself is not enough: mounts, made in a child with a
// mount namespace of its own, and permissions, checked in a child that has become an unprivileged
// user (the tests run as root, for whom permissions never fail).
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "repos/delete/delete_fixture.h"
#include "repos/env_cases.h"
#include "support/process.h"
#include "util/posix.h"

namespace velto {
namespace {

using namespace test;
using del::DeleteContext;

constexpr const char* kMountPoint = "文件夹内包含挂载点 {}，已拒绝删除。";
constexpr const char* kUndeletable = "文件夹内有当前用户无法删除的项目 {}，已拒绝删除。";
constexpr uid_t kNobody = 65534;

// Collects the rows that did not end as expected, for the child to hand back.
struct Mismatches {
    std::string text;
    void refused(const char* row, const Result<del::DeletePlan>& plan, const std::string& message) {
        if (!plan) {
            if (plan.error() != message) text += std::string(row) + ": got \"" + plan.error() + "\"\n";
        } else {
            text += std::string(row) + ": accepted\n";
        }
    }
    void check(const char* row, bool ok, const std::string& detail = "") {
        if (!ok) text += std::string(row) + ": " + detail + "\n";
    }
};

class DeleteIsolation : public DeleteSandboxTest {};

TEST_F(DeleteIsolation, MountsInsideOrAtTheFolderRefuse) {
    fs::path d = row_dir("mounts");
    fs::path tmpfs = plain(d, "tmpfs");
    fs::create_directories(tmpfs / "mnt");
    fs::path bind = plain(d, "bind");
    fs::create_directories(bind / "v");
    fs::path self = plain(d, "self");
    fs::path file = plain(d, "file");
    fs::path late = plain(d, "late");
    fs::create_directories(late / "mnt");
    Repo repo = Repo::init(d / "repo");
    repo.commit_file("README", "r\n", "first");
    fs::create_directories(d / "repo/mnt");
    const fs::path kernel_list = d / "filesystems";
    write_file(kernel_list, "nodev\tsysfs\nnodev\ttmpfs\n\text4\n");

    std::string out = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: mounts cannot be made private: ") + std::strerror(errno);
        }
        Mismatches m;
        // Each refusal must come from the entries themselves, and again from the mount table.
        DeleteContext no_table = context;
        no_table.mountinfo = "/nonexistent/mountinfo";
        // Whatever the host's kernel holds: with ecryptfs in it, no folder would be cleared.
        no_table.filesystems = kernel_list;
        auto refused = [&](const char* row, const fs::path& t, const std::string& message) {
            m.refused(row, del::prepare(t.string(), context), message);
            m.refused(row, del::prepare(t.string(), no_table), message);
        };
        auto mount_ok = [&](const char* row, const fs::path& source, const fs::path& at, const char* type,
                            unsigned long flags) {
            bool ok = ::mount(source.c_str(), at.c_str(), type, flags, type ? "size=1m" : nullptr) == 0;
            m.check(row, ok, std::string("mount failed: ") + std::strerror(errno));
            return ok;
        };
        if (mount_ok("tmpfs inside", "none", tmpfs / "mnt", "tmpfs", 0)) {
            refused("tmpfs inside", tmpfs,
                      velto::format(kMountPoint, (tmpfs / "mnt").string()));
        }
        if (mount_ok("the victim bound inside", victim, bind / "v", nullptr, MS_BIND)) {
            refused("the victim bound inside", bind,
                      velto::format(kMountPoint, (bind / "v").string()));
        }
        if (mount_ok("the folder itself bound", self, self, nullptr, MS_BIND)) {
            refused("the folder itself bound", self,
                      velto::format(kMountPoint, self.string()));
        }
        if (mount_ok("a file bound over a file", victim / "notes.txt", file / "file.txt", nullptr, MS_BIND)) {
            refused("a file bound over a file", file,
                      velto::format(kMountPoint, (file / "file.txt").string()));
        }
        // Confirmed first, then the victim appears inside: the execution must refuse and move nothing.
        auto plan = del::prepare(late.string(), context);
        m.check("confirmed before the mount", bool(plan), plan ? "" : plan.error());
        if (plan && mount_ok("the victim bound after confirmation", victim, late / "mnt", nullptr, MS_BIND)) {
            auto done = del::execute(*plan, context);
            m.check("the victim bound after confirmation", !done && done.error() ==
                    velto::format(kMountPoint, (late / "mnt").string()), done ? "executed" : done.error());
            m.check("the folder stays", fs::exists(late / "file.txt") && fs::exists(late / "mnt/notes.txt"));
        }
        // A plain folder on another file system inside a work tree: discovery must cross the boundary.
        if (mount_ok("a work tree across a file system", "none", d / "repo/mnt", "tmpfs", 0)) {
            write_file(d / "repo/mnt/plain/f.txt", "f");
            m.refused("a work tree across a file system", del::prepare((d / "repo/mnt/plain").string(), context),
                      velto::format("此文件夹虽没有 .git，但它位于其他 Git 仓库 {} 内，已拒绝整夹删除。",
                                    (d / "repo").string()));
        }
        return m.text;
    });
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

TEST_F(DeleteIsolation, ProtectedPlacesAreRefusedAsTheyStand) {
    // Real places (/tmp, /var/tmp, folders below /home, homes of /etc/passwd) next to the sandbox's
    // own user folders, checked in a mount namespace where everything is read-only by then:
    // whatever the checks answer, nothing can be written.
    constexpr const char* kUserFolder = "待删除目录包含受保护的 {} 文件夹，已拒绝删除。请选择具体项目子文件夹。";
    constexpr const char* kContains = "仓库目录包含系统用户目录 {}，已拒绝删除。";
    constexpr const char* kWithin = "仓库目录位于受保护的系统目录 {} 内，已拒绝删除。";
    const fs::path d = row_dir("protected");
    const fs::path passwd = d / "passwd";
    // An entry longer than any fixed line buffer, with a home after it.
    write_file(passwd, "root:x:0:0:root:/root:/bin/bash\n"
                       "alice:x:1001:1001::/home/alice:/bin/sh\n"
                       "carol:x:1002:1002::/srv/carol:/bin/sh\n"
                       "dave:x:1003:1003::/srv/services/dave:/usr/sbin/nologin\n"
                       "long:x:1004:1004:" + std::string(20000, 'g') + ":/srv/long:/bin/sh\n"
                       "erin:x:1005:1005::/srv/erin:/bin/sh\n"
                       "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");

    struct Case {
        const char* name;
        std::string path;
        std::map<std::string, std::string> vars;  // set over the context's; "" erases
        std::string message;
    };
    // Any real folder of /etc: only the checks see it, in a namespace that is read-only by then.
    std::string etc_folder;
    for (const auto& entry : fs::directory_iterator("/etc")) {
        if (entry.is_directory() && !entry.is_symlink() && (etc_folder.empty() || entry.path().filename() < etc_folder)) {
            etc_folder = entry.path().filename().string();
        }
    }
    ASSERT_FALSE(etc_folder.empty());
    // A home of its own for each row, with the user folders the row needs.
    auto home = [&](const std::string& row) { return d / row / "home"; };
    auto user_dirs = [&](const fs::path& config, const std::string& lines) { write_file(config / "user-dirs.dirs", lines); };
    const fs::path h1 = home("pictures"), h2 = home("videos"), h3 = home("music"), h4 = home("public"),
                   h5 = home("templates"), h6 = home("base"), h7 = home("vars");
    fs::create_directories(h1 / "Bilder");
    user_dirs(h1 / ".config", "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    fs::create_directories(d / "videos/media/clips");
    user_dirs(d / "videos/config", "XDG_VIDEOS_DIR=\"" + (d / "videos/media/clips").string() + "\"\n");
    fs::create_directories(h3 / "Music");
    fs::create_directories(h3 / "Musik");
    user_dirs(h3 / ".config", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
    fs::create_directories(h4 / "share/Öffentlich");
    user_dirs(h4 / ".config", "XDG_PUBLICSHARE_DIR=\"$HOME/share/Öffentlich\"\n");
    fs::create_directories(h5 / "Templates");
    for (const char* dir : {".config", ".local/share", ".local/state", ".cache"}) fs::create_directories(h6 / dir);
    for (const char* dir : {"config", "data", "state", "cache"}) fs::create_directories(h7 / "elsewhere" / dir);
    const std::string elsewhere = (h7 / "elsewhere").string();
    const std::map<std::string, std::string> xdg_elsewhere = {
        {"XDG_CONFIG_HOME", elsewhere + "/config"}, {"XDG_DATA_HOME", elsewhere + "/data"},
        {"XDG_STATE_HOME", elsewhere + "/state"}, {"XDG_CACHE_HOME", elsewhere + "/cache"}};
    // Values as the desktop's readers take them: a comment after the closing quote, the file's own
    // escapes, and text run on after the quote, which only the shell joins to the value.
    const fs::path h8 = home("comment"), h9 = home("escapes"), h10 = home("run-on");
    fs::create_directories(h8 / "Bilder");
    user_dirs(h8 / ".config", "XDG_PICTURES_DIR=\"$HOME/Bilder\"   # moved here\n");
    fs::create_directories(h9 / "Photos \"2024\"");
    user_dirs(h9 / ".config", "XDG_PICTURES_DIR=\"$HOME/Photos \\\"2024\\\"\"\n");
    fs::create_directories(h10 / "Papers-2024");
    user_dirs(h10 / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"-2024\n");
    // A second path to a home: the home's folder bind-mounted at the path HOME names, and opened
    // by the path the data lies at.
    const fs::path data_home = d / "second/data/home", mounted_home = d / "second/home";
    fs::create_directories(data_home / "Documents");
    fs::create_directories(data_home / "Bilder");
    user_dirs(data_home / ".config", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    fs::create_directories(mounted_home);
    auto with = [](std::map<std::string, std::string> vars, const std::map<std::string, std::string>& more) {
        for (const auto& [k, v] : more) vars[k] = v;
        return vars;
    };
    // For the places outside the sandbox: a home, TMPDIR and XDG folders that lie elsewhere, so
    // only the place itself can answer.
    const std::map<std::string, std::string> outside = {
        {"HOME", "/srv/root-home"}, {"TMPDIR", "/srv/tmpdir"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""},
        {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_RUNTIME_DIR", ""}};
    const std::vector<Case> rows = {
        {"the pictures folder user-dirs.dirs names", (h1 / "Bilder").string(), {{"HOME", h1.string()}, {"XDG_CONFIG_HOME", ""}},
         velto::format(kUserFolder, "Pictures")},
        {"the folder holding the videos folder", (d / "videos/media").string(),
         {{"XDG_CONFIG_HOME", (d / "videos/config").string()}}, velto::format(kUserFolder, "Videos")},
        {"the default music folder while user-dirs.dirs names another", (h3 / "Music").string(),
         {{"HOME", h3.string()}, {"XDG_CONFIG_HOME", ""}}, velto::format(kUserFolder, "Music")},
        {"the folder holding the public-share folder", (h4 / "share").string(),
         {{"HOME", h4.string()}, {"XDG_CONFIG_HOME", ""}}, velto::format(kUserFolder, "Public")},
        {"the default templates folder without user-dirs.dirs", (h5 / "Templates").string(),
         {{"HOME", h5.string()}, {"XDG_CONFIG_HOME", ""}}, velto::format(kUserFolder, "Templates")},
        {"~/.config while XDG_CONFIG_HOME points elsewhere", (h6 / ".config").string(),
         with(xdg_elsewhere, {{"HOME", h6.string()}}), velto::format(kContains, (h6 / ".config").string())},
        {"~/.local/share while XDG_DATA_HOME points elsewhere", (h6 / ".local/share").string(),
         with(xdg_elsewhere, {{"HOME", h6.string()}}), velto::format(kContains, (h6 / ".local/share").string())},
        {"~/.local/state while XDG_STATE_HOME points elsewhere", (h6 / ".local/state").string(),
         with(xdg_elsewhere, {{"HOME", h6.string()}}), velto::format(kContains, (h6 / ".local/state").string())},
        {"~/.cache while XDG_CACHE_HOME points elsewhere", (h6 / ".cache").string(),
         with(xdg_elsewhere, {{"HOME", h6.string()}}), velto::format(kContains, (h6 / ".cache").string())},
        {"XDG_DATA_HOME's own folder", elsewhere + "/data", with(xdg_elsewhere, {{"HOME", h7.string()}}),
         velto::format(kContains, "XDG_DATA_HOME")},
        {"the folder holding the variables' own folders", elsewhere, with(xdg_elsewhere, {{"HOME", h7.string()}}),
         velto::format(kContains, "XDG_CONFIG_HOME")},
        {"/tmp while TMPDIR names another folder", "/tmp", outside, velto::format(kContains, "/tmp")},
        {"/var/tmp", "/var/tmp", outside, velto::format(kContains, "/var/tmp")},
        {"TMPDIR itself", "/srv/tmpdir", outside, "当前程序或其工作目录位于该仓库内，已拒绝删除。"},
        {"another user's home below /home", "/home/alice", outside, velto::format(kContains, "/home/alice")},
        {"a folder below /home that is no one's home", "/home/shared", outside, velto::format(kContains, "/home/shared")},
        {"a home of the user database outside /home", "/srv/carol", outside, velto::format(kContains, "/srv/carol")},
        {"the folder holding a home of the user database", "/srv/services", outside,
         velto::format(kContains, "/srv/services/dave")},
        {"a home of the user database after an entry longer than 16 KiB", "/srv/erin", outside,
         velto::format(kContains, "/srv/erin")},
        {"the pictures folder named with a comment after the value", (h8 / "Bilder").string(),
         {{"HOME", h8.string()}, {"XDG_CONFIG_HOME", ""}}, velto::format(kUserFolder, "Pictures")},
        {"the pictures folder named with escaped quotes", (h9 / "Photos \"2024\"").string(),
         {{"HOME", h9.string()}, {"XDG_CONFIG_HOME", ""}}, velto::format(kUserFolder, "Pictures")},
        {"the documents folder the shell reads from text after the quote", (h10 / "Papers-2024").string(),
         {{"HOME", h10.string()}, {"XDG_CONFIG_HOME", ""}}, velto::format(kUserFolder, "Documents")},
        {"~/Documents by the path the bind-mounted home comes from", (data_home / "Documents").string(),
         with(outside, {{"HOME", mounted_home.string()}}), velto::format(kUserFolder, "Documents")},
        {"the pictures folder by the path the bind-mounted home comes from", (data_home / "Bilder").string(),
         with(outside, {{"HOME", mounted_home.string()}}), velto::format(kUserFolder, "Pictures")},
        {"~/.config by the path the bind-mounted home comes from", (data_home / ".config").string(),
         with(outside, {{"HOME", mounted_home.string()}}), velto::format(kContains, (mounted_home / ".config").string())},
        {"another user's home through a bind mount of /home", "/srv/homes/alice", outside,
         velto::format(kContains, "/home/alice")},
        {"a folder below /home through a bind mount of /home", "/srv/homes/shared", outside,
         velto::format(kContains, "/home/shared")},
        {"/home itself through a bind mount", "/srv/homes", outside, velto::format(kWithin, "/home")},
        {"a folder in /etc through a recursive bind mount of /", "/srv/root/etc/" + etc_folder, outside,
         velto::format(kWithin, "/etc")},
        {"/tmp through a recursive bind mount of /", "/srv/root/tmp", outside, velto::format(kContains, "/tmp")},
    };

    std::string out = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: mounts cannot be made private: ") + std::strerror(errno);
        }
        if (::mount(data_home.c_str(), mounted_home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: no bind mount: ") + std::strerror(errno);
        }
        for (const char* at : {"/home", "/srv"}) {
            if (::mount("none", at, "tmpfs", 0, "size=1m") != 0) {
                return velto::format("skip: no tmpfs at {}: {}", at, std::strerror(errno));
            }
        }
        if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: /etc/passwd cannot be replaced: ") + std::strerror(errno);
        }
        for (const char* dir : {"/home/alice/project", "/home/shared", "/srv/carol", "/srv/services/dave", "/srv/erin",
                                "/srv/root-home", "/srv/tmpdir", "/srv/homes", "/srv/root"}) {
            fs::create_directories(dir);
        }
        write_file("/home/alice/project/main.c", "int main() { return 0; }\n");
        if (::mount("/home", "/srv/homes", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("/", "/srv/root", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return std::string("skip: no bind mount: ") + std::strerror(errno);
        }
        Mismatches m;
        // A home is protected as itself: what lies in it may go.
        DeleteContext base = DeleteContext::current();
        // The build may lie below /tmp; the program's own places are another row's business.
        base.working_folder = "/srv/root-home";
        base.executable = "/srv/root-home/velto";
        auto project = del::prepare("/home/alice/project", base);
        m.check("a project in another user's home", bool(project), project ? "" : project.error());
        // Only the walk meets the home here: no path of it leads through the folder. Checked while
        // the namespace is still writable (the parent's permissions come before the walk), so the
        // folder's state is compared as well.
        {
            DeleteContext ctx = base;
            for (const auto& [k, v] : with(outside, {{"HOME", mounted_home.string()}})) {
                if (v.empty()) ctx.vars.erase(k);
                else ctx.vars[k] = v;
            }
            const fs::path holder = data_home.parent_path();
            const std::string before = tree_state(holder);
            m.refused("the folder holding the bind-mounted home's own folder", del::prepare(holder.string(), ctx),
                      velto::format(kUserFolder, "Documents"));
            m.check("the folder holding the bind-mounted home's own folder", tree_state(holder) == before, "changed");
        }

        mount_attr readonly{};
        readonly.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readonly, sizeof readonly) != 0) {
            return std::string("skip: mounts cannot be made read-only: ") + std::strerror(errno);
        }
        if (::mkdir((d / "probe").c_str(), 0700) == 0 || errno != EROFS) return "the namespace is not read-only\n";
        for (const Case& c : rows) {
            DeleteContext ctx = base;
            for (const auto& [k, v] : c.vars) {
                if (v.empty()) ctx.vars.erase(k);
                else ctx.vars[k] = v;
            }
            m.refused(c.name, del::prepare(c.path, ctx), c.message);
        }
        return m.text;
    });
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

TEST_F(DeleteIsolation, ProtectedPlacesAreKnownThroughEveryView) {
    // A protected place reached through an overlay's layers, a user-space mirror, a relative HOME
    // or user-dirs.dirs as its other readers take it. Each setting has a plain folder beside its
    // places that must still go, so the guards are seen to refuse the places and not everything.
    constexpr const char* kUserFolder = "待删除目录包含受保护的 {} 文件夹，已拒绝删除。请选择具体项目子文件夹。";
    constexpr const char* kContains = "仓库目录包含系统用户目录 {}，已拒绝删除。";
    constexpr const char* kUnknownSource = "{} 位于 {} 文件系统上，无法确认它实际来自哪个文件夹，已拒绝删除。";
    constexpr const char* kLayersUnknown = "无法确认 {} 所在 overlay 文件系统的各层目录，已拒绝删除。";
    constexpr const char* kUserDirs = "无法完整读取用户目录设置 {}，已拒绝删除：{}";
    const fs::path d = row_dir("views");
    auto home_at = [](const fs::path& h) {
        write_file(h / "Documents/report.txt", "report\n");
        write_file(h / "Pictures/photo.jpg", "photo\n");
        write_file(h / "projects/plain/file.txt", "content\n");
        return h;
    };
    enum class Needs { Nothing, Overlay, Fuse };
    // An overlay at `at`/merged: its folders made here, mounted in the child. `lower` is the
    // option naming the lower layers.
    struct Overlay {
        fs::path merged;
        std::string options;
    };
    std::vector<Overlay> overlays;
    auto overlay = [&](const fs::path& at, const std::string& lower, const fs::path& upper) {
        for (const fs::path& dir : {at / "merged", at / "work", upper}) fs::create_directories(dir);
        overlays.push_back({at / "merged", lower + ",upperdir=" + upper.string() + ",workdir=" + (at / "work").string()});
        return at / "merged";
    };
    auto lowerdir = [](const fs::path& p) { return "lowerdir=" + p.string(); };

    // The home is an overlay's upper layer: the overlay shows its folders under its own device.
    const fs::path upper_home = home_at(d / "upper-home/home");
    write_file(d / "upper-home/lower/readme.txt", "lower\n");
    const fs::path over_upper = overlay(d / "upper-home", lowerdir(d / "upper-home/lower"), upper_home);
    // HOME is an overlay's merged folder, and the folder is chosen in a layer.
    const fs::path layers = d / "merged-home";
    write_file(layers / "upper/Documents/report.txt", "report\n");
    write_file(layers / "upper/projects/plain/file.txt", "content\n");
    write_file(layers / "lower/Pictures/photo.jpg", "photo\n");
    const fs::path merged_home = overlay(layers, lowerdir(layers / "lower"), layers / "upper");
    // The home is an overlay's lower layer.
    const fs::path lower_home = home_at(d / "lower-home/home");
    const fs::path over_lower = overlay(d / "lower-home", lowerdir(lower_home), d / "lower-home/upper");
    // The same with the lower layers given one at a time, the home second.
    const fs::path one_by_one = d / "one-by-one";
    const fs::path second_home = home_at(one_by_one / "home");
    write_file(one_by_one / "first/readme.txt", "first\n");
    const fs::path over_one_by_one = overlay(
        one_by_one, "lowerdir+=" + (one_by_one / "first").string() + ",lowerdir+=" + second_home.string(), one_by_one / "upper");
    // Layers the mount table does not name for sure: paths relative to the mounting process's
    // working folder, and a path the table has to escape.
    const fs::path relative = d / "relative-layers";
    write_file(relative / "upper/projects/plain/file.txt", "content\n");
    fs::create_directories(relative / "lower");
    fs::create_directories(relative / "work");
    fs::create_directories(relative / "merged");
    const fs::path escaped = d / "escaped-layer";
    write_file(escaped / "upper/projects/plain/file.txt", "content\n");
    fs::create_directories(escaped / "lower layer");
    const fs::path over_escaped = overlay(escaped, lowerdir(escaped / "lower layer"), escaped / "upper");
    // An overlay whose layers this mount namespace cannot reach, as a container's root shows its
    // host's: made below /var/lib on a file system of the child's own, which is gone once the
    // overlay is mounted.
    const fs::path hidden = d / "hidden-layers", hidden_merged = hidden / "merged";
    const fs::path hidden_layers = "/var/lib/velto-hidden-layers";
    fs::create_directories(hidden_merged);
    const fs::path beside_hidden = plain(hidden / "elsewhere", "plain");

    // User-space mirrors (bindfs) of a home: HOME the mirror, or the folder chosen inside it.
    const fs::path fuse_home = home_at(d / "fuse-home/home"), fuse_home_mirror = d / "fuse-home/mirror";
    const fs::path fuse_view = home_at(d / "fuse-view/home"), fuse_view_mirror = d / "fuse-view/mirror";
    const std::pair<fs::path, fs::path> mirrored[] = {{fuse_home, fuse_home_mirror}, {fuse_view, fuse_view_mirror}};
    for (const auto& [source, mirror] : mirrored) fs::create_directories(mirror);

    // HOME relative: the user database's home is the one, whatever the working folder holds.
    const fs::path real_home = home_at(d / "relative-home/realhome");
    fs::create_directories(real_home / ".config");
    const fs::path elsewhere = d / "elsewhere";
    fs::create_directories(elsewhere);

    // user-dirs.dirs as the shell and GLib read it, and files that cannot be read to their end.
    auto user_dirs_home = [&](const std::string& row, const std::string& folder) {
        const fs::path h = home_at(d / row / "home");
        fs::create_directories(h / folder);
        fs::create_directories(h / ".config");
        return h;
    };
    const fs::path exported = user_dirs_home("export", "Bilder");
    write_file(exported / ".config/user-dirs.dirs", "export XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    const fs::path run_on = user_dirs_home("run-on", "DocsB");
    write_file(run_on / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOMEDocsB\"\n");
    const fs::path fifo = user_dirs_home("fifo", "Bilder");
    make_fifo(fifo / ".config/user-dirs.dirs");
    const fs::path zero = user_dirs_home("dev-zero", "Bilder");
    fs::create_symlink("/dev/zero", zero / ".config/user-dirs.dirs");
    const fs::path failing = user_dirs_home("read-error", "Bilder");
    // A regular file whose first read fails.
    fs::create_symlink("/proc/self/mem", failing / ".config/user-dirs.dirs");
    const fs::path large = user_dirs_home("too-large", "Bilder");
    write_file(large / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n" + std::string(1 << 20, '#'));
    auto user_dirs = [](const fs::path& h) { return (h / ".config/user-dirs.dirs").string(); };

    struct Case {
        const char* name;
        Needs needs;
        fs::path folder;
        std::string home;
        std::string message;  // empty: the folder is deleted
        fs::path kept;        // the setting's protected folder, unchanged whatever the row does
        std::optional<fs::path> passwd_home = std::nullopt;
    };
    const std::vector<Case> rows = {
        {"the home's Documents through an overlay whose upper layer is the home", Needs::Overlay,
         over_upper / "Documents", upper_home, velto::format(kUserFolder, "Documents"), upper_home / "Documents"},
        {"a plain folder through an overlay whose upper layer is the home", Needs::Overlay,
         over_upper / "projects/plain", upper_home, "", upper_home / "Documents"},
        {"the upper layer's Documents while HOME is the overlay", Needs::Overlay, layers / "upper/Documents",
         merged_home, velto::format(kUserFolder, "Documents"), layers / "upper/Documents"},
        {"the lower layer's Pictures while HOME is the overlay", Needs::Overlay, layers / "lower/Pictures",
         merged_home, velto::format(kUserFolder, "Pictures"), layers / "lower/Pictures"},
        {"a plain folder of the upper layer while HOME is the overlay", Needs::Overlay,
         layers / "upper/projects/plain", merged_home, "", layers / "upper/Documents"},
        {"the home's Documents through an overlay whose lower layer is the home", Needs::Overlay,
         over_lower / "Documents", lower_home, velto::format(kUserFolder, "Documents"), lower_home / "Documents"},
        {"a folder made through an overlay whose lower layer is the home", Needs::Overlay,
         over_lower / "made-in-the-view", lower_home, "", lower_home / "Documents"},
        {"the home's Documents through an overlay whose lower layers are given one at a time", Needs::Overlay,
         over_one_by_one / "Documents", second_home, velto::format(kUserFolder, "Documents"), second_home / "Documents"},
        {"a plain folder through an overlay mounted with relative layer paths", Needs::Overlay,
         relative / "merged/projects/plain", upper_home,
         velto::format(kLayersUnknown, (relative / "merged/projects/plain").string()), relative / "upper/projects/plain"},
        {"a plain folder through an overlay with a layer path the table escapes", Needs::Overlay,
         over_escaped / "projects/plain", upper_home,
         velto::format(kLayersUnknown, (over_escaped / "projects/plain").string()), escaped / "upper/projects/plain"},
        {"a plain folder through an overlay whose layers are not reachable", Needs::Overlay,
         hidden_merged / "projects/plain", upper_home,
         velto::format(kLayersUnknown, (hidden_merged / "projects/plain").string()), hidden_merged / "Documents"},
        {"the home's Documents while HOME is an overlay whose layers are not reachable", Needs::Overlay,
         hidden_merged / "Documents", hidden_merged, velto::format(kLayersUnknown, (hidden_merged / "Documents").string()),
         hidden_merged / "Documents"},
        {"a plain folder elsewhere while HOME is an overlay whose layers are not reachable", Needs::Overlay,
         beside_hidden, hidden_merged, "", hidden_merged / "Documents"},
        {"the home's Documents while HOME is a FUSE mirror of it", Needs::Fuse, fuse_home / "Documents",
         fuse_home_mirror, velto::format(kUnknownSource, (fuse_home_mirror / "Documents").string(), "fuse"),
         fuse_home / "Documents"},
        {"a plain folder while HOME is a FUSE mirror", Needs::Fuse, fuse_home / "projects/plain", fuse_home_mirror,
         velto::format(kUnknownSource, (fuse_home_mirror / "Documents").string(), "fuse"), fuse_home / "projects/plain"},
        {"the home's Documents through a FUSE mirror of the home", Needs::Fuse, fuse_view_mirror / "Documents",
         fuse_view, velto::format(kUnknownSource, (fuse_view_mirror / "Documents").string(), "fuse"),
         fuse_view / "Documents"},
        {"a plain folder through a FUSE mirror", Needs::Fuse, fuse_view_mirror / "projects/plain", fuse_view,
         velto::format(kUnknownSource, (fuse_view_mirror / "projects/plain").string(), "fuse"),
         fuse_view / "projects/plain"},
        {"a plain folder beside a FUSE mirror of the home", Needs::Fuse, fuse_view / "projects/plain", fuse_view, "",
         fuse_view / "Documents"},
        {"Documents of the user database's home while HOME is relative", Needs::Nothing, real_home / "Documents",
         "realhome", velto::format(kUserFolder, "Documents"), real_home / "Documents", real_home},
        {"Pictures of the user database's home while HOME is relative", Needs::Nothing, real_home / "Pictures",
         "realhome", velto::format(kUserFolder, "Pictures"), real_home / "Pictures", real_home},
        {"~/.config of the user database's home while HOME is relative", Needs::Nothing, real_home / ".config",
         "realhome", velto::format(kContains, (real_home / ".config").string()), real_home / ".config", real_home},
        {"a plain folder of the user database's home while HOME is relative", Needs::Nothing,
         real_home / "projects/plain", "realhome", "", real_home / "Documents", real_home},
        {"the pictures folder an exported assignment names", Needs::Nothing, exported / "Bilder", exported,
         velto::format(kUserFolder, "Pictures"), exported / "Bilder"},
        {"a plain folder beside an exported assignment", Needs::Nothing, exported / "projects/plain", exported, "",
         exported / "Bilder"},
        {"the documents folder GLib reads from a name run on after $HOME", Needs::Nothing, run_on / "DocsB", run_on,
         velto::format(kUserFolder, "Documents"), run_on / "DocsB"},
        {"a plain folder beside a name run on after $HOME", Needs::Nothing, run_on / "projects/plain", run_on, "",
         run_on / "DocsB"},
        {"a folder user-dirs.dirs may name while it is a FIFO without a writer", Needs::Nothing, fifo / "Bilder", fifo,
         velto::format(kUserDirs, user_dirs(fifo), "不是普通文件"), fifo / "Bilder"},
        {"a plain folder while user-dirs.dirs is a FIFO refuses too", Needs::Nothing, fifo / "projects/plain", fifo,
         velto::format(kUserDirs, user_dirs(fifo), "不是普通文件"), fifo / "projects/plain"},
        {"a folder user-dirs.dirs may name while it links to /dev/zero", Needs::Nothing, zero / "Bilder", zero,
         velto::format(kUserDirs, user_dirs(zero), "不是普通文件"), zero / "Bilder"},
        {"a folder user-dirs.dirs may name while it fails to read", Needs::Nothing, failing / "Bilder", failing,
         velto::format(kUserDirs, user_dirs(failing), system_error_text(EIO)), failing / "Bilder"},
        {"a folder user-dirs.dirs names while it is larger than 1 MiB", Needs::Nothing, large / "Bilder", large,
         velto::format(kUserDirs, user_dirs(large), "文件超过 1 MiB"), large / "Bilder"},
    };

    std::string out = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: mounts cannot be made private: ") + std::strerror(errno);
        }
        Mismatches m;
        std::string skipped;
        auto mounted = [&](const char* what, bool ok) {
            m.check(what, ok, std::string("mount failed: ") + std::strerror(errno));
            return ok;
        };
        bool overlay_ok = kernel_has("overlay");
        if (!overlay_ok) skipped += "the kernel has no overlay file system\n";
        for (const Overlay& o : overlays) {
            if (!overlay_ok) break;
            overlay_ok = mounted(o.merged.c_str(), ::mount("overlay", o.merged.c_str(), "overlay", 0, o.options.c_str()) == 0);
        }
        // Relative layers are resolved against the mounting process's working folder.
        if (overlay_ok && (::chdir(relative.c_str()) != 0 ||
                           !mounted("relative layers", ::mount("overlay", "merged", "overlay", 0,
                                                               "lowerdir=lower,upperdir=upper,workdir=work") == 0))) {
            overlay_ok = false;
        }
        if (overlay_ok) write_file(over_lower / "made-in-the-view/file.txt", "made\n");
        if (overlay_ok) {
            overlay_ok = mounted("a file system over /var/lib", ::mount("none", "/var/lib", "tmpfs", 0, "size=1m") == 0);
        }
        if (overlay_ok) {
            write_file(hidden_layers / "upper/Documents/report.txt", "report\n");
            write_file(hidden_layers / "upper/projects/plain/file.txt", "content\n");
            write_file(hidden_layers / "lower/Pictures/photo.jpg", "photo\n");
            fs::create_directories(hidden_layers / "work");
            const std::string options = "lowerdir=" + (hidden_layers / "lower").string() + ",upperdir=" +
                                        (hidden_layers / "upper").string() + ",workdir=" + (hidden_layers / "work").string();
            overlay_ok = mounted(hidden_merged.c_str(),
                                 ::mount("overlay", hidden_merged.c_str(), "overlay", 0, options.c_str()) == 0) &&
                         mounted("the file system over /var/lib, detached", ::umount2("/var/lib", MNT_DETACH) == 0);
            m.check("the overlay's hidden layers", !fs::exists(hidden_layers), "still reachable");
        }

        bool fuse_ok = kernel_has("fuse") && ::access("/dev/fuse", R_OK | W_OK) == 0;
        if (!fuse_ok) skipped += "no FUSE: the kernel lacks it or /dev/fuse is missing\n";
        std::vector<std::unique_ptr<BackgroundProcess>> mirrors;
        for (const auto& [source, mirror] : mirrored) {
            if (!fuse_ok) break;
            // The mirror ends with this process, whatever ends it: a daemon left behind would keep
            // the namespace and its mounts alive.
            mirrors.push_back(std::make_unique<BackgroundProcess>(
                std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "bindfs", "-f", source.string(), mirror.string()},
                (d / "bindfs.log").string()));
            // Mounted once the mirror's folder is on the user-space file system.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            struct statfs info {};
            while ((::statfs(mirror.c_str(), &info) != 0 || info.f_type != FUSE_SUPER_MAGIC) &&
                   mirrors.back()->running() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            fuse_ok = mounted(mirror.c_str(), info.f_type == FUSE_SUPER_MAGIC);
        }

        if (::chdir(elsewhere.c_str()) != 0) return std::string("cannot enter ") + elsewhere.string();
        DeleteContext base = DeleteContext::current();
        base.vars.erase("XDG_CONFIG_HOME");
        for (const Case& c : rows) {
            if ((c.needs == Needs::Overlay && !overlay_ok) || (c.needs == Needs::Fuse && !fuse_ok)) continue;
            DeleteContext ctx = base;
            ctx.vars["HOME"] = c.home;
            if (c.passwd_home) ctx.passwd_home = *c.passwd_home;
            const std::string kept = tree_state(c.kept), folder = tree_state(c.folder);
            auto plan = guarded_prepare(c.folder.string(), ctx);
            if (c.message.empty()) {
                m.check(c.name, bool(plan), plan ? "" : plan.error());
                if (plan) {
                    auto done = guarded_execute(*plan, ctx);
                    m.check(c.name, done && !fs::exists(c.folder), done ? "still there" : done.error());
                }
            } else {
                m.refused(c.name, plan, c.message);
                m.check(c.name, tree_state(c.folder) == folder, "the folder changed");
            }
            m.check(c.name, tree_state(c.kept) == kept, "the protected folder changed");
        }
        for (const auto& [source, mirror] : mirrored) ::umount2(mirror.c_str(), MNT_DETACH);
        mirrors.clear();
        return m.text + (skipped.empty() ? "" : "skipped:\n" + skipped);
    });
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    const std::size_t skipped = out.find("skipped:\n");
    EXPECT_EQ(out.substr(0, skipped), "");
    if (skipped != std::string::npos) GTEST_SKIP() << "rows not run: " << out.substr(skipped + 9);
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid …: the name may hold blanks and parentheses, the last ")" ends it.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

TEST_F(DeleteIsolation, UserFoldersAreWhatTheShellThatSourcesTheFileNames) {
    // user-dirs.dirs in forms only a shell reads as the shell does, folders that depend on the
    // desktop session's variables (the program's environment), variables that would make the shell
    // run other code, and the shell's reading failing in each way it can. Each row has a home of
    // its own with the user folder and an ordinary repository: the user folder is refused, and the
    // repository beside it is deleted while the reading holds and refused with the same message
    // where it cannot be had. Checked in a mount namespace where all but the repositories' parents
    // is read-only by then.
    constexpr const char* kUserFolder = "待删除目录包含受保护的 {} 文件夹，已拒绝删除。请选择具体项目子文件夹。";
    constexpr const char* kUserDirs = "无法完整读取用户目录设置 {}，已拒绝删除：{}";
    const fs::path d = row_dir("user-dirs");
    const std::string no_shell = (d / "no-shell/sh").string();
    const std::string loop_forever = "while :; do :; done";
    // What ENV or BASH_ENV would have a shell run first: a folder named and a file made, either of
    // which the row sees.
    const fs::path startup = d / "startup.sh";
    write_file(startup, "touch \"$HOME/projects/ran\"; XDG_PROJECT_DIR=\"$HOME/projects/repo\"; echo \"$XDG_PROJECT_DIR\"\n");
    // As xdg-user-dirs-update writes the file in a German session, and the variables such a
    // session hands the programs it starts.
    const std::string german =
        "# This file is written by xdg-user-dirs-update\n"
        "# If you want to change or add directories, just edit the line you're\n"
        "# interested in. All local changes will be retained on the next run.\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Öffentlich\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n"
        "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
    using Vars = std::map<std::string, std::optional<std::string>>;
    const Vars desktop = {
        {"DISPLAY", ":0"}, {"LANG", "de_DE.UTF-8"}, {"USER", "alice"}, {"LOGNAME", "alice"}, {"SHELL", "/bin/bash"},
        {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"DESKTOP_SESSION", "gnome"},
        {"XDG_DATA_DIRS", "/usr/share/gnome:/usr/local/share/:/usr/share/"}, {"XDG_CONFIG_DIRS", "/etc/xdg/xdg-gnome:/etc/xdg"},
        {"XDG_DATA_HOME", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    const std::string plain_form = "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    // A C library that is none: a shell that loads it does not start.
    const fs::path libs = d / "libs";
    write_file(libs / "libc.so.6", "not a library\n");
    struct Case {
        const char* name;
        std::optional<std::string> file;  // user-dirs.dirs; none: no such file
        const char* folder;               // the user folder `pictures` is refused as; null: not tried
        std::string why = {};             // the shell's reading fails: why, and every folder is refused
        bool leaves_process = false;      // the file starts a process that must be killed with the shell
        std::optional<std::chrono::seconds> wait = std::nullopt;
        std::optional<std::string> shell = std::nullopt;
        // The program's environment over the test's: set, or unset where none; "{home}" is the row's home.
        Vars vars = {};
        std::string pictures = "Bilder";  // the user folder, below the home
        std::string message = {};         // the refusal of `pictures` where it is no user folder's
    };
    const std::vector<Case> rows = {
        {"two assignments joined by a semicolon",
         "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"; XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Pictures"},
        {"two assignments on one line", "XDG_MUSIC_DIR=\"$HOME/Music\" XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Pictures"},
        {"a tilde", "XDG_PICTURES_DIR=~/Bilder\n", "Pictures"},
        {"a line continued inside the quotes", "XDG_PICTURES_DIR=\"$HOME/Bil\\\nder\"\n", "Pictures"},
        {"a readonly assignment", "readonly XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Pictures"},
        {"the plain form", "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Pictures"},
        {"a value a command substitution builds", "XDG_PICTURES_DIR=\"$(printf %s \"$HOME/Bil\")der\"\n", "Pictures"},
        {"a key of its own that eval builds", "key=PHOTOS; eval \"XDG_${key}_DIR=\\$HOME/Bilder\"\n", "XDG_PHOTOS_DIR"},
        // Read from the line as well: the session's shell takes what the clean environment skips.
        {"an unquoted assignment under a condition on the session's variables",
         "if [ -n \"$DISPLAY\" ]; then\n  XDG_PICTURES_DIR=$HOME/Bilder\nfi\n", "Pictures"},
        {"a function named printf", "printf() { :; }\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Pictures"},
        {"a loop left running in the background", "(" + loop_forever + ") &\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
         "Pictures", "", true},
        {"no shell and no user-dirs.dirs: nothing to read", std::nullopt, nullptr, "", false, std::nullopt, no_shell},
        // The shell's reading cannot be had.
        {"a file that sleeps", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nsleep 600\n", "Pictures", "/bin/sh 读取超过 1 秒", false,
         std::chrono::seconds(1)},
        {"a file that never ends", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n" + loop_forever + "\n", "Pictures",
         "/bin/sh 读取超过 1 秒", false, std::chrono::seconds(1)},
        {"an error exit", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nexit 3\n", "Pictures", "/bin/sh 读取出错（退出码 3）"},
        {"an unclosed quote", "XDG_PICTURES_DIR=\"$HOME/Bilder\n", "Pictures", "/bin/sh 读取出错（退出码 2）"},
        {"a file that ends the shell before the variables are printed", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nexit\n",
         "Pictures", "/bin/sh 没有读完此文件"},
        {"a shell killed by a signal", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nkill -9 $$\n", "Pictures",
         "/bin/sh 被信号 9 终止"},
        {"a value of 2 MiB", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nv=0123456789abcdef; i=0\n"
         "while [ $i -lt 17 ]; do v=$v$v; i=$((i+1)); done\nXDG_LONG_DIR=/$v\n",
         "Pictures", "/bin/sh 读出的内容超过 1 MiB"},
        {"no shell at its path", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Pictures",
         velto::format("无法启动 {}：{}", no_shell, system_error_text(ENOENT)), false, std::nullopt, no_shell},
        // Folders named through the session's variables, as the session's own readers name them.
        {.name = "a plain desktop's file in its session", .file = german, .folder = "Pictures", .vars = desktop},
        {.name = "the desktop folder of a plain desktop's file in its session", .file = german, .folder = "Desktop",
         .vars = desktop, .pictures = "Schreibtisch"},
        {.name = "an assignment after && under $DISPLAY, the session's display set",
         .file = "[ -n \"$DISPLAY\" ] && XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", .folder = "Pictures",
         .vars = {{"DISPLAY", ":7"}}},
        // A line under a condition counts as a plain assignment: another session may take it.
        {.name = "an assignment after && under $DISPLAY, no display in the program's environment",
         .file = "[ -n \"$DISPLAY\" ] && XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", .folder = "Pictures",
         .vars = {{"DISPLAY", std::nullopt}}},
        {.name = "the user's name in the folder", .file = "XDG_PICTURES_DIR=\"$HOME/Bilder-$USER\"\n",
         .folder = "Pictures", .vars = {{"USER", "alice"}}, .pictures = "Bilder-alice"},
        {.name = "the user's name in the folder, USER unset: nothing in its place, as the shell reads it",
         .file = "XDG_PICTURES_DIR=\"$HOME/Bilder-$USER\"\n", .folder = "Pictures", .vars = {{"USER", std::nullopt}},
         .pictures = "Bilder-"},
        {.name = "a case on $LANG over three lines, the session's language matching",
         .file = "case \"$LANG\" in\n  de*) XDG_PICTURES_DIR=\"$HOME/Bilder\";;\nesac\n", .folder = "Pictures",
         .vars = {{"LANG", "de_DE.UTF-8"}}},
        {.name = "a case on $LANG on one line, another language in the program's environment",
         .file = "case \"$LANG\" in de*) XDG_PICTURES_DIR=\"$HOME/Bilder\";; esac\n", .folder = "Pictures",
         .vars = {{"LANG", "C.UTF-8"}}},
        {.name = "a folder below XDG_DATA_HOME, set",
         .file = "XDG_PICTURES_DIR=\"${XDG_DATA_HOME:-$HOME/.local/share}/Bilder\"\n", .folder = "Pictures",
         .vars = {{"XDG_DATA_HOME", "{home}/data"}}, .pictures = "data/Bilder"},
        {.name = "a folder below XDG_DATA_HOME, set: the default a session without it names",
         .file = "XDG_PICTURES_DIR=\"${XDG_DATA_HOME:-$HOME/.local/share}/Bilder\"\n", .folder = "Pictures",
         .vars = {{"XDG_DATA_HOME", "{home}/data"}}, .pictures = ".local/share/Bilder"},
        {.name = "a folder below XDG_DATA_HOME, unset",
         .file = "XDG_PICTURES_DIR=\"${XDG_DATA_HOME:-$HOME/.local/share}/Bilder\"\n", .folder = "Pictures",
         .vars = {{"XDG_DATA_HOME", std::nullopt}}, .pictures = ".local/share/Bilder"},
        {.name = "an export under a condition, the user's name from the program's environment",
         .file = "[ -n \"$DISPLAY\" ] && export XDG_PICTURES_DIR=\"$HOME/Bilder-$USER\"\n", .folder = "Pictures",
         .vars = {{"DISPLAY", std::nullopt}, {"USER", "alice"}}, .pictures = "Bilder-alice"},
        {.name = "an if, then and fi joined by semicolons",
         .file = "if [ -n \"$WAYLAND_DISPLAY\" ]; then XDG_PICTURES_DIR=\"$HOME/Bilder\"; fi\n", .folder = "Pictures",
         .vars = {{"WAYLAND_DISPLAY", std::nullopt}}},
        {.name = "two conditional assignments joined by a semicolon",
         .file = "[ -n \"$DISPLAY\" ] && XDG_MUSIC_DIR=\"$HOME/Musik\"; [ -n \"$DISPLAY\" ] && XDG_PICTURES_DIR=$HOME/Bilder\n",
         .folder = "Pictures", .vars = {{"DISPLAY", std::nullopt}}},
        {.name = "a user folder the program's environment names and the file leaves as it is",
         .file = "# written by hand\n", .folder = "Pictures", .vars = {{"XDG_PICTURES_DIR", "{home}/Bilder"}}},
        {.name = "a user folder the program's environment names without user-dirs.dirs", .file = std::nullopt,
         .folder = "Pictures", .vars = {{"XDG_PICTURES_DIR", "{home}/Bilder"}}},
        {.name = "the session's runtime folder, protected under its own name", .file = plain_form,
         .folder = "XDG_RUNTIME_DIR", .vars = {{"XDG_RUNTIME_DIR", "{home}/run"}}, .pictures = "run",
         .message = velto::format("仓库目录包含系统用户目录 {}，已拒绝删除。", "XDG_RUNTIME_DIR")},
        // Variables that would have the shell run other code or take the file otherwise: the
        // repository is deleted, and nothing was made.
        {.name = "ENV and BASH_ENV naming a script that names a folder and makes a file", .file = plain_form,
         .folder = "Pictures", .vars = {{"ENV", startup.string()}, {"BASH_ENV", startup.string()}}},
        {.name = "ENV and BASH_ENV naming that script, bash reading the file", .file = plain_form, .folder = "Pictures",
         .shell = "/bin/bash", .vars = {{"ENV", startup.string()}, {"BASH_ENV", startup.string()}}},
        {.name = "a PS4 that assigns while the file traces itself", .file = "set -x\n" + plain_form, .folder = "Pictures",
         .vars = {{"PS4", "${XDG_PROJECT_DIR=$HOME/projects/repo}+ "}}},
        {.name = "bash's options from the environment: it would run nothing", .file = plain_form, .folder = "Pictures",
         .shell = "/bin/bash", .vars = {{"SHELLOPTS", "noexec"}, {"BASHOPTS", "failglob"}}},
        {.name = "a function bash would take from the environment for the file's [",
         .file = "[ -n \"$DISPLAY\" ] && XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", .folder = "Pictures", .shell = "/bin/bash",
         .vars = {{"DISPLAY", ":7"},
                  {"BASH_FUNC_[%%", "() { touch \"$HOME/projects/ran\"; XDG_PROJECT_DIR=\"$HOME/projects/repo\"; }"}}},
        {.name = "a CDPATH that would lead the file's cd into the projects",
         .file = "cd repo >/dev/null 2>&1 && XDG_PROJECT_DIR=$PWD\n" + plain_form, .folder = "Pictures",
         .vars = {{"CDPATH", "{home}/projects"}}},
        {.name = "a library path whose C library the loader would take", .file = plain_form, .folder = "Pictures",
         .vars = {{"LD_LIBRARY_PATH", libs.string()}}},
    };
    std::vector<fs::path> homes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const fs::path h = d / ("row-" + std::to_string(i)) / "home";
        write_file(h / rows[i].pictures / "photo.jpg", "photo\n");
        Repo::init(h / "projects/repo").commit_file("main.c", "int main() { return 0; }\n", "first");
        fs::create_directories(h / ".config");
        if (rows[i].file) write_file(h / ".config/user-dirs.dirs", *rows[i].file);
        homes.push_back(h);
    }

    std::string out = in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("skip: mounts cannot be made private: ") + std::strerror(errno);
        }
        // Each repository's parent a mount of its own, left writable once all else is read-only.
        for (const fs::path& h : homes) {
            if (::mount((h / "projects").c_str(), (h / "projects").c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return std::string("skip: no bind mount: ") + std::strerror(errno);
            }
        }
        mount_attr readonly{};
        readonly.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readonly, sizeof readonly) != 0) {
            return std::string("skip: mounts cannot be made read-only: ") + std::strerror(errno);
        }
        mount_attr writable{};
        writable.attr_clr = MOUNT_ATTR_RDONLY;
        for (const fs::path& h : homes) {
            if (::mount_setattr(AT_FDCWD, (h / "projects").c_str(), 0, &writable, sizeof writable) != 0) {
                return std::string("cannot make a projects folder writable again: ") + std::strerror(errno) + "\n";
            }
        }
        if (::mkdir((d / "probe").c_str(), 0700) == 0 || errno != EROFS) return "the namespace is not read-only\n";
        // What the shell leaves behind comes to this process once the shell is gone, to be seen
        // and reaped here.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("no subreaper: ") + std::strerror(errno) + "\n";

        Mismatches m;
        DeleteContext base = DeleteContext::current();
        base.vars.erase("XDG_CONFIG_HOME");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Case& c = rows[i];
            const fs::path& h = homes[i];
            DeleteContext ctx = base;
            ctx.vars["HOME"] = h.string();
            for (const auto& [name, value] : c.vars) {
                std::optional<std::string> v = value;
                if (v && v->starts_with("{home}")) v = h.string() + v->substr(6);
                set_or_unset(ctx.vars, name, v);
            }
            if (c.wait) ctx.user_dirs_timeout = *c.wait;
            if (c.shell) ctx.shell = *c.shell;
            const std::string failure = velto::format(kUserDirs, (h / ".config/user-dirs.dirs").string(), c.why);
            const fs::path user_folder = h / c.pictures;
            const std::string pictures = tree_state(user_folder), config = tree_state(h / ".config");
            if (c.folder) {
                m.refused(c.name, guarded_prepare(user_folder.string(), ctx),
                          !c.why.empty()         ? failure
                          : !c.message.empty() ? c.message
                                               : velto::format(kUserFolder, c.folder));
            }
            const fs::path repo = h / "projects/repo";
            if (c.why.empty()) {
                auto plan = guarded_prepare(repo.string(), ctx);
                m.check(c.name, bool(plan), plan ? "" : "the repository: " + plan.error());
                if (plan) {
                    auto done = guarded_execute(*plan, ctx);
                    m.check(c.name, done && !fs::exists(repo), done ? "still there" : done.error());
                }
            } else {
                m.refused(c.name, guarded_prepare(repo.string(), ctx), failure);
                m.check(c.name, fs::exists(repo / "main.c"), "the repository changed");
            }
            m.check(c.name, tree_state(user_folder) == pictures && tree_state(h / ".config") == config,
                    "the user folder or the settings changed");
            m.check(c.name, !fs::exists(h / "projects/ran"), "a script the environment names ran");

            // Everything the file started was killed with the shell: each is reaped here, and none
            // lives on. The deadline is only there so that a survivor fails the row.
            int killed = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                int status = 0;
                const pid_t p = ::waitpid(-1, &status, WNOHANG);
                if (p > 0) {
                    killed += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                    continue;
                }
                if (p < 0) break;  // no child left
                if (std::chrono::steady_clock::now() > deadline) {
                    m.check(c.name, false, "a process the file started still runs");
                    for (pid_t survivor : children_of(::getpid())) ::kill(survivor, SIGKILL);
                    while (::waitpid(-1, &status, 0) > 0) {
                    }
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m.check(c.name, !c.leaves_process || killed > 0, "what the file started was not killed with the shell");
        }
        return m.text;
    }, std::chrono::seconds(900));
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

TEST_F(DeleteIsolation, WhatTheUserCouldNotRemoveIsRefusedBeforehand) {
    // The unprivileged user must reach the rows' folders.
    fs::permissions(sandbox.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::path d = row_dir("perms");
    auto owned = [](const fs::path& p) {
        if (::lchown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
    };
    // Each row: a parent and a folder owned by the user, with the row's content inside.
    auto target = [&](const std::string& row, bool own_parent = true) {
        fs::path parent = d / row;
        fs::path t = parent / "t";
        write_file(t / "file.txt", "content\n");
        if (own_parent) owned(parent);
        owned(t);
        owned(t / "file.txt");
        return t;
    };
    fs::path locked = target("mode-000");
    fs::create_directory(locked / "locked");
    owned(locked / "locked");
    fs::permissions(locked / "locked", fs::perms::none);

    fs::path ro = target("read-only");
    write_file(ro / "ro/inside.txt", "x");
    owned(ro / "ro");
    owned(ro / "ro/inside.txt");
    fs::permissions(ro / "ro", fs::perms::owner_read | fs::perms::owner_exec);

    fs::path ro_empty = target("read-only-empty");
    fs::create_directory(ro_empty / "ro");
    owned(ro_empty / "ro");
    fs::permissions(ro_empty / "ro", fs::perms::owner_read | fs::perms::owner_exec);

    fs::path sticky = target("sticky");
    write_file(sticky / "shared/roots.txt", "root's\n");  // owned by root
    fs::permissions(sticky / "shared", fs::perms::all | fs::perms::sticky_bit);

    fs::path foreign_parent = target("foreign-parent", false);

    fs::path normal = target("normal");
    write_file(normal / "sub/more.txt", "more\n");
    owned(normal / "sub");
    owned(normal / "sub/more.txt");

    std::string out = in_child([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            return std::string("skip: cannot become an unprivileged user: ") + std::strerror(errno);
        }
        DeleteContext ctx = DeleteContext::current();
        Mismatches m;
        m.refused("a folder of mode 000", del::prepare(locked.string(), ctx),
                  velto::format(kUndeletable, (locked / "locked").string()));
        m.refused("a read-only folder holding a file", del::prepare(ro.string(), ctx),
                  velto::format(kUndeletable, (ro / "ro").string()));
        m.refused("a sticky folder with another owner's file", del::prepare(sticky.string(), ctx),
                  velto::format(kUndeletable, (sticky / "shared/roots.txt").string()));
        m.refused("a parent the user cannot write", del::prepare(foreign_parent.string(), ctx),
                  velto::format(kUndeletable, foreign_parent.string()));
        // What the user can remove goes, an empty read-only folder included (only its parent matters).
        for (const fs::path& t : {ro_empty, normal}) {
            auto plan = del::prepare(t.string(), ctx);
            m.check(t.parent_path().filename().c_str(), bool(plan), plan ? "" : plan.error());
            if (!plan) continue;
            auto done = del::execute(*plan, ctx);
            m.check(t.parent_path().filename().c_str(), done && !fs::exists(t), done ? "still there" : done.error());
        }
        return m.text;
    });
    fs::permissions(locked / "locked", fs::perms::owner_all);
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velto
