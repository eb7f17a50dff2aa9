#include "repos/delete/delete_user_dirs.h"

#include <algorithm>
#include <cerrno>
#include <map>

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
constexpr const char* kShellPath = "/usr/bin:/bin";

// Variables of the program's environment that the shell sourcing the file does not get. Each makes
// /bin/sh (dash) or bash, or the C library under them, read another file, run other code, or take
// the file's commands otherwise than the file says; none is a user folder's.
constexpr std::string_view kWithheld[] = {
    // Startup files: an interactive dash (or bash in POSIX mode) sources $ENV, a non-interactive
    // bash $BASH_ENV.
    "ENV", "BASH_ENV",
    // Options bash takes as it starts: set's (xtrace, noexec, allexport…), shopt's (extglob,
    // expand_aliases, failglob…), its POSIX mode and another version's rules.
    "SHELLOPTS", "BASHOPTS", "POSIXLY_CORRECT", "BASH_COMPAT",
    // Prompts and the trace of a `set -x` in the file, which the shells expand themselves: dash
    // assigns through "${NAME=…}" in PS4, bash runs the command substitutions in them; where bash
    // writes the trace.
    "PS0", "PS1", "PS2", "PS3", "PS4", "PROMPT_COMMAND", "BASH_XTRACEFD",
    // How the file's commands are taken: field splitting (both shells reset it as they start,
    // other shells need not), where `cd` goes and what `cd -` and $PWD say (the shell starts in
    // "/", its folder is its own), which programs bash's lookup passes over, which names its globs
    // leave out, where `enable -f` loads built-ins from, how deep functions may call, a time limit
    // on `read`, the message catalogue $"…" is translated from.
    "IFS", "CDPATH", "PWD", "OLDPWD", "EXECIGNORE", "GLOBIGNORE", "BASH_LOADABLES_PATH", "FUNCNEST", "TMOUT",
    "TEXTDOMAIN", "TEXTDOMAINDIR",
    // The mail files an interactive shell watches.
    "MAIL", "MAILPATH", "MAILCHECK",
    // The C library's: character-set modules it loads, locale data from another folder, its tunables.
    "GCONV_PATH", "LOCPATH", "GLIBC_TUNABLES",
    // Set below: the checks' own home, and the fixed search path.
    "HOME", "PATH",
};

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool variable_name(std::string_view name) {
    return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::ranges::all_of(name, name_char);
}

// The file is sourced with its own output discarded, so nothing it prints passes for a variable.
// Then the shell's own `set` lists every variable; each line that starts like an "XDG_…_DIR"
// assignment names a candidate (a value running over several lines may hold such a line too: a
// candidate counts only when it is set), and each one set is printed as NAME=value with a NUL
// after it (no value can hold one), then "end". It is all one line, so an alias the file defines
// cannot change how the rest is read; printf loses any function of that name, and the file's
// exit trap and shell options (its trace among them) are undone. Keywords and the special
// built-ins (set, eval, unset, trap, continue) cannot be redefined.
constexpr const char* kShellScript =
    ". \"$1\" </dev/null >/dev/null 2>&1; unset -f printf; trap - EXIT; set +eux -f; IFS='\n'; _v=$(set); "
    "for _l in $_v; do _n=${_l%%=*}; case $_n in XDG_*_DIR) ;; *) continue;; esac; "
    "case $_n in *[!A-Za-z0-9_]*) continue;; esac; eval \"_s=\\${$_n+x}\"; "
    "case $_s in x) eval \"_x=\\${$_n}\"; printf '%s=%s\\0' \"$_n\" \"$_x\";; esac; done; printf 'end\\0'";

bool blank(char c) { return c == ' ' || c == '\t'; }

// One "XDG_…_DIR=" line as GLib finds it: blanks before the key skipped, an "export" before it
// noted (GLib takes no such line), the value the rest of the line.
struct AssignmentLine {
    std::string_view key;
    std::string_view value;
    bool exported = false;
};

template <class Each>
void for_each_line(std::string_view content, Each each) {
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view l = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (l.ends_with('\r')) l.remove_suffix(1);
        each(l);
    }
}

template <class Each>
void for_each_assignment(std::string_view content, Each each) {
    for_each_line(content, [&](std::string_view l) {
        while (!l.empty() && blank(l.front())) l.remove_prefix(1);
        const bool exported = l.starts_with("export") && l.size() > 6 && blank(l[6]);
        if (exported) {
            l.remove_prefix(6);
            while (!l.empty() && blank(l.front())) l.remove_prefix(1);
        }
        const std::size_t eq = l.find('=');
        if (eq == std::string_view::npos || !l.starts_with("XDG_")) return;
        std::string_view key = l.substr(0, eq);
        while (!key.empty() && blank(key.back())) key.remove_suffix(1);
        if (key.ends_with("_DIR")) each(AssignmentLine{key, l.substr(eq + 1), exported});
    });
}

// Every "XDG_…_DIR=" wherever it stands in a line: at its start, after "export", "&&", ";", "then"
// or a case pattern's ")", even inside quotes (a reading too many protects a folder too many). A
// line the shell here does not take (a condition on a variable another session sets otherwise) may
// be taken in that session. Blanks before "=" are noted: only the lookup code takes such a line.
template <class Each>
void for_each_key_anywhere(std::string_view content, Each each) {
    for_each_line(content, [&](std::string_view l) {
        for (std::size_t at = l.find("XDG_"); at != std::string_view::npos; at = l.find("XDG_", at + 1)) {
            // Inside a name, or a "$XDG_…" expansion: no assignment.
            if (at > 0 && (name_char(l[at - 1]) || l[at - 1] == '$')) continue;
            std::size_t i = at;
            while (i < l.size() && name_char(l[i])) ++i;
            const std::string_view key = l.substr(at, i - at);
            if (!key.ends_with("_DIR")) continue;
            const std::size_t name_end = i;
            while (i < l.size() && blank(l[i])) ++i;
            if (i == l.size() || l[i] != '=') continue;
            each(key, l.substr(i + 1), i != name_end);
        }
    });
}

// The values a shell word may take in an assignment, the first the one it takes with `vars`, the
// others those it takes where a variable it tests is set otherwise ("${XDG_DATA_HOME:-…}" names
// both folders, as a line under a condition does). None where the word holds what is not read
// here: a command substitution, arithmetic, a pattern removal, a positional or special parameter,
// a continued line, an unclosed quote.
class WordReading {
public:
    WordReading(std::string_view text, const ShellVars& vars) : text_(text), vars_(vars) {}

    // The value after "=": one word of quoted and unquoted parts up to an unquoted blank or
    // operator (a comment or another command may follow).
    std::optional<std::vector<std::string>> assignment() {
        Values out;
        if (!word(out, false)) return std::nullopt;
        return std::move(out.values);
    }

private:
    // A handful is plenty: each conditional expansion doubles them.
    static constexpr std::size_t kMaxValues = 8;

    struct Values {
        std::vector<std::string> values{std::string()};
        void append(std::string_view s) {
            for (std::string& v : values) v += s;
        }
        void append(const Values& more) {
            std::vector<std::string> out;
            for (const std::string& a : values) {
                for (const std::string& b : more.values) add(out, a + b);
            }
            values = std::move(out);
        }
        static void add(std::vector<std::string>& to, std::string v) {
            if (to.size() < kMaxValues && std::ranges::find(to, v) == to.end()) to.push_back(std::move(v));
        }
    };

    bool at_end() const { return i_ >= text_.size(); }

    // Up to the end of the word, or inside "${…}" up to its unquoted closing brace.
    bool word(Values& out, bool in_braces) {
        const std::size_t start = i_;
        while (!at_end()) {
            const char c = text_[i_];
            if (in_braces ? c == '}' : (blank(c) || std::string_view(";&|<>()").find(c) != std::string_view::npos)) break;
            if (c == '\'') {
                const std::size_t close = text_.find('\'', i_ + 1);
                if (close == std::string_view::npos) return false;
                out.append(text_.substr(i_ + 1, close - i_ - 1));
                i_ = close + 1;
            } else if (c == '"') {
                ++i_;
                if (!double_quoted(out)) return false;
            } else if (c == '\\') {
                if (i_ + 1 >= text_.size()) return false;  // the line goes on in the next
                out.append(text_.substr(i_ + 1, 1));
                i_ += 2;
            } else if (c == '$') {
                if (!expansion(out)) return false;
            } else if (c == '`') {
                return false;
            } else if (c == '~' && i_ == start) {
                // "~" and "~/…" are the home; another user's home is not read here.
                const char next = i_ + 1 < text_.size() ? text_[i_ + 1] : '/';
                const bool ends = next == '/' || (in_braces ? next == '}'
                                                            : blank(next) || std::string_view(";&|<>()").find(next) != std::string_view::npos);
                if (!ends) return false;
                out.append(var("HOME").value_or(""));
                ++i_;
            } else {
                out.append(text_.substr(i_, 1));
                ++i_;
            }
        }
        return true;
    }

    // After the opening quote, through the closing one: a backslash escapes only $ ` " and itself.
    bool double_quoted(Values& out) {
        while (!at_end()) {
            const char c = text_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\' && i_ + 1 < text_.size() && std::string_view("$`\"\\").find(text_[i_ + 1]) != std::string_view::npos) {
                out.append(text_.substr(i_ + 1, 1));
                i_ += 2;
            } else if (c == '\\' && i_ + 1 >= text_.size()) {
                return false;
            } else if (c == '$') {
                if (!expansion(out)) return false;
            } else if (c == '`') {
                return false;
            } else {
                out.append(text_.substr(i_, 1));
                ++i_;
            }
        }
        return false;  // unclosed
    }

    std::string_view name() {
        const std::size_t start = i_;
        if (at_end() || !(name_char(text_[i_]) && !(text_[i_] >= '0' && text_[i_] <= '9'))) return {};
        while (!at_end() && name_char(text_[i_])) ++i_;
        return text_.substr(start, i_ - start);
    }

    std::optional<std::string> var(std::string_view n) const {
        auto it = vars_.find(n);
        return it == vars_.end() ? std::nullopt : std::optional(it->second);
    }

    // At "$": "$NAME", "${NAME}" and "${NAME[:]op word}" for op "-", "=", "+"; a "$" that starts
    // no expansion is itself.
    bool expansion(Values& out) {
        ++i_;
        if (at_end()) {
            out.append("$");
            return true;
        }
        if (text_[i_] != '{') {
            const std::string_view n = name();
            if (!n.empty()) {
                out.append(var(n).value_or(""));
                return true;
            }
            if (std::string_view("({0123456789@*#?-$!").find(text_[i_]) != std::string_view::npos) return false;
            out.append("$");
            return true;
        }
        ++i_;
        const std::string_view n = name();
        if (n.empty() || at_end()) return false;
        const std::optional<std::string> value = var(n);
        if (text_[i_] == '}') {
            ++i_;
            out.append(value.value_or(""));
            return true;
        }
        const bool colon = text_[i_] == ':';
        if (colon) ++i_;
        if (at_end() || std::string_view("-=+").find(text_[i_]) == std::string_view::npos) return false;
        const char op = text_[i_++];
        Values word_values;
        if (!word(word_values, true) || at_end()) return false;
        ++i_;  // the closing brace
        const bool set = value && (!colon || !value->empty());
        // The value taken here first, then the one a session that sets the variable otherwise takes.
        Values taken;
        taken.values.clear();
        auto add_all = [&](const Values& v) {
            for (const std::string& s : v.values) Values::add(taken.values, s);
        };
        if (op == '+') {
            // The word where the variable is set, nothing where it is not.
            if (set) add_all(word_values);
            Values::add(taken.values, "");
            add_all(word_values);
        } else {
            // The variable's value where it is set, the word where it is not.
            if (set) Values::add(taken.values, *value);
            add_all(word_values);
        }
        out.append(taken);
        return true;
    }

    std::string_view text_;
    const ShellVars& vars_;
    std::size_t i_ = 0;
};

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

// The file as the shell reads it: sourced by the context's shell with the session's variables,
// within a time and an output bound. A refusal where that reading is not had for sure: folders
// named past the point it stopped would go unprotected.
Result<std::vector<UserDirLine>> shell_reading(const std::string& file, const ShellVars& vars,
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
    run.env.reserve(vars.size());
    for (const auto& [name, value] : vars) run.env.push_back(name + "=" + value);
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

// The variables the file is read with: the program's own environment, which the desktop session
// gave it and in which the session's readers (xdg-user-dir, the session's scripts) read the file,
// less what kWithheld names, every "LD_…" (the dynamic loader preloads, audits and looks for
// libraries by them) and every name that is no variable's (no expansion reaches it, and bash takes
// "BASH_FUNC_name%%" for a function: a `[` or `test` of the file's would run the environment's
// code). HOME is the home the checks judge, PATH the fixed one.
ShellVars session_vars(const DeleteContext& context, const std::optional<std::string>& home) {
    ShellVars out;
    for (const auto& [name, value] : context.vars) {
        if (!variable_name(name) || name.starts_with("LD_") || std::ranges::find(kWithheld, name) != std::end(kWithheld)) {
            continue;
        }
        out.emplace(name, value);
    }
    if (home) out.emplace("HOME", *home);
    out.emplace("PATH", kShellPath);
    return out;
}

std::optional<std::vector<std::string>> assignment_values(std::string_view word, const ShellVars& vars) {
    return WordReading(word, vars).assignment();
}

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
    const ShellVars vars = session_vars(context, home);
    std::vector<UserDirLine> out;
    auto add = [&](UserDirLine line) {
        // The session's runtime folder is no user folder: it is protected under its own name
        // with the other base folders, unless the file names another.
        if (auto runtime = vars.find("XDG_RUNTIME_DIR");
            line.key == "XDG_RUNTIME_DIR" && runtime != vars.end() && runtime->second == line.folder) {
            return;
        }
        if (std::ranges::find(out, line) == out.end()) out.push_back(std::move(line));
    };
    // What the shell prints for a key the file leaves alone, or where there is no file: xdg-user-dir
    // names the session's own variable.
    for (const auto& [name, value] : vars) {
        if (name.starts_with("XDG_") && name.ends_with("_DIR") && value.starts_with('/')) add({name, value});
    }
    for (const std::string& file : files) {
        auto content = read_user_dirs(file);
        if (!content) return fail(content.error());
        if (!*content) continue;
        // The shell reads the file by its name, as the path the bytes came from; the same name
        // for both when it is relative, whichever folder the shell starts in.
        std::error_code ec;
        const fs::path absolute = fs::absolute(file, ec);
        auto shell = shell_reading(ec ? file : absolute.string(), vars, context);
        if (!shell) return fail(shell.error());
        for (UserDirLine& line : *shell) add(std::move(line));
        for (UserDirLine& line : glib_reading(**content, home)) add(std::move(line));
        for_each_key_anywhere(**content, [&](std::string_view key, std::string_view value, bool spaced) {
            if (auto folder = lookup_value(value, home)) add({std::string(key), std::move(*folder)});
            // A shell takes no assignment with blanks before "=".
            if (spaced) return;
            auto values = assignment_values(value, vars);
            if (!values) return;
            // A relative folder names nothing for sure: its readers' working folders differ.
            for (std::string& folder : *values) {
                if (folder.starts_with('/')) add({std::string(key), std::move(folder)});
            }
        });
    }
    return out;
}

}  // namespace velto::native_repo_delete::detail
