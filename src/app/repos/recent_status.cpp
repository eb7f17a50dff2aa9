// A recent row's status: what the list knows of the folder, its binding and its access check.
#include <algorithm>
#include <string>

#include "app/velto_app.h"
#include "repos/recent_badges.h"
#include "util/format.h"

namespace velto {

// Runs one path's facts through a chain of early returns, so the order of the tests decides which
// condition is named. Folder, .git, active identity, binding, owner and confirmation come before
// the stored remote check. The sidebar shows the badge and tooltip, and compares the badge by
// value to decide what else to draw.
RecentStatus VeltoApp::recent_status(const std::string& path) const {
    const RecentEntryFacts facts = recent_facts_of(path);
    auto pending = [] {
        return RecentStatus{"正在验证远程", "验证完成前，此仓库只显示在“全部仓库”。"};
    };
    // Not read yet (the first moments after it joined the list): nothing is claimed about it.
    if (!facts.known) return pending();
    if (!facts.path.folder) {
        return {"本地目录不存在", "最近仓库记录指向的文件夹已不存在。右击该记录可从最近仓库移除。"};
    }
    if (!facts.path.has_git) {
        return {"缺少 .git", "文件夹存在，但没有 Git 元数据。请检查是否选错目录；右击可从最近仓库移除，磁盘文件会保留。"};
    }
    const native_identity::IdentityProfile* active = identity_store.active_profile();
    if (!active) return {"未启用身份", "请先选择身份，随后验证远程访问。"};
    if (!facts.identity) {
        return {"未关联身份",
                "此仓库尚未关联身份。打开后点击“验证并关联当前身份”；若已有匹配令牌会直接验证，否则进入配置。"};
    }
    if (*facts.identity != active->id) {
        auto owner = std::find_if(identity_profiles.begin(), identity_profiles.end(),
                                  [&](const auto& p) { return p.id == *facts.identity; });
        // The owner's profile may be absent from the list, so the lookup falls back to a general
        // label.
        const std::string label = owner != identity_profiles.end() ? owner->label : std::string("其他身份");
        return {kOtherIdentityBadge,
                format("此仓库关联到“{}”。切换对应身份并通过远程认证后，才会出现在“仅当前身份”。", label)};
    }
    if (!facts.confirmed_for(active->id)) {
        return {"历史绑定待确认",
                "此仓库是旧版本自动记录的身份关联，尚未验证。打开后点击“验证并关联当前身份”；验证通过后才会进入“仅当前身份”。"};
    }
    // Consulted only after the binding is confirmed for the active identity, so a stored result
    // cannot hide a missing or foreign binding.
    auto check = recent_checks.find(path);
    if (check != recent_checks.end() && check->second.state == RecentCheck::State::Failed) {
        return {std::string(recent_failure_label(check->second.message)), check->second.message};
    }
    if (check != recent_checks.end() && check->second.state == RecentCheck::State::Accessible) {
        return {kAccessibleBadge,
                "已用当前身份保存的 HTTPS 令牌成功读取远程。公开仓库也可能允许匿名读取；关联由你明确确认。"};
    }
    // No stored check, or one neither Failed nor Accessible, reads like unread facts.
    return pending();
}

}  // namespace velto
