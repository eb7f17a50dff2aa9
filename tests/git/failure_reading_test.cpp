#include "git/failure_reading.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(HttpStatus, CountsOnlyInTheFormsGitAndCurlPrintOne) {
    struct Case {
        const char* name;
        const char* text;
        bool found;  // 401 reported
    };
    const Case cases[] = {
        // What git 2.39 and its curl print.
        {"curl's status line", "fatal: unable to access 'https://h/x/': The requested URL returned error: 401", true},
        {"git's RPC line", "error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401", true},
        {"older curl with the reason phrase", "The requested URL returned error: 401 Unauthorized", true},
        {"a server's own words", "remote: request failed with status code 401.", true},
        {"in any capitals", "http 401 ... could not resolve host: x", true},
        // Digits that are not a status.
        {"alone", "401", false},
        {"inside a port", "fatal: unable to access 'https://127.0.0.1:34401/x/': Could not resolve host", false},
        {"a port outside quotes", "To https://127.0.0.1:34401/x.git", false},
        {"inside an abbreviated object id", "is at 3a401f2 but expected 9c0e1d4", false},
        {"after a letter", "id401", false},
        {"before more digits", "The requested URL returned error: 4012", false},
        {"in a branch name", "fatal: couldn't find remote ref refs/heads/issue-401", false},
        {"in a quoted branch name", "error: unable to delete 'issue-401': remote ref does not exist", false},
        {"in a repository name", "fatal: repository 'https://h/team/course-401.git/' not found", false},
        {"in a hook's rejection", " ! [remote rejected] HEAD -> issue-401 (pre-receive hook declined)", false},
        {"a form inside a quoted folder", "fatal: '/srv/HTTP 401/app.git' does not appear to be a git repository", false},
        {"a form glued to a name", "fatal: couldn't find remote ref refs/heads/xhttp 401", false},
        {"beside another status", "fatal: unable to access 'https://h/issue-401/': The requested URL returned error: 403", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reports_http_status(c.text, {401}), c.found);
    }
    EXPECT_TRUE(reports_http_status("error: RPC failed; HTTP 502 curl 22", {500, 502}));
    EXPECT_FALSE(reports_http_status("error: RPC failed; HTTP 502 curl 22", {500, 503}));
}

TEST(QuotedNames, InsideOfEachQuotedNameIsLeftOut) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"address before a colon", "fatal: unable to access 'https://h/access denied/': x", "fatal: unable to access '': x"},
        {"name at the line's end, per line", "a 'b c'\nd 'e'", "a ''\nd ''"},
        {"apostrophe inside a word opens nothing", "fatal: it's 'x y' here", "fatal: it's '' here"},
        {"apostrophe inside the name", "fatal: '/srv/o'brien/x' does not appear", "fatal: '' does not appear"},
        {"a quote that never closes stays", "fatal: 'never closed", "fatal: 'never closed"},
        {"in parentheses", "('x')", "('')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(without_quoted_names(c.text), c.expected);
    }
}

TEST(MissingFilter, NamesTheFilterAndTheProgramGitCouldNotStart) {
    struct Case {
        const char* name;
        const char* text;
        bool found;
        const char* filter;
        const char* command;
        const char* program;
    };
    const Case cases[] = {
        // What git 2.39 printed with filter.lfs.* set and no git-lfs (Debian's /bin/sh is dash).
        {"long-running filter that died at its start",
         "git-lfs filter-process: 1: git-lfs: not found\nfatal: the remote end hung up unexpectedly\nwarning: Clone succeeded, but "
         "checkout failed.",
         true, "", "git-lfs filter-process", "git-lfs"},
        {"long-running filter, git's own words",
         "git-lfs filter-process: 1: git-lfs: not found\nerror: packet write with format failed\nerror: Could not write client "
         "identification\nerror: initialization for subprocess 'git-lfs filter-process' failed\nfatal: a.bin: smudge filter lfs failed",
         true, "lfs", "git-lfs filter-process", "git-lfs"},
        {"one-shot smudge",
         "git-lfs smudge -- 'a.bin': 1: git-lfs: not found\nerror: external filter 'git-lfs smudge -- %f' failed 127\nerror: external "
         "filter 'git-lfs smudge -- %f' failed\nfatal: a.bin: smudge filter lfs failed",
         true, "lfs", "git-lfs smudge -- %f", "git-lfs"},
        {"one-shot clean that is not required",
         "git-lfs clean -- 'q.bin': 1: git-lfs: not found\nerror: external filter 'git-lfs clean -- %f' failed 127", true, "",
         "git-lfs clean -- %f", "git-lfs"},
        {"required clean", "git-lfs clean -- 'q.bin': 1: git-lfs: not found\nfatal: q.bin: clean filter 'lfs' failed", true, "lfs",
         "git-lfs clean -- 'q.bin'", "git-lfs"},
        {"started without a shell",
         "error: cannot run git-lfs: No such file or directory\nerror: cannot fork to run subprocess 'git-lfs'\nfatal: a.bin: smudge "
         "filter lfs failed",
         true, "lfs", "git-lfs", "git-lfs"},
        {"bash's words", "bash: line 1: git-lfs: command not found\nfatal: the remote end hung up unexpectedly", true, "", "",
         "git-lfs"},
        // Not a filter.
        {"the ssh program is missing",
         "ssh -o BatchMode=yes: 1: ssh: not found\nfatal: Could not read from remote repository.\n\nPlease make sure you have the "
         "correct access rights",
         false, "", "", ""},
        {"the ssh program cannot run", "error: cannot run nossh: No such file or directory\nfatal: unable to fork", false, "", "", ""},
        {"the server's hook", "remote: hooks/pre-receive: 3: lfs-check: not found\nfatal: the remote end hung up unexpectedly", false, "",
         "", ""},
        {"a server that hung up, a helper missing beside it",
         "nohelper get: 1: nohelper: not found\nerror: RPC failed; HTTP 502 curl 22 The requested URL returned error: 502\nfatal: the "
         "remote end hung up unexpectedly",
         false, "", "", ""},
        {"a filter that runs and fails", "Error downloading object\nerror: external filter 'git-lfs filter-process' failed\nfatal: "
                                         "a.bin: smudge filter lfs failed",
         false, "", "", ""},
        {"a repository that is not found", "fatal: repository 'https://h/not found/' not found", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto missing = missing_filter_program(c.text);
        ASSERT_EQ(missing.has_value(), c.found);
        if (!missing) continue;
        EXPECT_EQ(missing->filter, c.filter);
        EXPECT_EQ(missing->command, c.command);
        EXPECT_EQ(missing->program, c.program);
    }
}

TEST(MissingFilter, TheUserReadsTheNamesAndBothWaysOut) {
    const MissingFilter lfs{"lfs", "git-lfs filter-process", "git-lfs"};
    EXPECT_EQ(missing_filter_cause(lfs),
              "Git 在本机检出或读入文件时要运行 Git 配置中过滤器“lfs”的程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。");
    EXPECT_EQ(missing_filter_advice(lfs),
              "安装“git-lfs”并确认它在 PATH 中；如果不需要这个过滤器，从 Git 配置中移除 filter.lfs.process、filter.lfs.smudge、filter.lfs.clean 与 "
              "filter.lfs.required 设置。处理后在仓库目录运行 git status 核对工作区，再重试。");
    const MissingFilter unnamed{"", "git-lfs filter-process", "git-lfs"};
    EXPECT_EQ(missing_filter_cause(unnamed),
              "Git 在本机检出或读入文件时要运行 Git 配置中过滤命令“git-lfs filter-process”的程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。");
    EXPECT_EQ(missing_filter_advice(unnamed),
              "安装“git-lfs”并确认它在 PATH 中；如果不需要这个过滤器，从 Git 配置中移除引用它的 filter.<名称>.process、smudge、clean 与 required "
              "设置。处理后在仓库目录运行 git status 核对工作区，再重试。");
    EXPECT_EQ(missing_filter_cause({"", "", "git-lfs"}),
              "Git 在本机检出或读入文件时要运行 Git 配置中过滤程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。");
}

}  // namespace
}  // namespace velto
