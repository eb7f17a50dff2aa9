// A recent row's status badge, the short names of failed checks and the count badges.
#include "repos/recent_badges.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/fonts.h"
#include "app/widgets.h"
#include "app/velto_app.h"
#include "util/format.h"

namespace velto {

namespace {

constexpr float kCountTextSize = 11.0f;

// The first rule whose words the message holds decides; rule 4 needs both of its words.
struct FailureRule {
    // Rules are tried from the top, so where a message holds the words of two rules, the upper one
    // names the badge.
    std::string_view first;
    std::string_view second;  // empty: the first alone decides
    std::string_view badge;
};
constexpr FailureRule kFailureRules[] = {
    {"尚未保存访问令牌", {}, "未保存访问令牌"},
    {"令牌与认证用户名的配对", {}, "令牌登录名不匹配"},
    {"未配置 HTTPS", {}, "未配置身份认证"},
    {"认证地址", "不匹配", "认证地址不匹配"},
    {"没有可检测的远程", {}, "未配置远程"},
    {"远程不是 HTTPS", {}, "远程不是 HTTPS"},
    {"令牌未通过", {}, "认证失败或无权限"},
    {"仓库读取权限", {}, "认证失败或无权限"},
    {"无法连接远程主机", {}, "远程连接失败"},
    {"超过 20 秒", {}, "远程连接失败"},
};

bool holds(std::string_view text, std::string_view words) { return text.find(words) != std::string_view::npos; }

}  // namespace

// The result views a string literal, not `message`, so it stays valid after the message is gone.
// An empty message, or one that matches no rule, gets the general badge at the end.
std::string_view recent_failure_label(std::string_view message) {
    for (const FailureRule& rule : kFailureRules) {
        if (holds(message, rule.first) && (rule.second.empty() || holds(message, rule.second))) return rule.badge;
    }
    return "远程验证失败";
}

std::string recent_badge_text(std::uint32_t count) { return count < 100 ? std::to_string(count) : "99+"; }

// The limit of 100 is the same one `recent_badge_text` uses: 99 gives "99" in 21 points, 100 gives
// "99+" in 30. Move both together, or the text no longer suits its pill.
float recent_badge_width(std::uint32_t count) { return count == 0 ? 0.0f : count < 100 ? 21.0f : 30.0f; }

std::string recent_dirty_tooltip(std::uint32_t count) {
    return format("{} 个未提交文件（包括已暂存、未暂存和未跟踪文件）", count);
}

std::string recent_behind_tooltip(std::uint32_t count) { return format("当前分支落后上游 {} 个提交", count); }

bool recent_count_badge(std::uint32_t count, ImU32 fill, ImU32 text_colour, const std::string& tooltip) {
    const std::string text = recent_badge_text(count);
    const ImVec2 size(recent_badge_width(count), ImGui::GetFrameHeight());
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    // The cursor has to be read before this call, which moves it on. The dummy also becomes the
    // last item, the one `IsItemHovered` asks about below; the draw list calls in between add no
    // item.
    ImGui::Dummy(size);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    // Half the height turns the short sides into half circles: a height of 24 gives 12, a height
    // of 25 gives 13.
    const float rounding = std::clamp(std::round(size.y / 2.0f), 0.0f, 255.0f);
    dl.AddRectFilled(min, max, fill, rounding);
    ImFont* font = fonts::font(fonts::TextStyle::Body);
    const ImVec2 extent = font->CalcTextSizeA(kCountTextSize, FLT_MAX, 0.0f, text.c_str());
    // Half the spare space goes on each side: text 18 points wide in a 30 point badge starts 6
    // points in.
    dl.AddText(font, kCountTextSize, ImVec2(min.x + (size.x - extent.x) / 2.0f, min.y + (size.y - extent.y) / 2.0f),
               text_colour, text.c_str());
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) widgets::tooltip(tooltip);
    return hovered;
}

void recent_row_count_badges(std::uint32_t dirty, std::uint32_t behind) {
    if (dirty >= 1) {
        // Called only when a badge follows, so a row with a count of zero keeps no gap for it.
        ImGui::SameLine();
        recent_count_badge(dirty, kDirtyBadgeFill, kDirtyBadgeText, recent_dirty_tooltip(dirty));
    }
    if (behind >= 1) {
        ImGui::SameLine();
        recent_count_badge(behind, kBehindBadgeFill, kBehindBadgeText, recent_behind_tooltip(behind));
    }
}

// The order of the cases matters, because each relies on those before it: the folder facts mean
// something only once `known` is set, and `active` is dereferenced only after its null check. The
// last check result is consulted only for a folder with a confirmed binding to the active
// identity, so a stored result cannot hide a missing folder or a foreign binding.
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
        // The bound identity may have no entry among the profiles; the tooltip then uses a general
        // label in place of its name.
        auto owner = std::find_if(identity_profiles.begin(), identity_profiles.end(),
                                  [&](const auto& p) { return p.id == *facts.identity; });
        const std::string label = owner != identity_profiles.end() ? owner->label : std::string("其他身份");
        return {kOtherIdentityBadge,
                format("此仓库关联到“{}”。切换对应身份并通过远程认证后，才会出现在“仅当前身份”。", label)};
    }
    if (!facts.confirmed_for(active->id)) {
        return {"历史绑定待确认",
                "此仓库是旧版本自动记录的身份关联，尚未验证。打开后点击“验证并关联当前身份”；验证通过后才会进入“仅当前身份”。"};
    }
    // An entry without a stored result and one whose check is still running both fall through to
    // the pending status. A failure puts the short label in the badge and the whole message in the
    // tooltip.
    auto check = recent_checks.find(path);
    if (check != recent_checks.end() && check->second.state == RecentCheck::State::Failed) {
        return {std::string(recent_failure_label(check->second.message)), check->second.message};
    }
    if (check != recent_checks.end() && check->second.state == RecentCheck::State::Accessible) {
        return {kAccessibleBadge,
                "已用当前身份保存的 HTTPS 令牌成功读取远程。公开仓库也可能允许匿名读取；关联由你明确确认。"};
    }
    return pending();
}

}  // namespace velto
