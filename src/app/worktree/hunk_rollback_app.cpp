// The hunk roll-back as the application steps through it: which diff on display can be rolled
// back, the diff panels' gate, the two ways to open the confirmation, and the dialog that starts
// the job.
#include <algorithm>
#include <string_view>

#include "ui/fonts.h"
#include "ui/modal_layer.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "util/format.h"
#include "util/unicode.h"
#include "worktree/diff_view.h"

namespace velto {

using native_hunk_rollback::HunkState;
using native_hunk_rollback::Pending;
using native_hunk_rollback::Source;

namespace {

// The lines before the first hunk header, endings removed; none when no line is a header.
std::optional<std::vector<std::string_view>> lines_before_first_hunk(std::string_view text) {
    // The collected lines are views into `text` and hold only as long as it does.
    std::vector<std::string_view> header;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Without a further line break the position jumps to the end and stops the loop: "a\nb"
        // gives "a" and continues at 2, then gives "b" and stops at 3. A final line break adds no
        // empty line.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The hunk header itself is not collected. Text that begins with one gives an empty list,
        // which differs from none.
        if (native_diff_view::hunk_header(line)) return header;
        header.push_back(line);
    }
    return std::nullopt;
}

}  // namespace

// Answers a source only when the text, its header and `diff_key` all agree with the current
// selection, so a diff left over from another file or commit offers no roll-back.
std::optional<Source> VeltoApp::displayed_hunk_source() const {
    if (diff_text.empty()) return std::nullopt;
    auto header = lines_before_first_hunk(diff_text);
    if (!header || !selected_file) return std::nullopt;
    const std::string& file = *selected_file;
    if (!native_hunk_rollback::safe_file_header(*header)) return std::nullopt;
    if (!history_selection) {
        // A staged diff never offers a roll-back: the index is not touched.
        if (diff_key == "unstaged:" + file) return Source{Source::Worktree{file}};
        return std::nullopt;
    }
    // The key must name the selected commit by its full id, and one file of it (never "*").
    if (!snapshot || *history_selection >= snapshot->commits.size()) return std::nullopt;
    // The index was checked against this snapshot just above: with 5 commits, 4 is the last one
    // accepted.
    const std::string id(snapshot->commits[*history_selection].hash);
    if (diff_key == format("commit:{}:{}", id, file)) return Source{Source::Commit{id, file}};
    return std::nullopt;
}

// The first value says whether the diff has a roll-back at all, the second whether it can be
// started now. While a job runs over a suitable diff the answer is {true, false}.
native_hunk_rollback::Gate VeltoApp::hunk_rollback_gate() const {
    const bool source = displayed_hunk_source().has_value();
    return {source, source && !busy && !rollback_dialog && !hunk_rollback && !diff_receiver};
}

void VeltoApp::show_diff_with_rollback() {
    if (diff_text.empty()) return;
    const native_hunk_rollback::Gate gate = hunk_rollback_gate();
    const native_diff_view::RollbackClicks clicks =
        native_diff_view::show_with_file_rollback(diff_text, gate.available, gate.enabled, diff_hunks);
    // Clicks are handled after the diff has been drawn. Once begin_file_rollback has set
    // `hunk_rollback`, begin_hunk_rollback opens nothing further.
    if (clicks.whole_file) begin_file_rollback();
    if (clicks.hunk) begin_hunk_rollback(*clicks.hunk);
}

void VeltoApp::begin_file_rollback() {
    // The whole file is all or nothing: states {Available, RolledBack} are refused here, while the
    // first hunk can still go through begin_hunk_rollback. An empty list passes, as it holds no
    // state that forbids the action.
    if (std::any_of(diff_hunks.begin(), diff_hunks.end(), [](HunkState s) { return s != HunkState::Available; })) {
        report_error("此文件有已回滚或无法安全应用的区块；请只回滚仍可操作的区块。");
        return;
    }
    // The gate's conditions are tested again at the moment of opening, and the snapshot must exist
    // because it is dereferenced below.
    if (busy || rollback_dialog || hunk_rollback || diff_receiver || !snapshot) return;
    auto source = displayed_hunk_source();
    if (!source) return;
    auto pending = Pending::all(std::move(*source), diff_text, *snapshot);
    if (!pending) {
        report_error(std::move(pending.error()));
        return;
    }
    // Setting this opens the confirmation: draw_hunk_rollback_dialog shows it for as long as the
    // value is there. Nothing has been started yet.
    hunk_rollback = std::move(*pending);
}

void VeltoApp::begin_hunk_rollback(std::size_t index) {
    // Working-tree diffs carry no states: their hunks are verified only by the job.
    if (index < diff_hunks.size()) {
        // A mismatch is reported as an error, while a hunk already rolled back only changes the
        // status text, since nothing is left to do.
        if (diff_hunks[index] == HunkState::Mismatch) {
            report_error("此区块与当前工作区不匹配，无法安全回滚；请刷新差异后检查文件。");
            return;
        }
        if (diff_hunks[index] == HunkState::RolledBack) {
            status_text = "此区块已在工作区回滚。";
            return;
        }
    }
    if (busy || rollback_dialog || hunk_rollback || diff_receiver || !snapshot) return;
    auto source = displayed_hunk_source();
    if (!source) return;
    auto pending = Pending::one(std::move(*source), diff_text, index, *snapshot);
    if (!pending) {
        report_error(std::move(pending.error()));
        return;
    }
    hunk_rollback = std::move(*pending);
}

void VeltoApp::confirm_hunk_rollback() {
    if (!hunk_rollback) return;
    Pending pending = std::move(*hunk_rollback);
    // Moving from an optional leaves it engaged, so the reset is what closes the dialog. It comes
    // before the busy test: a confirmation given during another job is dropped, not queued.
    hunk_rollback.reset();
    if (busy) return;
    // The job owns a copy of the path and the request itself, so it does not depend on application
    // state that may change meanwhile.
    start_job("正在回滚区块…", Work::Writes, [repo = repo_path, pending = std::move(pending)]() {
        return native_hunk_rollback::execute(repo, pending);
    });
}

void VeltoApp::cancel_hunk_rollback() { hunk_rollback.reset(); }

void VeltoApp::draw_hunk_rollback_dialog() {
    if (!hunk_rollback) return;
    const Pending& pending = *hunk_rollback;
    const bool all = pending.target.kind == native_hunk_rollback::Target::Kind::All;
    // Leaves 60 points of the display free, up to a width of 440: a display 480 wide gives 420,
    // one 1440 wide gives 440.
    const float width = std::min(ImGui::GetIO().DisplaySize.x - 60.0f, 440.0f);
    bool confirm = false;
    bool cancel = false;

    const bool close = modal_layer::begin(modal_layer::Slot::HunkRollback, "##velto-hunk-rollback");
    fonts::heading(all ? "回滚此文件所有区块" : "回滚区块");
    widgets::separator(6.0f, width);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    // The path and the header line (its function context) are git's bytes.
    fonts::label(format("文件：{}", unicode::from_utf8_lossy(pending.source.path())));
    {
        fonts::TextScope mono(fonts::TextStyle::Monospace);
        fonts::label(unicode::from_utf8_lossy(pending.label));
    }
    ImGui::Dummy(ImVec2(width, 6.0f));
    fonts::label(pending.source.description(all));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    fonts::label(all ? "只处理当前文件的所有文本区块；如果仓库或文件已变化，操作会被拒绝。"
                     : "只处理这一个区块；如果仓库或文件已变化，操作会被拒绝。");
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(width, 10.0f));
    // Only the confirming button is disabled during a job; cancelling stays possible.
    ImGui::BeginDisabled(busy);
    confirm = ImGui::Button(all ? "确认回滚所有区块" : "确认回滚此区块");
    ImGui::EndDisabled();
    ImGui::SameLine();
    cancel = ImGui::Button("取消");
    modal_layer::end();

    // Must follow the last use of `pending`, which refers into `hunk_rollback`: both calls empty
    // it.
    if (confirm) {
        confirm_hunk_rollback();
    } else if (cancel || close) {
        cancel_hunk_rollback();
    }
}

}  // namespace velto
