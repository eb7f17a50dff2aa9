#include "repos/delete/delete_user_dirs.h"

#include <algorithm>
#include <cerrno>

#include "git/runner.h"
#include "platform/bounded_run.h"
#include "repos/delete/delete_fs.h"
#include "util/format.h"
#include "util/posix.h"
#include "util/thread.h"

namespace velto::native_repo_delete::detail {

namespace {

const char* const kUnreadable = "无法完整读取用户目录设置 {}，已拒绝删除：{}";
constexpr std::size_t kUserDirsLimit = std::size_t{1} << 20;
// What a shell that sources the file prints: its folders, however long, come nowhere near this.
constexpr std::size_t kShellOutputLimit = std::size_t{1} << 20;
// The file's commands find the system's programs, never a folder the user's PATH puts first.
constexpr const char* kShellPath = "PATH=/usr/bin:/bin";

// The file is sourced with its own output discarded, so nothing it prints passes for a variable.
// Then the shell's own `set` lists every variable; each line that starts like an "XDG_…_DIR"
// assignment names a candidate (a value running over several lines may hold such a line too: a
// candidate counts only when it is set), and each one set is printed as NAME=value with a NUL
// after it (no value can hold one), then "end". It is all one line, so an alias the file defines
// cannot change how the rest is read; printf loses any function of that name, and the file's
// exit trap and shell options are undone. Keywords and the special built-ins (set, eval, unset,
// trap, continue) cannot be redefined.
constexpr const char* kShellScript =
    ". \"$1\" </dev/null >/dev/null 2>&1; unset -f printf; trap - EXIT; set +eu -f; IFS='\n'; _v=$(set); "
    "for _l in $_v; do _n=${_l%%=*}; case $_n in XDG_*_DIR) ;; *) continue;; esac; "
    "case $_n in *[!A-Za-z0-9_]*) continue;; esac; eval \"_s=\\${$_n+x}\"; "
    "case $_s in x) eval \"_x=\\${$_n}\"; printf '%s=%s\\0' \"$_n\" \"$_x\";; esac; done; printf 'end\\0'";

bool blank(char c) { return c == ' ' || c == '\t'; }

bool variable_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// One "XDG_…_DIR=" line as the readers of single lines find it: blanks before the key skipped,
// an "export" before it noted (only a shell takes that line), blanks before "=" noted (a shell
// takes no such assignment), the value the rest of the line.
struct AssignmentLine {
    std::string_view key;
    std::string_view value;
    bool exported = false;
    bool spaced = false;
};

template <class Each>
void for_each_assignment(std::string_view content, Each each) {
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view l = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (l.ends_with('\r')) l.remove_suffix(1);
        while (!l.empty() && blank(l.front())) l.remove_prefix(1);
        const bool exported = l.starts_with("export") && l.size() > 6 && blank(l[6]);
        if (exported) {
            l.remove_prefix(6);
            while (!l.empty() && blank(l.front())) l.remove_prefix(1);
        }
        const std::size_t eq = l.find('=');
        if (eq == std::string_view::npos || !l.starts_with("XDG_")) continue;
        std::string_view key = l.substr(0, eq);
        const bool spaced = blank(key.back());
        while (!key.empty() && blank(key.back())) key.remove_suffix(1);
        if (key.ends_with("_DIR")) each(AssignmentLine{key, l.substr(eq + 1), exported, spaced});
    }
}

// The value as a shell reads a plain assignment: one word of quoted and unquoted parts, ending at
// an unquoted blank (a comment may follow); inside double quotes a backslash escapes only $ ` "
// and itself. "$HOME" and "${HOME}" are expanded at the start; any other expansion, an unclosed
// quote or a blank right after "=" reads no folder. The shell that sources the file skips a line
// that a condition on the session's own variables guards, which the session's shell takes.
std::optional<std::string> line_shell_value(std::string_view value, const std::optional<std::string>& home) {
    std::string out;
    bool expanded = false;
    auto expansion = [&](std::size_t& i) -> bool {
        if (!out.empty() || expanded || !home) return false;
        std::string_view rest = value.substr(i);
        std::size_t length = 0;
        if (rest.starts_with("${HOME}")) {
            length = 7;
        } else if (rest.starts_with("$HOME")) {
            char next = rest.size() > 5 ? rest[5] : '\0';
            const bool name_goes_on = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                                      (next >= '0' && next <= '9') || next == '_';
            if (name_goes_on) return false;
            length = 5;
        } else {
            return false;
        }
        out = *home;
        expanded = true;
        i += length - 1;
        return true;
    };
    enum class Quote { None, Double, Single } quote = Quote::None;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
            else out += c;
            continue;
        }
        if (c == '$' || c == '`') {
            if (c == '`' || !expansion(i)) return std::nullopt;
            continue;
        }
        if (quote == Quote::Double) {
            if (c == '"') {
                quote = Quote::None;
            } else if (c == '\\' && i + 1 < value.size() && std::string_view("$`\"\\").find(value[i + 1]) != std::string_view::npos) {
                out += value[++i];
            } else {
                out += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')') break;
        if (c == '#' && i == 0) break;
        if (c == '"') quote = Quote::Double;
        else if (c == '\'') quote = Quote::Single;
        else if (c == '\\' && i + 1 < value.size()) out += value[++i];
        else out += c;
    }
    if (quote != Quote::None || !out.starts_with('/')) return std::nullopt;
    return out;
}

// The value as the lookup code that xdg-user-dirs gives programs to copy reads it: in double
// quotes, up to the closing quote (the rest of the line is ignored), a backslash taking the next
// character as it is, and "$HOME" only as a prefix. None when it reads no folder.
std::optional<std::string> lookup_value(std::string_view value, const std::optional<std::string>& home) {
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (!value.starts_with('"')) return std::nullopt;
    value.remove_prefix(1);
    std::string out;
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/' || value[5] == '"')) {
        if (!home) return std::nullopt;
        out = *home;
        value.remove_prefix(5);
    } else if (!value.starts_with('/')) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

std::optional<std::string> glib_value(std::string_view value, const std::optional<std::string>& home) {
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (!value.starts_with('"')) return std::nullopt;
    value.remove_prefix(1);
    const bool below_home = value.starts_with("$HOME");
    if (below_home) {
        value.remove_prefix(5);
    } else if (!value.starts_with('/')) {
        return std::nullopt;
    }
    const std::size_t close = value.rfind('"');
    if (close == std::string_view::npos) return std::nullopt;
    value = value.substr(0, close);
    if (!below_home) return std::string(value);
    if (!home) return std::nullopt;
    return join(*home, value);
}

// The variables the shell printed, or none where its output is not what the script prints.
std::optional<std::vector<UserDirLine>> parse_shell_output(std::string_view out) {
    std::vector<UserDirLine> lines;
    while (!out.empty()) {
        const std::size_t nul = out.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;
        const std::string_view record = out.substr(0, nul);
        out.remove_prefix(nul + 1);
        if (record == "end") return out.empty() ? std::optional(std::move(lines)) : std::nullopt;
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (!key.starts_with("XDG_") || !key.ends_with("_DIR") || !variable_name(key)) return std::nullopt;
        // A relative folder names nothing for sure: its readers' working folders differ.
        if (value.starts_with('/')) lines.push_back({std::string(key), std::string(value)});
    }
    return std::nullopt;  // the shell stopped before the end
}

// The file as the shell reads it: sourced by the context's shell in an environment of HOME and a
// fixed PATH alone, within a time and an output bound. A refusal where that reading is not had
// for sure: folders named past the point it stopped would go unprotected.
Result<std::vector<UserDirLine>> shell_reading(const std::string& file, const std::optional<std::string>& home,
                                               const DeleteContext& context) {
    const std::string shell = context.shell.string();
    auto refuse = [&](const std::string& why) { return fail(velto::format(kUnreadable, file, why)); };
    // The program's end waits for the shell's run as for a git run; a read stops at the close.
    const Work work = current_work();
    auto live = LiveWork::enter(work);
    if (!live) return refuse("程序正在退出");
    platform::BoundedRun run;
    run.program = shell;
    run.args = {"sh", "-c", kShellScript, "sh", file};
    run.env = {kShellPath};
    if (home) run.env.push_back("HOME=" + *home);
    run.timeout = context.user_dirs_timeout;
    run.output_limit = kShellOutputLimit;
    run.stop = [work] { return !LiveWork::enter(work); };
    const platform::RunEnd end = platform::run_bounded(run);
    using Kind = platform::RunEnd::Kind;
    switch (end.kind) {
    case Kind::NotStarted:
        return refuse(velto::format("无法启动 {}：{}", shell, system_error_text(end.code)));
    case Kind::TimedOut:
        return refuse(velto::format("{} 读取超过 {} 秒", shell,
                                    std::chrono::duration_cast<std::chrono::seconds>(context.user_dirs_timeout).count()));
    case Kind::OutputTooLarge:
        return refuse(velto::format("{} 读出的内容超过 1 MiB", shell));
    case Kind::Stopped:
        return refuse("程序正在退出");
    case Kind::Signalled:
        return refuse(velto::format("{} 被信号 {} 终止", shell, end.code));
    case Kind::Exited:
        break;
    }
    if (end.code != 0) return refuse(velto::format("{} 读取出错（退出码 {}）", shell, end.code));
    auto lines = parse_shell_output(end.out);
    if (!lines) return refuse(velto::format("{} 没有读完此文件", shell));
    return std::move(*lines);
}

// The bytes of a user-dirs.dirs file; none where there is no such file. Only a regular file is
// read (its readers would wait forever on a FIFO and never reach the end of a device), opened
// without blocking and within a bound. A file that cannot be read to its end refuses: the places
// it names after the failure would go unprotected.
Result<std::optional<std::string>> read_user_dirs(const std::string& file) {
    auto read = read_regular_file(file, kUserDirsLimit);
    if (read) return std::move(*read);
    const std::string why = read.error() == EINVAL  ? std::string("不是普通文件")
                            : read.error() == EFBIG ? std::string("文件超过 1 MiB")
                                                    : system_error_text(read.error());
    return fail(velto::format(kUnreadable, file, why));
}

}  // namespace

std::vector<UserDirLine> glib_reading(std::string_view content, const std::optional<std::string>& home) {
    std::vector<UserDirLine> out;
    for_each_assignment(content, [&](const AssignmentLine& line) {
        if (line.exported || std::ranges::none_of(kUserDirKeys, [&](const UserDirKey& k) { return line.key == k.key; })) {
            return;
        }
        if (auto folder = glib_value(line.value, home)) out.push_back({std::string(line.key), std::move(*folder)});
    });
    return out;
}

Result<std::vector<UserDirLine>> user_dir_lines(const DeleteContext& context, const std::optional<std::string>& home) {
    std::vector<std::string> files;
    if (const std::string* c = context.var("XDG_CONFIG_HOME"); c && !c->empty()) files.push_back(*c + "/user-dirs.dirs");
    if (home) files.push_back(*home + "/.config/user-dirs.dirs");
    if (files.size() == 2 && files[0] == files[1]) files.pop_back();
    std::vector<UserDirLine> out;
    auto add = [&](UserDirLine line) {
        if (std::ranges::find(out, line) == out.end()) out.push_back(std::move(line));
    };
    for (const std::string& file : files) {
        auto content = read_user_dirs(file);
        if (!content) return fail(content.error());
        if (!*content) continue;
        // The shell reads the file by its name, as the path the bytes came from; the same name
        // for both when it is relative, whichever folder the shell starts in.
        std::error_code ec;
        const fs::path absolute = fs::absolute(file, ec);
        auto shell = shell_reading(ec ? file : absolute.string(), home, context);
        if (!shell) return fail(shell.error());
        for (UserDirLine& line : *shell) add(std::move(line));
        for (UserDirLine& line : glib_reading(**content, home)) add(std::move(line));
        for_each_assignment(**content, [&](const AssignmentLine& line) {
            std::optional<std::string> folders[] = {
                line.exported ? std::nullopt : lookup_value(line.value, home),
                line.spaced ? std::nullopt : line_shell_value(line.value, home),
            };
            for (std::optional<std::string>& folder : folders) {
                if (folder) add({std::string(line.key), std::move(*folder)});
            }
        });
    }
    return out;
}

}  // namespace velto::native_repo_delete::detail
