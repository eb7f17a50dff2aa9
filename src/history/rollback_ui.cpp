// The roll-back dialog's decisions: the steps' names and titles, when a step may follow and the
// red button may run, and the outcome's texts. The drawing is in src/app/history/rollback_ui.cpp.
#include "history/rollback_ui.h"

#include <algorithm>

#include "util/confirm_steps.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_rollback_ui {

std::string_view step_name(Step step) {
    switch (step) {
        case Step::Target: return "Target";
        case Step::Backup: return "Backup";
        case Step::Final: return "Final";
    }
    return "Target";
}

std::string_view step_title(Step step) {
    switch (step) {
        case Step::Target: return "第 1 / 3 步：确认仓库与目标";
        case Step::Backup: return "第 2 / 3 步：确认影响并选择是否备份";
        case Step::Final: return "第 3 / 3 步：手动核对并最终确认";
    }
    return "";
}

std::string_view Confirmation::expected_prefix() const {
    return std::string_view(plan.target).substr(0, std::min<std::size_t>(12, plan.target.size()));
}

bool Confirmation::can_execute() const {
    // The branch as it is shown: a name that is not UTF-8 can only be typed as it is drawn.
    return step == Step::Final && target_checked && impact_checked && typed_branch == unicode::from_utf8_lossy(plan.branch) &&
           typed_prefix == expected_prefix() && !(create_backup && backup_refusal);
}

bool Confirmation::can_advance() const { return confirm_steps::can_advance(step, target_checked, impact_checked); }

void Confirmation::advance(const std::vector<std::string>& local_branches) {
    if (!can_advance()) return;
    step = confirm_steps::next(step);
    if (step != Step::Final) return;
    typed_branch.clear();
    typed_prefix.clear();
    // A taken name would stop the roll-back only after the last confirmation; say so now.
    backup_refusal.reset();
    if (create_backup) backup_refusal = native_rollback::backup_collision(plan.backup_branch, local_branches);
}

std::string completion_message(const native_rollback::RollbackResult& result) {
    std::string text = velto::format("本地仓库已回退到 {}。\n仓库目录：{}\n回退前提交：{}\n", result.target,
                                     result.repo.string(), result.previous_head);
    if (result.backup_branch) {
        text += velto::format("\n备份位置：原仓库内的本地分支（不是另建的仓库或文件夹）\n左侧“本地分支”中的备份分支：{}\n"
                              "单击备份分支可查看原提交。",
                              *result.backup_branch);
    } else {
        text += "\n按你的选择，本次未创建备份分支。原提交可能无法再找回。";
    }
    text += "\n\n远程仓库未修改。不要为了同步而强制推送。";
    return text;
}

std::string completion_status(const native_rollback::RollbackResult& result) {
    if (!result.backup_branch) return "本地回退完成；未创建备份分支";
    return "本地回退完成；原提交备份：" + *result.backup_branch;
}

}  // namespace velto::native_rollback_ui
