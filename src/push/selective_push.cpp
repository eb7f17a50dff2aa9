// The push dialog's state: what `load` reads from the repository, and the small queries the dialog
// and the writes ask of it.
#include "push/selective_push.h"

#include <algorithm>
#include <unordered_set>

#include "git/rev_parse.h"
#include "git/runner.h"
#include "push/push_steps.h"
#include "util/lines.h"
#include "util/thread.h"
#include "util/unicode.h"

namespace velto::native_selective_push {

namespace fs = std::filesystem;

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// "remote/branch" split at its first "/", when both parts may be handed to git.
struct RemoteAndBranch {
    std::string_view remote, branch;
};

std::optional<RemoteAndBranch> split_tracking_name(std::string_view name) {
    std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view remote = name.substr(0, slash), branch = name.substr(slash + 1);
    if (remote.empty() || remote.starts_with('-') || branch.empty() || branch.starts_with('-')) return std::nullopt;
    return RemoteAndBranch{remote, branch};
}

bool is_target_name(std::string_view name) {
    auto parts = split_tracking_name(name);
    return parts && parts->branch.find_first_of("\r\n") == std::string_view::npos;
}

// The last index from which on every commit has exactly the one before it as its only parent:
// `ok_from[k]` says that holds for every commit k..end. Worked back from the end in one pass.
std::vector<bool> linear_tails(std::span<const PushCommit> commits) {
    std::vector<bool> ok_from(commits.size() + 1, true);
    for (std::size_t k = commits.size(); k-- > 1;) {
        const auto& parents = commits[k].parents;
        ok_from[k] = ok_from[k + 1] && parents.size() == 1 && parents[0] == commits[k - 1].id;
    }
    return ok_from;
}

// The short reads of a load, in the order its checks use them. Each is read only when the one
// before it succeeded and the load still needs it.
struct ShortReads {
    Result<fs::path> root = fail(std::string());
    Result<std::optional<std::string>> upstream = std::optional<std::string>();  // a local upstream counts as none
    std::optional<Result<std::string>> upstream_oid;  // only when the outgoing list is wanted
    // The selection section may stand on this reading: it is offered, and HEAD is still on the
    // branch at the snapshot's commit.
    bool selection_holds = false;
};

bool wants_outgoing(const Snapshot& snap) { return snap.ahead > 0 && snap.ab_known; }

// The section is offered beside at least two outgoing commits to the branch's own upstream, with
// nothing to pull.
bool offers_selection(const Snapshot& snap, const std::optional<std::string>& upstream) {
    return snap.ahead >= 2 && snap.behind == 0 && upstream && upstream == snap.upstream;
}

// What one for-each-ref says about the branch and the snapshot's upstream.
struct BranchRefs {
    std::optional<std::string> upstream;  // remote-tracking only, as a "remote/branch" name
    std::optional<std::string> tip;       // the branch's commit
    bool head_on_branch = false;          // HEAD is the branch
    std::optional<std::string> tracking;  // the commit of the snapshot's upstream's tracking ref
};

// The branch's upstream is taken as a remote-tracking name, none when it has none or tracks a
// local branch: only a remote-tracking upstream has commits that are still to push. The status
// names a local upstream by its short name ("main"), which must never be read as
// "refs/remotes/main". Full names are compared, so a local branch named like a tracking branch
// or a tag named like the branch changes nothing.
Result<BranchRefs> branch_refs(const fs::path& root, const Snapshot& snap) {
    const std::string branch_ref = "refs/heads/" + snap.branch;
    const std::string tracking_ref = "refs/remotes/" + *snap.upstream;
    // Bytes: the names are compared with the snapshot's, which are git's own.
    auto out = git_bytes(root, {"for-each-ref", "--format=%(refname)%00%(objectname)%00%(upstream)%00%(HEAD)",
                                branch_ref, tracking_ref});
    if (!out) return fail(out.error());
    BranchRefs refs;
    for_each_line(*out, [&](std::string_view line) {
        std::string_view fields[4];
        for (std::size_t i = 0, start = 0; i < 4; ++i) {
            const std::size_t end = i < 3 ? line.find('\0', start) : line.size();
            if (end == std::string_view::npos) return;
            fields[i] = line.substr(start, end - start);
            start = end + 1;
        }
        if (fields[0] == branch_ref) {
            if (fields[2].starts_with("refs/remotes/") && fields[2].size() > 13) refs.upstream = std::string(fields[2].substr(13));
            refs.tip = std::string(fields[1]);
            refs.head_on_branch = fields[3] == "*";
        } else if (fields[0] == tracking_ref) {
            refs.tracking = std::string(fields[1]);
        }
    });
    return refs;
}

ShortReads short_reads(const Snapshot& snap) {
    ShortReads reads;
    reads.root = checked_root(snap.root);
    if (!reads.root || !snap.upstream) return reads;
    const fs::path& root = *reads.root;
    auto refs = branch_refs(root, snap);
    if (!refs) {
        reads.upstream = fail(refs.error());
        return reads;
    }
    const std::optional<std::string>& upstream = refs->upstream;
    reads.upstream = upstream;
    if (!wants_outgoing(snap) || !upstream) return reads;
    // The branch's upstream is nearly always still the snapshot's, whose commit came with the
    // listing; another one is read on its own.
    reads.upstream_oid = upstream == snap.upstream && refs->tracking ? Result<std::string>(*refs->tracking)
                                                                     : verified_id(root, "refs/remotes/" + *upstream);
    reads.selection_holds = *reads.upstream_oid && offers_selection(snap, upstream) && refs->head_on_branch &&
                            refs->tip == snap.head;
    return reads;
}

// The upstream's commit as the snapshot saw it, when it names one.
const std::string* snapshot_upstream_oid(const Snapshot& snap) {
    if (!snap.upstream) return nullptr;
    auto it = snap.remote_branches.find(*snap.upstream);
    return it != snap.remote_branches.end() && is_object_id(it->second.oid) ? &it->second.oid : nullptr;
}

// Builds the selection section on the dialog's own reading and list; none when the upstream's name
// cannot be handed to git in parts.
std::optional<PushSelectionDialog> load_selection(const Snapshot& snap, const PushDialog& dialog) {
    auto parts = split_tracking_name(*snap.upstream);
    if (!parts) return std::nullopt;
    PushSelectionDialog sel;
    sel.repo = snap.root;
    sel.branch = snap.branch;
    sel.upstream = *snap.upstream;
    sel.remote = std::string(parts->remote);
    sel.remote_branch = std::string(parts->branch);
    sel.remote_oid = *dialog.upstream_oid;
    sel.head_oid = *snap.head;
    sel.commits = dialog.commits;  // its own ticks
    return sel;
}

}  // namespace

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::vector<PushCommit>> load_outgoing_commits(const fs::path& repo, std::string_view upstream_oid,
                                                      std::string_view head) {
    // Subjects in UTF-8, re-encoded from what each commit says it is in, as the history shows them.
    auto out = git_owned(repo, {"log", "--reverse", "--topo-order", "--encoding=UTF-8", "--format=%H%x09%P%x09%s",
                                std::string(upstream_oid) + ".." + std::string(head)});
    if (!out) return fail(out.error());
    std::vector<PushCommit> commits;
    commits.reserve(static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n')));
    for_each_line(*out, [&](std::string_view line) {
        std::size_t first = line.find('\t');
        if (first == std::string_view::npos) return;
        std::size_t second = line.find('\t', first + 1);
        if (second == std::string_view::npos) return;
        std::string_view id = unicode::trim(line.substr(0, first));
        if (!is_object_id(id)) return;
        commits.push_back(PushCommit{std::string(id), split_words(line.substr(first + 1, second - first - 1)),
                                     std::string(unicode::trim(line.substr(second + 1))), false});
    });
    return commits;
}

bool replayable_after(std::span<const PushCommit> commits, std::size_t index) {
    if (index >= commits.size() || commits[index].parents.size() != 1) return false;
    for (std::size_t k = index + 1; k < commits.size(); ++k) {
        if (commits[k].parents.size() != 1 || commits[k].parents[0] != commits[k - 1].id) return false;
    }
    return true;
}

Result<PushDialog> PushDialog::load(const Snapshot& snap) {
    if (!snap.head) return fail("当前仓库还没有提交，无法推送。");
    if (snap.branch.empty() || snap.detached()) return fail("请先切换到本地分支，再打开推送。");

    // The outgoing log is the one long read, and what it prints depends only on two commit ids,
    // both of which the snapshot names. So the log of the snapshot's range runs beside the short
    // reads (a git start costs about what listing a few thousand commits does) and is kept only
    // when they confirm the upstream's commit it started from; otherwise it runs again after them.
    const std::string* guess = wants_outgoing(snap) ? snapshot_upstream_oid(snap) : nullptr;
    auto guessed_log = start_beside([&]() -> std::optional<Result<std::vector<PushCommit>>> {
        if (!guess) return std::nullopt;
        return load_outgoing_commits(snap.root, *guess, *snap.head);
    });
    ShortReads reads = short_reads(snap);
    std::optional<Result<std::vector<PushCommit>>> guessed = guessed_log.get();

    if (!reads.root) return fail(reads.root.error());
    const fs::path& root = *reads.root;
    if (!reads.upstream) return fail(reads.upstream.error());
    const std::optional<std::string>& upstream = *reads.upstream;

    PushDialog dialog;
    for (const auto& [name, remote_branch] : snap.remote_branches) {
        if (!is_target_name(name)) continue;
        auto parts = *split_tracking_name(name);
        dialog.targets.push_back(PushTarget{name, std::string(parts.remote), std::string(parts.branch),
                                            remote_branch.oid, upstream && name == *upstream});
    }
    std::stable_sort(dialog.targets.begin(), dialog.targets.end(),
                     [](const PushTarget& a, const PushTarget& b) { return a.name < b.name; });

    if (wants_outgoing(snap) && (upstream || !snap.upstream)) {
        if (!upstream) return fail("当前分支没有有效的远程跟踪目标。");
        Result<std::string>& upstream_oid = *reads.upstream_oid;
        if (!upstream_oid) return fail(upstream_oid.error());
        auto listed = guess && *guess == *upstream_oid && guessed && *guessed
                          ? std::move(*guessed)
                          : load_outgoing_commits(root, *upstream_oid, *snap.head);
        if (!listed) return fail(listed.error());
        if (listed->size() != snap.ahead) return fail("待推送提交数量已变化，请刷新后重新打开推送框。");
        dialog.upstream_oid = std::move(*upstream_oid);
        dialog.commits = std::move(*listed);
    }

    dialog.repo = snap.root;
    dialog.branch = snap.branch;
    dialog.head_oid = *snap.head;
    dialog.upstream = upstream;

    if (reads.selection_holds && dialog.commits.size() >= 2) dialog.selection = load_selection(snap, dialog);

    const auto ok_from = linear_tails(dialog.commits);
    dialog.undoable.resize(dialog.commits.size());
    for (std::size_t i = 0; i < dialog.commits.size(); ++i) {
        dialog.undoable[i] = dialog.commits[i].parents.size() == 1 && ok_from[i + 1];
    }
    return dialog;
}

bool PushDialog::can_undo_commit(std::size_t index) const {
    if (undoable.size() == commits.size()) return index < undoable.size() && undoable[index];
    return replayable_after(commits, index);
}

std::vector<PushTarget> PushDialog::selected_targets() const {
    std::vector<PushTarget> out;
    for (const auto& t : targets) {
        if (t.selected) out.push_back(t);
    }
    return out;
}

Result<std::string> PushDialog::selected_remote() const {
    const PushTarget* first = nullptr;
    for (const auto& t : targets) {
        if (!t.selected) continue;
        if (!first) {
            first = &t;
        } else if (t.remote != first->remote) {
            return fail("一次推送只能选择同一个远程仓库中的分支。请分次推送不同远程仓库。");
        }
    }
    if (!first) return fail("请先选择至少一个远程分支。");
    return first->remote;
}

std::vector<std::string> PushSelectionDialog::selected_ids() const {
    std::vector<std::string> ids;
    for (const auto& c : commits) {
        if (c.selected) ids.push_back(c.id);
    }
    return ids;
}

StrategyQuestion PushSelectionDialog::strategy_question() const {
    StrategyQuestion question{repo, remote_oid, {}, false};
    for (const auto& c : commits) {
        if (!c.selected) continue;
        question.ids.push_back(c.id);
        if (c.parents.size() > 1) question.ticked_merge = true;
    }
    return question;
}

Result<std::optional<std::string>> PushSelectionDialog::strategy() const { return answer_strategy(strategy_question()); }

Result<std::optional<std::string>> answer_strategy(const StrategyQuestion& question) {
    const auto& ids = question.ids;
    if (ids.empty()) return fail("请至少选择一个提交。");
    const std::string& newest = ids.back();
    auto root = checked_root(question.repo);
    if (!root) return fail(root.error());
    auto out = git_owned(*root, {"rev-list", question.remote_oid + ".." + newest});
    if (!out) return fail(out.error());

    const std::unordered_set<std::string_view> ticked(ids.begin(), ids.end());
    std::size_t lines = 0;
    bool all_ticked = true;
    for_each_line(*out, [&](std::string_view line) {
        ++lines;
        if (all_ticked && !ticked.contains(unicode::trim(line))) all_ticked = false;
    });
    if (all_ticked && lines == ticked.size()) return std::optional<std::string>(newest);

    if (question.ticked_merge) {
        return fail("所选提交包含合并提交，无法单独复制。请改选其祖先提交，或使用“全部推送”。");
    }
    return std::optional<std::string>();
}

}  // namespace velto::native_selective_push
