// `native_history`'s diff loaders.
#include "worktree/history_diff_loaders.h"

#include <sstream>

#include "git/runner.h"
#include "git/snapshot.h"
#include "git/untracked_diff.h"
#include "util/format.h"
#include "util/unicode.h"
#include "worktree/diff_view_hunks.h"

namespace velto::native_history {

namespace fs = std::filesystem;

namespace {

// Cuts at each NUL and drops empty pieces, so the NUL that ends git's "-z" output adds no extra
// field: "M\0a.txt\0" gives "M" and "a.txt", and empty output gives no fields. The results are
// views into `output`, which has to outlive them.
std::vector<std::string_view> nul_fields(std::string_view output) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= output.size()) {
        std::size_t nul = output.find('\0', pos);
        std::size_t end = nul == std::string_view::npos ? output.size() : nul;
        if (end > pos) out.push_back(output.substr(pos, end - pos));
        if (nul == std::string_view::npos) break;
        pos = nul + 1;
    }
    return out;
}

// Stops cutting once `limit` - 1 parts are out and leaves the rest whole, tabs included: with a
// limit of 3, "3\t1\ta\tb" becomes "3", "1" and "a\tb". There is always at least one part, even
// for empty text.
std::vector<std::string_view> tab_parts(std::string_view text, std::size_t limit = std::string_view::npos) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (out.size() + 1 < limit) {
        std::size_t tab = text.find('\t', pos);
        if (tab == std::string_view::npos) break;
        out.push_back(text.substr(pos, tab - pos));
        pos = tab + 1;
    }
    out.push_back(text.substr(pos));
    return out;
}

// Compares the first letter alone because git puts a similarity score behind it, as in "R100" or
// "C075".
bool rename_or_copy(std::string_view status) { return status.starts_with('R') || status.starts_with('C'); }

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

CommitFile name_status_record(std::string_view path, std::optional<std::string_view> old_path,
                              std::string_view status) {
    CommitFile file;
    file.path = std::string(path);
    if (old_path) file.old_path = std::string(*old_path);
    file.status = std::string(status);
    return file;
}

// These diffs may be cut into hunks and applied in reverse, which needs paths written literally
// behind "a/" and "b/", and a submodule shown as its one-line pointer, whatever the user's
// configuration says (core.quotePath, diff.noprefix, diff.mnemonicPrefix, diff.submodule). An
// empty context line must keep its blank (diff.suppressBlankEmpty would print it as an empty
// line, which ends the hunk early for every reader and numbers the rest wrongly), and the
// context stays at git's 3 lines whatever diff.context says, so hunks are cut where git's own
// defaults cut them.
Args patch_command(std::initializer_list<std::string> head) {
    // Order matters here: git takes "-c" before the subcommand, so these come ahead of `head`,
    // which carries the subcommand itself. The options in the loop below belong to the subcommand
    // and so follow it. Callers then add revisions, "--" and paths at the end.
    Args args = {"-c", "core.quotePath=false", "-c", "diff.suppressBlankEmpty=false"};
    args.insert(args.end(), head);
    for (const char* option : {"--src-prefix=a/", "--dst-prefix=b/", "--submodule=short", "--unified=3"}) {
        args.push_back(option);
    }
    return args;
}

// The commit's first parent, or nothing for a root commit; further parents are ignored, so a
// merge is always shown against its first parent.
Result<std::optional<std::string>> first_parent(const fs::path& root, const std::string& commit) {
    // Prints the commit's id followed by its parents' ids on one line, so the second word is the
    // first parent.
    auto out = git_owned(root, {"rev-list", "--parents", "-n", "1", commit});
    if (!out) return fail(out.error());
    std::istringstream words(*out);
    std::string self;
    std::string parent;
    // A root commit prints its own id alone, so reading the second word fails; that is a valid
    // answer, not an error.
    if (!(words >> self >> parent)) return std::optional<std::string>();
    return std::optional<std::string>(parent);
}

}  // namespace

// ---- Parsers -----------------------------------------------------------------------------

std::vector<CommitFile> parse_name_status(std::string_view output) {
    // Under "-z" the status and each path are separate fields: "M\0a\0R100\0b\0c\0" yields "a"
    // with status M after two fields, then "c" with old path "b" after three. Records whose status
    // is joined to its path by a tab are accepted too, which is why each step below advances by a
    // different amount.
    auto f = nul_fields(output);
    std::vector<CommitFile> files;
    std::size_t i = 0;
    const std::size_t n = f.size();
    while (i < n) {
        std::size_t tab = f[i].find('\t');
        bool has_tab = tab != std::string_view::npos;
        if (has_tab && tab > 0 && rename_or_copy(f[i])) {
            auto parts = tab_parts(f[i].substr(tab + 1));
            // "R100\told\tnew" is complete in one field. With just one name behind the tab, the
            // code falls through and takes the new name from the next field.
            if (parts.size() >= 2) {
                files.push_back(name_status_record(parts[1], parts[0], unicode::trim(f[i].substr(0, tab))));
                i += 1;
                continue;
            }
        }
        std::string_view status;
        std::string_view first;
        if (has_tab) {
            status = unicode::trim(f[i].substr(0, tab));
            first = f[i].substr(tab + 1);
        } else {
            status = unicode::trim(f[i]);
            // A status with no path after it is a cut-off record; it is dropped and the files read
            // so far are returned.
            if (i + 1 >= n) break;
            first = f[i + 1];
        }
        // An empty status is treated as a one-path record, so the path still appears in the list.
        if (status.empty() || !rename_or_copy(status)) {
            files.push_back(name_status_record(first, std::nullopt, status));
            i += has_tab ? 1 : 2;
            continue;
        }
        std::size_t second_at = has_tab ? i + 1 : i + 2;
        // When the output ends before the new name, the old one stands in for it, so the record
        // still has a path.
        std::string_view second = second_at < n ? f[second_at] : first;
        files.push_back(name_status_record(second, first, status));
        i += has_tab ? 2 : 3;
    }
    return files;
}

std::vector<NumstatRecord> parse_numstat(std::string_view output) {
    auto f = nul_fields(output);
    std::vector<NumstatRecord> records;
    std::size_t i = 0;
    const std::size_t n = f.size();
    while (i < n) {
        // The limit keeps a tab inside a file name as part of the path.
        auto parts = tab_parts(f[i], 3);
        if (parts.size() < 3) {
            i += 1;
            continue;
        }
        NumstatRecord record;
        // A binary file's "-" is no decimal, so the count stays empty rather than becoming 0;
        // commit_files relies on that difference.
        record.additions = native_diff_view::parse_decimal<std::uint32_t>(parts[0]);
        record.deletions = native_diff_view::parse_decimal<std::uint32_t>(parts[1]);
        if (!parts[2].empty()) {
            record.path = std::string(parts[2]);
            i += 1;
        } else if (i + 1 < n) {
            // "-z" writes a rename as the counts, an empty path, then the old and the new path.
            record.old_path = std::string(f[i + 1]);
            record.path = std::string(i + 2 < n ? f[i + 2] : f[i + 1]);
            // Steps over the counts and both names; a smaller step would read the names as records
            // of their own.
            i += 3;
        } else {
            // Counts with no name after them still make a record, with an empty path, so the
            // position of every record is kept for the merge in commit_files.
            i += 1;
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string CommitFile::status_label() const {
    // The first letter decides, so "R100" is labelled as a rename. An empty status and letters not
    // listed, such as "T", get the label for a modification.
    switch (status.empty() ? '\0' : status.front()) {
        case 'A': return "新增";
        case 'C': return "复制";
        case 'D': return "删除";
        case 'R': return "重命名";
        case 'U': return "冲突";
        default: return "修改";
    }
}

// ---- Commit diffs and files --------------------------------------------------------------

Result<std::string> commit_diff(const fs::path& root, const std::string& commit,
                                const std::optional<std::string>& path) {
    auto parent = first_parent(root, commit);
    if (!parent) return fail(parent.error());
    // With a parent, two commits are compared, which also gives a merge an ordinary two-sided
    // diff. A root commit has nothing to compare with, so "diff-tree --root" shows all its files
    // as added.
    Args args = *parent ? patch_command({"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
                                         "--patch", "--find-renames"})
                        : patch_command({"--literal-pathspecs", "diff-tree", "--no-color", "--root", "--no-commit-id",
                                         "--patch", "--find-renames", "-r"});
    if (*parent) args.push_back(**parent);
    args.push_back(commit);
    if (path) {
        // Keeps a path that looks like a revision or an option from being read as one;
        // "--literal-pathspecs" does the same for wildcards.
        args.push_back("--");
        args.push_back(*path);
    }
    auto out = git_bytes(root, args);
    if (!out) return fail(out.error());
    // An empty diff is a success with a message as its text. The message holds no hunk header, so
    // inspect_hunks returns no states for it.
    if (blank(*out)) return std::string("该提交没有可显示的文本差异（可能是空提交或二进制变更）。");
    return out;
}

Result<std::vector<CommitFile>> commit_files(const fs::path& root, const std::string& commit) {
    auto parent = first_parent(root, commit);
    if (!parent) return fail(parent.error());
    // Both listings must use the same revisions and the same rename detection, because their
    // results are paired by index. An option added to one alone could shift the counts onto other
    // files.
    auto listing = [&](const char* kind) {
        Args args = *parent ? Args{"diff", "--no-ext-diff", "--no-textconv", kind, "-z", "--find-renames", **parent}
                            : Args{"diff-tree", "--root", "--no-commit-id", kind, "-z", "-r", "--find-renames"};
        args.push_back(commit);
        return git_bytes(root, args);
    };
    auto names = listing("--name-status");
    if (!names) return fail(names.error());
    auto counts = listing("--numstat");
    if (!counts) return fail(counts.error());
    auto files = parse_name_status(*names);
    auto stats = parse_numstat(*counts);
    // Merged by position: numstat lists the same files in the same order.
    for (std::size_t k = 0; k < files.size() && k < stats.size(); ++k) {
        files[k].additions = stats[k].additions;
        files[k].deletions = stats[k].deletions;
        // A missing added count marks the file as binary. Files beyond the end of a shorter
        // numstat list keep no counts and are not marked.
        files[k].binary = !stats[k].additions.has_value();
    }
    return files;
}

// ---- Loaders -----------------------------------------------------------------------------

Result<DiffResult> load_group_diff(const std::string& repo, const std::string& path, bool staged,
                                   std::uint64_t token) {
    auto root = checked_root(repo);
    if (!root) return fail(root.error());
    // Source::current_diff calls this loader again before a roll-back, and `execute` compares the
    // new text with the one the user saw byte for byte. The options therefore have to give the
    // same text for the same state of the file.
    Args args = patch_command({"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
                               "--find-renames"});
    // Compares the index with HEAD; without it, the working tree is compared with the index.
    if (staged) args.push_back("--cached");
    args.push_back("--");
    args.push_back(path);
    auto text = git_bytes(*root, args);
    if (!text) return fail(text.error());
    if (!staged && blank(*text)) {
        // git shows nothing for a file it does not track; such a file gets a diff of its own.
        auto others = git_bytes(*root, {"--literal-pathspecs", "ls-files", "--others", "--exclude-standard", "-z",
                                        "--", path});
        if (!others) return fail(others.error());
        // A copy with slashes is used for matching alone; the diff and the key keep the path as
        // given.
        std::string wanted = path;
        for (char& c : wanted) {
            if (c == '\\') c = '/';
        }
        for (auto entry : nul_fields(*others)) {
            // A backslash is an ordinary file-name byte here, so the name as given matches too.
            if (entry != wanted && entry != path) continue;
            auto synthetic = untracked_diff(*root, path);
            if (!synthetic) return fail(synthetic.error());
            *text = std::move(*synthetic);
            break;
        }
    }
    // Comes after the untracked lookup, which needs to see the blank text. It also covers an
    // untracked file whose own diff is blank.
    if (blank(*text)) *text = staged ? "该文件没有已暂存的差异。" : "该文件没有未暂存的差异。";
    return DiffResult{format("{}:{}", staged ? "staged" : "unstaged", path), std::move(*text), {}, token};
}

Result<DiffResult> load_commit_diff(const std::string& repo, const std::string& commit,
                                    const std::optional<std::string>& path, std::uint64_t token) {
    auto root = checked_root(repo);
    if (!root) return fail(root.error());
    auto text = commit_diff(*root, commit, path);
    if (!text) return fail(text.error());
    DiffResult result{format("commit:{}:{}", commit, path ? *path : std::string("*")), std::move(*text), {}, token};
    // Runs "git apply" checks against the present working tree, so the states describe the file
    // now, not at the time of the commit. They are in the order of the hunk headers in the text. A
    // whole commit's diff skips this. It reads `result.text` because `text` has been moved from.
    if (path) result.hunks = native_hunk_rollback::inspect_hunks(*root, result.text);
    return result;
}

Result<CommitDetailResult> load_commit_detail(const std::string& repo, const std::string& commit,
                                              std::uint64_t token) {
    auto root = checked_root(repo);
    if (!root) return fail(root.error());
    auto files = commit_files(*root, commit);
    if (!files) return fail(files.error());
    // The token goes back unchanged, so the receiver can match the answer to its request.
    return CommitDetailResult{commit, std::move(*files), token};
}

}  // namespace velto::native_history
