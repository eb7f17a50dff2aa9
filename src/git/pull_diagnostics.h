#pragma once
// A failed pull explained in Chinese: a short title, the likely cause, concrete advice and git's
// own text with every remote address and credential removed. Pure: no files, no processes.
#include <string>
#include <string_view>

namespace velto::native_pull_diagnostics {

struct Diagnosis {
    std::string title;
    std::string message;  // "原因：…\n建议：…\n\nGit 错误（已隐藏凭据）：\n…"
};

// `rebase_in_progress` is the caller's own look at the repository (`rebase_in_progress`).
Diagnosis diagnose(std::string_view error, bool rebase_in_progress);

// Every address becomes "[远程地址已隐藏]"; a line is cut at its earliest credential keyword.
std::string redact_git_error(std::string_view text);

}  // namespace velto::native_pull_diagnostics
