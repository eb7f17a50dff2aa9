#include "git/failure_reading.h"

#include <algorithm>
#include <utility>

#include "util/format.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// What a branch, repository or folder name is made of around a number.
bool is_name_char(char c) { return is_digit(c) || is_letter(c) || c == '-' || c == '_' || c == '.' || c == '/'; }

bool opens_quote(std::string_view line, std::size_t at) {
    return line[at] == '\'' && (at == 0 || is_blank(line[at - 1]) || line[at - 1] == '(');
}

bool closes_quote(std::string_view line, std::size_t at) {
    if (line[at] != '\'') return false;
    if (at + 1 == line.size()) return true;
    const char next = line[at + 1];
    return is_blank(next) || next == ':' || next == ',' || next == '.' || next == ';' || next == ')';
}

std::string unquoted_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t at = 0; at < line.size();) {
        if (opens_quote(line, at)) {
            std::size_t end = at + 1;
            while (end < line.size() && !closes_quote(line, end)) ++end;
            if (end < line.size()) {
                out += "''";
                at = end + 1;
                continue;
            }
        }
        out += line[at++];
    }
    return out;
}

// The forms git and its curl print a status in, lower case. `f` gets each code found.
template <class F>
void each_status_form(std::string_view lowered_line, F&& f) {
    for (std::string_view form : {std::string_view("returned error: "), std::string_view("http "), std::string_view("status code ")}) {
        for (std::size_t at = lowered_line.find(form); at != std::string_view::npos; at = lowered_line.find(form, at + 1)) {
            if (at > 0 && is_name_char(lowered_line[at - 1])) continue;
            const std::size_t digits = at + form.size();
            std::size_t end = digits;
            while (end < lowered_line.size() && is_digit(lowered_line[end])) ++end;
            if (end - digits != 3) continue;
            if (end < lowered_line.size() && is_letter(lowered_line[end])) continue;
            f((lowered_line[digits] - '0') * 100 + (lowered_line[digits + 1] - '0') * 10 + (lowered_line[digits + 2] - '0'));
        }
    }
}

// Calls `f` with each piece of `text` git printed as one line: its lines, each cut at a "\r" that
// does not end it. git begins every piece of a server's text anew with "remote: ", a progress
// piece after "\r" too, and its own text may follow a server's "\r" on the same line.
template <class F>
void each_piece(std::string_view text, F&& f) {
    for_each_line(text, [&](std::string_view line) {
        for (std::size_t cr = line.find('\r');; cr = line.find('\r')) {
            f(line.substr(0, cr));
            if (cr == std::string_view::npos) break;
            line.remove_prefix(cr + 1);
        }
    });
}

// git's "remote: " before the server's own text: at the start of the piece, or right after the
// program's frame that ends in a full-width colon ("Git 命令失败：remote: …"), which neither git
// nor curl prints. The server's text after it may hold anything, colour codes included.
bool is_server_piece(std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos || colon < 6) return false;
    if (unicode::ascii_lower(piece.substr(colon - 6, 6)) != "remote") return false;
    const std::string_view before = piece.substr(0, colon - 6);
    return std::ranges::all_of(before, is_blank) || before.ends_with("：");
}

// The status forms of git's and curl's own pieces; a server's pieces say nothing of the transport.
template <class F>
void each_status(std::string_view text, F&& f) {
    each_piece(text, [&](std::string_view piece) {
        if (!is_server_piece(piece)) each_status_form(unicode::ascii_lower(unquoted_line(piece)), f);
    });
}

// The text between `open` and the `close` that ends the line, or none.
std::optional<std::string_view> between(std::string_view line, std::string_view open, std::string_view close) {
    if (!line.ends_with(close)) return std::nullopt;
    const std::size_t at = line.rfind(open);
    if (at == std::string_view::npos || at + open.size() > line.size() - close.size()) return std::nullopt;
    return line.substr(at + open.size(), line.size() - close.size() - at - open.size());
}

bool is_shell(std::string_view command) {
    for (std::string_view shell : {"sh", "bash", "dash", "/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/bash"}) {
        if (command == shell) return true;
    }
    return false;
}

// "CMD: 1: PROG: not found" (dash), "bash: line 1: PROG: command not found", "PROG: command not
// found": the program, and the command the shell ran when it is not the shell itself.
bool read_shell_not_found(std::string_view line, MissingFilter& out) {
    std::string_view rest;
    if (line.ends_with(": command not found")) {
        rest = line.substr(0, line.size() - std::string_view(": command not found").size());
    } else if (line.ends_with(": not found")) {
        rest = line.substr(0, line.size() - std::string_view(": not found").size());
    } else {
        return false;
    }
    std::size_t sep = rest.rfind(": ");
    std::string_view program = sep == std::string_view::npos ? rest : rest.substr(sep + 2);
    if (program.empty() || std::ranges::any_of(program, is_blank)) return false;
    out.program = std::string(program);
    if (sep == std::string_view::npos) return true;
    // What stands before the program is the shell's own "CMD: 1" or "bash: line 1".
    std::string_view where = rest.substr(0, sep);
    const std::size_t last = where.rfind(": ");
    if (last == std::string_view::npos) return true;
    std::string_view number = where.substr(last + 2);
    if (number.starts_with("line ")) number.remove_prefix(5);
    if (number.empty() || !std::ranges::all_of(number, is_digit)) return true;
    std::string_view command = where.substr(0, last);
    if (!is_shell(command) && out.command.empty()) out.command = std::string(command);
    return true;
}

// git's "cannot run PROG: No such file or directory" when it starts a program without a shell.
bool read_cannot_run(std::string_view line, MissingFilter& out) {
    constexpr std::string_view kKey = "cannot run ";
    const std::size_t at = line.find(kKey);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + kKey.size());
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view program = rest.substr(0, colon);
    if (std::ranges::any_of(program, is_blank)) return false;
    out.program = std::string(program);
    return true;
}

// What git quotes after `open`: up to the line's last quote.
std::optional<std::string_view> quoted_after(std::string_view line, std::string_view open) {
    const std::size_t at = line.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + open.size());
    const std::size_t end = rest.rfind('\'');
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
}

std::string_view unquoted_name(std::string_view name) {
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') return name.substr(1, name.size() - 2);
    return name;
}

}  // namespace

std::string without_quoted_names(std::string_view text) {
    std::string out;
    bool first = true;
    for_each_line(text, [&](std::string_view line) {
        if (!first) out += '\n';
        first = false;
        out += unquoted_line(line);
    });
    return out;
}

std::string without_server_lines(std::string_view text) {
    std::string out;
    bool first = true;
    each_piece(text, [&](std::string_view piece) {
        if (is_server_piece(piece)) return;
        if (!first) out += '\n';
        first = false;
        out += piece;
    });
    return out;
}

bool reports_http_status(std::string_view text, std::initializer_list<int> codes) {
    bool found = false;
    each_status(text, [&](int code) { found = found || std::ranges::find(codes, code) != codes.end(); });
    return found;
}

std::optional<MissingFilter> missing_filter_program(std::string_view text) {
    MissingFilter found;
    bool program = false;
    bool filter_words = false;  // git says a filter failed
    bool hung_up = false;       // a long-running filter that died before it spoke
    bool transport = false;     // a remote transport failed: its own program is no filter
    bool command_from_git = false;
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = unicode::trim(raw);
        if (line.empty() || is_server_piece(line)) return;
        MissingFilter seen;
        if (!program && (read_shell_not_found(line, seen) || read_cannot_run(line, seen))) {
            program = true;
            found.program = std::move(seen.program);
            if (!command_from_git) found.command = std::move(seen.command);
        }
        // "a.bin: smudge filter lfs failed", "a.bin: clean filter 'lfs' failed".
        for (std::string_view open : {"smudge filter ", "clean filter "}) {
            if (auto name = between(line, open, " failed")) {
                filter_words = true;
                if (found.filter.empty()) found.filter = std::string(unquoted_name(*name));
                break;
            }
        }
        // The filter's command as configured ("git-lfs smudge -- %f") wins over the shell's
        // prefix, which holds a file's path.
        for (std::string_view open : {"external filter '", "initialization for subprocess '", "cannot fork to run subprocess '"}) {
            if (auto command = quoted_after(line, open)) {
                if (!command_from_git) found.command = std::string(*command);
                command_from_git = true;
                filter_words = true;
                break;
            }
        }
        const std::string lowered = unicode::ascii_lower(line);
        if (lowered.find("clone succeeded, but checkout failed") != std::string::npos) filter_words = true;
        if (lowered.find("the remote end hung up unexpectedly") != std::string::npos) hung_up = true;
        if (unicode::contains_any(lowered, {"could not read from remote repository", "rpc failed", "early eof",
                                            "unexpected disconnect", "unable to fork"}))
            transport = true;
    });
    each_status(text, [&](int) { transport = true; });
    if (!program || transport || !(filter_words || hung_up)) return std::nullopt;
    return found;
}

std::string missing_filter_cause(const MissingFilter& missing) {
    std::string subject;
    if (!missing.filter.empty()) {
        subject = velto::format("过滤器“{}”的程序“{}”", missing.filter, missing.program);
    } else if (!missing.command.empty() && missing.command != missing.program) {
        subject = velto::format("过滤命令“{}”的程序“{}”", missing.command, missing.program);
    } else {
        subject = velto::format("过滤程序“{}”", missing.program);
    }
    return velto::format("Git 在本机检出或读入文件时要运行 Git 配置中{}，但本机找不到或无法启动这个程序；失败发生在本机，不在远程服务器。",
                         subject);
}

std::string missing_filter_advice(const MissingFilter& missing) {
    const std::string settings =
        missing.filter.empty()
            ? std::string("引用它的 filter.<名称>.process、smudge、clean 与 required 设置")
            : velto::format(" filter.{}.process、filter.{}.smudge、filter.{}.clean 与 filter.{}.required 设置", missing.filter,
                            missing.filter, missing.filter, missing.filter);
    return velto::format("安装“{}”并确认它在 PATH 中；如果不需要这个过滤器，从 Git 配置中移除{}。处理后在仓库目录运行 git status 核对工作区，再重试。",
                         missing.program, settings);
}

}  // namespace velto
