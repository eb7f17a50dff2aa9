#pragma once
// The roll-back dialog's flow: a read-only check on a worker, three confirmation steps, the
// roll-back on a second worker, and the outcome. Its decisions (which step follows, whether the
// red button may run, the texts) are plain functions here, defined in src/history/rollback_ui.cpp;
// the drawing and the application's side live in src/app/history/rollback_ui.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/snapshot.h"
#include "history/rollback.h"
#include "util/channel.h"
#include "util/result.h"

namespace velto::native_rollback_ui {

enum class Step { Target, Backup, Final };
// The printed name, part of the button row's identity "rollback-{}".
std::string_view step_name(Step step);
std::string_view step_title(Step step);

struct Confirmation {
    native_rollback::RollbackPlan plan;
    std::string typed_branch;
    std::string typed_prefix;
    bool target_checked = false;
    bool impact_checked = false;
    bool create_backup = true;
    Step step = Step::Target;
    // Why the backup branch could not be created, found when the final step opened with the
    // backup ticked; the red button stays disabled while it is set.
    std::optional<std::string> backup_refusal;

    // Step `Final`, both acknowledgements, the branch typed exactly and the id's first 12
    // characters typed exactly (case matters), and no refusal of the backup.
    bool can_execute() const;
    // The characters of the target to type.
    std::string_view expected_prefix() const;
    // The step button: forward only, each step only once its acknowledgements are set. Leaving
    // the backup step empties both typed texts and, with the backup ticked, checks its name
    // against the repository's local branches.
    bool can_advance() const;
    void advance(const std::vector<std::string>& local_branches);
};

// What the execute worker sends on success: the result and the repository read right after it.
struct Completion {
    native_rollback::RollbackResult result;
    Result<SnapshotPtr> refreshed;
};

using PlanMessage = Result<native_rollback::RollbackPlan>;
using CompletionMessage = Result<Completion>;

inline constexpr const char* kWorkerLost =
    "回退检查或操作线程已中断。请刷新并检查本地分支与 velto-backup 备份，不要直接重试。";

// The dialog's four stages.
struct RollbackDialog {
    enum class State { Checking, Confirm, Executing, Finished };
    struct Checking {
        Receiver<PlanMessage> receiver;
    };
    struct Executing {
        Receiver<CompletionMessage> receiver;
    };
    struct Finished {
        std::string message;
        bool success = false;
    };
    std::variant<Checking, Confirmation, Executing, Finished> stage;

    State state() const { return static_cast<State>(stage.index()); }
};

// The outcome shown after a successful roll-back (without the refresh's failure).
std::string completion_message(const native_rollback::RollbackResult& result);
// The status line after it.
std::string completion_status(const native_rollback::RollbackResult& result);

}  // namespace velto::native_rollback_ui
