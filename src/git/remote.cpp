#include "git/remote.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "git/identity_probe.h"
#include "git/monitor/fetch.h"
#include "git/operation_state.h"
#include "git/pull_diagnostics.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;
using native_identity::AuthEntry;
using native_identity::IdentityProfile;

namespace {

std::string pull_message(const native_pull_diagnostics::Diagnosis& d) {
    return std::string(kPullFailedPrefix) + d.title + "\n\n" + d.message;
}

std::string pull_failure_in(const fs::path& root, std::string_view error, const IdentityProfile* who = nullptr) {
    if (error.starts_with(kRefreshFailedPrefix)) return std::string(error);
    return pull_failure(error, rebase_in_progress(root), who);
}

// What a rebase taken back must leave as it found it: HEAD's branch and commit, and the index and
// work tree as status sees them against HEAD (index ids of changed entries, untracked files).
struct PullStart {
    std::string head;
    std::string status;
    bool operator==(const PullStart&) const = default;
};

Result<PullStart> read_pull_start(const fs::path& root) {
    auto head = git_bytes(root, {"rev-parse", "HEAD", "--symbolic-full-name", "HEAD"});
    if (!head) return fail(head.error());
    auto status = git_bytes(root, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    if (!status) return fail(status.error());
    return PullStart{std::move(*head), std::move(*status)};
}

// The top of the stash list as "<commit> <subject>" (empty: no stash). A pull whose autostash git
// could not put back leaves it there as a new top, under git's subject "On <branch>: autostash".
Result<std::string> read_stash_top(const fs::path& root) {
    // The pattern also matches refs below "refs/stash/": only the ref itself is the list.
    auto listed = git_bytes(root, {"for-each-ref", "--format=%(refname)%00%(objectname) %(contents:subject)", "refs/stash"});
    if (!listed) return fail(listed.error());
    std::string top;
    for_each_line(*listed, [&](std::string_view line) {
        constexpr std::string_view kRef("refs/stash\0", 11);
        if (line.starts_with(kRef)) top = line.substr(kRef.size());
    });
    return top;
}

// The records of a "-z" output, the empty last one dropped.
std::vector<std::string_view> nul_records(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The paths of "ls-files --unmerged -z" ("<mode> <id> <stage>\t<path>"), each once, in git's order.
std::vector<std::string> unmerged_paths(std::string_view listed) {
    std::vector<std::string> paths;
    for (std::string_view record : nul_records(listed)) {
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string path(record.substr(tab + 1));
        if (paths.empty() || paths.back() != path) paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> decoded(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(unicode::from_utf8_lossy(p));
    return out;
}

// "<old mode> <old id> <new mode> <new id>" of each path a change touches.
using ChangeMap = std::map<std::string, std::string>;

// What a stopped rebase holds against its abort, a hard reset to the commit the rebase started
// from: that reset rewrites every tracked file, and writes over untracked and ignored files that
// stand where that commit has files (git refuses for untracked ones, not for ignored ones). And
// what taking it back goes by, as git recorded and showed it at the look.
struct StopLook {
    std::vector<std::string> unstaged, staged, untracked;  // git's bytes
    bool staged_is_the_pick = false;  // the index differs from HEAD exactly by one replayed commit
    bool autostash = false;
    std::string head;          // the commit the rebase stopped at
    std::string orig;          // the commit it started from (orig-head)
    std::string branch;        // the branch it rebases (head-name); none when not a branch's full name
    std::string autostash_id;  // the stash commit git keeps in the state; none when unreadable
    ChangeMap staged_changes;  // the index against `head`
    bool loses_nothing() const { return unstaged.empty() && untracked.empty() && (staged.empty() || staged_is_the_pick); }
};

// Where git keeps the state of the rebase in progress (none: no rebase).
Result<std::optional<fs::path>> rebase_state_dir(const fs::path& root) {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
        auto located = git_text(root, {"rev-parse", "--git-path", name});
        if (!located) return fail(located.error());
        fs::path p(std::string(unicode::trim(*located)));
        if (p.is_relative()) p = root / p;
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() == fs::file_type::directory) return std::optional(p);
    }
    return std::optional<fs::path>();
}

bool full_hex_id(std::string_view id) {
    return (id.size() == 40 || id.size() == 64) &&
           std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A file of the rebase's state that holds one line, without its line end (none: absent,
// unreadable or more than a line).
std::optional<std::string> state_line(const fs::path& state, const char* name) {
    auto bytes = read_regular_file(state / name, 4096);
    if (!bytes || !*bytes) return std::nullopt;
    std::string_view line = **bytes;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.empty() || line.find('\n') != std::string_view::npos) return std::nullopt;
    return std::string(line);
}

// The commit the abort returns to, as the rebase recorded it; a state cut short by a time-out may
// lack it or hold half of it, and then nothing is proven.
Result<std::string> rebase_orig_head(const fs::path& root, const fs::path& state) {
    auto bytes = read_regular_file(state / "orig-head", 4096);
    if (!bytes) return fail("无法读取变基记录的起点：" + system_error_text(bytes.error()));
    if (!*bytes) return fail("变基没有记录它的起点（orig-head）");
    const std::string id(unicode::trim(**bytes));
    if (!full_hex_id(id)) return fail("变基记录的起点（orig-head）不完整");
    auto commit = git_text(root, {"rev-parse", "--verify", "--quiet", id + "^{commit}"});
    if (!commit) return fail("变基记录的起点（orig-head）不是提交");
    return std::string(unicode::trim(*commit));
}

// The changes "diff-tree -r -z" lists (":<mA> <mB> <idA> <idB> <letter>\0<path>\0") between the
// trees `args` name: two trees, or one commit against its parent.
Result<ChangeMap> tree_changes(const fs::path& root, const Args& args) {
    Args run = {"diff-tree", "-r", "-z", "--no-renames", "--no-commit-id", "--ignore-submodules=none"};
    run.insert(run.end(), args.begin(), args.end());
    auto listed = git_bytes(root, run);
    if (!listed) return fail(listed.error());
    ChangeMap changes;
    const auto records = nul_records(*listed);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        std::string_view head = records[i];
        if (!head.starts_with(':')) return fail("无法读取提交的改动");
        head.remove_prefix(1);
        std::vector<std::string_view> f;
        for (std::size_t at = 0; f.size() < 5;) {
            const std::size_t sp = head.find(' ', at);
            f.push_back(head.substr(at, sp - at));
            if (sp == std::string_view::npos) break;
            at = sp + 1;
        }
        if (f.size() != 5) return fail("无法读取提交的改动");
        changes[std::string(records[i + 1])] = velto::format("{} {} {} {}", f[0], f[2], f[1], f[3]);
    }
    return changes;
}

// The changes of one commit against its parent. A root commit or a merge prints nothing, and
// matches no index.
Result<ChangeMap> commit_changes(const fs::path& root, const std::string& commit) { return tree_changes(root, {commit}); }

// Whether the index's difference from HEAD is exactly the change of one commit being replayed
// (the one git names as stopped on first): then every staged byte is in that commit.
Result<bool> index_is_one_pick(const fs::path& root, const ChangeMap& staged, const std::string& orig) {
    // A rebase replays at most this many before it stops for any reason but the last; a longer
    // list without git's own mark is not searched.
    constexpr std::size_t kCandidates = 256;
    auto listed = git_text(root, {"rev-list", "--no-merges", orig, "^HEAD"});
    if (!listed) return fail(listed.error());
    std::vector<std::string> candidates;
    for_each_line(*listed, [&](std::string_view line) {
        if (!unicode::trim(line).empty()) candidates.emplace_back(unicode::trim(line));
    });
    if (auto named = git_text(root, {"rev-parse", "--verify", "--quiet", "REBASE_HEAD^{commit}"})) {
        const std::string id(unicode::trim(*named));
        if (auto at = std::ranges::find(candidates, id); at != candidates.end()) std::rotate(candidates.begin(), at, at + 1);
    }
    if (candidates.size() > kCandidates) candidates.resize(kCandidates);
    for (const auto& c : candidates) {
        auto changes = commit_changes(root, c);
        if (!changes) return fail(changes.error());
        if (*changes == staged) return true;
    }
    return false;
}

// Untracked and ignored entries ("ls-files --others --directory -z", a folder as "name/") that
// stand where the abort writes one of `written`: on one of its paths, inside one of them (a file
// there becomes a folder), or as a file where one is a folder.
std::vector<std::string> in_the_way(std::string_view others, const std::set<std::string>& written) {
    std::vector<std::string> found;
    for (std::string_view entry : nul_records(others)) {
        std::string_view path = entry;
        if (path.ends_with('/')) path.remove_suffix(1);
        if (path.empty()) continue;
        bool hit = written.contains(std::string(path));
        for (std::size_t slash = path.find('/'); !hit && slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            hit = written.contains(std::string(path.substr(0, slash)));
        }
        if (!hit) {
            const std::string below = std::string(path) + "/";
            auto next = written.lower_bound(below);
            hit = next != written.end() && next->starts_with(below);
        }
        if (hit) found.emplace_back(entry);
    }
    return found;
}

// Reads what git recorded of the stop and what the abort would overwrite.
Result<StopLook> look_at_stop(const fs::path& root) {
    auto state = rebase_state_dir(root);
    if (!state) return fail(state.error());
    if (!*state) return fail("变基状态已不在");
    auto orig = rebase_orig_head(root, **state);
    if (!orig) return fail(orig.error());
    StopLook look;
    look.orig = *orig;
    std::error_code ec;
    look.autostash = fs::symlink_status(**state / "autostash", ec).type() != fs::file_type::not_found;
    if (auto id = state_line(**state, "autostash"); id && full_hex_id(*id)) look.autostash_id = *id;
    if (auto name = state_line(**state, "head-name"); name && name->starts_with("refs/heads/")) look.branch = *name;

    // HEAD from the same run as the index it is compared with.
    auto status = git_bytes(root, {"status", "--porcelain=v2", "-z", "--branch", "--no-renames", "--untracked-files=no",
                                   "--ignore-submodules=none"});
    if (!status) return fail(status.error());
    ChangeMap& staged = look.staged_changes;
    bool unreadable = false;
    for (std::string_view record : nul_records(*status)) {
        if (record.starts_with("# branch.oid ")) {
            look.head = record.substr(13);
        } else if (record.starts_with("1 ")) {
            // "1 XY sub mH mI mW hH hI path"
            std::vector<std::string_view> f;
            std::size_t at = 0;
            for (int i = 0; i < 8; ++i) {
                const std::size_t sp = record.find(' ', at);
                if (sp == std::string_view::npos) break;
                f.push_back(record.substr(at, sp - at));
                at = sp + 1;
            }
            if (f.size() != 8 || f[1].size() != 2) {
                unreadable = true;
                continue;
            }
            const std::string path(record.substr(at));
            if (f[1][0] != '.') {
                staged[path] = velto::format("{} {} {} {}", f[3], f[6], f[4], f[7]);
                look.staged.push_back(path);
            }
            if (f[1][1] != '.') look.unstaged.push_back(path);
        } else if (record.starts_with("2 ") || record.starts_with("u ")) {
            // Renames are switched off and unmerged entries were ruled out before; either means a
            // change nothing here proves, so it counts as the user's.
            unreadable = true;
        }
    }
    if (unreadable) return fail("无法读取 Git 的状态输出");
    if (!staged.empty()) {
        auto pick = index_is_one_pick(root, staged, *orig);
        if (!pick) return fail(pick.error());
        look.staged_is_the_pick = *pick;
    }

    auto written = git_bytes(root, {"diff-index", "--cached", "-z", "--no-renames", "--name-only", "--diff-filter=D", *orig, "--"});
    if (!written) return fail(written.error());
    std::set<std::string> paths;
    for (std::string_view p : nul_records(*written)) paths.emplace(p);
    if (!paths.empty()) {
        // Without the standard excludes: ignored files are listed too, as the abort writes over them.
        auto others = git_bytes(root, {"ls-files", "-z", "--others", "--directory", "--no-empty-directory"});
        if (!others) return fail(others.error());
        look.untracked = in_the_way(*others, paths);
    }
    return look;
}

// ---- test hooks
std::mutex g_hook_mutex;
std::function<void()> g_before_take_back;

void run_before_take_back() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_take_back;
    }
    if (hook) hook();
}

// Why the rebase may not be taken back by its record, whatever the work tree holds (none: it may).
// The branch the rebase names must still point at the commit it started from: the rebase never
// moves it before its end, and a checkout of it must land on that commit.
std::optional<std::string> take_back_refusal(const fs::path& root, const StopLook& look) {
    if (!full_hex_id(look.head)) return "变基停在的提交无法读取";
    const std::string_view name = std::string_view(look.branch).substr(std::min(look.branch.size(), std::size_t{11}));
    if (name.empty() || !is_safe_ref_name(name)) return "变基没有记录它所变基的本地分支（head-name）";
    if (look.autostash && look.autostash_id.empty()) return "变基保存的自动暂存（autostash）无法读取";
    auto tip = git_text(root, {"rev-parse", "--verify", "--quiet", look.branch + "^{commit}"});
    if (!tip || unicode::trim(*tip) != look.orig) {
        return velto::format("分支 {} 已不在变基记录的起点（orig-head）", unicode::from_utf8_lossy(name));
    }
    return std::nullopt;
}

// How a take-back ended.
struct TakeBack {
    enum How {
        Done,     // HEAD on the branch at orig-head, the rebase state gone
        Refused,  // git refused before it wrote anything: the rebase is as git left it
        Failed,   // the rebase is still in progress, not necessarily as git left it
    } how = Failed;
    std::string git_said;  // git's refusal or failure
    std::string stash;     // where the autostash stayed when git could not put it back
};

// Where "refs/stash" lists `id` ("stash@{<n>}"; none: not listed).
std::optional<std::string> stash_entry(const fs::path& root, const std::string& id) {
    auto listed = git_bytes(root, {"log", "-g", "--format=%H", "refs/stash", "--"});
    if (!listed) return std::nullopt;
    std::optional<std::string> found;
    std::size_t n = 0;
    for_each_line(*listed, [&](std::string_view line) {
        if (!found && unicode::trim(line) == id) found = "stash@{" + std::to_string(n) + "}";
        ++n;
    });
    return found;
}

// Takes the stopped rebase back to what its abort leaves (HEAD on the branch at orig-head, the
// index and work tree as orig-head's tree, the rebase's files gone, an autostash put back), but
// with git's guarded commands, not the abort's hard reset. A file saved after the look is carried
// where orig-head has it as the stop has it; where it would be overwritten, git refuses and the
// rebase stays as git left it. The abort would erase it in either place.
TakeBack take_back(const fs::path& root, const StopLook& look) {
    const auto failed = [](TakeBack::How how, std::string said) { return TakeBack{how, std::move(said), {}}; };
    // The end of the program waits for the steps rather than cut between them.
    auto live = LiveWork::enter(Work::Writes);
    if (!live) return failed(TakeBack::Failed, live.error());

    // Stale file times would read as changes, and git would refuse for them; the refresh writes
    // times only for files whose bytes the index holds.
    (void)git_bytes(root, {"update-index", "-q", "--refresh"});
    // A pick stopped before its commit (it could not be signed, the time-out) leaves its changes
    // staged. A checkout would take them for local changes, refuse for them, or keep them staged
    // where the stopped HEAD and orig-head agree. So the two-way merge starts from the index's own
    // tree, once that tree is proven to be HEAD and the pick alone: git refuses for a file whose
    // bytes differ from the index where orig-head changes it, and for an untracked one in the way,
    // and carries every other change.
    auto tree = git_text(root, {"write-tree"});
    if (!tree) return failed(TakeBack::Failed, tree.error());
    const std::string index_tree(unicode::trim(*tree));
    auto changes = tree_changes(root, {look.head, index_tree});
    if (!changes) return failed(TakeBack::Failed, changes.error());
    if (*changes != look.staged_changes) return failed(TakeBack::Refused, "撤销前暂存区又被修改，不再只是停下的提交的改动");
    if (auto moved = git_owned(root, {"read-tree", "-m", "-u", index_tree, look.orig}); !moved) {
        return failed(TakeBack::Refused, moved.error());
    }

    // Now the index is orig-head's tree, and the checkout of the branch writes nothing in the work
    // tree: it attaches HEAD and clears what the pick left for a commit (CHERRY_PICK_HEAD,
    // MERGE_MSG, AUTO_MERGE), which would otherwise read as a cherry-pick in progress. The abort
    // runs no post-checkout hook, so neither does this checkout; where HEAD ends up says what
    // happened, whatever the exit status.
    const std::string name = look.branch.substr(11);
    auto checked_out = git_owned(root, {"-c", "core.hooksPath=/dev/null", "checkout", "-q", name, "--"});
    auto on = git_text(root, {"symbolic-ref", "-q", "HEAD"});
    auto at = git_text(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
    const std::string at_id = at ? std::string(unicode::trim(*at)) : "";
    if (!on || unicode::trim(*on) != look.branch || at_id != look.orig) {
        const std::string said = checked_out ? "检出分支后 HEAD 不在变基记录的起点" : checked_out.error();
        if (on || at_id != look.head) return failed(TakeBack::Failed, said);
        // HEAD never moved: the work tree goes back to the stopped pick by the same guarded merge.
        if (auto back = git_owned(root, {"read-tree", "-m", "-u", look.orig, index_tree}); !back) {
            return failed(TakeBack::Failed, velto::format("{}\n{}", said, back.error()));
        }
        return failed(TakeBack::Refused, said);
    }

    // --quit removes the state of either backend and keeps the autostash in the stash list.
    if (auto quit = git_owned(root, {"rebase", "--quit"}); !quit) return failed(TakeBack::Failed, quit.error());
    // The abort removes REBASE_HEAD too; no operation reads it, so a refusal here changes nothing.
    if (auto named = git_text(root, {"rev-parse", "--verify", "--quiet", "REBASE_HEAD"})) {
        (void)git_bytes(root, {"update-ref", "--no-deref", "-d", "REBASE_HEAD", std::string(unicode::trim(*named))});
    }
    TakeBack done{TakeBack::Done, {}, {}};
    if (!look.autostash) return done;
    // Put back as the abort puts it back (applied without its index); where that fails, git keeps
    // the entry, as the abort keeps it.
    auto entry = stash_entry(root, look.autostash_id);
    if (!entry) {
        done.stash = look.autostash_id;
        done.git_said = "自动暂存不在 stash 列表中";
        return done;
    }
    if (auto popped = git_owned(root, {"stash", "pop", "-q", *entry}); !popped) {
        done.git_said = popped.error();
        done.stash = stash_entry(root, look.autostash_id).value_or(look.autostash_id);
    }
    return done;
}

// The changes of `look` as the message names them.
native_pull_diagnostics::StopChanges held_changes(const StopLook& look) {
    native_pull_diagnostics::StopChanges changes;
    changes.unstaged = decoded(look.unstaged);
    if (!look.staged_is_the_pick) changes.staged = decoded(look.staged);
    changes.untracked = decoded(look.untracked);
    changes.autostash = look.autostash;
    return changes;
}

// The rebasing pull failed with `error`. Only a conflict is left for the user: a rebase stopped by
// anything else (no committer, a commit that could not be signed, a time-out) is taken back, as
// the user never asked for a rebase of their own, but only where git's state proves that taking it
// back discards nothing of the user's, and by git's guarded commands, which refuse where a change
// made since would be lost; otherwise it stays as git left it, and the message names what it holds.
std::string failed_rebase_pull(const fs::path& root, std::string_view error, const PullStart& before,
                               const IdentityProfile* who) {
    using native_pull_diagnostics::RebaseStop;
    using native_pull_diagnostics::StopChanges;
    // Failed before its rebase began, or after it ended: nothing to take back.
    if (!rebase_in_progress(root)) return pull_failure_in(root, error, who);
    const auto stopped = [&](RebaseStop how, std::string_view text, const StopChanges& changes = {}) {
        return pull_message(native_pull_diagnostics::diagnose_stopped_rebase(text, how, changes));
    };
    const auto unchecked = [&](std::string why) {
        StopChanges changes;
        changes.unchecked = std::move(why);
        return stopped(RebaseStop::Kept, error, changes);
    };
    // git's own answer decides: it says "could not apply" for a commit it could not write as well.
    auto unmerged = git_bytes(root, {"ls-files", "--unmerged", "-z"});
    if (!unmerged) return stopped(RebaseStop::Stuck, velto::format("{}\n{}", error, unmerged.error()));
    if (!unmerged->empty()) return stopped(RebaseStop::Conflict, error);
    auto look = look_at_stop(root);
    if (!look) return unchecked(look.error());
    if (!look->loses_nothing()) return stopped(RebaseStop::Kept, error, held_changes(*look));
    if (auto why = take_back_refusal(root, *look)) return unchecked(std::move(*why));

    run_before_take_back();
    const TakeBack back = take_back(root, *look);
    if (back.how == TakeBack::Failed) return stopped(RebaseStop::Stuck, velto::format("{}\n撤销变基失败：{}", error, back.git_said));
    if (back.how == TakeBack::Refused) {
        // What git refused for is what the stop holds now.
        const std::string text = velto::format("{}\n{}", error, back.git_said);
        auto now = look_at_stop(root);
        if (!now) return unchecked(now.error());
        if (now->loses_nothing()) return stopped(RebaseStop::Stuck, velto::format("{}\n撤销变基失败：{}", error, back.git_said));
        return stopped(RebaseStop::Kept, text, held_changes(*now));
    }
    // git's hints tell how to go on with the rebase that is gone now.
    std::string reason;
    for_each_line(error, [&](std::string_view line) {
        if (!line.starts_with("hint:")) reason.append(line).append("\n");
    });
    if (!back.stash.empty()) {
        StopChanges changes;
        changes.stash = back.stash;
        return stopped(RebaseStop::TakenBackStashKept, velto::format("{}{}", reason, back.git_said), changes);
    }
    auto after = read_pull_start(root);
    if (!after || *after != before || rebase_in_progress(root)) return stopped(RebaseStop::TakenBackChanged, reason);
    return stopped(RebaseStop::TakenBack, reason);
}

// A pull git called done (it exited with 0) is done only when git's state says so: no unmerged
// file, and the local changes it stashed before the pull put back, not kept as a new top of the
// stash list. `stash_before` is that top before the pull.
Result<SnapshotPtr> finished_pull(const fs::path& root, const std::string& stash_before) {
    const auto unreadable = [](const std::string& error) {
        return fail(std::string(kRefreshFailedPrefix) + error + "\n请点击刷新核对最新状态，避免重复执行操作。");
    };
    auto unmerged = git_bytes(root, {"ls-files", "--unmerged", "-z"});
    if (!unmerged) return unreadable(unmerged.error());
    auto stash = read_stash_top(root);
    if (!stash) return unreadable(stash.error());
    native_pull_diagnostics::UnfinishedPull left;
    left.unmerged = decoded(unmerged_paths(*unmerged));
    if (*stash != stash_before && stash->ends_with(": autostash")) left.stash = "stash@{0}";
    if (left.unmerged.empty() && left.stash.empty()) return refresh_after_mutation(root);
    return fail(pull_message(native_pull_diagnostics::diagnose_unfinished_pull(left)));
}

bool same_entry(const AuthEntry& a, const AuthEntry& b) {
    return a.legacy_vault_key == b.legacy_vault_key && a.url == b.url && a.username == b.username;
}

bool contains_entry(const std::vector<AuthEntry>& list, const AuthEntry& entry) {
    for (const auto& e : list) {
        if (same_entry(e, entry)) return true;
    }
    return false;
}

}  // namespace

void wipe_secret(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

EnvPairs token_header_env(std::string_view url, std::string_view header, bool no_empty_auth) {
    const std::string scoped = "http." + std::string(url);
    // A generic empty value clears only what less specific keys set: git prefers a URL-scoped key
    // of the user's configuration over a later generic one, so the resets are repeated under the
    // remote's own address, which no other key can outrank.
    std::vector<EnvPair> entries = {{"credential.helper", ""}, {"http.extraHeader", ""}, {"http.followRedirects", "false"}};
    if (no_empty_auth) entries.push_back({"http.emptyAuth", "false"});
    entries.insert(entries.end(), {{scoped + ".extraHeader", ""},
                                   {scoped + ".followRedirects", "false"},
                                   {scoped + ".extraHeader", std::string(header)}});
    // git reads trace2 targets from the system and global configuration before anything else, and a
    // trace there with "trace2.configParams" would copy the header into a file on every run. Only
    // the environment outranks those files, and an empty value there counts as unset: "0" is what
    // switches each of the three targets off.
    EnvPairs env = {{"GIT_TRACE2", "0"}, {"GIT_TRACE2_EVENT", "0"}, {"GIT_TRACE2_PERF", "0"}};
    env.push_back({"GIT_CONFIG_COUNT", std::to_string(entries.size())});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        env.push_back({"GIT_CONFIG_KEY_" + std::to_string(i), std::move(entries[i].first)});
        env.push_back({"GIT_CONFIG_VALUE_" + std::to_string(i), std::move(entries[i].second)});
    }
    return env;
}

std::string basic_authorization(std::string_view login, std::string_view token) {
    std::string pair;
    pair.reserve(login.size() + 1 + token.size());
    pair.append(login).append(":").append(token);
    std::string header = "Authorization: Basic " + base64_encode(pair);
    wipe_secret(pair);
    return header;
}

bool is_safe_ref_name(std::string_view name) {
    return !name.starts_with('-') && name.find_first_of("\r\n") == std::string_view::npos;
}

Result<std::string> authenticated_git(const fs::path& root, const Args& args, const IdentityProfile* identity,
                                      std::string_view remote_url, const EnvPairs& extra) {
    if (!identity || identity->effective_auth_entries().empty()) return git_owned_env(root, args, extra);
    const std::string lowered = unicode::ascii_lower(remote_url);
    if (lowered.size() < 8 || !lowered.starts_with("https://")) return git_owned_env(root, args, extra);

    // Read afresh on every run: a token saved a moment ago on the configuration page counts at once.
    auto store = native_identity::IdentityStore::load_default();
    if (!store) return fail(store.error().display());
    auto credential = store->token_for_remote(*identity, remote_url);
    if (!credential) return fail(credential.error().display());
    if (!*credential) return fail(std::string(kNoToken));
    auto& [login, token] = **credential;
    std::string header = basic_authorization(login, token);
    wipe_secret(token);

    EnvPairs env = extra;
    // The header's value stays the last pair, where it is wiped.
    std::ranges::move(token_header_env(unicode::trim(remote_url), header, false), std::back_inserter(env));
    wipe_secret(header);
    auto result = git_owned_env(root, args, env);
    wipe_secret(env.back().second);
    return result;
}

Result<std::string> explained_authenticated_git(const fs::path& root, const Args& args, const IdentityProfile* identity,
                                                std::string_view remote_url) {
    auto result = authenticated_git(root, args, identity, remote_url);
    if (!result) return fail(native_monitor::explain_failed_run(result.error(), identity));
    return result;
}

EnvPairs committer_env(const IdentityProfile* identity) {
    if (!identity) return {};
    return {{"GIT_COMMITTER_NAME", identity->name}, {"GIT_COMMITTER_EMAIL", identity->email}};
}

Args pull_args(std::string_view remote, std::string_view branch) {
    return {"pull", "--rebase", std::string(remote), std::string(branch)};
}

Args fast_forward_pull_args(std::string_view remote, std::string_view branch) {
    return {"pull", "--no-rebase", "--ff-only", std::string(remote), std::string(branch)};
}

Result<SnapshotPtr> run_remote(std::string path, std::string remote, std::string branch,
                               std::optional<IdentityProfile> identity) {
    auto root = checked_root(path);
    if (!root) return fail(root.error());
    if (rebase_in_progress(*root)) return fail(pull_failure("仓库已有未完成的变基。", true));

    if (!is_safe_ref_name(remote)) return fail(pull_failure_in(*root, "当前分支的远程名称无效；请检查仓库远程配置。"));
    if (!is_safe_ref_name(branch)) return fail(pull_failure_in(*root, "当前分支的上游分支名称无效；请检查仓库上游配置。"));
    auto read_url = git_text(*root, {"remote", "get-url", remote});
    if (!read_url) return fail(pull_failure_in(*root, read_url.error()));
    const std::string url(unicode::trim(*read_url));

    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto stash_before = read_stash_top(*root);
    if (!stash_before) return fail(pull_failure_in(*root, stash_before.error(), who));
    auto fast_forward = authenticated_git(*root, fast_forward_pull_args(remote, branch), who, url);
    if (!fast_forward) {
        if (unicode::ascii_lower(fast_forward.error()).find("not possible to fast-forward") == std::string::npos) {
            return fail(pull_failure_in(*root, fast_forward.error(), who));
        }
        auto before = read_pull_start(*root);
        if (!before) return fail(pull_failure_in(*root, before.error(), who));
        auto pulled = authenticated_git(*root, pull_args(remote, branch), who, url, committer_env(who));
        if (!pulled) return fail(failed_rebase_pull(*root, pulled.error(), *before, who));
    }
    // Its failures are finished messages: the pull's own diagnosis, or the refresh's.
    return finished_pull(*root, *stash_before);
}

Result<SnapshotPtr> clone_repo(std::string url, std::string target, std::optional<IdentityProfile> identity) {
    const std::string trimmed_url(unicode::trim(url));
    if (!(trimmed_url.starts_with("https://") || trimmed_url.starts_with("http://") ||
          trimmed_url.starts_with("ssh://") || trimmed_url.starts_with("git@"))) {
        return fail("远程地址必须以 HTTPS、HTTP、SSH 或 git@ 开头。");
    }
    if (unicode::trim(target).empty()) return fail("请输入克隆目标目录。");
    // An existing empty folder is cloned into under its own name, a trailing blank and all.
    fs::path dest(path_as_named(target));
    std::error_code ec;
    if (dest.is_relative()) {
        fs::path cwd = fs::current_path(ec);
        if (ec) return fail("无法读取当前目录：" + ec.message());
        dest = cwd / dest;
    }
    // "a/b/" names the folder "b": without the trailing separators the last component is the name.
    std::string text = dest.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    dest = fs::path(text);

    if (fs::exists(dest, ec)) {
        fs::directory_iterator entries(dest, ec);
        if (ec || entries != fs::directory_iterator()) return fail("克隆目标不是空目录：" + dest.string());
    }
    const bool has_parent = dest.has_relative_path();
    const fs::path parent = dest.parent_path();
    if (has_parent) {
        fs::create_directories(parent, ec);
        if (ec) return fail("无法创建目标目录：" + ec.message());
    }
    if (!has_parent) return fail("克隆目标没有父目录。");
    const std::string name = dest.filename().string();
    if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) {
        return fail("克隆目标目录无效。");
    }

    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto cloned = explained_authenticated_git(parent, {"clone", "--", trimmed_url, name}, who, trimmed_url);
    if (!cloned) return fail(cloned.error());
    auto root = checked_root(dest.string());
    if (!root) return fail(std::string(kRefreshFailedPrefix) + root.error() + "\n请打开克隆目录核对结果。");
    return refresh_after_mutation(*root);
}

bool rebase_in_progress(const fs::path& root) {
    // A patch series of `git am` keeps its state in git's rebase folder too, and blocks a rebasing
    // pull as a rebase does. When git cannot be asked, the pull itself meets git's own refusal.
    auto state = operation_state(root);
    return state && (state->rebase || state->am);
}

std::string pull_failure(std::string_view error, bool rebase_in_progress, const IdentityProfile* identity) {
    return pull_message(native_pull_diagnostics::diagnose(error, rebase_in_progress, identity));
}

Result<void> binding_target_unchanged(const std::string& repo_path, std::string_view expected_url,
                                      const std::vector<AuthEntry>& expected_entries, const IdentityProfile& identity) {
    const auto now = identity.effective_auth_entries();
    bool same = now.size() == expected_entries.size();
    for (std::size_t i = 0; same && i < now.size(); ++i) same = same_entry(now[i], expected_entries[i]);
    static_assert(kAuthEntriesChangedDuringProbe.starts_with(kChangedDuringProbePrefix));
    if (!same) return fail(std::string(kAuthEntriesChangedDuringProbe));
    auto url = native_identity_probe::identity_remote_url(repo_path);
    if (!url) {
        return fail(velto::format("{}无法再读取当前仓库的 HTTPS 远程：{} 请重新验证关联。", kChangedDuringProbePrefix,
                                  url.error()));
    }
    if (*url != expected_url) return fail(std::string(kChangedDuringProbePrefix) + "当前仓库的远程地址已变更，请重新验证关联。");
    return {};
}

std::vector<std::string> changed_auth_scope_urls(const std::vector<AuthEntry>& first,
                                                 const std::vector<AuthEntry>& second) {
    std::vector<std::string> urls;
    for (const auto& e : first) {
        if (!contains_entry(second, e)) urls.push_back(e.url);
    }
    for (const auto& e : second) {
        if (!contains_entry(first, e)) urls.push_back(e.url);
    }
    return urls;
}

bool recent_repo_has_git_metadata(const std::string& path) {
    std::error_code ec;
    const fs::path folder(path);
    if (!fs::is_directory(folder, ec) || ec) return false;
    bool found = fs::exists(folder / ".git", ec);
    return found && !ec;
}

std::vector<std::string_view> non_blank_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) {
        if (!unicode::trim(line).empty()) lines.push_back(line);
    });
    return lines;
}

Result<std::optional<std::string>> single_remote_url(const fs::path& root, std::string_view remote) {
    if (!is_safe_ref_name(remote) || remote.empty()) return fail("远程名称无效。");
    auto fetch = git_owned(root, {"remote", "get-url", "--all", std::string(remote)});
    if (!fetch) return fail(fetch.error());
    auto push = git_owned(root, {"remote", "get-url", "--push", "--all", std::string(remote)});
    if (!push) return fail(push.error());
    auto fetch_lines = non_blank_lines(*fetch);
    auto push_lines = non_blank_lines(*push);
    if (fetch_lines.size() != 1 || push_lines.size() != 1 || fetch_lines[0] != push_lines[0]) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>{std::string(fetch_lines[0])};
}

Result<std::string> remote_url(const fs::path& root, std::string_view remote) {
    auto url = single_remote_url(root, remote);
    if (!url) return fail(url.error());
    if (!*url) return fail("此远程配置了多个地址或单独的推送地址，无法安全校验选择性推送目标。");
    return std::move(**url);
}

}  // namespace velto

namespace velto::remote_testing {
void before_take_back(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_take_back = std::move(hook);
}
}  // namespace velto::remote_testing
