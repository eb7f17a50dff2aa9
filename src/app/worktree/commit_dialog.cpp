// The commit dialog: what will be committed, the commit identity, the message and the button that
// starts the commit job. The job's aftermath (clearing the message, closing) is the shell's, when
// the result arrives.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/modal_layer.h"
#include "app/velto_app.h"
#include "ui/widgets.h"
#include "util/format.h"
#include "util/unicode.h"
#include "worktree/worktree_panel.h"

namespace velto {

namespace {

// The close button starts 2 points below the title's top and is 26 high, so it ends at 28 and
// stays inside the 30-point drag area.
constexpr float kTitleHeight = 30.0f;
constexpr float kCloseSize = 26.0f;
constexpr float kEditorHeight = 105.0f;
const ImU32 kNoIdentity = IM_COL32(178, 100, 29, 255);

void weak_label(std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    fonts::label(text);
    ImGui::PopStyleColor();
}

// A separator whose line runs 12 points past the content on both sides, to the dialog's edges.
void wide_separator(float spacing, float width) {
    // Rounding down keeps the line at the same sub-pixel offset wherever the cursor is: with pos.y
    // at 100.4 and a spacing of 6, y is 103.5.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float y = std::floor(pos.y + spacing / 2) + 0.5f;
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The last argument keeps this rectangle from being intersected with the current clip, which
    // could cut off the 12 points on either side. It must be popped before anything else is drawn
    // in the window.
    dl.PushClipRect(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y), false);
    dl.AddLine(ImVec2(pos.x - 12, y), ImVec2(pos.x + width + 12, y), ImGui::GetColorU32(ImGuiCol_Separator));
    dl.PopClipRect();
    // Lines in the draw list take no room in the layout, so this item moves the cursor on by the
    // spacing.
    ImGui::Dummy(ImVec2(width, spacing));
}

// ---- The steps of draw_commit_dialog

// The close button goes first, so that it, not the drag area under it, takes the pointer.
// Answers whether the close button was clicked.
bool commit_title_bar(VeltoApp& app, ImVec2 pos, float width) {
    // Kept because the drag area and the heading go back to this corner after the close button has
    // moved the cursor.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const ImVec2 close_at(top.x + width - kCloseSize, top.y + 2);
    ImGui::SetCursorScreenPos(close_at);
    const bool close_clicked = ImGui::Button("##close-commit", ImVec2(kCloseSize, kCloseSize));
    if (ImGui::IsItemHovered()) widgets::tooltip("关闭提交框");
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
    // The cross runs from 7 to 19 on both axes, a 12-point square in the middle of the 26-point
    // button. It is drawn by hand since the button's label holds only an id.
    const float lo = 7.0f, hi = kCloseSize - 7.0f;
    dl.AddLine(ImVec2(close_at.x + lo, close_at.y + lo), ImVec2(close_at.x + hi, close_at.y + hi), text_colour, 1.6f);
    dl.AddLine(ImVec2(close_at.x + hi, close_at.y + lo), ImVec2(close_at.x + lo, close_at.y + hi), text_colour, 1.6f);
    ImGui::SetCursorScreenPos(top);
    ImGui::InvisibleButton("##commit-title", ImVec2(width, kTitleHeight));
    // The frame in which the press begins is left out, so movement that arrived together with the
    // press does not shift the dialog.
    if (ImGui::IsItemActive() && !ImGui::IsItemActivated()) {
        const ImGuiIO& io = ImGui::GetIO();
        const ImVec2 moved(pos.x + io.MouseDelta.x, pos.y + io.MouseDelta.y);
        // `pos` is the dialog's centre, not its corner: dragging from (720, 450) by (5, -3) stores
        // (725, 447), which takes effect in the next frame because this one's window is already
        // placed. Nothing is stored without movement, so a mere click on the title leaves an
        // undragged dialog centred.
        if (moved.x != pos.x || moved.y != pos.y) app.commit_dialog_pos = std::pair{moved.x, moved.y};
    }
    const float heading = fonts::text_size(fonts::TextStyle::Heading);
    dl.AddText(fonts::font(fonts::TextStyle::Heading), heading, ImVec2(top.x + 2, top.y + (kTitleHeight - heading) / 2),
               text_colour, "创建提交");
    wide_separator(6.0f, width);
    return close_clicked;
}

// What is committed.
void staged_summary(std::size_t staged, float width) {
    fonts::label(format("提交 {} 个已暂存文件", staged));
    weak_label("只提交已暂存的内容，未暂存修改会保留在工作区。");
    ImGui::Dummy(ImVec2(width, 10.0f));
}

// By whom: the identity picker and the identity it commits as. Answers whether "管理身份" closed
// the dialog.
bool commit_identity_row(VeltoApp& app, float width) {
    bool contents_closed = false;
    const native_identity::IdentityProfile* active = app.identity_store.active_profile();
    ImGui::AlignTextToFramePadding();
    fonts::label("提交身份");
    ImGui::SameLine();
    const char* manage = "管理身份";
    const ImGuiStyle& style = ImGui::GetStyle();
    const float manage_width = ImGui::CalcTextSize(manage).x + 2 * style.FramePadding.x;
    // The picker gets what the label, the button and the two gaps leave of the row: 400 - 56 - 72
    // - 2 * 8 = 256. The floor of 60 keeps it usable when the dialog is narrow, at the price of
    // running past the width.
    const float combo_width = std::max(
        60.0f, width - ImGui::CalcTextSize("提交身份").x - manage_width - 2 * style.ItemSpacing.x);
    ImGui::SetNextItemWidth(combo_width);
    // The choice is only noted inside the loop and applied after the popup has ended, so the
    // switch cannot change the profiles while the loop still refers to them.
    std::optional<std::string> picked;
    if (widgets::begin_combo_text("##commit-dialog-identity", active ? std::string_view(active->label) : "请选择身份")) {
        for (std::size_t i = 0; i < app.identity_profiles.size(); ++i) {
            const auto& profile = app.identity_profiles[i];
            if (widgets::selectable_text(profile.id, profile.label, app.chosen_identity == i)) picked = profile.id;
        }
        ImGui::EndCombo();
    }
    if (picked) app.use_identity_id(*picked);
    ImGui::SameLine();
    if (ImGui::Button(manage)) {
        // The dialog is closed by its flag here, yet the rest of it is still drawn in this frame.
        // The returned answer lets draw_commit_dialog forget the dragged position once the window
        // has ended.
        app.page = Page::Settings;
        app.commit_dialog_open = false;
        contents_closed = true;
    }
    // The identity may have changed just now.
    active = app.identity_store.active_profile();
    if (active) {
        weak_label(format("{} <{}>", active->name, active->email));
    } else {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(kNoIdentity));
        fonts::label("请先保存并启用提交身份。");
        ImGui::PopStyleColor();
    }
    return contents_closed;
}

void commit_message_editor(VeltoApp& app, float width) {
    ImGui::Dummy(ImVec2(width, 8.0f));
    // The field edits `commit_message` in place, so closing the dialog here does not lose a draft.
    ImGui::InputTextMultiline("##commit-message", &app.commit_message, ImVec2(width, kEditorHeight));
    // The hint depends on the text alone, not on the focus. A single space hides it, although
    // commit_allowed still counts such a message as empty.
    if (app.commit_message.empty()) {
        // The toolkit's multi-line field has no hint of its own.
        const ImGuiStyle& style = ImGui::GetStyle();
        // This reads the rectangle of the last item, so it must come before the Dummy below.
        const ImVec2 at(ImGui::GetItemRectMin().x + style.FramePadding.x, ImGui::GetItemRectMin().y + style.FramePadding.y);
        ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), "填写本次提交的说明…");
    }
    ImGui::Dummy(ImVec2(width, 8.0f));
}

// The button that starts the commit job, and why it waits.
void commit_button_row(VeltoApp& app, const std::vector<std::string>& staged) {
    ImGui::BeginDisabled(!app.commit_allowed(staged));
    const char* commit_label = "提交全部已暂存文件";
    const ImVec2 commit_size(std::max(165.0f, ImGui::CalcTextSize(commit_label).x + 2 * ImGui::GetStyle().FramePadding.x),
                             30.0f);
    // The job gets the very list whose size staged_summary showed and commit_allowed checked in
    // this frame.
    if (native_worktree::primary_button(commit_label, commit_size)) app.commit_files(staged);
    ImGui::EndDisabled();
    if (app.busy) {
        ImGui::SameLine();
        widgets::spinner(20.0f);
    }
    if (staged.empty()) {
        ImGui::SameLine();
        // Centres the smaller text on the button's row: a 30-point button and a 16-point line move
        // it down by 7.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (commit_size.y - ImGui::GetTextLineHeight()) / 2);
        weak_label("请先在文件面板暂存需要提交的文件。");
    }
}

}  // namespace

// Asked anew each frame, so the button follows the state by itself. Trimming affects only this
// test: a message of spaces and line breaks is refused, but the stored text is not altered.
bool VeltoApp::commit_allowed(const std::vector<std::string>& staged) const {
    return !busy && !staged.empty() && !unicode::trim(commit_message).empty() && identity_store.active_profile();
}

void VeltoApp::draw_commit_dialog() {
    // Stands in while there is no snapshot: the count is then 0, the button is disabled and the
    // hint to stage files appears.
    static const std::vector<std::string> kNone;
    const std::vector<std::string>& staged = snapshot ? worktree.staged_of_snapshot(snapshot) : kNone;
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 centre(io.DisplaySize.x / 2, io.DisplaySize.y / 2);
    // Until the dialog is dragged its centre is computed from the display size in each frame, so
    // it stays in the middle when the window is resized.
    const ImVec2 pos = commit_dialog_pos ? ImVec2(commit_dialog_pos->first, commit_dialog_pos->second) : centre;

    modal_layer::Options options;
    options.pos = pos;
    options.pivot = ImVec2(0.5f, 0.5f);
    const bool close_requested = modal_layer::begin(modal_layer::Slot::Commit, "##velto-commit", options);
    const float width = std::max(1.0f, native_worktree::commit_dialog_width(io.DisplaySize.x));
    const bool close_clicked = commit_title_bar(*this, pos, width);
    staged_summary(staged.size(), width);
    const bool contents_closed = commit_identity_row(*this, width);
    commit_message_editor(*this, width);
    commit_button_row(*this, staged);
    modal_layer::end();

    // Both answers are acted on only after the layer has ended, so the dialog's state does not
    // change while its contents are being drawn. Dropping the position makes the next opening
    // start in the centre.
    if (close_clicked || close_requested) {
        commit_dialog_open = false;
        commit_dialog_pos.reset();
    } else if (contents_closed) {
        commit_dialog_pos.reset();
    }
}

}  // namespace velto
