// A recent row's status badge, the short names of failed checks and the count badges.
#include "repos/recent_badges.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/fonts.h"
#include "ui/widgets.h"
#include "util/format.h"

namespace velto {

namespace {

constexpr float kCountTextSize = 11.0f;

// The first rule whose words the message holds decides; rule 4 needs both of its words.
struct FailureRule {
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

std::string_view recent_failure_label(std::string_view message) {
    for (const FailureRule& rule : kFailureRules) {
        if (holds(message, rule.first) && (rule.second.empty() || holds(message, rule.second))) return rule.badge;
    }
    return "远程验证失败";
}

std::string recent_badge_text(std::uint32_t count) { return count < 100 ? std::to_string(count) : "99+"; }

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
    ImGui::Dummy(size);
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    const float rounding = std::clamp(std::round(size.y / 2.0f), 0.0f, 255.0f);
    dl.AddRectFilled(min, max, fill, rounding);
    ImFont* font = fonts::font(fonts::TextStyle::Body);
    const ImVec2 extent = font->CalcTextSizeA(kCountTextSize, FLT_MAX, 0.0f, text.c_str());
    dl.AddText(font, kCountTextSize, ImVec2(min.x + (size.x - extent.x) / 2.0f, min.y + (size.y - extent.y) / 2.0f),
               text_colour, text.c_str());
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) widgets::tooltip(tooltip);
    return hovered;
}

void recent_row_count_badges(std::uint32_t dirty, std::uint32_t behind) {
    if (dirty >= 1) {
        ImGui::SameLine();
        recent_count_badge(dirty, kDirtyBadgeFill, kDirtyBadgeText, recent_dirty_tooltip(dirty));
    }
    if (behind >= 1) {
        ImGui::SameLine();
        recent_count_badge(behind, kBehindBadgeFill, kBehindBadgeText, recent_behind_tooltip(behind));
    }
}

}  // namespace velto
