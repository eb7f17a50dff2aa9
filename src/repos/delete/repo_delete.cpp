// The deletion dialog's decisions: the steps' names and titles, when a step may follow and the
// red button may run, which recent entries go with the folder, whether Velto's own git still
// works inside it, and the outcome's text. The drawing is in src/app/repos/delete/delete_dialog.cpp.
#include "repos/delete/repo_delete.h"

#include <algorithm>

#include "identity/repo_bindings.h"
#include "repos/delete/delete_fs.h"
#include "util/confirm_steps.h"
#include "util/format.h"

namespace velto::native_repo_delete {

namespace {

// Absolute and cleaned of ".", ".." and repeated separators, without following links.
std::string lexical(const std::string& path) {
    // If no absolute form can be made, the text is still normalised, so callers get a cleaned path
    // in either case.
    if (auto cleaned = native_repo_bindings::absolute_lexical(path)) return cleaned->string();
    return detail::normalised(path);
}

// Both sides get the same cleaning, so "/srv/x/../repo/sub" counts as inside "/srv/repo". Links
// are not resolved, so a path that reaches the folder through a link needs its resolved form
// compared as well.
bool inside(const std::string& inner, const std::string& outer) {
    return detail::path_inside(lexical(inner), lexical(outer));
}

}  // namespace

std::string_view step_name(Step step) {
    switch (step) {
        case Step::Repository: return "Repository";
        case Step::Impact: return "Impact";
        case Step::Final: return "Final";
    }
    return "Repository";
}

std::string_view step_title(Step step) {
    switch (step) {
        case Step::Repository: return "第 1 / 3 步：核对文件夹目录";
        case Step::Impact: return "第 2 / 3 步：确认删除范围";
        case Step::Final: return "第 3 / 3 步：输入完整路径";
    }
    return "";
}

bool DeleteDialog::Confirm::can_advance() const { return confirm_steps::can_advance(step, path_checked, impact_checked); }

void DeleteDialog::Confirm::advance() {
    // The condition is tested here and not left to the caller, so a call made before the boxes are
    // ticked leaves the step as it was.
    if (!can_advance()) return;
    step = confirm_steps::next(step);
    if (step == Step::Final) typed_path.clear();
}

bool DeleteDialog::Confirm::can_start() const {
    // The boxes count here too, not only on the way to the last step: clearing one afterwards
    // blocks the start again.
    return step == Step::Final && path_checked && impact_checked && typed_path == plan.canonical_path;
}

bool same_path_text(std::string_view a, std::string_view b) { return detail::components(a) == detail::components(b); }

std::vector<std::string> entries_of_deleted_folder(const std::vector<std::string>& recent, const DeletePlan& plan) {
    std::vector<std::string> out;
    for (const std::string& entry : recent) {
        // The recent path and the canonical path can differ, as when the recent one is a link.
        // With "/home/u/link" leading to "/data/repo", an entry "/data/repo/sub" matches through
        // the canonical path and "/home/u/link/sub" through the recent one.
        if (entry == plan.path || inside(entry, plan.canonical_path) || inside(entry, plan.path)) out.push_back(entry);
    }
    return out;
}

std::string completion_message(const DeletePlan& plan, const std::optional<std::string>& save_error,
                               const std::optional<std::string>& binding_error) {
    const char* kind = plan.kind.is_plain_folder() ? "这是没有 .git 的普通文件夹，其中的全部本地文件和子目录均已删除。"
                                                   : "本地提交、分支、未提交文件及该目录中的其他内容均已删除。";
    // Each note brings its own leading line break, so an absent one adds nothing, not even an
    // empty line.
    std::string save_note;
    if (save_error) save_note = velto::format("\n最近仓库列表保存失败：{}；重启后可能仍显示这条失效记录。", *save_error);
    std::string binding_note;
    if (binding_error) binding_note = velto::format("\n仓库身份绑定清理失败：{}", *binding_error);
    return velto::format("已删除磁盘上的整个文件夹：{}\n{}远程仓库未修改。{}{}", plan.canonical_path, kind, save_note,
                         binding_note);
}

std::optional<std::string> folder_in_use(const DeletePlan& plan, const std::vector<GitAtWork>& at_work) {
    const bool any = std::any_of(at_work.begin(), at_work.end(), [&](const GitAtWork& git) {
        if (!git.path) return true;
        if (inside(*git.path, plan.canonical_path) || inside(*git.path, plan.path)) return true;
        // Both paths are already resolved, so they are compared without lexical cleaning. This
        // finds a git opened through a link, whose own path text lies outside the folder.
        return git.canonical && detail::path_inside(*git.canonical, plan.canonical_path);
    });
    if (!any) return std::nullopt;
    return "Velto 的后台 Git 操作（自动获取或最近仓库计数）可能仍在写入此文件夹；它结束后才能删除。";
}

}  // namespace velto::native_repo_delete
