#include "git/operation_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnreadable = "无法检查 Git 操作状态。";

// The places git's status looks at, in the order asked.
enum Place { MergeHead, RebaseApply, Applying, RebaseMerge, CherryPickHead, RevertHead, Todo, BisectLog, Places };
constexpr const char* kPlaceNames[Places] = {"MERGE_HEAD",   "rebase-apply",     "rebase-apply/applying",
                                             "rebase-merge", "CHERRY_PICK_HEAD", "REVERT_HEAD",
                                             "sequencer/todo", "BISECT_LOG"};

Args with_options(std::span<const std::string_view> options, std::initializer_list<std::string_view> args) {
    Args out(options.begin(), options.end());
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// A path git printed, taken from the work tree it ran in when relative. Bytes as git wrote them:
// a folder name that is not UTF-8 must still name the same folder.
fs::path from_root(const fs::path& root, std::string_view printed) {
    fs::path p{std::string(printed)};
    return p.is_absolute() ? p : root / p;
}

// Where git keeps each place for this work tree: a linked work tree has its own, and git alone
// knows which names it shares with the main one. One run answers all, a line each; a path that
// holds a line break itself is asked for alone.
Result<std::vector<fs::path>> places(const fs::path& root, std::span<const std::string_view> options) {
    Args all(options.begin(), options.end());
    all.emplace_back("rev-parse");
    for (const char* name : kPlaceNames) all.insert(all.end(), {"--git-path", name});
    auto printed = git_bytes(root, all);
    if (!printed) return fail(printed.error());
    std::vector<fs::path> out;
    std::string_view rest = *printed;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        out.push_back(from_root(root, rest.substr(0, nl)));
        rest.remove_prefix(nl + 1);
    }
    if (out.size() == Places && rest.empty()) return out;

    out.clear();
    for (const char* name : kPlaceNames) {
        auto one = git_bytes(root, with_options(options, {"rev-parse", "--git-path", name}));
        if (!one) return fail(one.error());
        std::string_view line = *one;
        if (!line.ends_with('\n') || line.size() < 2) return fail(kUnreadable);
        line.remove_suffix(1);
        out.push_back(from_root(root, line));
    }
    return out;
}

// Whether anything stands at `path`, followed through links, as git's stat() asks.
Result<bool> present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(kUnreadable);
}

// Whether the pseudo-ref `name`, whose file exists, names an object: a file of another content is
// no operation to git.
Result<bool> resolves(const fs::path& root, std::span<const std::string_view> options, std::string_view name) {
    const Args args = with_options(options, {"rev-parse", "-q", "--verify", name});
    auto out = command_output_with_env_timeout(root, args, {}, kGitTimeout);
    if (!out) return fail(out.error());
    if (out->success()) return true;
    // Quiet verification says "no" by exit 1 alone.
    if (WIFEXITED(out->status) && WEXITSTATUS(out->status) == 1 && unicode::trim(out->err).empty()) return false;
    return fail(git_error(args, *out));
}

enum class Sequenced { Nothing, Pick, Revert };

// The command the sequencer would go on with: the first word of its list after blank space, when
// it is "pick" (or its short "p") or "revert" followed by a blank or a tab. Only the list's head
// is read; a long sequence does not make the check dearer. A folder there is no list (git cannot
// read one either); a FIFO or a device is not looked into.
Result<Sequenced> next_sequenced(const fs::path& todo) {
    Fd fd(::open(todo.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return Sequenced::Nothing;
        return fail(kUnreadable);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(kUnreadable);
    if (S_ISDIR(st.st_mode)) return Sequenced::Nothing;
    if (!S_ISREG(st.st_mode)) return fail(kUnreadable);

    constexpr std::size_t kHead = 64 * 1024;
    std::string head(kHead, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(kUnreadable);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const bool whole = got < head.size();
    head.resize(got);

    std::string_view text = head;
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        if (!whole) return fail(kUnreadable);
        return Sequenced::Nothing;
    }
    text.remove_prefix(start);
    // The longest command and the blank after it must lie within what was read.
    if (!whole && text.size() <= std::string_view("revert").size()) return fail(kUnreadable);
    auto command = [&](std::string_view word) {
        return text.size() > word.size() && text.starts_with(word) && (text[word.size()] == ' ' || text[word.size()] == '\t');
    };
    if (command("pick") || command("p")) return Sequenced::Pick;
    if (command("revert")) return Sequenced::Revert;
    return Sequenced::Nothing;
}

}  // namespace

Result<OperationState> operation_state(const fs::path& root, std::span<const std::string_view> options) {
    auto at = places(root, options);
    if (!at) return fail(at.error());
    bool here[Places] = {};
    for (int i = 0; i < Places; ++i) {
        auto found = present((*at)[i]);
        if (!found) return fail(found.error());
        here[i] = *found;
    }

    OperationState s;
    // git's order: a merge first (a rebase around it still counts), else a rebase or a patch
    // series, else a cherry-pick by its ref; a bisect, a revert and the sequencer's list apart.
    s.merge = here[MergeHead];
    if (here[RebaseApply]) {
        s.am = here[Applying];
        s.rebase = !here[Applying];
    } else {
        s.rebase = here[RebaseMerge];
    }
    if (!s.merge && !s.rebase && !s.am && here[CherryPickHead]) {
        auto named = resolves(root, options, "CHERRY_PICK_HEAD");
        if (!named) return fail(named.error());
        s.cherry_pick = *named;
    }
    s.bisect = here[BisectLog];
    if (here[RevertHead]) {
        auto named = resolves(root, options, "REVERT_HEAD");
        if (!named) return fail(named.error());
        s.revert = *named;
    }
    if (here[Todo]) {
        auto next = next_sequenced((*at)[Todo]);
        if (!next) return fail(next.error());
        if (*next == Sequenced::Pick) s.cherry_pick = true;
        if (*next == Sequenced::Revert) s.revert = true;
    }
    return s;
}

std::string_view operation_name(const OperationState& s) {
    if (s.am) return "补丁应用（git am）";
    if (s.rebase) return "变基";
    if (s.merge) return "合并";
    if (s.cherry_pick) return "拣选";
    if (s.revert) return "还原";
    if (s.bisect) return "二分查找（git bisect）";
    return {};
}

}  // namespace velto
