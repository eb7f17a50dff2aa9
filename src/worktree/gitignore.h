#pragma once
// Literal rules for the repository's root ".gitignore": each chosen untracked path becomes one
// line that names exactly that path, and the lines are appended after the file's content, which is
// kept byte for byte. The unstaged group's context menu asks for it through
// VeltoApp::ignore_selected_files, which runs `ignore_files` as the job "正在更新 .gitignore…".
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/snapshot.h"
#include "util/result.h"

namespace velto::native_gitignore {

// "/" and the path, with a backslash before each space, "!", "#", "*", "?", "[" and "]": a rule
// that matches exactly that path from the root. Paths that cannot be written as such a rule
// (empty, ".gitignore" itself, absolute, holding NUL, a line break or a backslash, or with an
// empty, "." or ".." segment) are refused, and so is a name that is not UTF-8: the rule would
// leave ".gitignore" a file of mixed encodings.
Result<std::string> literal_rule(std::string_view path);

// The line ending new rules get: "\r\n" when the content holds one anywhere, else "\n".
std::string_view line_ending(std::string_view content);
// What is appended after `content` for `rules`: a line break first when the last line has none
// (only "\n" after a lone "\r", which completes a "\r\n"), then each rule and the line ending.
std::string appended_text(std::string_view content, const std::vector<std::string>& rules);

// Appends the rules of `paths` (repository-relative, all untracked and not ignored) to the root
// ".gitignore" of the repository holding `repo`, then re-reads it. Runs on the job thread. The
// file's old bytes with the rules after them are written whole beside it and renamed over it (with
// its mode and owner), so that every refusal and every failure, a full disk or the program's end
// included, leaves the file as it was.
Result<SnapshotPtr> ignore_files(const std::string& repo, const std::vector<std::string>& paths);

}  // namespace velto::native_gitignore

namespace velto::native_gitignore_testing {
// Runs between the inspection of ".gitignore" and its opening, where another process could put
// something else there. None by default.
void set_after_inspect(std::function<void()> hook);
// Lets at most this many bytes reach the file's new content, then fails the write as a full disk
// would.
void set_write_limit(std::optional<std::size_t> bytes);
// The argument-byte budget of one "ls-files" run (none: the normal one).
void set_batch_budget(std::optional<std::size_t> bytes);
}  // namespace velto::native_gitignore_testing
