// The checks before a folder deletion: every refusal with its message and an unchanged disk,
// what is accepted, the limits and the content fingerprints.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <fstream>
#include <random>

#include "git/run_hook.h"
#include "repos/delete/delete_fixture.h"
#include "util/posix.h"

namespace velto {
namespace {

using namespace test;
using del::DeleteContext;

// The texts are compared as whole strings, so a message reworded in the checks has to change here
// too. Where a text has {}, the rows fill it through velto::format with the path or variable name
// they expect.
constexpr const char* kLinkInside = "文件夹包含链接、重解析点或特殊文件 {}，已拒绝删除。";
constexpr const char* kNested = "文件夹内还有独立的 Git 仓库 {}，已拒绝整夹删除。";
constexpr const char* kGitLink = "只允许删除独立的普通仓库；链接工作区或 .git 链接已拒绝。";
constexpr const char* kInsideOther = "此文件夹虽没有 .git，但它位于其他 Git 仓库 {} 内，已拒绝整夹删除。";
constexpr const char* kProgram = "当前程序或其工作目录位于该仓库内，已拒绝删除。";
constexpr const char* kContains = "仓库目录包含系统用户目录 {}，已拒绝删除。";
constexpr const char* kWithin = "仓库目录位于受保护的系统目录 {} 内，已拒绝删除。";
constexpr const char* kPathForm = "仓库路径必须是完整的普通文件夹路径。";
constexpr const char* kNotShown = "仓库实际路径无法完整显示，已拒绝删除。";
constexpr const char* kUndeletable = "文件夹内有当前用户无法删除的项目 {}，已拒绝删除。";

// One row: builds its folders below `dir`, may adjust the injected environment, and names the
// path to check and the message expected.
struct Target {
    // Handed to the check exactly as written, so a row can pass relative, dotted or empty forms;
    // it is a string because fs::path is not needed to carry them.
    std::string path;
    std::string message;
};
// The name is a bare pointer used for the trace, so it must point to storage that outlives the
// run: a literal or, as in the override test, a static string.
struct Case {
    const char* name;
    // Runs before the disk is recorded, so whatever it creates belongs to the expected state.
    // Changes to `context` stay with this row; changes made through `sandbox` last until the test
    // undoes them.
    std::function<Target(const fs::path& dir, DeleteContext& context, Sandbox& sandbox)> build;
};

// The commit matters: with a HEAD to check out, `git worktree add` can work in the rows that link
// a second work tree. A test that needs a repository without commits calls Repo::init directly.
Repo repository(const fs::path& at) {
    Repo repo = Repo::init(at);
    repo.commit_file("README", "readme\n", "first");
    return repo;
}

class DeletePrepare : public DeleteSandboxTest {
protected:
    // Runs every row on a fresh folder; the whole sandbox must be unchanged afterwards.
    void run_rows(const std::vector<Case>& rows) {
        // Numbers the folders, so rows can reuse names such as "t" or "main" without meeting each
        // other's leftovers.
        int index = 0;
        for (const Case& c : rows) {
            SCOPED_TRACE(c.name);
            fs::path dir = row_dir(std::to_string(index++));
            // A copy for each row: one that points HOME or the working folder into its target must
            // not make the next row fail for the wrong reason.
            DeleteContext ctx = context;
            Target s = c.build(dir, ctx, sandbox);
            // Taken after build, which itself writes, and before the check, so any difference
            // found below comes from the check alone.
            const std::string before = tree_state(sandbox.root());
            auto plan = guarded_prepare(s.path, ctx);
            // A fatal failure returns from run_rows only: the remaining rows are skipped, but the
            // calling test goes on with its own clean-up.
            ASSERT_FALSE(plan) << "accepted " << s.path;
            // Equality and not a mere refusal: many rows would be refused by more than one check,
            // and the text shows which one spoke first.
            EXPECT_EQ(plan.error(), s.message);
            EXPECT_EQ(tree_state(sandbox.root()), before) << "prepare changed the disk";
            expect_victim_intact();
        }
    }
};

TEST_F(DeletePrepare, RefusesLinksSpecialFilesAndOtherRepositories) {
    std::vector<Case> rows = {
        {"the folder itself a link",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             // Without a second argument plain() makes the folder "t" holding file.txt; a name
             // replaces "t".
             fs::path real = plain(d, "real");
             fs::create_directory_symlink(real, d / "link");
             return Target{(d / "link").string(), "仓库路径不是普通文件夹，已拒绝删除。"};
         }},
        {"an ancestor a link",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             plain(d / "real", "t");
             // The last component, t, is a real folder here; only the way to it passes through a
             // link, which has its own message.
             fs::create_directory_symlink(d / "real", d / "via");
             return Target{(d / "via/t").string(), "仓库路径经过链接或重解析目录，已拒绝删除。"};
         }},
        {"a link inside to the victim",
         [this](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // The message names the link inside the folder and not the place it leads to.
             fs::create_directory_symlink(victim, t / "sub");
             return Target{t.string(), velto::format(kLinkInside, (t / "sub").string())};
         }},
        {"a link inside to a file",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // Pointing to a file of the same folder does not help: the link itself is the reason,
             // wherever it leads.
             fs::create_symlink(t / "file.txt", t / "z-link");
             return Target{t.string(), velto::format(kLinkInside, (t / "z-link").string())};
         }},
        {"a dangling link inside",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // Nothing exists at the target, so a check that followed the link would only see a
             // missing file. The refusal has to come from reading the link itself.
             fs::create_symlink(d / "nowhere", t / "dangling");
             return Target{t.string(), velto::format(kLinkInside, (t / "dangling").string())};
         }},
        {"a FIFO inside does not block",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // Opening a FIFO for reading normally waits until a writer comes, so the entry has to
             // be recognised by its type without a blocking open.
             make_fifo(t / "fifo");
             return Target{t.string(), velto::format(kLinkInside, (t / "fifo").string())};
         }},
        {"a socket inside",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // A socket in the file system cannot be opened like a file, yet it must give the same
             // message as a link and not a read error.
             make_socket(t / "sock");
             return Target{t.string(), velto::format(kLinkInside, (t / "sock").string())};
         }},
        // Names from readdir are bytes in any encoding; the message draws them decoded.
        {"a link inside with a Latin-1 name",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // The byte E9 followed by "-" is not valid UTF-8, so the message shows U+FFFD in its
             // place while the ASCII around it stays. The name on disk keeps its raw byte.
             fs::create_symlink(t / "file.txt", t / "caf\xe9-link");
             return Target{t.string(), velto::format(kLinkInside, t.string() + "/caf\uFFFD-link")};
         }},
        {"a nested repository in a GBK folder whose last byte is a backslash",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // Two bytes, 81 and 5C. Read as UTF-8 the first is a stray continuation byte and
             // becomes U+FFFD, the second stays a backslash; it belongs to the name and must not
             // be taken for a separator.
             repository(t / "\x81\x5c");
             return Target{t.string(), velto::format(kNested, t.string() + "/\uFFFD\\/.git")};
         }},
        {"a nested repository",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // The message points at the nested .git and not at the folder holding it.
             repository(t / "sub");
             return Target{t.string(), velto::format(kNested, (t / "sub/.git").string())};
         }},
        {"a nested .git file",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // Two levels down and a file, not a folder: its presence is enough, although the
             // repository it refers to is not there.
             write_file(t / "a/b/.git", "gitdir: /elsewhere\n");
             return Target{t.string(), velto::format(kNested, (t / "a/b/.git").string())};
         }},
        {"the root's .git a file",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             fs::path t = plain(d);
             // The same file directly in the chosen folder is no nested repository but the
             // folder's own link to one, hence the other message.
             write_file(t / ".git", "gitdir: /elsewhere\n");
             return Target{t.string(), kGitLink};
         }},
        {"the root's .git a link",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             repository(d / "other");
             fs::path t = plain(d);
             // This is also a link inside the folder, yet the expected text is the one for .git
             // links, so the root's .git is judged before the general rule about links.
             fs::create_directory_symlink(d / "other/.git", t / ".git");
             return Target{t.string(), kGitLink};
         }},
        {"a repository with a linked worktree",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             Repo repo = repository(d / "main");
             // The linked work tree keeps its history in main's .git, so deleting main would leave
             // it without a repository.
             repo.git({"worktree", "add", "-q", (d / "linked").string()});
             return Target{repo.path().string(), "此仓库还关联其他工作区；请先在 Git 中移除关联工作区。"};
         }},
        {"the linked worktree itself",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             Repo repo = repository(d / "main");
             // Git gives a linked work tree a .git file in place of a folder, so the choice of the
             // other side ends in the .git link refusal.
             repo.git({"worktree", "add", "-q", (d / "linked").string()});
             return Target{(d / "linked").string(), kGitLink};
         }},
        {"a plain folder inside a work tree",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             repository(d / "r");
             // The folder has no .git of its own; the message names the top of the work tree
             // around it, here d/r.
             fs::path t = plain(d / "r", "untracked");
             return Target{t.string(), velto::format(kInsideOther, (d / "r").string())};
         }},
        {"a plain folder inside a work tree, with the ceiling at its parent",
         [](const fs::path& d, DeleteContext& ctx, Sandbox& box) {
             repository(d / "r");
             fs::path t = plain(d / "r/deeper", "untracked");
             // Set twice on purpose: the process environment is what a started git inherits,
             // ctx.vars is what the check reads. With this ceiling git would stop below d/r and
             // report no repository, but the refusal must still name d/r.
             box.set_env("GIT_CEILING_DIRECTORIES", (d / "r/deeper").string());
             ctx.vars["GIT_CEILING_DIRECTORIES"] = (d / "r/deeper").string();
             return Target{t.string(), velto::format(kInsideOther, (d / "r").string())};
         }},
        {"an ancestor holds a .git that git does not accept",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             // An empty .git folder has no HEAD, so git does not take it for a repository. The
             // refusal therefore rests on the name .git being found in an ancestor, and it names
             // that ancestor, d/a.
             fs::create_directories(d / "a/.git");
             fs::path t = plain(d / "a/b");
             return Target{t.string(), velto::format(kInsideOther, (d / "a").string())};
         }},
    };
    run_rows(rows);
    // The copied context of the row is gone, but the sandbox environment is shared and would still
    // carry the ceiling into what follows.
    sandbox.unset_env("GIT_CEILING_DIRECTORIES");
}

TEST_F(DeletePrepare, RefusesEveryGitOverrideSetEvenEmpty) {
    std::vector<Case> rows;
    static const std::vector<std::string> names = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"};
    static std::vector<std::string> labels;
    // The vector is static, so a repeated run in the same process would otherwise append to the
    // labels of the run before.
    labels.clear();
    for (const std::string& n : names) {
        // All labels are stored before any c_str() is taken below; a push_back that reallocates
        // could move the strings and leave earlier rows with dangling names.
        for (const char* value : {"/somewhere", ""}) labels.push_back(n + (*value ? " set" : " empty"));
    }
    // Walks the labels in the order the loops above made them, names outside and values inside:
    // index 3 is "GIT_WORK_TREE empty", which belongs to the name at 1 and the value "".
    std::size_t i = 0;
    for (const std::string& n : names) {
        for (std::string value : {"/somewhere", ""}) {
            rows.push_back({labels[i++].c_str(), [n, value](const fs::path& d, DeleteContext& ctx, Sandbox&) {
                                // Only the injected variables change. An empty value must refuse
                                // as well, so the test is whether the variable exists and not
                                // whether it holds something.
                                ctx.vars[n] = value;
                                return Target{plain(d).string(), velto::format("检测到 {} 环境覆盖，已拒绝删除仓库。", n)};
                            }});
        }
    }
    run_rows(rows);
}

TEST_F(DeletePrepare, RefusesTheProgramsOwnAndProtectedFolders) {
    std::vector<Case> rows = {
        {"HOME inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "h");
             // The home is h inside the target. The message names the variable and not the path,
             // because the path came from a variable that is set.
             ctx.vars["HOME"] = (t / "h").string();
             return Target{t.string(), velto::format(kContains, "HOME")};
         }},
        {"the desktop below HOME inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             // HOME lies inside the target here too, but once h holds a Desktop the desktop's
             // message is the one given. Together with the row above this fixes the order of the
             // two checks.
             fs::create_directories(t / "h/Desktop");
             ctx.vars["HOME"] = (t / "h").string();
             return Target{t.string(), "待删除目录包含受保护的 Desktop 文件夹，已拒绝删除。请选择具体项目子文件夹。"};
         }},
        {"the documents folder of user-dirs.dirs inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "papers");
             // The configuration folder lies beside the target, so XDG_CONFIG_HOME cannot cause
             // the refusal; only the documents path read from the file can. The message uses the
             // fixed name Documents although the folder is called papers.
             write_file(d / "cfg/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"" +
                                                      (t / "papers").string() + "\"\n");
             ctx.vars["XDG_CONFIG_HOME"] = (d / "cfg").string();
             return Target{t.string(), "待删除目录包含受保护的 Documents 文件夹，已拒绝删除。请选择具体项目子文件夹。"};
         }},
        {"XDG_CONFIG_HOME inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "config");
             ctx.vars["XDG_CONFIG_HOME"] = (t / "config").string();
             return Target{t.string(), velto::format(kContains, "XDG_CONFIG_HOME")};
         }},
        {"XDG_STATE_HOME's default inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path home = d / "home";
             fs::create_directories(home / ".local/state");
             ctx.vars["HOME"] = home.string();
             // Without the variable the state folder falls back to .local/state below HOME. With
             // no variable to name, the message shows the path.
             ctx.vars.erase("XDG_STATE_HOME");
             // The folder holding the state folder but not the home itself.
             return Target{(home / ".local").string(), velto::format(kContains, (home / ".local/state").string())};
         }},
        {"the user database's home inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "pw");
             // The home from the user database is judged apart from HOME, which the row leaves
             // alone; so a changed HOME does not lift the protection of the account's real home.
             ctx.passwd_home = t / "pw";
             return Target{t.string(), velto::format(kContains, (t / "pw").string())};
         }},
        {"Velto's configuration folder reached through a link",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "stores");
             fs::create_directories(d / "appdata");
             // By its spelling the configuration folder lies in d/appdata, outside the target.
             // Only following the link shows that its content is in t/stores; the message still
             // gives the path before the link.
             fs::create_directory_symlink(t / "stores", d / "appdata/velto");
             ctx.vars["APPDATA"] = (d / "appdata").string();
             return Target{t.string(), velto::format(kContains, (d / "appdata/velto").string())};
         }},
        {"TMPDIR inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "tmp");
             // The temporary folder counts as the program's own place and gets that message,
             // unlike HOME and the XDG folders.
             ctx.vars["TMPDIR"] = (t / "tmp").string();
             return Target{t.string(), kProgram};
         }},
        {"the working folder inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             fs::create_directories(t / "w");
             // The working folder is injected, so the test process need not change its own
             // directory, which later tests would share.
             ctx.working_folder = t / "w";
             return Target{t.string(), kProgram};
         }},
        {"the executable inside",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             fs::path t = plain(d);
             // An empty file is enough: the refusal depends on where the executable lies and not
             // on what it contains.
             write_file(t / "bin/velto", "");
             ctx.executable = t / "bin/velto";
             return Target{t.string(), kProgram};
         }},
        {"a system folder", [](const fs::path&, DeleteContext&, Sandbox&) {
             // This row and those below build nothing and name real folders of the machine. The
             // message gives the protected folder above the target, here /usr for /usr/share/doc.
             return Target{"/usr/share/doc", velto::format(kWithin, "/usr")};
         }},
        {"a folder below /var/log", [](const fs::path&, DeleteContext&, Sandbox&) {
             return Target{"/var/log", velto::format(kWithin, "/var/log")};
         }},
        {"/opt itself", [](const fs::path&, DeleteContext&, Sandbox&) {
             // Choosing a protected folder itself gives the same "inside" text as choosing
             // something below it, with the folder as its own parent.
             return Target{"/opt", velto::format(kWithin, "/opt")};
         }},
        {"/home itself", [](const fs::path&, DeleteContext&, Sandbox&) {
             return Target{"/home", velto::format(kWithin, "/home")};
         }},
    };
    run_rows(rows);
}

TEST_F(DeletePrepare, RefusesPathFormsAndNamesTheWindowCannotShow) {
    // Builds one row for a folder that really exists under the given name, so the name alone can
    // be the reason for the refusal.
    auto named = [](const char* name, const std::string& folder_name) {
        // The folder name is captured by value because the row runs long after this call has
        // returned and its argument is gone.
        return Case{name, [folder_name](const fs::path& d, DeleteContext&, Sandbox&) {
                        return Target{plain(d, folder_name).string(), kNotShown};
                    }};
    };
    std::vector<Case> rows = {
        {"a relative path",
         [](const fs::path& d, DeleteContext& ctx, Sandbox&) {
             plain(d);
             // With this working folder "t" would lead to an existing plain folder, so the refusal
             // is about the form of the path and not a failed lookup.
             ctx.working_folder = d;
             return Target{"t", kPathForm};
         }},
        {"a .. component",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             plain(d);
             // The path leads back to the existing folder t and could be resolved; a .. component
             // is refused by its form all the same.
             return Target{(d / "t/../t").string(), kPathForm};
         }},
        {"ending in ..",
         [](const fs::path& d, DeleteContext&, Sandbox&) {
             // Makes d/t/t, so that the path below, ending in .., would name the real folder d/t.
             plain(d / "t");
             return Target{(d / "t/t/..").string(), kPathForm};
         }},
        {"the root", [](const fs::path&, DeleteContext&, Sandbox&) { return Target{"/", kPathForm}; }},
        {"empty", [](const fs::path&, DeleteContext&, Sandbox&) { return Target{"", kPathForm}; }},
        named("a right-to-left override", "report\u202Etxt.exe"),
        named("a character outside the basic plane", "project-\U0001F600"),
        named("a control character", "line\nbreak"),
        named("a zero-width space", "zero\u200Bwidth"),
        named("invalid UTF-8", "bad\xff\xfe"),
    };
    run_rows(rows);
}

TEST_F(DeletePrepare, RefusesImmutableAndAppendOnlyEntries) {
    // Not a run_rows test: the flags must be taken off again right after the check, or removing
    // the sandbox would fail on these entries.
    fs::path t = plain(row_dir("flags"));
    fs::create_directories(t / "log");
    write_file(t / "log/entry", "x");
    struct Row {
        const char* name;
        fs::path target;
        int flag;
    };
    // The two flags block deletion differently: an immutable file cannot be unlinked, while an
    // append-only folder lets new entries in but none out. In both cases the message names the
    // flagged entry.
    for (const Row& row : {Row{"an immutable file", t / "file.txt", FS_IMMUTABLE_FL},
                           Row{"an append-only folder", t / "log", FS_APPEND_FL}}) {
        SCOPED_TRACE(row.name);
        // Read-only is enough for the flag calls and works for folders too. The descriptor stays
        // open over the check so the flags can be put back through it.
        int fd = ::open(row.target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Keeps the original flags, which are written back unchanged after the check.
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            ::close(fd);
            // GTEST_SKIP returns from the test at once, hence the close before it.
            GTEST_SKIP() << "this file system has no inode flags";
        }
        // Adds to the flags already present, since the set call replaces the whole set.
        int set = flags | row.flag;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &set) != 0) {
            ::close(fd);
            // Setting these two flags needs a privilege that an ordinary user lacks, so a normal
            // run may end here.
            GTEST_SKIP() << "inode flags cannot be set here: " << std::strerror(errno);
        }
        // The result is only stored here and judged after the flags are restored; an assertion in
        // between could leave the test with the entry still undeletable.
        auto plan = guarded_prepare(t.string(), context);
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), velto::format(kUndeletable, row.target.string()));
    }
    // The same folder passes once the flags are gone, which shows that they were the only reason
    // for the refusals.
    EXPECT_TRUE(guarded_prepare(t.string(), context));
}

TEST_F(DeletePrepare, AcceptsEquivalentSpellingsAndRecordsThePlan) {
    fs::path d = row_dir("plain");
    fs::path t = plain(d);
    write_file(t / "a/b", "12345");
    write_file(t / "a-c", "x");
    fs::create_directories(t / "empty");
    // A second name for file.txt outside the folder. Removing one name leaves the content
    // reachable by the other, so nothing outside is lost.
    fs::create_hard_link(t / "file.txt", sandbox.root() / "hardlink-outside");  // needs no refusal
    struct Row {
        const char* name;
        std::string path;
    };
    const std::string s = t.string();
    // For s = /x/y/t the rows give /x/y/t, //x/y//t, /x/y/./t and /x/y/t/. Unlike .., none of
    // these can lead to another folder.
    for (const Row& row : {Row{"plain", s}, Row{"doubled separators", "/" + s.substr(0, s.rfind('/')) + "//t"},
                           Row{"an inner dot", s.substr(0, s.rfind('/')) + "/./t"}, Row{"a trailing slash", s + "/"}}) {
        SCOPED_TRACE(row.name);
        auto plan = guarded_prepare(row.path, context);
        ASSERT_TRUE(plan) << plan.error();
        // The plan keeps both forms: the path as it was given and the one spelling that all four
        // rows share.
        EXPECT_EQ(plan->path, row.path);
        EXPECT_EQ(plan->canonical_path, s);
        EXPECT_EQ(plan->name, "t");
        EXPECT_TRUE(plan->kind.is_plain_folder());
        std::vector<std::string> rels;
        for (const auto& e : plan->entries) rels.push_back(e.rel_path.string());
        // Component by component: "a/b" sorts before "a-c" although "-" is below "/" as a byte.
        EXPECT_EQ(rels, (std::vector<std::string>{"a", "a/b", "a-c", "empty", "file.txt"}));
        // Folders are entries but not files: a and empty are left out of the count.
        EXPECT_EQ(plan->file_count, 3u);
        // 14 bytes: file.txt with 8, a/b with 5 and a-c with 1. The hard link does not make
        // file.txt count twice.
        EXPECT_EQ(plan->total_bytes, 8u + 5u + 1u);
        // Both the folder and its parent are recorded by identity, so the plan is tied to the
        // objects on disk and not just to their names.
        EXPECT_EQ(plan->root_identity, *del::file_identity(t));
        EXPECT_EQ(plan->parent_identity, *del::file_identity(d));
        // The indices rely on the order checked above: 0 is the folder a, 1 is the file a/b. Only
        // the file carries a fingerprint.
        EXPECT_TRUE(plan->entries[0].is_dir);
        EXPECT_FALSE(plan->entries[0].digest);
        ASSERT_TRUE(plan->entries[1].digest);
    }
}

TEST_F(DeletePrepare, ATrailingSpaceIsItsOwnFolder) {
    fs::path d = row_dir("spaces");
    Repo repo = repository(d / "repo");
    // If the trailing space were trimmed anywhere, this path would name the repository beside it
    // and the plan would be for the wrong folder.
    fs::path beside = plain(d, "repo ");
    auto plain_plan = guarded_prepare(beside.string(), context);
    ASSERT_TRUE(plain_plan) << plain_plan.error();
    EXPECT_EQ(plain_plan->canonical_path, beside.string());
    EXPECT_TRUE(plain_plan->kind.is_plain_folder());

    // And the other way round: the repository has the space, the plain folder not.
    Repo spaced = repository(d / "x ");
    plain(d, "x");
    auto repo_plan = guarded_prepare((d / "x ").string(), context);
    ASSERT_TRUE(repo_plan) << repo_plan.error();
    // The space is now in the middle of a longer path, and it has to survive in the repository's
    // .git path as well.
    EXPECT_EQ(repo_plan->kind.git_dir, d / "x " / ".git");
    auto plain_x = guarded_prepare((d / "x").string(), context);
    ASSERT_TRUE(plain_x) << plain_x.error();
    EXPECT_TRUE(plain_x->kind.is_plain_folder());
}

TEST_F(DeletePrepare, RecordsTheRepositoryFacts) {
    fs::path d = row_dir("facts");
    Repo unborn = Repo::init(d / "unborn");
    // Never added, so it shows up as an untracked entry in the recorded status.
    unborn.write("new.txt", "n");
    Repo detached = repository(d / "detached");
    detached.commit_file("second", "2", "second");
    // HEAD~1 is the first commit, so HEAD differs from the tip of the branch and a plan that
    // recorded the branch tip would be caught.
    detached.git({"checkout", "-q", "--detach", "HEAD~1"});

    auto u = guarded_prepare(unborn.path().string(), context);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->kind.tag, del::DeleteKind::Tag::Repository);
    EXPECT_EQ(u->kind.git_dir, unborn.path() / ".git");
    EXPECT_FALSE(u->kind.head);
    // Before the first commit HEAD already names its branch although that branch has no commit, so
    // the plan has a branch but no head.
    EXPECT_EQ(u->kind.branch, "refs/heads/main");
    // The status is stored with a NUL after each entry. It is appended as a character because a
    // NUL inside the literal would end the string there.
    EXPECT_EQ(u->kind.status, std::string("?? new.txt") + '\0');

    auto t = guarded_prepare(detached.path().string(), context);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->kind.head, detached.rev("HEAD"));
    // A detached HEAD is the opposite case: a commit but no branch.
    EXPECT_FALSE(t->kind.branch);
    EXPECT_EQ(t->kind.status, "");
}

TEST_F(DeletePrepare, AFailingOrHangingGitRefuses) {
    fs::path t = plain(row_dir("git"));
    // The scripts written below are found before the real git, whose name they take.
    sandbox.prepend_path(sandbox.bin());
    struct Row {
        const char* name;
        const char* script;
        const char* message_start;
    };
    // The first script fails with a message other than "not a git repository". That proves nothing
    // about the folder's surroundings, so it must refuse and not count as "outside any
    // repository".
    for (const Row& row :
         {Row{"git fails", "#!/bin/sh\necho 'fatal: broken' >&2\nexit 128\n",
              "无法确认此文件夹是否位于其他 Git 仓库内，已拒绝删除：Git 命令失败：fatal: broken"},
          Row{"git hangs", "#!/bin/sh\ntouch \"$0.began\"\nexec sleep 30\n",
              "无法确认此文件夹是否位于其他 Git 仓库内，已拒绝删除：Git 操作超过 120 秒"}}) {
        SCOPED_TRACE(row.name);
        write_file(sandbox.bin() / "git", row.script);
        fs::permissions(sandbox.bin() / "git", fs::perms::owner_all);
        // A git that hangs is cut once it has begun to hang; one that fails runs to its end.
        const fs::path began = sandbox.bin() / "git.began";
        // Clears a marker left by an earlier row; a missing file is no error here.
        fs::remove(began);
        // The wait is cut 300 ms after the marker appears, yet the message still speaks of 120
        // seconds, as its text does not follow the shortened wait. The failing script makes no
        // marker.
        runner_testing::cap_wait_after([&] { return fs::exists(began); }, std::chrono::milliseconds(300));
        auto plan = guarded_prepare(t.string(), context);
        // Lifted before the assertions, which may leave the test, and before `began`, which the
        // condition refers to, goes out of scope.
        runner_testing::cap_wait(std::nullopt);
        ASSERT_FALSE(plan);
        // Only the beginning is fixed; what follows the reason is left open.
        EXPECT_TRUE(plan.error().starts_with(row.message_start)) << plan.error();
    }
}

TEST_F(DeletePrepare, GitLooksForTheWorkTreeWithoutCeilingOrBoundary) {
    fs::path t = plain(row_dir("discovery"));
    fs::path log = sandbox.root() / "git.log";
    // Stands in for git: it logs its arguments and the two variables, sorted for a stable order,
    // then answers as git does outside any repository. A variable that is not set would leave no
    // line.
    write_file(sandbox.bin() / "git",
               "#!/bin/sh\n{ echo \"args: $*\"; env | grep -E '^GIT_(CEILING_DIRECTORIES|DISCOVERY_ACROSS_FILESYSTEM)=' "
               "| sort; } >> '" + log.string() + "'\n"
               "echo 'fatal: not a git repository (or any of the parent directories): .git' >&2\nexit 128\n");
    fs::permissions(sandbox.bin() / "git", fs::perms::owner_all);
    sandbox.prepend_path(sandbox.bin());
    // A ceiling at the parent would hide any repository above it, so it must not reach git.
    sandbox.set_env("GIT_CEILING_DIRECTORIES", t.parent_path().string());
    auto plan = guarded_prepare(t.string(), context);
    // This particular failure is the one answer that means "no repository around", so the folder
    // is accepted.
    ASSERT_TRUE(plan) << plan.error();
    // The whole log is compared, so there was exactly one call. The ceiling is present but empty,
    // which overrides the inherited one, and the search may cross into other file systems.
    EXPECT_EQ(read_file(log), "args: rev-parse --show-toplevel\nGIT_CEILING_DIRECTORIES=\nGIT_DISCOVERY_ACROSS_FILESYSTEM=1\n");
}

// ---- limits ----------------------------------------------------------------------------------

TEST_F(DeletePrepare, NestingOf128LevelsIsAcceptedAnd129Refused) {
    for (int levels : {128, 129}) {
        SCOPED_TRACE(levels);
        fs::path t = row_dir("deep" + std::to_string(levels)) / "t";
        fs::path p = t;
        // Counted below t, which is not a level itself: 128 rounds give 128 nested folders inside
        // it.
        for (int i = 0; i < levels; ++i) p /= "d";
        fs::create_directories(p);
        write_file(p / "leaf", "x");
        auto plan = guarded_prepare(t.string(), context);
        if (levels == 128) {
            ASSERT_TRUE(plan) << plan.error();
            // 128 folders and the one leaf. The file in the deepest folder does not count as a
            // further level.
            EXPECT_EQ(plan->entries.size(), 129u);
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error(), "目录层级超过 128 层，无法安全核对，已拒绝删除。");
        }
    }
}

TEST_F(DeletePrepare, MoreThan8GiBIsRefusedBeforeAnyByteIsRead) {
    fs::path t = plain(row_dir("sparse"));
    fs::path big = t / "sparse.bin";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // One byte too many in total: 8 GiB is 8589934592, this file gets 8589934585 and file.txt
        // has 8, which makes 8589934593. Extending by ftruncate leaves a hole, so the disk space
        // is not really used.
        ASSERT_EQ(::ftruncate(fd, 8'589'934'592LL + 1 - 8), 0);  // the other file holds 8 bytes
        ::close(fd);
    }
    // An access time before the modification time: any read would move it forward.
    timespec times[2] = {{1000, 0}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
    auto plan = guarded_prepare(t.string(), context);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "文件夹总大小超过 8 GiB，无法在确认时完整核对，已拒绝删除。");
    struct stat st;
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    // Unchanged, so the size was taken from the metadata and the refusal came before the content
    // was opened for reading. The stat call itself does not move the access time.
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
}

TEST_F(DeletePrepare, ByteAndEntryLimitsHoldAtTheirBoundaries) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> files;  // relative path, size
        // A row names only the limit it tests; the other one keeps its default.
        del::DeleteLimits limits;
        bool accepted;
        const char* message;
    };
    // The texts state the normal limits in fixed words, so they speak of 250,000 entries or 8 GiB
    // even when a row has set the limit to 3 entries or 1000 bytes.
    constexpr const char* kEntries = "文件夹项目超过 25 万，无法完整核对内容；已拒绝删除。";
    constexpr const char* kBytes = "文件夹总大小超过 8 GiB，无法在确认时完整核对，已拒绝删除。";
    const std::vector<Row> rows = {
        {"bytes at the limit", {{"a", 600}, {"b", 400}}, {.max_bytes = 1000}, true, ""},
        {"one byte more", {{"a", 600}, {"b", 401}}, {.max_bytes = 1000}, false, kBytes},
        {"entries at the limit", {{"a", 1}, {"b", 1}, {"c", 1}}, {.max_entries = 3}, true, ""},
        {"one entry more", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}, {.max_entries = 3}, false, kEntries},
        // The folder's own entry comes after its children and counts too.
        {"a folder's entry past the limit", {{"d/a", 1}, {"d/b", 1}}, {.max_entries = 2}, false, kEntries},
        {"a folder's entry at the limit", {{"d/a", 1}, {"d/b", 1}}, {.max_entries = 3}, true, ""},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made without plain(), whose file.txt would add an entry and 8 bytes to the figures in
        // the rows.
        fs::path t = row_dir("limits" + std::to_string(i++)) / "t";
        for (const auto& [rel, size] : row.files) write_file(t / rel, std::string(size, 'b'));
        DeleteContext ctx = context;
        ctx.limits = row.limits;
        auto plan = guarded_prepare(t.string(), ctx);
        if (row.accepted) {
            EXPECT_TRUE(plan) << plan.error();
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error(), row.message);
        }
    }
}

TEST_F(DeletePrepare, ScanDirectoryAppendsAFolderAfterItsChildren) {
    fs::path t = row_dir("scan") / "t";
    write_file(t / "d/x", "1");
    write_file(t / "d/y", "2");
    std::vector<del::TreeEntry> entries;
    std::uint64_t total = 0;
    // The first path is the root the relative names start from, the second the folder to scan; the
    // number is the depth reached so far.
    ASSERT_TRUE(del::scan_directory(t, t, entries, 0, total));
    std::vector<std::string> rels;
    for (const auto& e : entries) rels.push_back(e.rel_path.string());
    // The folder follows its children, an order in which every folder is empty by the time its
    // turn comes. The entries of a finished plan are sorted instead, with the folder first.
    EXPECT_EQ(rels, (std::vector<std::string>{"d/x", "d/y", "d"}));
    EXPECT_EQ(total, 2u);

    // The scan appends and adds up, so both have to be reset by the caller before another one.
    entries.clear();
    total = 0;
    ASSERT_TRUE(del::scan_directory(t, t / "d", entries, 1, total));
    // The scanned folder adds no entry for itself, hence two and not three; the names still start
    // from the root t, as "d/x" shows.
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].rel_path, "d/x");
    // The folder to scan lies above the root, so no relative name below the root can be formed and
    // the scan fails.
    EXPECT_FALSE(del::scan_directory(t / "d", t, entries, 0, total));
}

// ---- fingerprints ----------------------------------------------------------------------------

TEST(DeleteDigest, EmptyGivesTheSeedsAndKnownVectorsHold) {
    del::DigestState empty;
    // An untouched state gives its two starting values, which is therefore also the fingerprint of
    // an empty file.
    EXPECT_EQ(empty.value(), (del::FileDigest{0xcbf29ce484222325ULL, del::kDigestSeed}));
    del::DigestState a;
    a.update("a");
    // Fixed results hold the calculation in place: a changed seed, multiplier or order of steps
    // would show here even if it were consistent with itself.
    EXPECT_EQ(a.h1, 0xaf63dc4c8601ec8cULL);
    del::DigestState foobar;
    foobar.update("foobar");
    EXPECT_EQ(foobar.h1, 0x85944171f73967e8ULL);
    // Multiplying by an odd number modulo a power of two can be undone, so no information is lost;
    // an even one would push a bit out at every step.
    EXPECT_EQ(del::kDigestMultiplier % 2, 1u);
}

TEST_F(DeletePrepare, EqualContentGivesEqualFingerprintsWhateverTheBlocks) {
    // A fixed seed, so a failure can be repeated with the same bytes.
    std::mt19937_64 random(7);
    // 196625 bytes, 17 more than three blocks of 64 KiB, so the last piece is a short one for
    // every step tried except 1.
    std::string content(65536 * 3 + 17, '\0');
    for (char& c : content) c = static_cast<char>(random());
    del::DigestState whole;
    whole.update(content);
    // 65535 and 65537 lie just beside 64 KiB and so cut the content at shifting places, while 4096
    // divides it evenly up to the last 17 bytes.
    for (std::size_t step : {1u, 7u, 4096u, 65535u, 65537u}) {
        SCOPED_TRACE(step);
        del::DigestState parts;
        for (std::size_t pos = 0; pos < content.size(); pos += step) {
            parts.update(std::string_view(content).substr(pos, step));
        }
        EXPECT_EQ(parts.value(), whole.value());
    }
    fs::path d = row_dir("digest");
    write_file(d / "one", content);
    write_file(d / "two", content);
    write_file(d / "empty", "");
    // The identity is read first and handed over as the one expected, so the digest can tell
    // whether the opened file is still the file meant.
    auto one = del::file_digest(d / "one", *del::file_identity(d / "one"));
    auto two = del::file_digest(d / "two", *del::file_identity(d / "two"));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*one, whole.value());
    EXPECT_EQ(*two, *one);
    EXPECT_EQ(*del::file_digest(d / "empty", *del::file_identity(d / "empty")), del::DigestState{}.value());
    // The two files have equal content, so only the identity differs. It stands for a file
    // replaced between the first look and the reading, and equal bytes do not excuse that.
    auto wrong = del::file_digest(d / "one", *del::file_identity(d / "two"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), velto::format("读取期间文件身份已变化 {}，已拒绝删除。", (d / "one").string()));
}

TEST_F(DeletePrepare, AFileThatGrowsOrShrinksWhileReadIsRefused) {
    fs::path d = row_dir("growing");
    const std::string changed = velto::format("检查期间文件已变化 {}，请重新发起删除。", (d / "f").string());
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // Both changes keep the same file, so its identity still matches and the difference must be
    // noticed by its size or times. One grows by a single byte, the other falls from 200000 to
    // 70000.
    for (const Row& row : {Row{"appended", [](const fs::path& f) {
                                   std::FILE* out = std::fopen(f.c_str(), "ab");
                                   std::fputc('!', out);
                                   std::fclose(out);
                               }},
                           Row{"truncated", [](const fs::path& f) { fs::resize_file(f, 70000); }}}) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, because the row before has changed its size.
        write_file(d / "f", std::string(200000, 'g'));
        del::DeleteHooks hooks;
        hooks.while_reading = row.change;
        // The identity is taken before the call, and the hook acts during it, so the change falls
        // between the start and the end of the reading.
        auto digest = guarded("digest", [&] { return del::file_digest(d / "f", *del::file_identity(d / "f"), hooks); });
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), changed);
    }
}

TEST_F(DeletePrepare, AnEntrySwappedAfterItsFirstReadingIsNeverFollowedNorWaitedFor) {
    // Its type is read through a handle that opens nothing: neither the new entry nor what a
    // link points to may be opened (a FIFO's writer would wake, a device could act).
    struct Row {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& victim)> swap;
        // Gives an empty path when the new entry is no link; then there is no second place to
        // watch.
        std::function<fs::path(const fs::path& victim)> target;  // what a link points to, if anything
    };
    auto none = [](const fs::path&) { return fs::path(); };
    const std::vector<Row> rows = {
        {"a FIFO", [](const fs::path& f, const fs::path&) { fs::remove(f); make_fifo(f); }, none},
        {"a link to the victim",
         [](const fs::path& f, const fs::path& v) { fs::remove(f); fs::create_symlink(v / "notes.txt", f); },
         [](const fs::path& v) { return v / "notes.txt"; }},
        {"a folder", [](const fs::path& f, const fs::path&) { fs::remove(f); fs::create_directory(f); }, none},
        {"a folder for a link to the victim",
         [](const fs::path& f, const fs::path& v) { fs::remove_all(f); fs::create_directory_symlink(v / "deep", f); },
         [](const fs::path& v) { return v / "deep"; }},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path t = plain(row_dir("swap" + std::to_string(i++)));
        // The label decides the setup: the words "a folder for" mark the row that replaces an
        // existing folder, and the others replace file.txt. Renaming a row can therefore change
        // what it tests.
        const bool folder = std::string_view(row.name).starts_with("a folder for");
        const fs::path swapped = folder ? t / "sub" : t / "file.txt";
        if (folder) write_file(t / "sub/x", "x");
        // Declared outside the hook so that the watch lasts until the check has finished and its
        // record is read.
        OpenWatch opens;
        DeleteContext ctx = context;
        ctx.hooks.after_first_reading = [&](const fs::path& rel) {
            // The hook is called with names relative to the folder and for other entries too, so
            // all but the chosen one pass untouched.
            if (t / rel != swapped) return;
            row.swap(swapped, victim);
            // Started after the swap, because the watch has to be on the new entry and not on the
            // one just removed.
            opens.watch(swapped);
            if (fs::path target = row.target(victim); !target.empty()) opens.watch(target);
        };
        auto plan = guarded_prepare(t.string(), ctx);
        ASSERT_FALSE(plan);
        // One message for all four swaps: what counts is that the type is no longer the one first
        // read.
        EXPECT_EQ(plan.error(), velto::format("检查期间文件类型已变化 {}，已拒绝删除。", swapped.string()));
        // Nothing was opened, neither the new entry nor, for the links, the place behind it.
        EXPECT_EQ(opens.opened(), "");
    }
}

// The places are judged on the folder the path names at that moment; git runs after that. A
// folder moved into the path meanwhile (a home, say) is not the one judged, and is never planned.
TEST_F(DeletePrepare, AFolderPutInThePlaceOfTheJudgedOneRefuses) {
    fs::path t = plain(row_dir("judged"));
    // Built like the first one, with the same name and content, so after the exchange only the
    // identity tells them apart.
    fs::path other = plain(row_dir("other"));
    DeleteContext ctx = context;
    ctx.hooks.after_guards = [&] {
        // Renaming keeps each folder's identity. The path stays valid throughout the rest of the
        // check but now leads to the other folder.
        fs::rename(t, t.string() + ".judged");
        fs::rename(other, t);
    };
    auto plan = guarded_prepare(t.string(), ctx);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "检查期间待删除文件夹已变化，请重新发起删除。");
}

TEST_F(DeletePrepare, AMountTableEntryBelowTheFolderRefuses) {
    fs::path t = plain(row_dir("mountinfo"));
    fs::path table = sandbox.root() / "mountinfo";
    // Escapes as the kernel writes them: a space is \040.
    fs::create_directories(t / "with space");
    // Nothing is really mounted; the table alone must lead to the refusal. The doubled backslash
    // puts the four characters \040 into the file.
    write_file(table, "22 1 0:20 / / rw - ext4 /dev/vda rw\n"
                      "90 22 0:50 / " + (t / "with\\040space").string() + " rw - tmpfs none rw\n");
    DeleteContext ctx = context;
    ctx.mountinfo = table;
    auto plan = guarded_prepare(t.string(), ctx);
    ASSERT_FALSE(plan);
    // The message shows the mount point with a real space, so the escape was decoded before the
    // comparison and the display.
    EXPECT_EQ(plan.error(), velto::format("文件夹内包含挂载点 {}，已拒绝删除。", (t / "with space").string()));
}

// An ecryptfs mount shows its lower folder's entries under names that may be encrypted: the lower
// folder is judged from the mount table's source field, by its path and by identity.
TEST_F(DeletePrepare, TheLowerFolderOfAnEcryptfsMountRefuses) {
    constexpr const char* kEncryptedLower =
        "待删除目录与 ecryptfs 文件系统 {} 的下层目录 {} 重叠：其中的文件名可能已加密，无法逐一核对，已拒绝删除。";
    constexpr const char* kLowerUnknown = "无法确认 ecryptfs 文件系统 {} 的下层目录 {}，已拒绝删除。";
    constexpr const char* kLowersUnread = "无法读取挂载表 {}，无法确认各 ecryptfs 文件系统的下层目录，已拒绝删除：{}";
    const fs::path d = row_dir("ecryptfs");
    const fs::path lower = d / "store/.ecryptfs/u/.Private";
    const fs::path encrypted = lower / "ECRYPTFS_FNEK_ENCRYPTED.FWbVh6eXnIuw1gmHlgn9aCYFx5kEBFNpzW--";
    write_file(encrypted / "ECRYPTFS_FNEK_ENCRYPTED.FXbVh6eXnIuw1gmHlgn9aCYFx5kEBFNpzW7R", "ciphertext\n");
    write_file(d / "store/.ecryptfs/u/.ecryptfs/wrapped-passphrase", "wrapped\n");
    // The source as a login tool writes it: through a link in the home the mount covers.
    const fs::path point = d / "home/u";
    fs::create_directories(point);
    // A real mount would lie over this link and hide it. Nothing is mounted here, so the link can
    // still be followed to the lower folder.
    fs::create_directory_symlink(lower, point / ".Private");
    const fs::path beside = plain(d / "projects", "plain");
    // Its path begins with the same characters as the lower folder's but is a sibling, which a
    // comparison of bare strings would take for something inside it.
    const fs::path old_lower = plain(lower.parent_path(), ".Private-old");

    // The live table with the ecryptfs line added under an id no live mount has.
    std::ifstream live("/proc/self/mountinfo");
    std::string table_text((std::istreambuf_iterator<char>(live)), std::istreambuf_iterator<char>());
    std::uint64_t max_id = 0;
    for (std::string_view rest = table_text; !rest.empty();) {
        // The first field of each line, up to the space, is the mount's id: a line beginning "22 1
        // 0:20" gives 22.
        max_id = std::max<std::uint64_t>(max_id, std::strtoull(std::string(rest.substr(0, rest.find(' '))).c_str(), nullptr, 10));
        std::size_t end = rest.find('\n');
        // A last line without a newline ends the loop; otherwise the rest begins after the line
        // break.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    auto with_source = [&](const std::string& row, const std::string& source) {
        const fs::path file = sandbox.root() / ("mountinfo-ecryptfs-" + row);
        // The new id is 1000 above the highest one in use. The live lines stay in front, so the
        // real mounts of the machine are still described.
        write_file(file, table_text + std::to_string(max_id + 1000) + " 1 0:250 / " + point.string() +
                             " rw,nosuid,nodev,relatime - ecryptfs " + source +
                             " rw,ecryptfs_sig=0123456789abcdef,ecryptfs_cipher=aes,ecryptfs_key_bytes=16\n");
        return file;
    };
    // Without the table, only the kernel's list of file systems can say that no ecryptfs mount
    // exists.
    const fs::path no_table = sandbox.root() / "no-mountinfo";
    // In this list the name follows a tab, with "nodev" before it for file systems that need no
    // device.
    const std::string kernel = "nodev\tsysfs\nnodev\ttmpfs\n\text4\n";
    const std::string kernel_with_ecryptfs = kernel + "nodev\tecryptfs\n";
    const std::string unread = velto::format(kLowersUnread, no_table.string(), system_error_text(ENOENT));
    struct Row {
        const char* name;
        std::string source;
        fs::path chosen;
        // For a refusal, the complete text with the mount point and the source as the table spells
        // it, even when that is a link or a relative path.
        std::string message;  // empty: accepted
        bool table = true;
        // Two different cases: a string becomes the kernel's list, while none means that the file
        // is not written and cannot be read either.
        std::optional<std::string> kernel_list = std::nullopt;  // without the table; none: unreadable too
    };
    // With a table, overlap in either direction refuses, and a source that cannot be resolved
    // refuses even an unrelated folder. Without one, a folder is accepted only if the kernel's
    // list is readable and lacks ecryptfs.
    const std::vector<Row> rows = {
        {"the lower folder itself", lower.string(), lower, velto::format(kEncryptedLower, point.string(), lower.string())},
        {"the folder holding the lower folder", lower.string(), d / "store/.ecryptfs",
         velto::format(kEncryptedLower, point.string(), lower.string())},
        {"an encrypted folder inside the lower folder", lower.string(), encrypted,
         velto::format(kEncryptedLower, point.string(), lower.string())},
        {"the lower folder while the source names it through a link", (point / ".Private").string(), lower,
         velto::format(kEncryptedLower, point.string(), (point / ".Private").string())},
        {"a plain folder while the source is relative", ".Private", beside,
         velto::format(kLowerUnknown, point.string(), ".Private")},
        {"a plain folder beside the lower folder", lower.string(), beside, ""},
        {"a folder whose name begins with the lower folder's", lower.string(), old_lower, ""},
        {"the lower folder itself while the mount table cannot be read", lower.string(), lower, unread, false,
         kernel_with_ecryptfs},
        {"a plain folder while the mount table cannot be read", lower.string(), beside, unread, false,
         kernel_with_ecryptfs},
        {"a plain folder while neither the table nor the kernel's list can be read", lower.string(), beside, unread,
         false},
        {"a plain folder while the table cannot be read and the kernel has no ecryptfs", lower.string(), beside, "",
         false, kernel},
    };
    int index = 0;
    for (const Row& c : rows) {
        SCOPED_TRACE(c.name);
        DeleteContext ctx = context;
        ctx.mountinfo = with_source(std::to_string(index++), c.source);
        if (!c.table) {
            ctx.mountinfo = no_table;
            // The counter has already moved on, so this number is one higher than the table's; it
            // only has to be different for each row.
            ctx.filesystems = sandbox.root() / ("filesystems-" + std::to_string(index));
            // Left unwritten for the row without a list, so the path then names a missing file.
            if (c.kernel_list) write_file(ctx.filesystems, *c.kernel_list);
        }
        // Covers the stores and the chosen folders; the tables and lists lie outside d and were
        // written before this point.
        const std::string before = tree_state(d);
        auto plan = guarded_prepare(c.chosen.string(), ctx);
        if (c.message.empty()) {
            EXPECT_TRUE(plan) << plan.error();
        } else {
            ASSERT_FALSE(plan) << "accepted " << c.chosen;
            EXPECT_EQ(plan.error(), c.message);
        }
        EXPECT_EQ(tree_state(d), before);
    }
}

}  // namespace
}  // namespace velto
