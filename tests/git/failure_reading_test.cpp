/*
 * Checks how git's error text is read, so that words from a server, a quoted name or a path aren't
 * mistaken for what the transport itself reported. Tables pair a literal text with the exact
 * reading expected of it. The status reader is tested alone first; then one set of texts goes
 * through the pull, fetch, failed-run and probe readings together, which keeps their answers in
 * step. The remaining tests cover the stripping of quoted names, the search for a filter program
 * that could not start, and the Chinese sentences built from that finding. The tests share no
 * state.
 */
#include "git/failure_reading.h"

#include <gtest/gtest.h>

#include <string>

#include "git/identity_probe.h"
#include "git/monitor/fetch.h"
#include "git/pull_diagnostics.h"

namespace velto {
namespace {

// A number counts as a status when it follows one of three forms: "returned error:", "HTTP" or
// "status code", in any capitals. It is dropped when the form stands inside quotes, when the form
// or number is glued to further letters or digits, or when the piece of text it stands in begins
// with "remote:", because those words come from the server.
TEST(HttpStatus, CountsOnlyInTheFormsGitAndCurlPrintOne) {
    struct Case {
        const char* name;
        const char* text;
        bool found;  // 401 reported
    };
    // Every text here contains the digits 401, so a plain search would report all of them. A
    // carriage return ends a piece just as a newline does: after "remote: checking 1/2", the piece
    // "\rerror: RPC failed; HTTP 401" is git's own and counts, while "\rremote: status code 401"
    // is still the server's and doesn't.
    const Case cases[] = {
        // What git 2.39 and its curl print.
        {"curl's status line", "fatal: unable to access 'https://h/x/': The requested URL returned error: 401", true},
        {"git's RPC line", "error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401", true},
        {"older curl with the reason phrase", "The requested URL returned error: 401 Unauthorized", true},
        {"a server's words on no remote: line, as over ssh", "request failed with status code 401.", true},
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
        // The server's own lines, as git 2.39 prints them: whatever they quote, no status.
        {"a server's line quoting curl", "remote: curl: (22) The requested URL returned error: 401        ", false},
        {"a server's HTTP 401", "remote: HTTP 401", false},
        {"a server's status code", "remote: request failed with status code 401.", false},
        {"a server's line in any capitals", "Remote: HTTP 401", false},
        {"a server's coloured line", "remote: \x1b[31mThe requested URL returned error: 401\x1b[m", false},
        {"a server's line after the program's frame", "Git 命令失败：remote: HTTP 401", false},
        {"a server's piece after its progress", "remote: checking 1/2        \rremote: status code 401        ", false},
        {"a server's line among git's", "To https://h/x.git\nremote: HTTP 401\n ! [remote rejected] main -> main (pre-receive hook declined)",
         false},
        // git's own lines beside the server's.
        {"git's line after a server's", "remote: HTTP 403\nfatal: unable to access 'https://h/x/': The requested URL returned error: 401",
         true},
        {"git's piece after a server's progress", "remote: checking 1/2        \rerror: RPC failed; HTTP 401 curl 22 The requested URL",
         true},
        {"git's line after the program's frame", "Git 命令失败：error: RPC failed; HTTP 401 curl 22", true},
        {"a word that ends in remote", "xremote: HTTP 401", true},
    };
    // The row's name is attached to the trace, since a failed comparison would otherwise show only
    // true against false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is a set of accepted codes. With only 401 in it, the row that ends
        // in "returned error: 403" must give false, even though its address contains issue-401.
        EXPECT_EQ(reports_http_status(c.text, {401}), c.found);
    }
    // One listed code is enough, and codes match exactly rather than by class: 502 is found in
    // {500, 502} but not in {500, 503}, though all of them are server errors.
    EXPECT_TRUE(reports_http_status("error: RPC failed; HTTP 502 curl 22", {500, 502}));
    EXPECT_FALSE(reports_http_status("error: RPC failed; HTTP 502 curl 22", {500, 503}));
}

// A pre-receive hook's lines before git's words for the push it declined, as git 2.39 prints them.
std::string declined(const std::string& hook_says) {
    // The hook's text goes straight after "remote: ", so a caller that adds its own progress must
    // repeat the prefix after the carriage return, as in "checking 1/2        \rremote: status
    // code 401". The padding before the newline mirrors how git prints a server's lines. The lines
    // that follow are git's own: "[remote rejected]" has no colon after "remote" and doesn't mark
    // a server's line.
    return "remote: " + hook_says +
           "        \nTo https://h/x.git\n ! [remote rejected] main -> main (pre-receive hook declined)\nerror: failed to push some "
           "refs to 'https://h/x.git'";
}

// Every reading that decides what the user is told of a server's answer, over one text each: the
// pull's diagnosis, the fetch diagnosis and a failed run's explanation (a refusal or none), and
// the token probe's answer. The runs read git's text as the runner frames it, the probe bare.
TEST(ServerWords, OnlyGitAndCurlSayWhatTheTransportAnswered) {
    // The titles are compared in full, so a change of wording in the readers must be repeated
    // here. The first three occur only as pull titles, in rows without a refusal. The next three
    // serve both the pull and the refusal column, which must agree. The last three are openings of
    // the probe's answer, not whole answers.
    constexpr const char* kServerFailure = "拉取失败 · 远程服务异常";
    constexpr const char* kNotFound = "拉取失败 · 找不到远程仓库";
    constexpr const char* kRateLimit = "拉取失败 · 远程请求受限";
    constexpr const char* k403 = "远程 403 · 检查账号权限";
    constexpr const char* kCredentials = "远程认证失败 · 检查凭据";
    constexpr const char* kDenied = "远程访问被拒绝 · 检查权限";
    constexpr const char* kProbeRefused = "当前身份的令牌未通过远程认证";
    constexpr const char* kProbeNotFound = "远程仓库不存在";
    constexpr const char* kProbeOther = "当前身份无法读取此远程仓库";
    struct Case {
        const char* name;
        std::string text;  // git's standard error
        // The whole title of the pull's diagnosis. It is set in every row, since the pull always
        // names some cause, even where the other readings find no refusal.
        const char* pull;
        const char* refusal;  // null: none, the fetch diagnosis finds no refusal and the run keeps its message
        // Only the beginning of the probe's answer; what follows it is left open.
        const char* probe;
    };
    // Each body row puts two different answers in one text to show which one wins. With "remote:
    // ... returned error: 404" above git's own "returned error: 500", the 404 is passed over: the
    // pull reports a server failure, there is no refusal, and the probe gives its general answer
    // instead of "not found". Some server words do count, but only beside git's own failure:
    // "Access denied" on a remote: line changes the title once git itself says "Authentication
    // failed", yet a hook that says the same about a frozen branch changes nothing.
    const Case cases[] = {
        // A hook that declines a push with curl's or a status's words.
        {"a hook quotes curl's 403", declined("curl: (22) The requested URL returned error: 403"), kServerFailure, nullptr, kProbeOther},
        {"a hook quotes curl's 401", declined("curl: (22) The requested URL returned error: 401"), kServerFailure, nullptr, kProbeOther},
        {"a hook quotes curl's 404", declined("curl: (22) The requested URL returned error: 404"), kServerFailure, nullptr, kProbeOther},
        {"a hook quotes curl's 429", declined("curl: (22) The requested URL returned error: 429"), kServerFailure, nullptr, kProbeOther},
        {"a hook quotes curl's 500", declined("curl: (22) The requested URL returned error: 500"), kServerFailure, nullptr, kProbeOther},
        {"a hook prints HTTP 403", declined("HTTP 403"), kServerFailure, nullptr, kProbeOther},
        {"a hook prints status code 401", declined("status code 401"), kServerFailure, nullptr, kProbeOther},
        {"a hook's coloured status", declined("\x1b[1;31merror\x1b[m: The requested URL returned error: 403"), kServerFailure, nullptr,
         kProbeOther},
        {"a hook's status after its progress", declined("checking 1/2        \rremote: status code 401"), kServerFailure, nullptr,
         kProbeOther},
        {"a hook says access denied", declined("Access denied: main is frozen"), kServerFailure, nullptr, kProbeOther},
        {"a hook says authentication failed", declined("Authentication failed for the build bot"), kServerFailure, nullptr, kProbeOther},
        // The body of an HTTP error, which git prints as the server's lines beside its own status.
        {"a body quotes curl's 404 beside git's 500",
         "remote: The requested URL returned error: 404\nfatal: unable to access 'https://h/x.git/': The requested URL returned error: 500",
         kServerFailure, nullptr, kProbeOther},
        {"a body says HTTP 403 beside git's not found", "remote: HTTP 403\nfatal: repository 'https://h/x.git/' not found", kNotFound,
         nullptr, kProbeNotFound},
        {"a body says status code 401 beside git's 429",
         "remote: status code 401\nfatal: unable to access 'https://h/x.git/': The requested URL returned error: 429", kRateLimit,
         nullptr, kProbeOther},
        {"a body quotes curl's 403 beside git's 500",
         "remote: curl: (22) The requested URL returned error: 403\nfatal: unable to access 'https://h/x.git/': The requested URL "
         "returned error: 500",
         kServerFailure, nullptr, kProbeOther},
        {"a server's 500 beside git's protocol error", "remote: upstream: The requested URL returned error: 500\nfatal: protocol error: bad pack header",
         "拉取失败 · 查看 Git 错误", nullptr, kProbeOther},
        // git's and curl's own lines with the same words.
        {"git's RPC line 403",
         "error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403\nsend-pack: unexpected disconnect while reading "
         "sideband packet\nfatal: the remote end hung up unexpectedly",
         k403, k403, kProbeRefused},
        {"git's 401", "fatal: unable to access 'https://h/x.git/': The requested URL returned error: 401", kCredentials, kCredentials,
         kProbeRefused},
        {"git's 404", "fatal: unable to access 'https://h/x.git/': The requested URL returned error: 404", kNotFound, nullptr,
         kProbeNotFound},
        {"git's 429", "error: RPC failed; HTTP 429 curl 22 The requested URL returned error: 429", kRateLimit, nullptr, kProbeOther},
        {"git's 500", "error: RPC failed; HTTP 500 curl 22 The requested URL returned error: 500", kServerFailure, nullptr, kProbeOther},
        {"git's 403 beside a body that says 401",
         "remote: HTTP 401\nfatal: unable to access 'https://h/x.git/': The requested URL returned error: 403", k403, k403, kProbeRefused},
        {"git's 401 beside a body that says 403", "remote: HTTP 403\nfatal: Authentication failed for 'https://h/x.git/'", kCredentials,
         kCredentials, kProbeRefused},
        {"git's RPC line after a server's progress",
         "remote: Counting objects: 1        \rerror: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403", k403, k403,
         kProbeRefused},
        {"the server names git's refusal", "remote: HTTP Basic: Access denied\nfatal: Authentication failed for 'https://h/x.git/'", kDenied,
         kDenied, kProbeRefused},
        {"a server's words on no remote: line, as over ssh", "status code 401\nfatal: Could not read from remote repository.", kCredentials,
         kCredentials, kProbeRefused},
        {"Gitee's words for the token's login",
         "remote: [session-1a2b] The token username invalid\nfatal: unable to access 'https://h/x.git/': The requested URL returned "
         "error: 403",
         "远程认证失败 · 令牌账号不匹配", "远程认证失败 · 令牌账号不匹配", "Gitee 拒绝了"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame is joined without a newline, so a first line that begins with "remote:" now
        // stands in the middle of a line. The readers must see past the frame, or the first line
        // of a hook's text would pass for git's own.
        const std::string run = "Git 命令失败：" + c.text;
        // The pull is checked in every row, outside the branch below, because it has a title
        // whether or not there is a refusal.
        EXPECT_EQ(native_pull_diagnostics::diagnose(run, false).title, c.pull);
        // Computed once for both branches: with a refusal the message gains a heading, without one
        // it must come back untouched.
        const std::string shown = native_monitor::explain_failed_run(run, nullptr);
        // The fetch diagnosis and the explanation must agree on whether there is a refusal. If
        // only one of them found it, the user would get a cause in one place and a bare message in
        // the other.
        if (c.refusal) {
            EXPECT_EQ(native_monitor::diagnose_fetch_failure(run, nullptr).first, c.refusal);
            // The heading and a blank line come before the rest. The message is streamed into the
            // failure output because a failed starts_with prints no text by itself.
            EXPECT_TRUE(shown.starts_with(std::string(c.refusal) + "\n\n")) << shown;
        } else {
            // The general title of the fetch diagnosis, which stands for "no refusal found" even
            // when the pull has a precise one: git's 404 is "not found" for the pull but lands
            // here for the fetch.
            EXPECT_EQ(native_monitor::diagnose_fetch_failure(run, nullptr).first, "远程检测失败 · 查看原因");
            // Equality, not a prefix: the run's message keeps its frame and every byte of git's
            // text, including carriage returns and colour codes.
            EXPECT_EQ(shown, run);
        }
        // The probe gets the text without the frame, so the "remote:" prefix is tested both at the
        // very start of the text and after the frame.
        const std::string probed = native_identity_probe::probe_failure(c.text, "tok-9", "YjpiYg==");
        EXPECT_TRUE(probed.starts_with(c.probe)) << probed;
    }
}

// The quotes themselves stay and only what is between them goes, so the sentence around a name can
// still be matched while words such as "access denied" in an address can't. A quote opens only
// where no word runs into it and closes only where no word follows it.
TEST(QuotedNames, InsideOfEachQuotedNameIsLeftOut) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // In '/srv/o'brien/x' the middle apostrophe is followed by a letter and so doesn't close the
    // name; the one before the space does, which leaves ''. In "it's" a letter comes before the
    // apostrophe, so nothing opens. Pairs are sought within a line, and an opening quote without a
    // partner leaves its text as it was.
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

// A finding needs two signs in one text: a line saying that a program could not be started, and a
// sign that git was running a filter at the time. Either one alone also occurs with ssh,
// credential helpers, hooks and filters that start but fail.
TEST(MissingFilter, NamesTheFilterAndTheProgramGitCouldNotStart) {
    struct Case {
        const char* name;
        const char* text;
        bool found;
        // Empty when the text doesn't name the filter, as when git reports only that the remote
        // end hung up.
        const char* filter;
        // Empty when no line shows the command, as in bash's words, where only the program's name
        // can be read.
        const char* command;
        const char* program;
    };
    // git's quoted command is preferred to the shell's line: the one-shot smudge gives "git-lfs
    // smudge -- %f", not the form with 'a.bin' filled in. The required clean has no such line from
    // git, so the shell's form with 'q.bin' is kept. A hang-up beside "not found" points to a
    // filter only if nothing else explains it: the row with "RPC failed; HTTP 502" has both, and
    // the server's failure wins.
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
        {"the server's hook after the program's frame",
         "Git 命令失败：remote: hooks/pre-receive: 3: lfs-check: not found\nfatal: the remote end hung up unexpectedly", false, "", "", ""},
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
        // ASSERT rather than EXPECT, because the lines below read the optional's value, which must
        // not happen when it is empty. A mismatch ends the whole test, so later rows aren't run.
        ASSERT_EQ(missing.has_value(), c.found);
        // Past the assertion, an empty result means that none was expected; the empty strings in
        // those rows are never compared.
        if (!missing) continue;
        EXPECT_EQ(missing->filter, c.filter);
        EXPECT_EQ(missing->command, c.command);
        EXPECT_EQ(missing->program, c.program);
    }
}

// The sentences name the filter by the best detail known: its name, else its command, else the
// program alone. Each step of that fallback is fixed here as a full text.
TEST(MissingFilter, TheUserReadsTheNamesAndBothWaysOut) {
    const MissingFilter lfs{"lfs", "git-lfs filter-process", "git-lfs"};
    EXPECT_EQ(missing_filter_cause(lfs),
              "Git 在本机检出或读入文件时要运行 Git 配置中过滤器“lfs”的程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。");
    // With a known name the advice can spell out the four settings to remove, filter.lfs.process
    // through filter.lfs.required.
    EXPECT_EQ(missing_filter_advice(lfs),
              "安装“git-lfs”并确认它在 PATH 中；如果不需要这个过滤器，从 Git 配置中移除 filter.lfs.process、filter.lfs.smudge、filter.lfs.clean 与 "
              "filter.lfs.required 设置。处理后在仓库目录运行 git status 核对工作区，再重试。");
    // Without a name the cause quotes the command instead, and the advice puts a placeholder where
    // the name would stand in the settings.
    const MissingFilter unnamed{"", "git-lfs filter-process", "git-lfs"};
    EXPECT_EQ(missing_filter_cause(unnamed),
              "Git 在本机检出或读入文件时要运行 Git 配置中过滤命令“git-lfs filter-process”的程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。");
    EXPECT_EQ(missing_filter_advice(unnamed),
              "安装“git-lfs”并确认它在 PATH 中；如果不需要这个过滤器，从 Git 配置中移除引用它的 filter.<名称>.process、smudge、clean 与 required "
              "设置。处理后在仓库目录运行 git status 核对工作区，再重试。");
    // With name and command both empty, the program is all that is left to identify the filter,
    // and it is mentioned once instead of twice.
    EXPECT_EQ(missing_filter_cause({"", "", "git-lfs"}),
              "Git 在本机检出或读入文件时要运行 Git 配置中过滤程序“git-lfs”，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。");
}

}  // namespace
}  // namespace velto
