#pragma once
// The user's folders as user-dirs.dirs names them, taken the way each of its readers takes the
// file: the shell, which sources it (xdg-user-dir and the session's scripts read it so) with the
// variables the desktop session gave the program, GLib, the desktop library, and the lookup code
// xdg-user-dirs gives programs to copy. The file is shell syntax, which only a shell reads for
// sure; a folder any reader names is the user's. Every assignment in a line is also read as a
// plain one: a line that a condition on the session's variables guards (its display, its
// language) is taken in another session all the same.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repos/delete/delete_engine.h"
#include "util/result.h"

namespace velto::native_repo_delete::detail {

// xdg-user-dirs' keys, with the folder each stands for when the file names none.
struct UserDirKey {
    const char* key;
    const char* name;
};
inline constexpr std::array<UserDirKey, 8> kUserDirKeys = {{
    {"XDG_DESKTOP_DIR", "Desktop"},
    {"XDG_DOCUMENTS_DIR", "Documents"},
    {"XDG_DOWNLOAD_DIR", "Downloads"},
    {"XDG_MUSIC_DIR", "Music"},
    {"XDG_PICTURES_DIR", "Pictures"},
    {"XDG_PUBLICSHARE_DIR", "Public"},
    {"XDG_TEMPLATES_DIR", "Templates"},
    {"XDG_VIDEOS_DIR", "Videos"},
}};

struct UserDirLine {
    std::string key;     // "XDG_PICTURES_DIR"
    std::string folder;  // absolute, as the reader names it
    bool operator==(const UserDirLine&) const = default;
};

// The folders of the file's bytes as GLib reads them (its g_get_user_special_dir): each line of
// one of the eight keys, the value from its opening double quote to the last one on the line,
// with no escapes, "$HOME" followed by anything taken as a path below `home`. Every line's folder,
// where GLib keeps the last of each key.
std::vector<UserDirLine> glib_reading(std::string_view content, const std::optional<std::string>& home);

using ShellVars = std::map<std::string, std::string, std::less<>>;

// The variables user-dirs.dirs is read with: the program's environment, which the desktop session
// gave it, less those that would make the shell read another file, run other code or take the
// file otherwise than it says; HOME the checks' home, PATH a fixed one.
ShellVars session_vars(const DeleteContext& context, const std::optional<std::string>& home);

// The values the word after an assignment's "=" may take, the first the one a shell takes with
// `vars`, the others those it takes where a variable the word tests ("${NAME:-…}", "${NAME:+…}")
// is set otherwise. None where the word holds what this reading does not expand.
std::optional<std::vector<std::string>> assignment_values(std::string_view word, const ShellVars& vars);

// The folders of every user-dirs.dirs that may be in force (below XDG_CONFIG_HOME and below the
// default ~/.config: a desktop may have written either), as each reader takes them. A refusal
// where a file cannot be read to its end, or where the shell's reading cannot be had for sure.
Result<std::vector<UserDirLine>> user_dir_lines(const DeleteContext& context, const std::optional<std::string>& home);

}  // namespace velto::native_repo_delete::detail
