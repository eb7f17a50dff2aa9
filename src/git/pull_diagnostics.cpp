#include "git/pull_diagnostics.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "git/failure_reading.h"
#include "git/monitor/fetch.h"
#include "git/remote.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_pull_diagnostics {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool ends_address(std::string_view text, std::size_t pos, std::size_t& next) {
    char c = text[pos];
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return true;
    next = pos;
    return unicode::is_white_space(unicode::next_code_point(text, next));
}

std::string hide_addresses(std::string_view text) {
    std::string out;
    std::size_t rest = 0;
    for (;;) {
        std::size_t sep = text.find("://", rest);
        if (sep == std::string_view::npos) break;
        std::size_t scheme = sep;
        while (scheme > rest && is_scheme_char(text[scheme - 1])) --scheme;
        if (scheme == sep) {
            out.append(text.substr(rest, sep + 3 - rest));
            rest = sep + 3;
            continue;
        }
        out.append(text.substr(rest, scheme - rest));
        out.append("[远程地址已隐藏]");
        std::size_t pos = sep + 3;
        while (pos < text.size()) {
            std::size_t next = pos;
            if (ends_address(text, pos, next)) break;
            pos = next;
        }
        rest = pos;
    }
    out.append(text.substr(rest));
    return out;
}

constexpr std::string_view kCredentialKeys[] = {
    "authorization:", "authorization=", "password:", "password=", "access_token:", "access_token=",
    "private-token:", "private-token=", "token:",    "token=",    "secret:",       "secret=",
    "api_key:",       "api_key=",       "extraheader=", "bearer ",
};

std::string hide_credentials(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool ended = end != std::string_view::npos;
        std::string_view line = text.substr(start, ended ? end - start : std::string_view::npos);
        start = ended ? end + 1 : text.size();
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        std::string lowered = unicode::ascii_lower(line);
        std::size_t cut = std::string::npos;
        for (auto key : kCredentialKeys) cut = std::min(cut, lowered.find(key));
        if (!first) out += '\n';
        first = false;
        if (cut == std::string::npos) {
            out.append(line);
        } else {
            out.append(line.substr(0, cut));
            out.append("[凭据已隐藏]");
        }
    }
    return out;
}

struct Outcome {
    std::string_view title;
    std::string_view cause;
    std::string_view advice;
};

// Titles, causes and advice of the outcomes, in the order they are tried. A refusal of the
// credentials, tried after the certificate row, takes its title and advice from the fetch
// diagnosis's rows (native_monitor::auth_refusal) instead; a filter program that could not run,
// tried after the rate limit, names the filter and the program it read in git's text.
constexpr Outcome kOutcomes[] = {
    {"拉取暂停 · 自动暂存恢复冲突", "Git 在恢复拉取前自动暂存的本地修改时发生冲突；这些修改可能仍保存在 stash 中。",
     "在仓库目录打开终端，运行 git status 和 git stash list，按提示解决冲突并确认本地修改已经保留。确认状态前不要再次点“拉取”，也不要重复应用 stash。"},
    {"变基进行中 · 先完成或取消", "仓库中已有尚未结束的变基，Git 无法启动另一次拉取。",
     "在仓库目录打开终端，先运行 git status 检查当前状态；按提示处理并用 git add 暂存已解决的文件，再运行 git rebase --continue，或运行 git rebase --abort 取消。结束变基前不要再次点“拉取”。"},
    {"拉取暂停 · 解决变基冲突", "拉取已开始变基，但提交之间发生冲突；Git 正等待你处理冲突。",
     "在仓库目录打开终端，先运行 git status 查看冲突文件；解决冲突后用 git add 暂存已解决的文件，再运行 git rebase --continue。如果不想继续，运行 git rebase --abort。完成或取消前不要再次点“拉取”。"},
    {"合并尚未完成 · 先处理当前操作", "仓库中已有未完成的合并，Git 无法开始拉取。",
     "先运行 git status 查看冲突，完成合并或运行 git merge --abort 取消；当前操作结束前不要再次拉取。"},
    {"拉取受阻 · 先解决已有冲突", "仓库中已有未合并的文件，Git 无法开始新一次拉取。",
     "在仓库目录打开终端运行 git status，按当前合并或变基状态解决冲突并暂存，或取消当前操作；处理完之前不要再次点“拉取”。"},
    {"拉取受阻 · 未跟踪文件会被覆盖", "远程提交中的文件与本地未跟踪文件同名，Git 为保护本地文件而中止。",
     "运行 git status 查看文件；先备份、移动或提交这些文件，再拉取。不要直接删除不确定用途的文件。"},
    {"拉取受阻 · 远程更新与本地修改重叠", "远程更新需要改动本地也已修改的文件；Git 为保护本地内容而中止快进。",
     "先检查提示中的文件，提交或安全暂存本地修改后再拉取；也可以先比较两边内容，决定如何合并。"},
    {"拉取受阻 · 先处理本地修改", "工作区或暂存区有未提交的修改，Git 尚未开始变基。",
     "先运行 git status 检查修改；提交、暂存到 stash，或确认后撤销这些修改，再重新拉取。"},
    {"拉取失败 · 当前身份缺少令牌", "当前身份配置了 HTTPS 认证，但没有保存访问令牌。",
     "在“配置 → 身份与认证”中填写有仓库读取权限的令牌，保存并启用身份后重试。"},
    {"拉取失败 · 认证地址不匹配", "当前身份的认证地址与仓库实际远程地址不一致。",
     "在“配置 → 身份与认证”中核对 HTTPS 地址与当前仓库远程地址，保存并启用后重试。"},
    {"拉取超时 · 先检查仓库状态", "操作超过等待时间并被停止；获取远程提交或本地变基可能已经部分完成。",
     "先在仓库目录运行 git status，确认是否有未完成的变基或合并；处理当前状态后检查网络与远程响应，再决定是否重试。"},
    {"拉取失败 · TLS 证书验证异常", "Git 无法验证远程服务器或代理提供的证书。",
     "检查系统时间、受信任证书和代理配置；如果在公司网络中，联系管理员确认代理证书。修复证书后重试。"},
    {"拉取失败 · 找不到远程仓库", "远程地址可能已更改、仓库已删除，或服务器对无权限的私有仓库返回 404。",
     "检查仓库远程地址和当前账号的读取权限；确认仓库存在后重试。"},
    {"拉取失败 · 当前未在本地分支", "当前处于分离 HEAD 状态，或没有可同步的本地分支。",
     "先切换到需要同步的本地分支，并确认它跟踪正确的远程分支，然后再拉取。"},
    {"拉取失败 · 上游分支不存在", "本地分支跟踪的远程分支不存在，或当前分支没有正确设置上游。",
     "先获取远程变更，检查远程分支是否已改名或删除，再设置当前本地分支的正确上游。"},
    {"拉取失败 · 本地与远程历史无关联", "本地分支与目标远程分支没有共同祖先，可能选错了仓库或分支。",
     "先核对远程地址、当前分支和上游分支；如果确实要合并两条独立历史，请先与团队确认处理方式。"},
    {"拉取失败 · 分支历史发生分歧", "本地与远程分支的历史不一致，当前拉取策略无法自动完成。",
     "先查看 git status 与本地、远程提交历史，确认正在拉取的分支；根据团队约定决定如何合并或变基，不要强制推送来消除错误。"},
    {"拉取失败 · 无法连接远程服务器", "Git 无法解析服务器地址或建立网络连接。", "检查网络、VPN、代理和仓库远程地址；恢复连接后重试。"},
    {"拉取失败 · 远程请求受限", "远程服务器暂时限制了请求次数。", "稍后重试；如果持续出现，请查看服务端的限流说明或联系仓库管理员。"},
    {"拉取失败 · 远程服务异常", "服务器拒绝了请求或传输在远程端中断。",
     "查看下方 Git 错误；确认服务端状态与仓库权限，待服务恢复后重试，持续失败时联系仓库管理员。"},
    {"拉取失败 · 查看 Git 错误", "Git 未提供可明确归类的失败原因。",
     "先运行 git status 检查仓库状态，再依据下方 Git 错误排查；如涉及团队仓库，请与仓库管理员确认远程设置。"},
};

// What classify answers for a refusal of the credentials.
constexpr int kRefused = 0;
// What it answers for a filter program of the user's configuration that could not run, tried after
// the rate limit and before the server's failure, whose key "the remote end hung up unexpectedly"
// is also what git says when a long-running filter dies at its start. Every earlier outcome names
// a state or a cause in git's own words that a filter's complaints can stand beside (a conflict,
// local changes, divergent branches), or a failure of the fetch, which runs no filter.
constexpr int kMissingFilter = -1;
constexpr std::string_view kPullMissingFilterTitle = "拉取失败 · 本地过滤程序无法运行";
// The outcomes of a rebase in progress and of the conflict that a rebase leaves for the user.
constexpr int kRebaseInProgress = 2;
constexpr int kRebaseConflict = 3;
constexpr int kMergeInProgress = 4;
constexpr int kUnmergedFiles = 5;
// The other operations git holds, named with git's own ways out of each.
constexpr int kAmInProgress = -2;
constexpr int kCherryPickInProgress = -3;
constexpr int kRevertInProgress = -4;
constexpr Outcome kAmUnderWay = {
    "补丁应用进行中 · 先完成或取消", "仓库中已有尚未结束的 git am（逐个应用补丁），Git 无法启动拉取。",
    "在仓库目录打开终端，先运行 git status 查看停下的补丁；处理后用 git add 暂存，再运行 git am --continue；"
    "要跳过这个补丁运行 git am --skip，要取消整个补丁序列运行 git am --abort。结束前不要再次点“拉取”。"};
constexpr Outcome kCherryPickUnderWay = {
    "拣选尚未完成 · 先处理当前操作", "仓库中已有未完成的拣选（cherry-pick），Git 无法开始拉取。",
    "先运行 git status 查看状态；解决冲突并用 git add 暂存后运行 git cherry-pick --continue 完成拣选，"
    "或运行 git cherry-pick --abort 取消；当前操作结束前不要再次拉取。"};
constexpr Outcome kRevertUnderWay = {
    "还原尚未完成 · 先处理当前操作", "仓库中已有未完成的还原（revert），Git 无法开始拉取。",
    "先运行 git status 查看状态；解决冲突并用 git add 暂存后运行 git revert --continue 完成还原，"
    "或运行 git revert --abort 取消；当前操作结束前不要再次拉取。"};

// A rebasing pull whose rebase stopped for another reason and was taken back.
constexpr Outcome kRebaseTakenBack = {
    "拉取失败 · 变基中途停止，已撤销",
    "远程提交已获取，但把本地提交变基到远程提交上时 Git 中途停止（不是冲突）；已取消这次变基，分支、暂存区和工作区与拉取前相同。",
    "按下方 Git 错误处理原因后再拉取：提示“Please tell me who you are”时，在“配置 → 身份与认证”中启用身份，或在 Git 配置中设置 user.name 与 user.email；提交签名失败时检查签名配置。"};
// The rebase the pull started itself, still in the repository: not "a rebase already in progress".
constexpr Outcome kRebaseLeft = {
    "拉取失败 · 变基中途停止，未能撤销",
    "远程提交已获取，但把本地提交变基到远程提交上时 Git 中途停止，撤销这次变基也未成功；仓库仍处于这次拉取开始的变基中。",
    "在仓库目录打开终端运行 git status，按下方 Git 错误处理原因后运行 git rebase --abort 回到拉取前的状态，或处理后运行 git rebase --continue。结束变基前不要再次点“拉取”。"};
constexpr Outcome kRebaseTakenBackChanged = {
    "拉取失败 · 变基已撤销，请核对仓库",
    "变基在途中停止（不是冲突）并已取消，但取消后的分支、暂存区或工作区与拉取前不同，可能有其他程序同时修改了仓库。",
    "在仓库目录运行 git status 和 git log 核对当前状态，确认无误后再拉取。"};

// Taken back, but git could not put the pull's autostash back: it stays in the stash.
constexpr std::string_view kRebaseTakenBackStashKeptTitle = "拉取暂停 · 变基已撤销，本地修改仍在 stash 中";

// A rebasing pull's rebase left as git left it, since taking it back would discard changes the
// program cannot prove to be the rebase's own.
constexpr std::string_view kRebaseKeptTitle = "拉取暂停 · 变基中途停止，修改已保留";

// The rebase the pull started, refused before it began (a pre-rebase hook said no), after git had
// stashed the local changes.
constexpr std::string_view kNotBegunTitle = "拉取失败 · 变基未开始，本地修改已放回";
constexpr std::string_view kNotBegunStashKeptTitle = "拉取暂停 · 变基未开始，本地修改在 stash 中";

// Why git stopped, from its own words; the first that matches.
struct StopReason {
    std::string_view keys[3];  // an empty key matches nothing
    std::string_view text;
};
constexpr StopReason kStopReasons[] = {
    {{"untracked working tree files would be overwritten", "untracked working tree file would be overwritten"},
     "拉取期间工作区出现了与待复制的本地提交同名的未跟踪文件，Git 为保护它停在这个提交之前。"},
    {{"your local changes to the following files would be overwritten", "local changes would be overwritten"},
     "拉取期间有文件被修改（例如编辑器保存了文件），待复制的本地提交也改动这些文件，Git 为保护修改停在这个提交之前。"},
    {{"gpg failed to sign", "failed to write commit object", "could not sign"}, "Git 无法写入复制的提交（例如提交签名失败）。"},
    {{"please tell me who you are", "unable to auto-detect email address", "empty ident name"},
     "Git 没有提交者身份，无法写入复制的提交。"},
    {{"git 操作超过"}, "变基超过等待时间，程序停止了 Git，变基停在中途，Git 的文件可能只写了一半。"},
};
constexpr std::string_view kOtherStop = "Git 在复制本地提交时停止（不是冲突），原因见下方 Git 错误。";

// At most this many paths of one kind are named; the rest are counted.
constexpr std::size_t kNamedPaths = 10;

std::string named_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < kNamedPaths; ++i) {
        if (i) out += "、";
        out += paths[i];
    }
    if (paths.size() > kNamedPaths) out += velto::format(" 等 {} 个文件", paths.size());
    return out;
}

std::string kept_cause(std::string_view error, const StopChanges& changes, const std::optional<MissingFilter>& missing) {
    const std::string lowered = unicode::ascii_lower(error);
    std::string reason(kOtherStop);
    if (missing) {
        reason = missing_filter_cause(*missing);
    } else {
        for (const auto& r : kStopReasons) {
            if (std::ranges::any_of(r.keys, [&](std::string_view k) { return !k.empty() && lowered.find(k) != std::string::npos; })) {
                reason = r.text;
                break;
            }
        }
    }
    std::string cause = velto::format("远程提交已获取，但把本地提交变基到远程提交上时 Git 中途停止（不是冲突）：{}", reason);
    if (!changes.unchecked.empty()) {
        cause += velto::format("程序无法核对撤销这次变基是否会丢弃未提交的内容（{}），所以没有撤销", changes.unchecked);
    } else {
        cause += "撤销这次变基会丢弃下列未提交的内容，所以程序没有撤销";
    }
    cause += "：仓库仍处于这次拉取开始的变基中，Git 停止时的分支、暂存区和工作区原样保留。";
    if (!changes.unstaged.empty()) cause += "\n未暂存的修改：" + named_paths(changes.unstaged);
    if (!changes.staged.empty()) cause += "\n已暂存的修改：" + named_paths(changes.staged);
    if (!changes.untracked.empty()) cause += "\n挡在复制的提交要写入的位置上的未跟踪文件：" + named_paths(changes.untracked);
    if (!changes.ignored.empty()) cause += "\n撤销变基时会被覆盖的已忽略文件：" + named_paths(changes.ignored);
    if (changes.autostash) cause += "\n拉取前自动暂存的本地修改由 Git 保存在这次变基中，继续或撤销变基时 Git 会把它放回工作区。";
    return cause;
}

// How to go on from a rebase left as git left it, for what it holds: every step works in that
// state, in the order given, or the advice says where it ends and what to do there. "git stash -u"
// keeps untracked files but not ignored ones; its pop after the rebase meets the rebase's own
// changes: a conflict in a file a later commit changes too, or a file the commits add where an
// untracked one was (git then puts back the tracked changes and keeps the entry).
std::string kept_advice(const StopChanges& changes) {
    const bool tracked = !changes.unstaged.empty() || !changes.staged.empty();
    const bool untracked = !changes.untracked.empty();
    std::string advice = "在仓库目录打开终端运行 git status 查看这些文件。要继续拉取：";
    if (tracked || untracked) {
        // The stopped commit's own staged changes stay where the continue commits them.
        advice += changes.pick_staged ? "先运行 git stash push -u --keep-index 把上述修改另存（停下的提交的改动留在暂存区，继续时由 Git 提交）"
                                      : "先运行 git stash -u 把上述修改另存";
        if (!changes.ignored.empty()) advice += "，并把上述已忽略的文件复制到仓库以外（git stash -u 不保存已忽略的文件，继续变基时 Git 会覆盖它们）";
        advice += "，按下方 Git 错误处理停止的原因，再运行 git rebase --continue，完成后运行 git stash pop 取回修改。";
        if (tracked) {
            advice += "若 git stash pop 报告冲突，修改仍完整保存在 stash@{0} 中：编辑冲突文件、用 git add 标记为已解决后，运行 git stash drop 删除这条暂存。";
        }
        if (untracked) {
            advice += "若 git stash pop 报告文件已存在（复制的提交也添加了同名文件），已跟踪文件的修改已放回，未跟踪文件仍保存在 stash@{0} 中："
                      "运行 git show \"stash@{0}^3:<文件>\" 查看你的版本，与现在的文件比较并合并后，运行 git stash drop 删除这条暂存。";
        }
    } else if (!changes.ignored.empty()) {
        advice += "先把上述已忽略的文件复制到仓库以外（继续变基时 Git 会覆盖它们），按下方 Git 错误处理停止的原因，再运行 git rebase --continue，完成后按需要把它们复制回来。";
    } else {
        advice += "按下方 Git 错误处理停止的原因，再运行 git rebase --continue。";
    }
    if (changes.autostash) advice += "拉取前自动暂存的本地修改在变基结束（继续完成或撤销）时由 Git 放回工作区。";
    // The abort is a hard reset: it discards tracked changes, refuses for an untracked file where
    // it would write one, and writes over an ignored one.
    advice += "要回到拉取前：";
    std::string first;
    if (!changes.unchecked.empty()) first += "先运行 git status 核对并备份未提交的修改，";
    if (tracked) first += "先备份上述已修改的文件，";
    if (untracked) first += "先把上述未跟踪文件移到仓库以外（否则 Git 拒绝撤销），";
    if (!changes.ignored.empty()) first += "先把上述已忽略的文件复制到仓库以外（撤销时 Git 会覆盖它们），";
    advice += first;
    advice += first.empty() ? "运行 git rebase --abort" : "再运行 git rebase --abort";
    advice += tracked || !changes.unchecked.empty() ? "，它会丢弃这些修改。" : "。";
    advice += "结束变基前不要再次点“拉取”。";
    return advice;
}

// How to get changes back that git keeps in the stash at `s` ("stash@{<n>}", or a stash commit the
// list lacks: only an entry of the list can be popped; a commit of its own is applied).
std::string stash_back_advice(const std::string& s) {
    const std::string take = velto::format(s.starts_with("stash@{") ? "git stash pop {}" : "git stash apply {}", s);
    return velto::format("在仓库目录打开终端运行 git status 和 git stash show -p {} 核对，处理好工作区中与它重叠的修改后运行 {} 取回修改。"
                         "取回之前不要再次点“拉取”；按下方 Git 错误处理原因后再拉取。",
                         s, take);
}

// The number (1 to 21) of the first outcome whose keys occur in the lower-case text, kRefused,
// kMissingFilter or the outcome of an operation git holds. A status counts only in the forms git and curl print one (ports, ids, branch and
// repository names hold digits).
int classify(const std::string& t, const OperationState& under_way, bool missing_filter) {
    const bool conflict = unicode::contains_any(t, {"conflict (", "merge conflict in", "could not apply", "resolve all conflicts manually",
                                                    "fix conflicts and then run", "after resolving the conflicts"});
    const bool rebase_text = unicode::contains_any(t, {"rebase in progress", "rebase-merge directory", "rebase-apply directory",
                                                       "currently rebasing", "middle of a rebase", "a rebase is already in progress"});
    if (unicode::contains_any(t, {"applying autostash resulted in conflicts", "applying autostash resulted in a conflict",
                                  "could not apply autostash"}))
        return 1;
    // A patch series of `git am` keeps its state in the rebase's folder: git refuses a rebase there
    // as it refuses one during a rebase, but the ways out are am's.
    if (under_way.am && !conflict) return kAmInProgress;
    if ((under_way.rebase || rebase_text) && !conflict) return kRebaseInProgress;
    if (conflict) return kRebaseConflict;
    // git refuses to merge during a merge and a cherry-pick in its own words, and during any
    // operation with unmerged files in the same words: the operation git holds decides which.
    const bool unmerged =
        unicode::contains_any(t, {"pulling is not possible because you have unmerged files", "you have unmerged paths", "unmerged files"});
    if (unicode::contains_any(t, {"merge_head exists", "you have not concluded your merge", "merge in progress", "middle of a merge"}) ||
        (unmerged && under_way.merge))
        return kMergeInProgress;
    if (unicode::contains_any(t, {"you have not concluded your cherry-pick", "cherry_pick_head exists"}) ||
        (unmerged && under_way.cherry_pick))
        return kCherryPickInProgress;
    if (unmerged && under_way.revert) return kRevertInProgress;
    if (unmerged) return kUnmergedFiles;
    if (unicode::contains_any(t, {"untracked working tree files would be overwritten", "untracked files would be overwritten",
                                  "untracked working tree file would be overwritten", "untracked files in the way"}))
        return 6;
    if (unicode::contains_any(t, {"your local changes to the following files would be overwritten by merge",
                                  "local changes would be overwritten by merge"}))
        return 7;
    if (unicode::contains_any(t, {"cannot pull with rebase: you have unstaged changes",
                                  "cannot pull with rebase: your index contains uncommitted changes",
                                  "cannot pull with rebase: you have uncommitted changes", "please commit or stash them",
                                  "please commit your changes or stash them", "your local changes to the following files would be overwritten",
                                  "local changes would be overwritten by checkout", "working tree contains unstaged changes",
                                  "index contains uncommitted changes", "you have unstaged changes", "you have uncommitted changes"}))
        return 8;
    if (unicode::contains_any(t, {kNoTokenPrefix, "尚未保存令牌"})) return 9;
    if (unicode::contains_any(t, {"https 认证地址与仓库远程地址不匹配", "认证地址不匹配"})) return 10;
    if (unicode::contains_any(t, {"git 操作超过 120 秒", "git operation timed out", "git operation exceeded 120 seconds"})) return 11;
    if (unicode::contains_any(t, {"ssl certificate problem", "certificate verify failed", "self-signed certificate",
                                  "unable to get local issuer certificate", "tls handshake", "schannel: next initialize",
                                  "server certificate verification failed"}))
        return 12;
    if (native_monitor::auth_refusal(t, nullptr)) return kRefused;
    if (unicode::contains_any(t, {"repository not found", "project not found", "does not appear to be a git repository"}) ||
        reports_http_status(t, {404}) ||
        (unicode::contains_any(t, {"repository '"}) && unicode::contains_any(t, {"' not found"})))
        return 13;
    if (unicode::contains_any(t, {"当前没有可同步的本地分支", "detached head", "you are not currently on a branch", "not on any branch"}))
        return 14;
    if (unicode::contains_any(t, {"couldn't find remote ref", "could not find remote ref", "no such ref was fetched",
                                  "no tracking information for the current branch", "there is no tracking information",
                                  "upstream branch does not exist", "has no upstream branch", "no such branch", "上游分支不存在",
                                  "没有有效的上游分支"}))
        return 15;
    if (unicode::contains_any(t, {"refusing to merge unrelated histories", "unrelated histories"})) return 16;
    if (unicode::contains_any(t, {"not possible to fast-forward", "non-fast-forward", "need to specify how to reconcile divergent branches",
                                  "divergent branches", "cannot rebase onto multiple branches"}))
        return 17;
    if (unicode::contains_any(t, {"could not resolve host", "couldn't resolve host", "could not resolve proxy", "failed to connect",
                                  "connection timed out", "operation timed out", "network is unreachable", "connection refused",
                                  "no route to host", "could not connect to server", "name or service not known"}))
        return 18;
    if (unicode::contains_any(t, {"rate limit exceeded", "too many requests"}) || reports_http_status(t, {429})) return 19;
    if (missing_filter) return kMissingFilter;
    if (unicode::contains_any(t, {"service unavailable", "remote end hung up unexpectedly", "unexpected disconnect while reading sideband packet",
                                  "rpc failed", "remote rejected", "server rejected", "remote: error:"}) ||
        reports_http_status(t, {500, 502, 503, 504}))
        return 20;
    return 21;
}

// git's text as the user reads it below the advice.
std::string shown_detail(std::string_view error) {
    std::string detail(unicode::trim(redact_git_error(error)));
    if (detail.empty()) detail = "（Git 未返回错误详情）";
    return detail;
}

Diagnosis explained(const Outcome& o, std::string_view error) {
    return {std::string(o.title),
            velto::format("原因：{}\n建议：{}\n\nGit 错误（已隐藏凭据）：\n{}", o.cause, o.advice, shown_detail(error))};
}

}  // namespace

std::string redact_git_error(std::string_view text) { return hide_credentials(hide_addresses(text)); }

Diagnosis diagnose(std::string_view error, bool rebase_in_progress, const native_identity::IdentityProfile* identity) {
    OperationState under_way;
    under_way.rebase = rebase_in_progress;
    return diagnose(error, under_way, identity);
}

Diagnosis diagnose(std::string_view error, const OperationState& under_way, const native_identity::IdentityProfile* identity) {
    const std::string lowered = unicode::ascii_lower(error);
    // Read from what the user is shown: its names go into the message.
    const auto missing = missing_filter_program(shown_detail(error));
    const int outcome = classify(lowered, under_way, missing.has_value());
    if (outcome == kAmInProgress) return explained(kAmUnderWay, error);
    if (outcome == kCherryPickInProgress) return explained(kCherryPickUnderWay, error);
    if (outcome == kRevertInProgress) return explained(kRevertUnderWay, error);
    if (outcome == kMissingFilter) {
        return {std::string(kPullMissingFilterTitle),
                velto::format("原因：{}\n建议：{}\n\nGit 错误（已隐藏凭据）：\n{}", missing_filter_cause(*missing),
                              missing_filter_advice(*missing), shown_detail(error))};
    }
    if (outcome != kRefused) return explained(kOutcomes[outcome - 1], error);
    const auto refused = native_monitor::auth_refusal(lowered, identity);
    return {std::string(refused->title), velto::format("{}\n\nGit 错误（已隐藏凭据）：\n{}", refused->advice, shown_detail(error))};
}

Diagnosis diagnose_stopped_rebase(std::string_view error, RebaseStop how, const StopChanges& changes) {
    // Read from what the user is shown: its names go into the message.
    const auto missing = missing_filter_program(shown_detail(error));
    switch (how) {
        case RebaseStop::Conflict: return explained(kOutcomes[kRebaseConflict - 1], error);
        case RebaseStop::Stuck: return explained(kRebaseLeft, error);
        case RebaseStop::TakenBack: {
            // A filter that cannot run stops every pick that checks out a filtered file: the
            // advice about identities and signing would send the user the wrong way.
            if (!missing) return explained(kRebaseTakenBack, error);
            const std::string advice = missing_filter_advice(*missing);
            return explained({kRebaseTakenBack.title, kRebaseTakenBack.cause, advice}, error);
        }
        case RebaseStop::Kept: {
            const std::string cause = kept_cause(error, changes, missing);
            const std::string advice = kept_advice(changes);
            return explained({kRebaseKeptTitle, cause, advice}, error);
        }
        case RebaseStop::NotBegun:
            return explained({kNotBegunTitle,
                              "远程提交已获取，但 Git 没有开始把本地提交变基到远程提交上（例如仓库的 pre-rebase 钩子拒绝了变基）。"
                              "Git 在此之前自动暂存的本地修改已放回工作区，分支、暂存区和工作区与拉取前相同。",
                              "按下方 Git 错误处理原因（例如检查仓库的 pre-rebase 钩子）后再拉取。"},
                             error);
        case RebaseStop::NotBegunStashKept: {
            const std::string cause = velto::format(
                "远程提交已获取，但 Git 没有开始把本地提交变基到远程提交上（例如仓库的 pre-rebase 钩子拒绝了变基），分支仍在拉取前的提交。"
                "Git 在此之前自动暂存的本地修改没能放回工作区（例如拉取期间工作区中的同名文件又被修改），这些修改完整保存在 {} 中，没有丢失。",
                changes.stash);
            const std::string advice = stash_back_advice(changes.stash);
            return explained({kNotBegunStashKeptTitle, cause, advice}, error);
        }
        case RebaseStop::TakenBackStashKept: {
            const std::string& s = changes.stash;
            const std::string cause = velto::format(
                "远程提交已获取，但把本地提交变基到远程提交上时 Git 中途停止（不是冲突）；已取消这次变基，分支回到拉取前的提交。"
                "但 Git 没能把拉取前自动暂存的本地修改放回工作区（例如拉取期间工作区中的同名文件又被修改），这些修改完整保存在 {} 中，没有丢失。",
                s);
            const std::string advice = stash_back_advice(s);
            return explained({kRebaseTakenBackStashKeptTitle, cause, advice}, error);
        }
        case RebaseStop::TakenBackChanged: break;
    }
    return explained(kRebaseTakenBackChanged, error);
}

Diagnosis diagnose_unfinished_pull(const UnfinishedPull& left) {
    const std::string files = named_paths(left.unmerged);
    std::string title, cause, advice;
    if (!left.stash.empty() && !left.unmerged.empty()) {
        title = kOutcomes[0].title;
        cause = velto::format(
            "远程提交已拉取，当前分支已更新；但 Git 把拉取前自动暂存的本地修改放回工作区时发生冲突，冲突文件：{}。"
            "这些文件现在含有冲突标记；你的本地修改完整保存在 {} 中，没有丢失。",
            files, left.stash);
        advice = velto::format(
            "在仓库目录打开终端运行 git status 查看冲突文件：编辑这些文件解决冲突标记，用 git add 标记为已解决；"
            "可运行 git stash show -p {} 查看原来的修改，确认修改都已保留后再运行 git stash drop {} 删除这条暂存。"
            "处理完之前不要再次点“拉取”，也不要重复应用这条暂存。",
            left.stash, left.stash);
    } else if (!left.stash.empty()) {
        title = "拉取暂停 · 本地修改仍在 stash 中";
        cause = velto::format("远程提交已拉取，当前分支已更新；但 Git 没能把拉取前自动暂存的本地修改放回工作区，这些修改完整保存在 {} 中。",
                              left.stash);
        advice = velto::format("在仓库目录打开终端运行 git status 和 git stash show -p {} 核对，再运行 git stash pop {} 取回修改。"
                               "取回之前不要再次点“拉取”。",
                               left.stash, left.stash);
    } else {
        title = "拉取暂停 · 仓库有未合并的文件";
        cause = velto::format("Git 报告拉取已完成，但仓库中有未合并的文件：{}。", files);
        advice = "在仓库目录打开终端运行 git status 查看这些文件，解决冲突后用 git add 标记为已解决。处理完之前不要再次点“拉取”。";
    }
    return {std::move(title), velto::format("原因：{}\n建议：{}", cause, advice)};
}

}  // namespace velto::native_pull_diagnostics
