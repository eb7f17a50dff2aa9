// How failures and push hints reach the user: the status line and the two modal dialogs.
#include "app/velto_app.h"
#include "branches/branch_operations.h"
#include "git/remote.h"
#include "git/snapshot.h"
#include "util/format.h"

namespace velto {

// Turns outcome messages into what the window shows: a status line plus one pending error or one
// pending notice. The titles are chosen from a message's prefix, so the text itself carries its
// category and an unknown prefix gets the general title. A newer report replaces the one still
// pending in the same field.
std::string_view error_dialog_title(std::string_view message) {
    if (message.starts_with(kRefreshFailedPrefix)) return "操作已完成，刷新失败";
    if (message.starts_with(kPullFailedPrefix)) return "拉取失败";
    if (message.starts_with(kNotRepositoryPrefix) || message.starts_with(kBareRepositoryPrefix)) return "无法打开仓库";
    if (message.starts_with(kLostRootPrefix)) return "仓库已不可用";
    return "操作失败";
}

bool error_offers_clone(std::string_view message) {
    return message.starts_with(kNotRepositoryPrefix) || message.starts_with(kBareRepositoryPrefix);
}

std::string_view notice_dialog_title(std::string_view message) {
    if (message.starts_with(native_branch_tree::kLeftBehindPrefix)) return "切换分支提示";
    return "推送提示";
}

void VeltoApp::report_error(std::string message) {
    status_text = "就绪";
    error_message = std::move(message);
}

void VeltoApp::report_push_notice(std::string message) {
    status_text = "推送提示 · 查看说明";
    push_notice = std::move(message);
}

void VeltoApp::report_notice(std::string message) {
    // The title must be read before the next line moves the message away.
    status_text = format("{} · 查看说明", notice_dialog_title(message));
    push_notice = std::move(message);
}

void VeltoApp::close_notice_dialog() {
    push_notice.reset();
    status_text = "就绪";
}

// The status line needs no change here, since report_error already set it to ready.
void VeltoApp::close_error_dialog(bool clone_clicked) {
    error_message.reset();
    if (clone_clicked) clone_form_open = true;
}

}  // namespace velto
