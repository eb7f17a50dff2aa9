// The drawing steps of the frame: the title bar and resize edges, the panels, then the modal
// dialogs in their fixed order, each later one above the earlier ones and the error dialog on top.
// The modal layer's last step puts the title bar and the edges back above every backdrop, below
// the topmost dialog, so that they answer while dialogs are open.
#include <imgui.h>

#include "ui/modal_layer.h"
#include "app/chrome.h"
#include "app/velto_app.h"

namespace velto {

FrameRequests VeltoApp::update(native_chrome::ChromeHost& host, bool close_requested) {
    frame_wanted = false;
    FrameRequests requests = update_logic(close_requested);
    draw_frame(host);
    // A click of this very frame may have started a deletion, a roll-back or a push: decided
    // before the drawing alone, the close would let the program end under it.
    if (!requests.cancel_close) requests.cancel_close = refuse_close(close_requested);
    if (frame_wanted) requests.repaint_after = std::chrono::milliseconds(0);
    return requests;
}

void VeltoApp::draw_frame(native_chrome::ChromeHost& host) {
    chrome_host = &host;
    native_chrome::show(repo_name, host);
    draw_panels();
    draw_modals();
    modal_layer::end_frame();
    chrome_host = nullptr;
}

void VeltoApp::draw_modals() {
    using modal_layer::Slot;
    if (!commit_dialog_open) commit_dialog_pos.reset();
    if (commit_dialog_open) draw_commit_dialog();
    // The dialogs of the other subsystems take their slots here as they are built, in this order:
    // commit, remote checkout, remote branch creation, tracking, branch rename, branch deletion,
    // roll-back, repository deletion, hunk roll-back, push. A dialog whose state is a field is
    // moved out of it while it draws and put back only if it stays open.

    draw_remote_checkout_dialog();
    draw_remote_branch_create_dialog();
    draw_branch_tracking_dialog();
    draw_branch_rename_dialog();
    draw_branch_delete_dialog();
    if (rollback_dialog) draw_rollback_dialog();
    if (delete_dialog) draw_repo_delete_modal();
    if (hunk_rollback) draw_hunk_rollback_dialog();
    if (push_dialog) draw_push_selection_dialog();

    if (push_notice) {
        const std::string text = *push_notice;
        bool acknowledged = false;
        const bool close = modal_layer::begin(Slot::PushNotice, "##velto-push-notice");
        draw_notice_dialog(text, acknowledged);
        modal_layer::end();
        if (acknowledged || close) close_notice_dialog();
    }

    if (error_message) {
        const std::string text = *error_message;
        const bool offer_clone = error_offers_clone(text);
        bool close_clicked = false;
        bool clone_clicked = false;
        const bool close = modal_layer::begin(Slot::Error, "##velto-error");
        draw_error_dialog(text, offer_clone, close_clicked, clone_clicked);
        modal_layer::end();
        if (close_clicked || clone_clicked || close) close_error_dialog(clone_clicked);
    }
}

}  // namespace velto
