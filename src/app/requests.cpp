// Diff and commit-detail requests, and the commit dialog's request. A request never cancels the
// one before it: it replaces the receiving end and raises its token, and the frame drops whatever
// no longer matches.
#include <utility>

#include "app/job_bodies.h"
#include "app/velto_app.h"
#include "util/unicode.h"

namespace velto {

// Needs an open repository and otherwise returns without a message. A staged "a.txt" gets the key
// "staged:a.txt", so the two sides of one file never share a key.
void VeltoApp::start_group_diff(std::string path, bool staged) {
    if (repo_path.empty()) return;
    // start_commit_diff raises the same counter, so a diff of either kind outdates the other.
    std::uint64_t token = ++diff_generation;
    diff_key = (staged ? "staged:" : "unstaged:") + path;
    // A copy, like the one in the key: the capture below moves path away, so both must be made
    // first.
    selected_file = path;
    worktree.diff_staged = staged;
    diff_text = "正在读取文件差异…";
    diff_hunks.clear();
    auto [sender, receiver] = make_channel<DiffMessage>();
    // Assigning over the old receiver drops it, so a worker still running for an earlier diff has
    // no reader left.
    diff_receiver.emplace(std::move(receiver));
    spawn(Work::Reads, [repo = repo_path, path = std::move(path), staged, token, sender]() {
        // Both lambdas hold the sender, so a thrown error arrives on the same channel as a result.
        // Such an error carries only its text and no token.
        sender.send(native_history::load_group_diff(repo, path, staged, token));
    }, [sender](std::string message) { sender.send(fail(std::move(message))); });
}

void VeltoApp::start_commit_diff(std::string commit, std::optional<std::string> path) {
    if (repo_path.empty()) return;
    std::uint64_t token = ++diff_generation;
    // Without a path the key ends in "*": commit "abc" gives "commit:abc:*".
    diff_key = "commit:" + commit + ":" + (path ? *path : std::string("*"));
    diff_text = "正在读取提交差异…";
    diff_hunks.clear();
    auto [sender, receiver] = make_channel<DiffMessage>();
    diff_receiver.emplace(std::move(receiver));
    spawn(Work::Reads, [repo = repo_path, commit = std::move(commit), path = std::move(path), token, sender]() {
        sender.send(native_history::load_commit_diff(repo, commit, path, token));
    }, [sender](std::string message) { sender.send(fail(std::move(message))); });
}

void VeltoApp::start_commit_detail(std::string commit) {
    if (repo_path.empty()) return;
    // Counted apart from the diffs, so loading a diff does not outdate a detail request.
    std::uint64_t token = ++detail_generation;
    detail_commit_id = commit;
    detail_files.clear();
    commit_detail_loading = true;
    auto [sender, receiver] = make_channel<DetailMessage>();
    commit_detail_receiver.emplace(std::move(receiver));
    spawn(Work::Reads, [repo = repo_path, commit = std::move(commit), token, sender]() {
        sender.send(native_history::load_commit_detail(repo, commit, token));
    }, [sender](std::string message) { sender.send(fail(std::move(message))); });
}

// Returns silently while a job runs or no repository is open; the other refusals are reported, and
// nothing changes before all checks have passed.
void VeltoApp::commit_files(std::vector<std::string> paths) {
    if (busy || repo_path.empty()) return;
    if (paths.empty()) {
        report_error("请先选择并暂存文件");
        return;
    }
    // This is a view into commit_message, so the job below gets its own string.
    std::string_view trimmed = unicode::trim(commit_message);
    if (trimmed.empty()) {
        report_error("提交信息不能为空");
        return;
    }
    const native_identity::IdentityProfile* author = identity_store.active_profile();
    if (!author) {
        report_error("请先到配置中保存并启用一个提交身份");
        return;
    }
    // Keeps the text as typed, untrimmed, while the commit itself uses the trimmed form.
    pending_commit_message = commit_message;
    start_job("正在创建提交…", Work::Writes,
              jobs::commit_job(repo_path, std::string(trimmed), std::move(paths), author->name, author->email));
}

}  // namespace velto
