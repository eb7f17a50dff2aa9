/*
 * Checks how the text of a failed git pull becomes a title and a message for the user. Each test
 * hands literal git output to the diagnosis functions and compares the Chinese wording they
 * return, so a change of wording there has to be made here too. The first table fixes which title
 * wins when several could fit; the tests after it fix the message around it, with its cause,
 * advice and redacted git text. A stopped rebase takes a separate entry point that is told the
 * outcome instead of reading it from the text. The last test covers the redaction on its own. No
 * repository or network is touched, and no test depends on another.
 */
#include "git/pull_diagnostics.h"

#include <gtest/gtest.h>

#include "git/failure_reading.h"

namespace velto::native_pull_diagnostics {
namespace {

// Many rows hold text that fits more than one title, so together they pin the order of the checks
// inside diagnose. Moving a check up or down there can leave its own plain row passing and break a
// mixed one: "HTTP 401 ... SSL certificate problem" must stay a certificate failure, and a
// CONFLICT line must win over a filter program that was not found.
TEST(PullDiagnosis, OutcomeOrder) {
    struct Case {
        const char* name;
        std::string error;
        // Passed as the second argument of diagnose. True turns unrecognised text into the title
        // for a rebase in progress, yet it does not override everything: the autostash text and a
        // CONFLICT marker keep their own titles.
        bool rebase;
        const char* title;
    };
    // Several rows come in pairs that differ by one detail. A status counts where git or curl
    // reports it, as in "returned error: 403", but not as digits within a name: port 40312
    // contains 403 and still gives the general credentials title. Likewise "120 秒" is the pull's
    // time-out, while "20 秒", which is also the tail of "120 秒", falls through to the last title.
    // When adding a pattern, add the near miss beside it.
    const Case cases[] = {
        {"autostash wins over the rebase flag", "error: could not apply autostash", true, "拉取暂停 · 自动暂存恢复冲突"},
        {"rebase flag alone", "nothing recognisable", true, "变基进行中 · 先完成或取消"},
        {"rebase text without flag", "fatal: It seems that there is already a rebase-merge directory", false,
         "变基进行中 · 先完成或取消"},
        {"rebase flag with conflict marker", "CONFLICT (content): Merge conflict in a.txt", true, "拉取暂停 · 解决变基冲突"},
        {"could not apply a commit, no flag", "error: could not apply 1a2b3c4... change", false, "拉取暂停 · 解决变基冲突"},
        {"merge in progress", "fatal: You have not concluded your merge (MERGE_HEAD exists).", false,
         "合并尚未完成 · 先处理当前操作"},
        {"unmerged files", "error: Pulling is not possible because you have unmerged files.", false,
         "拉取受阻 · 先解决已有冲突"},
        {"untracked in the way", "error: The following untracked working tree files would be overwritten by merge:", false,
         "拉取受阻 · 未跟踪文件会被覆盖"},
        {"local changes by merge", "error: Your local changes to the following files would be overwritten by merge:", false,
         "拉取受阻 · 远程更新与本地修改重叠"},
        {"unstaged changes", "error: cannot pull with rebase: You have unstaged changes.", false, "拉取受阻 · 先处理本地修改"},
        {"no token", "当前身份尚未保存访问令牌；请在“配置 → 身份与认证”中填写令牌并保存。", false,
         "拉取失败 · 当前身份缺少令牌"},
        {"address mismatch", "身份配置无效：当前身份的 HTTPS 认证地址与仓库远程地址不匹配；请在“配置”中检查地址，或切换身份",
         false, "拉取失败 · 认证地址不匹配"},
        {"120 s time-out", "Git 操作超过 120 秒，已停止以避免界面一直等待。", false, "拉取超时 · 先检查仓库状态"},
        {"20 s time-out is no pull time-out", "Git 操作超过 20 秒，已停止以避免界面一直等待。", false,
         "拉取失败 · 查看 Git 错误"},
        {"certificate", "fatal: unable to access: SSL certificate problem: self-signed certificate", false,
         "拉取失败 · TLS 证书验证异常"},
        // Credentials refused: the fetch diagnosis's rows.
        {"token user", "remote: The token username invalid", false, "远程认证失败 · 令牌账号不匹配"},
        {"403 status line", "fatal: unable to access 'https://h/x/': The requested URL returned error: 403", false,
         "远程 403 · 检查账号权限"},
        {"access denied", "remote: Repository access denied\nfatal: Authentication failed for 'https://h/x/'", false,
         "远程访问被拒绝 · 检查权限"},
        {"a server's access denied alone", "remote: Repository access denied", false, "拉取失败 · 查看 Git 错误"},
        {"authentication failed, a bare 403 beside it", "Authentication Failed ... 403", false, "远程认证失败 · 检查凭据"},
        {"authentication failed alone", "fatal: Authentication failed for 'https://h/x'", false, "远程认证失败 · 检查凭据"},
        {"403 inside a port is no status", "fatal: Authentication failed for 'https://127.0.0.1:40312/x'", false,
         "远程认证失败 · 检查凭据"},
        {"could not read username", "fatal: could not read Username for 'https://h': terminal prompts disabled", false,
         "远程认证失败 · 检查凭据"},
        {"authentication required", "remote: HTTP Basic: Authentication required\nfatal: could not read Username for 'https://h': "
         "terminal prompts disabled", false, "远程认证失败 · 检查凭据"},
        {"a server's authentication required alone", "remote: HTTP Basic: Authentication required", false, "拉取失败 · 查看 Git 错误"},
        {"401 in an object id is no status", "error: cannot lock ref 'refs/heads/x': is at 3a401f2 but expected 1b2c3d4",
         false, "拉取失败 · 查看 Git 错误"},
        {"certificate before the credentials", "HTTP 401 ... SSL certificate problem: self-signed certificate", false,
         "拉取失败 · TLS 证书验证异常"},
        {"repository quoted not found", "fatal: repository 'https://h/x.git/' not found", false, "拉取失败 · 找不到远程仓库"},
        {"detached", "You are not currently on a branch.", false, "拉取失败 · 当前未在本地分支"},
        {"missing remote ref", "fatal: couldn't find remote ref gone", false, "拉取失败 · 上游分支不存在"},
        {"unrelated", "fatal: refusing to merge unrelated histories", false, "拉取失败 · 本地与远程历史无关联"},
        {"fast-forward impossible", "fatal: Not possible to fast-forward, aborting.", false, "拉取失败 · 分支历史发生分歧"},
        {"network", "fatal: unable to access 'https://h/': Could not resolve host: h", false, "拉取失败 · 无法连接远程服务器"},
        {"rate limit", "The requested URL returned error: 429", false, "拉取失败 · 远程请求受限"},
        {"server error", "error: RPC failed; HTTP 502 curl 22", false, "拉取失败 · 远程服务异常"},
        {"anything else", "something odd", false, "拉取失败 · 查看 Git 错误"},
        // Digits and words inside names are no status and no refusal; 402 was never one.
        {"missing remote ref issue-401", "fatal: couldn't find remote ref issue-401", false, "拉取失败 · 上游分支不存在"},
        {"missing remote ref issue-403", "fatal: couldn't find remote ref issue-403", false, "拉取失败 · 上游分支不存在"},
        {"missing remote ref issue-402", "fatal: couldn't find remote ref issue-402", false, "拉取失败 · 上游分支不存在"},
        {"repository course-401 not found", "fatal: repository 'https://h/team/course-401.git/' not found", false,
         "拉取失败 · 找不到远程仓库"},
        {"repository course-403 not found", "fatal: repository 'https://h/team/course-403.git/' not found", false,
         "拉取失败 · 找不到远程仓库"},
        {"repository course-402 not found", "fatal: repository 'https://h/team/course-402.git/' not found", false,
         "拉取失败 · 找不到远程仓库"},
        {"repository course-401 unreachable", "fatal: unable to access 'https://h/team/course-401.git/': Could not resolve host: h",
         false, "拉取失败 · 无法连接远程服务器"},
        {"folder 401 of a local remote", "fatal: '/srv/401/app.git' does not appear to be a git repository", false,
         "拉取失败 · 找不到远程仓库"},
        {"folder named after a refusal", "fatal: '/srv/HTTP 403/access denied/app.git' does not appear to be a git repository", false,
         "拉取失败 · 找不到远程仓库"},
        {"repository rate-429 not found", "fatal: repository 'https://h/rate-429.git/' not found", false, "拉取失败 · 找不到远程仓库"},
        {"server error for repository course-404", "fatal: unable to access 'https://h/course-404.git/': The requested URL returned error: 500",
         false, "拉取失败 · 远程服务异常"},
        {"hook rejects issue-401", " ! [remote rejected] HEAD -> issue-401 (pre-receive hook declined)", false,
         "拉取失败 · 远程服务异常"},
        {"hook rejects issue-403", " ! [remote rejected] HEAD -> issue-403 (pre-receive hook declined)", false,
         "拉取失败 · 远程服务异常"},
        // The forms git and curl print.
        {"RPC line 401", "error: RPC failed; HTTP 401 curl 22 The requested URL returned error: 401", false, "远程认证失败 · 检查凭据"},
        {"RPC line 403", "error: RPC failed; HTTP 403 curl 22 The requested URL returned error: 403", false, "远程 403 · 检查账号权限"},
        {"404 status line", "fatal: unable to access 'https://h/issue-401/': The requested URL returned error: 404", false,
         "拉取失败 · 找不到远程仓库"},
        {"RPC line 429", "error: RPC failed; HTTP 429 curl 22 The requested URL returned error: 429", false, "拉取失败 · 远程请求受限"},
        // A filter program of the user's configuration that could not run, as git 2.39 says it.
        {"long-running filter died at its start", "git-lfs filter-process: 1: git-lfs: not found\nfatal: the remote end hung up unexpectedly",
         false, "拉取失败 · 本地过滤程序无法运行"},
        {"one-shot smudge", "git-lfs smudge -- 'a.bin': 1: git-lfs: not found\nerror: external filter 'git-lfs smudge -- %f' failed 127\nfatal: a.bin: smudge filter lfs failed",
         false, "拉取失败 · 本地过滤程序无法运行"},
        {"filter noise beside a conflict",
         "git-lfs smudge -- 'a.bin': 1: git-lfs: not found\nerror: external filter 'git-lfs smudge -- %f' failed 127\nCONFLICT (content): Merge conflict in r.txt",
         false, "拉取暂停 · 解决变基冲突"},
        {"filter noise beside divergent branches",
         "git-lfs smudge -- 'a.bin': 1: git-lfs: not found\nerror: external filter 'git-lfs smudge -- %f' failed 127\nfatal: Not possible to fast-forward, aborting.",
         false, "拉取失败 · 分支历史发生分歧"},
        {"the server's hook is missing a program", "remote: hooks/pre-receive: 3: lfs-check: not found\nfatal: the remote end hung up unexpectedly",
         false, "拉取失败 · 远程服务异常"},
        {"the ssh program is missing", "ssh -o BatchMode=yes: 1: ssh: not found\nfatal: Could not read from remote repository.", false,
         "拉取失败 · 查看 Git 错误"},
        // The redacted detail hides the address, the decision still sees it.
        {"key inside an address", "fatal: unable to access https://h/non-fast-forward/x", false,
         "拉取失败 · 分支历史发生分歧"},
    };
    for (const auto& c : cases) {
        // The rows share one assertion, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.name);
        // Only the title is compared here; the message has its own tests below. EXPECT rather than
        // ASSERT lets the remaining rows run after a mismatch, which shows the full effect of a
        // reordered check.
        EXPECT_EQ(diagnose(c.error, c.rebase).title, c.title);
    }
}

// Pins the exact layout: cause line, advice line, an empty line, the heading, then git's text. The
// input ends in a line break and the expected message does not, so the detail has to be trimmed at
// its end.
TEST(PullDiagnosis, MessageLayoutAndEmptyDetail) {
    auto d = diagnose("fatal: Not possible to fast-forward, aborting.\n", false);
    EXPECT_EQ(d.message,
              "原因：本地与远程分支的历史不一致，当前拉取策略无法自动完成。\n建议：先查看 git status 与本地、远程提交历史，确认正在拉取的分支；"
              "根据团队约定决定如何合并或变基，不要强制推送来消除错误。\n\nGit 错误（已隐藏凭据）：\nfatal: Not possible to "
              "fast-forward, aborting.");
    // Blank means more than empty: spaces, line feeds and a carriage return alone must also give
    // the placeholder, or the message would end in a heading with nothing under it.
    for (const char* blank : {"", "  \n\n \r\n"}) {
        auto e = diagnose(blank, false);
        EXPECT_EQ(e.title, "拉取失败 · 查看 Git 错误");
        EXPECT_TRUE(e.message.ends_with("Git 错误（已隐藏凭据）：\n（Git 未返回错误详情）")) << e.message;
    }
    // The flag still decides when git printed nothing, so empty text must not lead straight to the
    // general title.
    EXPECT_EQ(diagnose("", true).title, "变基进行中 · 先完成或取消");
}

// Uses a longer transcript than the table does, with the telling line in the middle: the shell's
// "not found" comes after git's "Updating" line and before four lines of follow-up errors.
TEST(PullDiagnosis, MissingFilterProgramIsNamedAsALocalFilter) {
    const std::string error =
        "Git 命令失败：Updating 9479707..110c89b\ngit-lfs filter-process: 1: git-lfs: not found\nerror: packet write with format "
        "failed\nerror: Could not write client identification\nerror: initialization for subprocess 'git-lfs filter-process' "
        "failed\nfatal: a.bin: smudge filter lfs failed\n";
    auto d = diagnose(error, false);
    EXPECT_EQ(d.title, "拉取失败 · 本地过滤程序无法运行");
    // The three values can be traced in the transcript: "lfs" stands in the last line, "smudge
    // filter lfs failed"; "git-lfs filter-process" is what the shell prints before ": 1:"; and
    // "git-lfs" is the program it could not find.
    const MissingFilter lfs{"lfs", "git-lfs filter-process", "git-lfs"};
    // The expected cause and advice come from the same helpers, so this checks how the message is
    // put together and which filter was recognised, not the wording. The substring leaves out the
    // transcript's final line break, which the message does not carry.
    EXPECT_EQ(d.message, "原因：" + missing_filter_cause(lfs) + "\n建议：" + missing_filter_advice(lfs) +
                             "\n\nGit 错误（已隐藏凭据）：\n" + redact_git_error(std::string(error, 0, error.size() - 1)));
    // The program is missing on this machine, so nothing in the message may send the user looking
    // for a fault on the server.
    EXPECT_EQ(d.message.find("远程服务异常"), std::string::npos) << d.message;
}

// The identity changes the advice and nothing else: both rows expect the same title and the same
// detail. Unlike the other messages checked here, this one opens with the advice itself, without
// the "原因：" label.
TEST(PullDiagnosis, RefusedCredentialsTakeTheFetchAdviceForTheIdentity) {
    native_identity::IdentityProfile with_entries;
    with_entries.id = "id-e";
    with_entries.auth_entries = {{"https://h", "u", false}};
    struct Case {
        const char* name;
        // Null stands for no active identity. The other row points at the local object above,
        // which therefore has to outlive the table.
        const native_identity::IdentityProfile* who;
        const char* advice_start;
    };
    const Case cases[] = {
        {"no identity", nullptr, "当前未启用 velto 身份"},
        {"identity with entries", &with_entries, "请检查当前 velto 身份的访问令牌"},
    };
    // The address carries a login and a password, so the 403 must be read from the text while
    // neither reaches the message.
    const std::string error = "fatal: unable to access 'https://bob:s3cret@h/x/': The requested URL returned error: 403\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = diagnose(error, false, c.who);
        EXPECT_EQ(d.title, "远程 403 · 检查账号权限");
        EXPECT_TRUE(d.message.starts_with(c.advice_start)) << d.message;
        // The quotes and the status after the address survive; only the address between the quotes
        // is replaced. Comparing just the start and the end leaves the middle of the advice free
        // to change.
        EXPECT_TRUE(d.message.ends_with("\n\nGit 错误（已隐藏凭据）：\nfatal: unable to access '[远程地址已隐藏]': The "
                                        "requested URL returned error: 403"))
            << d.message;
    }
}

TEST(PullDiagnosis, StoppedRebaseIsToldByHowItWasLeftNotByGitsWords) {
    // What git prints when a rebase could not sign a copy: "Could not apply" without any conflict.
    const std::string error = "error: gpg failed to sign the data\nCould not apply 9353481... local\n";
    struct Case {
        const char* name;
        // The same error text goes in for every row, so this value alone accounts for the
        // different titles. Judged by its words, "could not apply" would read as a conflict, as a
        // row of the first table shows.
        RebaseStop how;
        const char* title;
    };
    // Only the conflict is titled as a pause the user can continue from. The other three are
    // failures, told apart by whether the rebase could be undone and whether the repository
    // changed in the meantime.
    const Case cases[] = {
        {"conflict left for the user", RebaseStop::Conflict, "拉取暂停 · 解决变基冲突"},
        {"could not be taken back", RebaseStop::Stuck, "拉取失败 · 变基中途停止，未能撤销"},
        {"taken back", RebaseStop::TakenBack, "拉取失败 · 变基中途停止，已撤销"},
        {"taken back, repository changed meanwhile", RebaseStop::TakenBackChanged, "拉取失败 · 变基已撤销，请核对仓库"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = diagnose_stopped_rebase(error, c.how);
        EXPECT_EQ(d.title, c.title);
        EXPECT_TRUE(d.message.starts_with("原因：")) << d.message;
        EXPECT_TRUE(d.message.ends_with("Git 错误（已隐藏凭据）：\nerror: gpg failed to sign the data\nCould not apply 9353481... local"))
            << d.message;
    }
}

// Two rules with different reach. An address is replaced from its scheme up to a closing quote or
// white space, and the text after it stays. A credential keyword hides everything from itself to
// the end of its line, because where the secret ends cannot be told.
TEST(PullRedaction, AddressesAndCredentials) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // In "x password=1 token=2" the cut starts at "password", so the later token goes with it and
    // one marker remains. In the last row only the middle line is hidden: "ok" loses its carriage
    // return and "end" is kept. A "://" with no scheme before it is not taken for an address.
    const Case cases[] = {
        {"quoted address with login and token", "fatal: unable to access 'https://bob:s3cret@h/x.git/': 403",
         "fatal: unable to access '[远程地址已隐藏]': 403"},
        {"address up to white space", "see git+ssh://h/x and more", "see [远程地址已隐藏] and more"},
        {"separator at the start or after a blank stays", "://x and a ://y", "://x and a ://y"},
        {"authorization header", "header Authorization: Basic abc", "header [凭据已隐藏]"},
        {"earliest keyword wins", "x password=1 token=2", "x [凭据已隐藏]"},
        {"bearer with its blank", "use Bearer abc", "use [凭据已隐藏]"},
        {"per line, CR before LF dropped, final break dropped", "ok\r\ntoken: t\nend\n", "ok\n[凭据已隐藏]\nend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole result, so text that is hidden needlessly fails just as a leaked
        // secret does.
        EXPECT_EQ(redact_git_error(c.text), c.expected);
    }
}

}  // namespace
}  // namespace velto::native_pull_diagnostics
