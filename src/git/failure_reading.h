#pragma once
// How the text of a failed git run is read where the reading decides what the user is told: the
// HTTP status a server answered, and a filter program of the user's configuration that could not
// run. git's text holds names of its own (ports, object ids, branch, repository and folder names),
// with digits and words in them: a status counts only in the forms git and its curl print one,
// and nothing inside a name git quotes counts at all.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// `text` with the inside of every name git quotes ('…', as in "repository '…' not found" or
// "unable to access '…': …") left out, line by line; the quotes themselves stay. A quote opens at
// the start of a line or after a blank or "(", and closes at the next quote that ends the line or
// stands before a blank or one of ":,.;)"; one that never closes is kept as text.
std::string without_quoted_names(std::string_view text);

// `text` without the server's own lines: git prints what a server says (a hook's output, the body
// of an HTTP error, a server's progress) after "remote: ", at a line's start or after a "\r" of
// the server's progress, and the program's frame may stand before it ("Git 命令失败：remote: …").
// What is left is git's and curl's own text, one line for each "\r" piece.
std::string without_server_lines(std::string_view text);

// Whether git's text reports one of the HTTP status `codes` in a form git 2.39 or its curl prints
// one, in any capitals, outside quoted names and outside the server's own lines: "returned error:
// 401" (curl's "The requested URL returned error: 401", which git also writes where curl gave no
// text, and which ends both "unable to access '…': …" and "RPC failed; HTTP 401 curl 22 …"),
// "HTTP 401" (git's "RPC failed; HTTP 401 …"), and "status code 401" (words of a server that
// reach git's text on no "remote: " line, as over ssh). A server may print any of these forms
// (a hook that quotes curl, an error's body): only git and curl say what the transport answered.
// The code stands on its own: no letter or digit after it, and no letter, digit or name character
// ("-", "_", ".", "/") before the form's first word.
bool reports_http_status(std::string_view text, std::initializer_list<int> codes);

// A filter program the user's git configuration names ("filter.<name>.process", "smudge",
// "clean") that git could not start: the shell's "…: 1: git-lfs: not found" (or bash's "…: command
// not found") or git's own "cannot run git-lfs: …", beside git's words about a filter ("smudge
// filter lfs failed", "clean filter 'lfs' failed", "external filter '…' failed", "initialization
// for subprocess '…' failed", "cannot fork to run subprocess '…'", "Clone succeeded, but checkout
// failed") or, for a long-running filter that died at its start, "the remote end hung up
// unexpectedly" with no word of a transport (git's ssh "Could not read from remote repository",
// "RPC failed", "early EOF", an HTTP status). Lines from the server ("remote: …", as
// without_server_lines reads them) never count.
// Read from git's redacted text: the names are shown to the user.
struct MissingFilter {
    std::string filter;   // the filter's name in the configuration ("lfs"), when git names it
    std::string command;  // the command git ran for it ("git-lfs filter-process"), when git names it
    std::string program;  // the program that could not be started ("git-lfs")
};
std::optional<MissingFilter> missing_filter_program(std::string_view text);

// What the user reads about `missing`, wherever it is told: the cause, then the advice (install the
// program, or take the filter out of the configuration, then look at the work tree).
std::string missing_filter_cause(const MissingFilter& missing);
std::string missing_filter_advice(const MissingFilter& missing);

}  // namespace velto
