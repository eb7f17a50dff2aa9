#pragma once
// The configuration page's choices, apart from its drawing: which state line and colour the
// binding panel shows, which buttons are shown and enabled, which labels and hints the form uses.
// Each is a small function of the application state; the page calls them every frame and the
// tests call them directly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/velto_app.h"
#include "identity/identity.h"
#include "util/result.h"

namespace velto::settings_page {

// How a line of text is coloured.
enum class Tone : std::uint8_t { Normal, Error, Success, Weak };

struct Line {
    std::string text;
    Tone tone = Tone::Normal;
    bool operator==(const Line&) const = default;
};

inline constexpr const char* OPEN_REPOSITORY_FIRST = "请先打开本地仓库。";

// ---- Header and identity list

// "当前启用：{} · {} <{}>" or "尚未启用提交身份".
std::string header_text(const VeltoApp& app);
// "{} · {} <{}>".
std::string identity_row_text(const native_identity::IdentityProfile& profile);

struct EnableButton {
    const char* text;
    bool enabled;
};
// "已启用" (disabled) for the active identity, "启用" for every other.
EnableButton enable_button(const VeltoApp& app, const native_identity::IdentityProfile& profile);

// ---- Current-repository binding panel

struct BindingPanel {
    // The remote could not be used: only this line (error colour) under the heading.
    std::optional<std::string> remote_failure;
    // "远程地址：{}".
    std::string address_line;
    // No usable active identity: "尚未启用身份；…" and nothing else.
    bool no_active_identity = false;
    // A binding probe for this repository and the active identity runs: the spinner row.
    bool probe_row = false;
    // The state line and, for a confirmed binding, its second line.
    std::vector<Line> lines;
    // A failed access check: the failure row with "查看原因", which shows this message.
    std::optional<std::string> check_failure;
    bool edit_button = false;
};
BindingPanel binding_panel(const VeltoApp& app, const Result<std::string>& remote);

// ---- Identity form and auth-entry table

// The effective entries of the saved profile being edited; empty for a new identity.
std::vector<native_identity::AuthEntry> stored_entries(const VeltoApp& app);
// The repository address when the cached remote holds one.
std::optional<std::string> repository_address(const VeltoApp& app);

// "站点共享" or "单仓库".
const char* scope_text(std::string_view address);
// "编辑中", "已保存" or "待保存", followed by " · 适用当前仓库" when the entry covers the repository.
std::string entry_state_text(const VeltoApp& app, std::size_t index,
                             const std::vector<native_identity::AuthEntry>& stored,
                             const std::optional<std::string>& repository);

// The trimmed address lies on the Gitee host.
bool on_gitee(std::string_view address);
const char* login_label(bool gitee);
const char* login_hint(bool gitee);
// "仓库或站点地址，例如 {GITEE_SITE_URL}/用户/仓库.git".
std::string address_hint();
inline constexpr const char* GITEE_LOGIN_NOTE = "Gitee 登录名须为令牌所属成员账号的 login，令牌须有仓库访问权限。";

// Removes draft entry `index` on the table's request; refused while a token is typed.
void remove_draft_entry(VeltoApp& app, std::size_t index);

// ---- Repository remote actions, saving and verification

// "此身份的 Gitee 仓库共用认证" is offered for R.
bool offer_gitee_site_scope(const VeltoApp& app, std::string_view repository);
std::string gitee_site_scope_tooltip();
// The saved identity in the editor has no entry for R, nor does the address field.
bool warn_no_matching_entry(const VeltoApp& app, std::string_view repository);

struct SaveButtons {
    bool save = false;            // 保存身份
    bool save_and_enable = false; // 保存并启用
    bool delete_token = false;    // 删除当前认证令牌
};
SaveButtons save_buttons(const VeltoApp& app);

struct VerifyButton {
    const char* text;
    bool enabled = false;
    bool spinner = false;  // a probe runs
    bool hint = false;     // "请先编辑当前启用的身份；…"
};
VerifyButton verify_button(const VeltoApp& app);

// "{} 条旧认证令牌仍待清理；再次保存身份可重试。" for the saved identity in the editor.
std::optional<std::string> cleanup_warning(const VeltoApp& app);

}  // namespace velto::settings_page
