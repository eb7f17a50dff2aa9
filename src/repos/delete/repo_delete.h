#pragma once
// The deletion dialog's flow: the checks on a worker, three confirmation steps, the removal on a
// second worker, and the outcome. Its decisions (which step follows, whether the red button may
// run, which recent entries go with the folder, whether Velto's own git still works inside it,
// the texts) are plain functions here, defined in src/repos/delete/repo_delete.cpp; the
// application's side and the drawing live in src/app/repos/delete/delete_dialog.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "repos/delete/delete_engine.h"
#include "util/channel.h"
#include "util/result.h"

namespace velto::native_repo_delete {

enum class Step { Repository, Impact, Final };
// The printed name, part of the button row's identity "delete-repo-{}".
std::string_view step_name(Step step);
std::string_view step_title(Step step);

using PlanMessage = Result<DeletePlan>;

inline constexpr const char* kWorkerLost = "删除检查或操作线程已中断。请到原路径检查仓库状态，不要直接重试。";
inline constexpr const char* kCancelled = "已取消删除，文件夹未修改。";

struct DeleteDialog {
    enum class State { Preparing, Confirm, Deleting, Done };
    struct Preparing {
        Receiver<PlanMessage> receiver;
    };
    struct Confirm {
        DeletePlan plan;
        std::string typed_path;
        bool path_checked = false;
        bool impact_checked = false;
        Step step = Step::Repository;

        // Forward only, each step once its boxes are ticked. Entering the last step empties the
        // typed path, whatever was typed before.
        bool can_advance() const;
        void advance();
        // The last step, both boxes, and the canonical path typed exactly (no trimming: a
        // trailing "/" or space is another text).
        bool can_start() const;
    };
    struct Deleting {
        Receiver<PlanMessage> receiver;
    };
    struct Done {
        bool success = false;
        std::string message;
    };
    std::variant<Preparing, Confirm, Deleting, Done> stage;

    State state() const { return static_cast<State>(stage.index()); }
};

// What the dialog's body asked for in a frame.
struct DialogRequests {
    bool close = false;
    bool start = false;
};

// Whether the recent path names the canonical folder component by component (repeated
// separators, a trailing one and "." parts do not count).
bool same_path_text(std::string_view a, std::string_view b);

// The recent entries that go with the deleted folder, in list order: the entry itself and every
// entry lying inside the canonical folder or inside the recent path (lexically, equality included).
std::vector<std::string> entries_of_deleted_folder(const std::vector<std::string>& recent, const DeletePlan& plan);

// The outcome after the folder is gone, with the notes of a failed list save or binding clean-up.
std::string completion_message(const DeletePlan& plan, const std::optional<std::string>& save_error,
                               const std::optional<std::string>& binding_error);

// A git of Velto's own that may still write into some folder: the automatic refresh's fetch or
// status read, or a counter of a recent entry. `path` none: the folder is not known (a fetch
// left over from an earlier repository), so it may be any.
struct GitAtWork {
    std::optional<std::string> path;
    std::optional<std::string> canonical;  // the path resolved, where known
};

// Why the red button waits: a git of `at_work` runs inside the folder (it could write objects or
// the index between the last check and the end of the removal); none when nothing does.
std::optional<std::string> folder_in_use(const DeletePlan& plan, const std::vector<GitAtWork>& at_work);

}  // namespace velto::native_repo_delete
