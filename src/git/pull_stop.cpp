#include "git/pull_stop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "git/operation_state.h"
#include "git/pull_diagnostics.h"
#include "git/remote.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;
using native_identity::IdentityProfile;
using native_pull_diagnostics::RebaseStop;
using native_pull_diagnostics::StopChanges;

namespace {

std::string pull_message(const native_pull_diagnostics::Diagnosis& d) {
    return std::string(kPullFailedPrefix) + d.title + "\n\n" + d.message;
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

bool full_hex_id(std::string_view id) {
    return (id.size() == 40 || id.size() == 64) &&
           std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A commit id git printed on a line of its own; none when it is not one.
std::optional<std::string> printed_id(const Result<std::string>& printed) {
    if (!printed) return std::nullopt;
    std::string id(unicode::trim(*printed));
    if (!full_hex_id(id)) return std::nullopt;
    return id;
}

// ---- the rebase's own record ------------------------------------------------------------------

// Where git keeps the state of the rebase in progress (none: no rebase).
Result<std::optional<fs::path>> rebase_state_dir(const fs::path& root) {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
        auto located = git_bytes(root, {"rev-parse", "--git-path", name});
        if (!located) return fail(located.error());
        std::string_view line = *located;
        if (line.ends_with('\n')) line.remove_suffix(1);
        fs::path p{std::string(line)};
        if (p.is_relative()) p = root / p;
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() == fs::file_type::directory) return std::optional(p);
    }
    return std::optional<fs::path>();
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
    auto commit = printed_id(git_owned(root, {"rev-parse", "--verify", "--quiet", id + "^{commit}"}));
    if (!commit) return fail("变基记录的起点（orig-head）不是提交");
    return *commit;
}

// ---- what the rebase changed itself ------------------------------------------------------------

// "<old mode> <old id> <new mode> <new id>" of each path a change touches.
using ChangeMap = std::map<std::string, std::string>;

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

// Whether `pick`, merged onto `head` as a pick merges it (its parent the base, `head` ours, the
// pick theirs), gives exactly `index_tree`. git writes a pick that meets upstream's changes to the
// same files as that merge, so its blobs are no longer the pick's own. The merge runs on git's
// object store only: a commit with `head`'s tree on the pick's parent makes that parent the merge
// base, and neither it nor the merged tree is named by any ref.
Result<bool> merges_to(const fs::path& root, const std::string& pick, const std::string& head,
                       const std::string& index_tree) {
    // A fixed author and date: the same inputs always give the same object, whoever asks.
    const EnvPairs fixed = {{"GIT_AUTHOR_NAME", "velto"},     {"GIT_AUTHOR_EMAIL", "velto@localhost"},
                            {"GIT_AUTHOR_DATE", "@0 +0000"},  {"GIT_COMMITTER_NAME", "velto"},
                            {"GIT_COMMITTER_EMAIL", "velto@localhost"}, {"GIT_COMMITTER_DATE", "@0 +0000"}};
    auto parent = printed_id(git_owned(root, {"rev-parse", "--verify", "--quiet", pick + "^1^{commit}"}));
    if (!parent) return false;  // a root commit: no base to merge from
    auto base = git_bytes(root, {"commit-tree", "--no-gpg-sign", "-p", *parent, "-m", "velto: merge base", head + "^{tree}"},
                          fixed);
    if (!base) return fail(base.error());
    const std::string ours(unicode::trim(*base));
    auto merged = command_output_with_env_timeout(root, {"merge-tree", "--write-tree", "--no-messages", ours, pick}, fixed,
                                                  kGitTimeout);
    if (!merged) return fail(merged.error());
    // Exit 1 is a merge with conflicts: not what a pick that stopped without one wrote.
    if (!merged->success()) return false;
    return std::string_view(merged->out).substr(0, merged->out.find('\n')) == index_tree;
}

// Whether the index's difference from HEAD is one commit being replayed, as git picks it: exactly
// that commit's changes, or that commit merged onto HEAD (the pick git names as stopped on).
// Then every staged byte comes from the rebase.
Result<bool> index_is_one_pick(const fs::path& root, const ChangeMap& staged, const std::string& orig,
                               const std::string& head) {
    // A rebase replays at most this many before it stops for any reason but the last; a longer
    // list without git's own mark is not searched.
    constexpr std::size_t kCandidates = 256;
    auto listed = git_owned(root, {"rev-list", "--no-merges", orig, "^HEAD"});
    if (!listed) return fail(listed.error());
    std::vector<std::string> candidates;
    for_each_line(*listed, [&](std::string_view line) {
        if (!unicode::trim(line).empty()) candidates.emplace_back(unicode::trim(line));
    });
    // The pick git names: REBASE_HEAD where it stopped on its own, CHERRY_PICK_HEAD where it was
    // ended inside the pick (the time-out); either only as one of the commits being replayed.
    std::optional<std::string> named;
    for (const char* ref : {"REBASE_HEAD^{commit}", "CHERRY_PICK_HEAD^{commit}"}) {
        named = printed_id(git_owned(root, {"rev-parse", "--verify", "--quiet", ref}));
        if (named && std::ranges::find(candidates, *named) != candidates.end()) break;
        named.reset();
    }
    if (named) {
        auto at = std::ranges::find(candidates, *named);
        std::rotate(candidates.begin(), at, at + 1);
    }
    if (candidates.size() > kCandidates) candidates.resize(kCandidates);
    for (const auto& c : candidates) {
        auto changes = tree_changes(root, {c});
        if (!changes) return fail(changes.error());
        if (*changes == staged) return true;
    }
    if (!named) return false;
    auto tree = git_owned(root, {"write-tree"});
    if (!tree) return fail(tree.error());
    return merges_to(root, *named, head, std::string(unicode::trim(*tree)));
}

// ---- what stands in the way of going back ------------------------------------------------------

// Whether `path` (below the work tree) holds something the two-way merge to orig-head would have
// to write over where orig-head has a file at `written`: walked from `from` (a folder all of whose
// entries are untracked) down to `written`. A file or link where orig-head has a folder is in the
// way; so is anything at `written` itself but an empty folder. Reads the file system only.
std::optional<std::string> in_the_way_below(const fs::path& root, std::string_view from, std::string_view written) {
    std::size_t at = from.size();
    for (;;) {
        const std::size_t slash = written.find('/', at + 1);
        const std::string_view here = written.substr(0, slash);
        struct stat st {};
        if (::lstat((root / std::string(here)).c_str(), &st) != 0) return std::nullopt;  // nothing there
        if (slash == std::string_view::npos) {
            if (!S_ISDIR(st.st_mode)) return std::string(here);
            std::error_code ec;
            fs::directory_iterator entries(root / std::string(here), ec);
            if (ec || entries != fs::directory_iterator()) return std::string(here);
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode)) return std::string(here);
        at = slash;
    }
}

// Untracked and ignored entries ("ls-files --others --directory -z", a folder as "name/") that
// stand where going back to orig-head writes one of `written` (paths orig-head has and the index
// lacks): an entry at one of those very paths, an entry inside one of them (where orig-head has a
// file), or a file where orig-head has a folder. A listed folder only leads to a path orig-head
// adds below it: what stands in the way there is looked up, never the folder's other files (an
// untracked draft beside a file a later commit adds is in nobody's way).
std::vector<std::string> in_the_way(const fs::path& root, std::string_view others, const std::set<std::string>& written) {
    std::vector<std::string> found;
    for (std::string_view entry : nul_records(others)) {
        const bool folder = entry.ends_with('/');
        std::string_view path = entry;
        if (folder) path.remove_suffix(1);
        if (path.empty()) continue;
        bool hit = written.contains(std::string(path));
        for (std::size_t slash = path.find('/'); !hit && slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            hit = written.contains(std::string(path.substr(0, slash)));
        }
        if (hit) {
            found.emplace_back(entry);
            continue;
        }
        const std::string below = std::string(path) + "/";
        for (auto next = written.lower_bound(below); next != written.end() && next->starts_with(below); ++next) {
            if (!folder) {
                found.emplace_back(entry);  // a file where orig-head has a folder
                break;
            }
            if (auto in = in_the_way_below(root, path, *next)) {
                if (found.empty() || found.back() != *in) found.push_back(std::move(*in));
            }
        }
    }
    return found;
}

// Which of `paths` (untracked, in the way, a folder as "name/") git ignores: a copy made with
// "git stash -u" leaves those.
Result<std::set<std::string>> ignored_among(const fs::path& root, const std::vector<std::string>& paths) {
    std::set<std::string> ignored;
    if (paths.empty()) return ignored;
    Args args = {"--literal-pathspecs", "ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto listed = git_bytes(root, args);
    if (!listed) return fail(listed.error());
    std::set<std::string_view> named;
    for (std::string_view p : nul_records(*listed)) named.insert(p);
    for (const auto& p : paths) {
        if (named.contains(p)) ignored.insert(p);
    }
    return ignored;
}

// A submodule whose checkout only the rebase left behind: git moved its commit in the index with
// upstream's and left the checkout where it was, at the commit orig-head records for it, with
// nothing changed inside. The abort and the take-back move the index back and leave the checkout
// alone, so it is nobody's change. `sub` is the status's "S<c><m><u>" field.
Result<bool> moved_by_the_rebase_only(const fs::path& root, std::string_view sub, const std::string& path,
                                      const std::string& orig) {
    if (sub != "SC..") return false;
    auto recorded = git_bytes(root, {"--literal-pathspecs", "ls-tree", "-z", "--full-tree", orig, "--", path});
    if (!recorded) return fail(recorded.error());
    const auto records = nul_records(*recorded);
    // "160000 commit <id>\t<path>"
    if (records.size() != 1 || !records[0].starts_with("160000 commit ")) return false;
    const std::string_view rest = records[0].substr(14);
    const std::size_t tab = rest.find('\t');
    if (tab == std::string_view::npos || rest.substr(tab + 1) != path) return false;
    const std::string_view gitlink = rest.substr(0, tab);
    // The submodule's own repository, named outright: a missing one never leads git to the
    // repository around it.
    auto checked_out = printed_id(git_owned(root, {"--git-dir=" + (root / path / ".git").string(), "rev-parse", "--verify",
                                                   "--quiet", "HEAD^{commit}"}));
    return checked_out && *checked_out == gitlink;
}

// What a stopped rebase holds against its abort, a hard reset to the commit the rebase started
// from: that reset rewrites every tracked file, and writes over untracked and ignored files that
// stand where that commit has files (git refuses for untracked ones, not for ignored ones). And
// what taking it back goes by, as git recorded and showed it at the look.
struct StopLook {
    std::vector<std::string> unstaged, staged, untracked, ignored;  // git's bytes
    bool staged_is_the_pick = false;  // the index differs from HEAD by one replayed commit, as git picks it
    bool autostash = false;
    std::string head;          // the commit the rebase stopped at
    std::string orig;          // the commit it started from (orig-head)
    std::string branch;        // the branch it rebases (head-name); none when not a branch's full name
    std::string autostash_id;  // the stash commit git keeps in the state; none when unreadable
    ChangeMap staged_changes;  // the index against `head`
    bool loses_nothing() const {
        return unstaged.empty() && untracked.empty() && ignored.empty() && (staged.empty() || staged_is_the_pick);
    }
};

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
            if (f[1][1] == '.') continue;
            auto rebases = moved_by_the_rebase_only(root, f[2], path, look.orig);
            if (!rebases) return fail(rebases.error());
            if (!*rebases) look.unstaged.push_back(path);
        } else if (record.starts_with("2 ") || record.starts_with("u ")) {
            // Renames are switched off and unmerged entries were ruled out before; either means a
            // change nothing here proves, so it counts as the user's.
            unreadable = true;
        }
    }
    if (unreadable) return fail("无法读取 Git 的状态输出");
    if (!staged.empty()) {
        auto pick = index_is_one_pick(root, staged, look.orig, look.head);
        if (!pick) return fail(pick.error());
        look.staged_is_the_pick = *pick;
    }

    auto written = git_bytes(root, {"diff-index", "--cached", "-z", "--no-renames", "--name-only", "--diff-filter=D", look.orig, "--"});
    if (!written) return fail(written.error());
    std::set<std::string> paths;
    for (std::string_view p : nul_records(*written)) paths.emplace(p);
    if (!paths.empty()) {
        // Without the standard excludes: ignored files are listed too, as the abort writes over them.
        auto others = git_bytes(root, {"ls-files", "-z", "--others", "--directory", "--no-empty-directory"});
        if (!others) return fail(others.error());
        std::vector<std::string> found = in_the_way(root, *others, paths);
        auto ignored = ignored_among(root, found);
        if (!ignored) return fail(ignored.error());
        for (auto& p : found) (ignored->contains(p) ? look.ignored : look.untracked).push_back(std::move(p));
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
    auto tip = printed_id(git_owned(root, {"rev-parse", "--verify", "--quiet", look.branch + "^{commit}"}));
    if (!tip || *tip != look.orig) {
        return velto::format("分支 {} 已不在变基记录的起点（orig-head）", unicode::from_utf8_lossy(name));
    }
    return std::nullopt;
}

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

// Puts the autostash `id`, which git has just moved into the stash list, back into the work tree
// as the abort puts it back (applied without its index). Where that fails, git keeps the entry;
// the answer then names it (or the stash commit, when the list lacks it), with git's words.
struct StashBack {
    std::string stash;     // none: put back
    std::string git_said;
};
StashBack pop_autostash(const fs::path& root, const std::string& id) {
    auto entry = stash_entry(root, id);
    if (!entry) return {id, "自动暂存不在 stash 列表中"};
    if (auto popped = git_owned(root, {"stash", "pop", "-q", *entry}); !popped) {
        return {stash_entry(root, id).value_or(id), popped.error()};
    }
    return {};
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
    auto tree = git_owned(root, {"write-tree"});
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
    auto on = git_owned(root, {"symbolic-ref", "-q", "HEAD"});
    const std::string at_id = printed_id(git_owned(root, {"rev-parse", "--verify", "--quiet", "HEAD"})).value_or("");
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
    if (auto named = printed_id(git_owned(root, {"rev-parse", "--verify", "--quiet", "REBASE_HEAD"}))) {
        (void)git_bytes(root, {"update-ref", "--no-deref", "-d", "REBASE_HEAD", *named});
    }
    TakeBack done{TakeBack::Done, {}, {}};
    if (!look.autostash) return done;
    StashBack back = pop_autostash(root, look.autostash_id);
    done.stash = std::move(back.stash);
    done.git_said = std::move(back.git_said);
    return done;
}

// A rebase git refused before it began (a pre-rebase hook said no) after it had stashed the local
// changes: git 2.39 leaves its state folder holding the autostash alone, with HEAD, the index and
// the work tree clean at the commit the pull started from. Neither continuing nor aborting that
// rebase gives the changes back; "rebase --quit" moves the autostash into the stash list and ends
// the state. The id of that autostash, when this is such a state.
Result<std::optional<std::string>> autostash_of_unbegun_rebase(const fs::path& root, const PullStart& before) {
    auto state = rebase_state_dir(root);
    if (!state) return fail(state.error());
    if (!*state) return std::optional<std::string>();
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(**state, ec)) names.push_back(entry.path().filename().string());
    if (ec || names != std::vector<std::string>{"autostash"}) return std::optional<std::string>();
    auto id = state_line(**state, "autostash");
    if (!id || !full_hex_id(*id)) return std::optional<std::string>();
    auto now = read_pull_start(root);
    if (!now) return fail(now.error());
    // HEAD where the pull found it; the work tree is checked by git's own pop.
    if (now->head != before.head) return std::optional<std::string>();
    return std::optional(*id);
}

// Gives back the autostash of a rebase that never began.
std::string give_back_autostash(const fs::path& root, std::string_view error, const std::string& id, const PullStart& before) {
    const auto said = [&](RebaseStop how, const std::string& stash, std::string_view more) {
        StopChanges changes;
        changes.stash = stash;
        const std::string text = more.empty() ? std::string(error) : velto::format("{}\n{}", error, more);
        return pull_message(native_pull_diagnostics::diagnose_stopped_rebase(text, how, changes));
    };
    auto live = LiveWork::enter(Work::Writes);
    if (!live) return said(RebaseStop::Stuck, {}, live.error());
    if (auto quit = git_owned(root, {"rebase", "--quit"}); !quit) return said(RebaseStop::Stuck, {}, quit.error());
    const StashBack back = pop_autostash(root, id);
    if (!back.stash.empty()) return said(RebaseStop::NotBegunStashKept, back.stash, back.git_said);
    auto after = read_pull_start(root);
    if (!after || *after != before) return said(RebaseStop::TakenBackChanged, {}, {});
    return said(RebaseStop::NotBegun, {}, {});
}

// The changes of `look` as the message names them.
StopChanges held_changes(const StopLook& look) {
    StopChanges changes;
    changes.unstaged = decoded(look.unstaged);
    if (!look.staged_is_the_pick) changes.staged = decoded(look.staged);
    changes.pick_staged = look.staged_is_the_pick && !look.staged.empty();
    changes.untracked = decoded(look.untracked);
    changes.ignored = decoded(look.ignored);
    changes.autostash = look.autostash;
    return changes;
}

}  // namespace

Result<PullStart> read_pull_start(const fs::path& root) {
    auto head = git_bytes(root, {"rev-parse", "HEAD", "--symbolic-full-name", "HEAD"});
    if (!head) return fail(head.error());
    auto status = git_bytes(root, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    if (!status) return fail(status.error());
    return PullStart{std::move(*head), std::move(*status)};
}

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

std::string pull_failure_at(const fs::path& root, std::string_view error, const IdentityProfile* who) {
    if (error.starts_with(kRefreshFailedPrefix)) return std::string(error);
    // When git cannot be asked, the text alone decides.
    const OperationState under_way = operation_state(root).value_or(OperationState{});
    return pull_message(native_pull_diagnostics::diagnose(error, under_way, who));
}

std::string failed_rebase_pull(const fs::path& root, std::string_view error, const PullStart& before, const IdentityProfile* who) {
    // Failed before its rebase began, or after it ended: nothing to take back.
    if (!rebase_in_progress(root)) return pull_failure_at(root, error, who);
    const auto stopped = [&](RebaseStop how, std::string_view text, const StopChanges& changes = {}) {
        return pull_message(native_pull_diagnostics::diagnose_stopped_rebase(text, how, changes));
    };
    const auto unchecked = [&](std::string why) {
        StopChanges changes;
        changes.unchecked = std::move(why);
        return stopped(RebaseStop::Kept, error, changes);
    };
    auto unbegun = autostash_of_unbegun_rebase(root, before);
    if (!unbegun) return unchecked(unbegun.error());
    if (*unbegun) return give_back_autostash(root, error, **unbegun, before);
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

}  // namespace velto

namespace velto::pull_stop_testing {
void before_take_back(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_take_back = std::move(hook);
}
}  // namespace velto::pull_stop_testing
