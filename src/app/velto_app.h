#pragma once
// The whole application state of the window: one value owned by the GUI thread for the life of
// the process. Background threads never touch it; they send one message each on a channel whose
// receiving end lives here and that the per-frame update polls without waiting.
//
// Its members are defined in src/app/: the shell's in the folder itself (start-up, jobs, loading
// and adoption, requests, reports, the frame), each subsystem's in src/app/<subsystem>/ (the
// recent list's in src/app/repos/, the history selection's in src/app/history/, the branch
// scope's in src/app/branches/), above the subsystems' own code, which never includes this file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/widgets.h"
#include "branches/branch_tree.h"
#include "git/gui_thread_guard.h"
#include "git/snapshot.h"
#include "history/history_model.h"
#include "history/history_view.h"
#include "history/rollback_ui.h"
#include "identity/identity.h"
#include "identity/repo_bindings.h"
#include "platform/folder_picker.h"
#include "push/selective_push.h"
#include "repos/delete/repo_delete.h"
#include "repos/auto_refresh.h"
#include "repos/recent_badges.h"
#include "repos/recent_checks.h"
#include "repos/recent_counters.h"
#include "repos/recent_facts.h"
#include "repos/sidebar.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/revisioned_list.h"
#include "util/thread.h"
#include "worktree/history_diff_loaders.h"
#include "worktree/hunk_rollback.h"
#include "worktree/worktree_panel.h"

namespace velto {

namespace native_chrome {
class ChromeHost;
}

// The page of the central panel.
enum class Page : std::uint8_t {
    Files = 0,     // 文件状态
    History = 1,   // 提交图谱
    Branches = 2,  // 分支
    Settings = 3,  // 配置
    About = 4,     // 关于
};

// A job's one message: the repository's new snapshot or a finished user message.
using JobResult = Result<SnapshotPtr>;
// A job owns copies of everything it needs and never touches VeltoApp.
using Job = std::function<JobResult()>;
using DiffMessage = Result<native_history::DiffResult>;
using DetailMessage = Result<native_history::CommitDetailResult>;

// Starts `body` on a new detached thread that does `work`; anything it throws goes to `on_error` as
// a message. Fails only when no thread could be started. Tests hand in one that holds the bodies back.
using Spawner =
    std::function<Result<void>(Work work, std::function<void()> body, std::function<void(std::string)> on_error)>;

// What the state takes from outside besides the files: the clock and the way threads start.
struct AppServices {
    const Clock* clock = nullptr;  // none = the process's steady clock
    Spawner spawn;                 // none = a real detached thread
    // The recent list's folder facts are read on the calling thread, so a test sees the file
    // system of the moment (still at most once a second per path, by the clock above).
    bool inline_path_facts = false;
};

// The running binding probe of the open repository.
struct PendingIdentityBinding {
    std::string repo_path;
    std::string identity_id;
    std::vector<native_identity::AuthEntry> auth_entries;
    // Success carries the remote address the probe read.
    Receiver<Result<std::string>> receiver;
};

// The push dialog being read on a worker, for the toolbar's "推送" or for the undo of one commit.
struct PushDialogLoad {
    std::string repo_path;
    std::optional<std::string> undo_commit;  // the history's "撤销提交" asked for this commit
    std::string status_before;               // the status line shows the wait meanwhile
    Receiver<Result<native_selective_push::PushDialog>> receiver;
};

// The open repository's remote address being read on a worker, and what waits for it.
struct RemoteRead {
    enum class Then : std::uint8_t {
        Show,               // the configuration page shows it
        OpenConfiguration,  // the rest of "编辑当前身份"
        VerifyAndBind,      // the rest of "验证并关联当前身份"
        SaveAndVerify,      // the rest of saving and verifying the binding for `repository`
    };
    Then then = Then::Show;
    std::string repository;  // SaveAndVerify: the address the user saw
    std::string repo_path;
    Receiver<Result<std::string>> receiver;
};

// A tracking dialog waiting for the local branch's upstream, read on a worker.
struct PendingTrackingDialog {
    native_branch_tree::BranchTrackingDialog dialog;
    Receiver<Result<std::optional<std::string>>> receiver;
};

// What the frame's logic asks of the window afterwards.
struct FrameRequests {
    bool cancel_close = false;
    // The frame's logic is due again after this when nothing happens before (its next timer);
    // input and background results wake the window earlier.
    std::chrono::milliseconds repaint_after{100};
    // What the window shows changes by itself after this (a count of seconds, a turning icon);
    // it matters only while the window is seen.
    std::chrono::milliseconds redraw_after = std::chrono::milliseconds::max();
};

// The error dialog's title for a message.
std::string_view error_dialog_title(std::string_view message);
// The notice dialog's title for a message: a push hint, or what a switch left behind.
std::string_view notice_dialog_title(std::string_view message);
// Whether the error dialog offers "克隆远程仓库" for a message.
bool error_offers_clone(std::string_view message);

class VeltoApp {
public:
    // The start-up sequence after the window exists: read the recent list, then `with_recent`.
    static std::unique_ptr<VeltoApp> create(AppServices services = {});
    // Builds the state around the cleaned recent list: both stores (or their read-only stand-ins),
    // every field's start value, the entries restored from the bindings and the preferences.
    static std::unique_ptr<VeltoApp> with_recent(std::vector<std::string> recent, AppServices services = {});

    VeltoApp(const VeltoApp&) = delete;
    VeltoApp& operator=(const VeltoApp&) = delete;

    Instant now() const { return clock_->now(); }

    // ---- per-frame update (app_update.cpp) -------------------------------------------------
    // The frame's steps up to the repaint request, in order; the drawing follows in the window.
    // `close_requested` is whether the user asked to close the window in this frame.
    FrameRequests update_logic(bool close_requested);
    // When the frame's timers and the window's self-changing pictures are next due.
    void schedule_next_frame(FrameRequests& requests) const;
    void poll_job();
    void poll_diff();
    void poll_commit_detail();
    void end_refresh_spin();
    // True when a close request must be cancelled (a roll-back or a deletion is executing, or a
    // job that changes a branch on a server or pushes runs); the status line then says why.
    bool refuse_close(bool close_requested);
    void run_auto_refresh();
    // The dialogs' closing, as the window reports it.
    void close_notice_dialog();
    void close_error_dialog(bool clone_clicked);

    // ---- jobs (jobs.cpp) --------------------------------------------------------------------
    // A job that `holds_window` keeps the window open until its result arrives. `work` says
    // whether the close may end it (it only reads) or waits for its end (it writes).
    void start_job(std::string label, Work work, Job job, bool holds_window = false);
    void handle_job_result(JobResult result);

    // ---- repository loading and adoption (repo_loading.cpp) ---------------------------------
    void load_repo(std::string path);
    void load_recent_repo(const std::string& path);
    void apply_snapshot(SnapshotPtr snapshot, bool add_to_recent);
    // Everything bound to the open repository, each subsystem through its own reset below.
    void clear_repo_context();

    // ---- requests (requests.cpp) ------------------------------------------------------------
    void start_group_diff(std::string path, bool staged);
    void start_commit_diff(std::string commit, std::optional<std::string> path);
    void start_commit_detail(std::string commit);
    void commit_files(std::vector<std::string> paths);

    // ---- reports (reports.cpp) --------------------------------------------------------------
    void report_error(std::string message);
    void report_push_notice(std::string message);
    // Any notice of what a job did, in the notice dialog under its own title.
    void report_notice(std::string message);

    // ---- recent list (src/app/repos/recent_app.cpp) -----------------------------------------
    std::vector<std::string> visible_recent(const std::optional<std::string>& active_id) const;
    void restore_recent_from_bindings();
    void remember_recent_repo();
    void remove_recent_repo(const std::string& path);
    void move_recent_repo(const std::string& dragged, const std::string& target, bool after);
    bool recent_record_change_allowed() const;
    // Hooks of the recent list's background work, called once per frame.
    void refresh_recent_checks();
    void drain_recent_checks();
    void auto_open_recent();
    void refresh_recent_behind();
    void refresh_recent_dirty();
    void poll_repo_delete();
    // The recent list's facts, counters and row status (src/app/repos/recent_facts_app.cpp,
    // recent_counters.cpp, recent_status.cpp).
    void refresh_recent_facts();
    // The facts of a recent entry or the open repository from the table; any other path is read
    // from the file system on the spot.
    RecentEntryFacts recent_facts_of(const std::string& path) const;
    // Whether a behind counter is fetching the open repository, under any of its entries.
    bool recent_behind_fetching_current() const;
    bool recent_entry_is_open_repo(const std::string& path) const;
    RecentStatus recent_status(const std::string& path) const;

    // ---- sidebar (src/app/repos/sidebar.cpp; draw_sidebar is declared with the window's drawing) ---
    void draw_identity_picker();
    void draw_recent_header();
    // The list as this frame shows it, and its split by identity (reading the facts table only).
    ShownRecent shown_recent() const;
    ShownRecent split_recent_by_identity(std::vector<std::string> list) const;
    void draw_recent_row(const ShownRecent& shown, std::size_t index, RecentRowDrop& drops, RecentRequests& requests);
    void draw_recent_row_menu(const std::string& path, RecentRequests& requests);
    RecentRowMenu recent_row_menu() const;
    // The drop marker, the drag's end and the move it asks for.
    void finish_recent_drag(const ShownRecent& shown, const RecentRowDrop& drops);
    // The label of the identity the path is bound to; "未绑定" without one.
    std::string recent_owner_label(const std::string& path) const;
    void draw_current_repo_binding();
    // What "验证并关联当前身份" does with the repository's remote address as just read.
    CurrentRepoBinding current_repo_binding_decision(const Result<std::string>& remote) const;
    void verify_and_bind_current_repo();
    void finish_verify_and_bind(const Result<std::string>& remote);

    // ---- folder deletion (src/app/repos/delete/delete_dialog.cpp; poll_repo_delete is above) ---
    void begin_delete_recent_repo(const std::string& path);
    // The modal in its slot: the dialog out of its field while drawn, then its close and start.
    void draw_repo_delete_modal();
    native_repo_delete::DialogRequests draw_repo_delete_dialog(native_repo_delete::DeleteDialog& dialog);
    // Velto's own git that may be working in some folder now.
    std::vector<native_repo_delete::GitAtWork> git_at_work() const;

    // ---- working tree: the file-status page and the commit dialog (src/app/worktree/) ---------
    // The page (worktree_app.cpp): the working-tree panel beside the diff of the chosen file.
    void draw_workspace(const SnapshotPtr& snapshot);
    // The working-tree panel in the current window's free space, drawn from `snapshot`; the
    // history page embeds it as well.
    void draw_worktree_files(const SnapshotPtr& snapshot);
    // The job "正在暂存…" (stage) or "正在取消暂存…".
    void stage_files(std::vector<std::string> paths, bool stage);
    // The page's two splits move only while no dialog that depends on them is open.
    bool worktree_splits_draggable() const;
    // The page's filters, selections and split, the commit dialog and the hunk roll-back closed.
    void reset_worktree_context();
    // The commit dialog (commit_dialog.cpp), in the modal layer's commit slot; `staged` are the
    // staged paths of the snapshot (native_worktree::staged_paths, kept per snapshot).
    bool commit_allowed(const std::vector<std::string>& staged) const;
    void draw_commit_dialog();
    // ---- working tree: .gitignore, the diff on display and its roll-back (src/app/worktree/) ---
    // The job "正在更新 .gitignore…" for untracked paths of the unstaged group (gitignore_app.cpp).
    void ignore_selected_files(std::vector<std::string> paths);
    // The rest in hunk_rollback_app.cpp. What the diff on display rolls back: the unstaged diff of
    // the selected file, or one file of the selected commit; none for anything else.
    std::optional<native_hunk_rollback::Source> displayed_hunk_source() const;
    native_hunk_rollback::Gate hunk_rollback_gate() const;
    // The diff panels of the file-status and history pages draw VeltoApp::diff_text through this:
    // the compact diff view with the gate, its clicks passed on to the two begin steps below.
    void show_diff_with_rollback();
    // Open the confirmation (VeltoApp::hunk_rollback) for every hunk or one hunk, or say why not.
    void begin_file_rollback();
    void begin_hunk_rollback(std::size_t index);
    // The confirmation dialog, in the modal layer's hunk roll-back slot, and its two answers.
    void draw_hunk_rollback_dialog();
    void confirm_hunk_rollback();
    void cancel_hunk_rollback();

    // ---- history and branches (src/app/history/, src/app/branches/) -------------------------
    void clear_history_selection();
    // The selection with its commit detail and diff; the generations stay.
    void reset_history_context();
    void poll_rollback();
    // The local roll-back's dialog (src/app/history/rollback_ui.cpp): opened from the history
    // table, drawn in the modal layer's roll-back slot.
    void begin_local_rollback(std::string commit_id);
    void draw_rollback_dialog();
    // The history page (src/app/history/history_page.cpp): its model follows the snapshot, the scope,
    // the remote switch and the search, built off the GUI thread; the commit detail beside it.
    void refresh_history_model(const SnapshotPtr& snapshot);
    void draw_history_files(const SnapshotPtr& snapshot);
    void select_branch_scope(native_branch_tree::BranchScope scope);
    // Switches to the local branch `name` as a job and selects it once the switch has landed there.
    void switch_local_branch(const std::string& name);
    // The job of a switch `move` that may leave a detached HEAD's commits on no ref: its notice is
    // shown once the job has succeeded (`job_notice`). Only for a job started right after.
    Job head_switch_job(std::string repo, std::function<Result<SnapshotPtr>()> move);
    // The sidebar's branch tree (src/app/branches/branch_lists.cpp): the "所有分支" row, the local and
    // the remote-tracking list, then the frame's one action through the dispatcher; nothing
    // without a snapshot.
    void draw_branch_lists();
    void dispatch_branch_action(native_branch_tree::BranchAction action);
    // The tracking dialog opens once the branch's upstream was read.
    void poll_tracking_dialog_open();
    // Opens the remote checkout dialog on a remote-tracking branch of the snapshot.
    void request_remote_checkout(const std::string& name);
    // The five branch dialogs in their modal-layer slots (src/app/branches/branch_dialogs.cpp); each
    // does nothing while its field is empty.
    void draw_remote_checkout_dialog();
    void draw_remote_branch_create_dialog();
    void draw_branch_tracking_dialog();
    void draw_branch_rename_dialog();
    void draw_branch_delete_dialog();
    // The open repository is being fetched: the server-side branch confirmations wait for it.
    bool branch_fetch_running() const;
    // The scope back to all branches, every branch dialog closed and the pending selections gone.
    void reset_branch_context();

    // ---- selective push (src/app/push/push_dialog.cpp) ---------------------------------------
    // No job, no background fetch and no behind count of the open repository: a remote action may
    // start (src/app/repos/toolbar.cpp).
    bool push_dialog_idle() const;
    // The toolbar's "推送" and the history table's "撤销提交": the dialog loaded from the snapshot.
    void open_push_dialog();
    void request_commit_undo(const std::string& commit_id);
    void start_push_load(std::optional<std::string> undo_commit);
    // The dialog read for either of them arrives; once per frame.
    void poll_push_load();
    // "仅推送勾选提交": the plan is worked out on a worker and taken by the dialog's next frames.
    void start_push_strategy(native_selective_push::StrategyQuestion question);
    // The dialog in the modal layer's push slot, while `push_dialog` holds one.
    void draw_push_selection_dialog();
    // The dialog, its reads in flight and the notice waiting for a job closed.
    void reset_push_context();

    // ---- identities in the application (src/app/identity/) ---------------------------------
    // Switching and binding (identity_app.cpp).
    void use_identity(std::size_t index);
    // The same for the identity with `id`; nothing when it is gone.
    void use_identity_id(const std::string& id);
    void sync_identity_profiles();
    void bind_current_repo_to_active_identity();
    // The binding probe's result, taken once per frame.
    void poll_identity_binding();
    void open_binding_configuration();
    void finish_binding_configuration();
    // Reads the open repository's remote address on a worker; `then` continues once it came.
    void read_binding_remote(RemoteRead::Then then, std::string repository = {});
    void poll_binding_remote_read();
    // The remote address read for the open repository, and a read still running, forgotten.
    void forget_binding_remote();
    void delete_identity(const native_identity::IdentityProfile& profile);
    // The editor model (identity_editor.cpp).
    void edit_identity(const std::optional<native_identity::IdentityProfile>& profile);
    void select_auth_editor(std::optional<std::size_t> index);
    void refresh_auth_status();
    std::optional<native_identity::AuthEntry> selected_saved_auth() const;
    // Saving (identity_save.cpp): true when saved without an error message.
    bool save_identity_editor(bool activate);
    Result<std::optional<std::string>> reusable_saved_token(const native_identity::IdentityProfile& edited,
                                                            const native_identity::AuthEntry& entry) const;
    // The configuration page (src/app/identity/settings_ui.cpp, settings_*.cpp); `draw_settings`
    // is declared with the window's drawing below.
    void settings_header();
    void settings_body();
    void settings_identity_list();
    void settings_identity_row(const native_identity::IdentityProfile& profile);
    void draw_current_repository_binding(const Result<std::string>& remote, std::uint32_t error_colour);
    void binding_check_failure_row(const std::string& message, std::uint32_t error_colour);
    void binding_probe_row();
    // The table's requests of this frame: which row to select and which to remove.
    std::pair<std::optional<std::size_t>, std::optional<std::size_t>> settings_auth_entry_table(
        const std::vector<native_identity::AuthEntry>& stored, const std::optional<std::string>& repository);
    void settings_identity_form();
    void settings_repository_actions(const std::string& repository);
    void settings_save_buttons();
    void use_repository_address(const std::string& repository);
    void choose_gitee_site_scope(const std::string& repository);
    void delete_selected_token();
    void save_and_verify_binding(const std::string& repository);
    void finish_save_and_verify(const std::string& repository, Result<std::string> current);
    // Forgetting cached access checks of the recent list (src/app/repos/recent_checks.cpp).
    void invalidate_recent_checks();
    void invalidate_recent_checks_for_auth_scopes(const std::vector<std::string>& urls);
    // The answers of those scope checks that have come (in drain_recent_checks).
    void drain_recent_scope_checks();

    // ---- the window: drawing (app_draw.cpp, page_router.cpp, status_line.cpp, dialogs.cpp) ---
    // One frame on the current ImGui context, between its NewFrame and Render: the logic steps,
    // then the title bar, the panels and the modal dialogs.
    FrameRequests update(native_chrome::ChromeHost& host, bool close_requested);
    // The drawing steps alone: the window draws a frame once more this way after the glyph atlas grew.
    void draw_frame(native_chrome::ChromeHost& host);
    void draw_panels();
    void draw_modals();
    void draw_status_bar() const;
    void draw_central_page();
    void draw_error_dialog(const std::string& message, bool offer_clone, bool& close_clicked, bool& clone_clicked);
    void draw_notice_dialog(const std::string& message, bool& acknowledged);
    // The sidebar (src/app/repos/sidebar.cpp) and the repository pages
    // (src/app/history/history_page.cpp, src/app/branches/branches_page.cpp, src/app/identity/).
    void draw_sidebar();
    void draw_history(const SnapshotPtr& snapshot);
    void draw_branches(const SnapshotPtr& snapshot);
    void draw_settings();
    native_chrome::ChromeHost* chrome_host = nullptr;  // the window, while a frame draws

    // ---- toolbar (src/app/repos/toolbar.cpp) -----------------------------------------
    // The top panel: the repository group, the clone form while open, the action tiles and the
    // monitor line (beside the tiles when `wide`, else under them).
    void draw_toolbar();
    void toolbar_repository_group();
    void toolbar_clone_form();
    void toolbar_sync_actions(bool wide);
    void draw_monitor_status(bool wide);
    // "打开仓库": the folder picker runs as a child process; its answer is taken once per frame.
    void open_folder_picker();
    void poll_folder_picker();
    std::optional<platform::FolderPicker> folder_picker;
    // The pull of the current branch from its upstream, or the error dialog saying why not.
    void pull();

    // ==== fields ============================================================================
    // Open repository, pages and status.
    SnapshotPtr snapshot;  // null while no repository is open
    std::string repo_path;
    std::string repo_name;
    Page page = Page::History;
    float file_width_ratio = 0.4f;
    float history_height_ratio = 0.55f;
    std::string status_text = "请选择或导入 Git 仓库";
    std::optional<std::string> error_message;
    std::optional<std::string> push_notice;

    // Background job.
    bool busy = false;
    bool job_holds_window = false;
    std::optional<Receiver<JobResult>> job_receiver;
    bool loading_repo = false;
    std::optional<std::string> pending_commit_message;
    std::optional<std::string> pending_push_notice;
    // What the running job has to say once it succeeded, sent by the job before its result.
    std::optional<Receiver<std::string>> job_notice;
    std::optional<std::string> pending_branch_selection;
    std::optional<std::pair<native_branch_tree::BranchScope, native_branch_tree::BranchScope>> pending_scope_rename;
    std::optional<Instant> refresh_spin_start;
    std::optional<Instant> refresh_spin_until;
    // Something drawn in this frame must be seen moving at once (the refresh icon starts to
    // turn): the next frame follows without waiting for the repaint deadline.
    bool frame_wanted = false;

    // Diffs and commit details.
    std::optional<Receiver<DiffMessage>> diff_receiver;
    std::string diff_key;
    std::string diff_text;
    std::vector<native_hunk_rollback::HunkState> diff_hunks;
    std::uint64_t diff_generation = 0;
    std::optional<std::string> selected_file;
    std::optional<Receiver<DetailMessage>> commit_detail_receiver;
    std::optional<std::string> detail_commit_id;
    std::vector<native_history::CommitFile> detail_files;
    std::uint64_t detail_generation = 0;
    bool commit_detail_loading = false;

    // Identities, credentials and bindings.
    native_identity::IdentityStore identity_store;
    std::vector<native_identity::IdentityProfile> identity_profiles;
    std::optional<std::size_t> chosen_identity;
    native_repo_bindings::RepoBindings repo_bindings;
    std::optional<PendingIdentityBinding> pending_identity_binding;
    std::optional<Result<std::string>> binding_remote_url;
    std::optional<RemoteRead> binding_remote_read;
    std::optional<std::string> editing_identity_id;
    std::string identity_label_input;
    std::string identity_name_input;
    std::string identity_email_input;
    std::vector<native_identity::AuthEntry> auth_entries_draft;
    std::optional<std::size_t> selected_auth_entry;
    std::string auth_url_input;
    std::string auth_username_input;
    std::string auth_token_input;
    std::string auth_notice;
    bool identity_editor_loaded = false;

    // Recent list, automatic refresh and toolbar.
    // Every change raises its revision, which the facts table compares instead of the entries.
    RevisionedList<std::string> recent_repos;
    std::filesystem::path recent_file_path;
    bool show_all_recent = true;
    bool manage_recent = false;
    std::optional<std::string> dragged_recent;
    std::map<std::string, RecentCheck> recent_checks;
    std::map<std::string, Instant> recent_check_times;
    std::set<std::string> explicitly_verified;
    std::optional<RecentCheckContext> recent_check_context;
    std::optional<Receiver<RecentCheckMessage>> recent_check_receiver;
    std::uint64_t recent_check_generation = 0;
    std::vector<RecentScopeCheck> recent_scope_checks;
    Instant next_reverify_at{};
    std::map<std::string, std::uint32_t> recent_behind;
    std::map<std::string, Instant> recent_behind_times;
    std::map<std::string, std::uint32_t> recent_dirty;
    std::map<std::string, Instant> recent_dirty_times;
    std::vector<RecentBehindWorker> behind_workers;
    std::vector<RecentDirtyWorker> dirty_workers;
    // Recent list: the per-entry facts, the automatic open that failed, and the open
    // repository's probe result that outlives a change of the check context.
    RecentFacts recent_facts;
    std::optional<RecentAutoOpen> failed_auto_open;
    std::optional<RecentProbeMark> recent_probe_mark;
    RecentFrameMemo recent_memo;
    native_auto_refresh::RepoMonitor monitor;
    bool clone_form_open = false;
    std::string clone_url;
    std::string clone_target;
    std::optional<native_repo_delete::DeleteDialog> delete_dialog;

    // Working tree and commit.
    native_worktree::WorktreeState worktree;
    std::string commit_message;
    bool commit_dialog_open = false;
    std::optional<std::pair<float, float>> commit_dialog_pos;
    std::optional<native_hunk_rollback::Pending> hunk_rollback;

    // History and roll-back.
    std::optional<std::size_t> history_selection;
    std::string history_query;
    bool include_remote_branches = true;
    std::optional<native_rollback_ui::RollbackDialog> rollback_dialog;
    history_model::Slot history_model_slot;
    // The commit detail's sums, counted when its files arrive (generation, files, loading).
    std::optional<std::tuple<std::uint64_t, std::size_t, bool>> detail_sums_key;
    native_history_view::DetailSums detail_sums;

    // Branches.
    native_branch_tree::BranchScope branch_scope;
    std::string new_branch_name;
    std::optional<native_branch_tree::BranchRenameDialog> branch_rename_dialog;
    std::optional<native_branch_tree::BranchDeleteDialog> branch_delete_dialog;
    std::optional<native_branch_tree::RemoteCheckout> remote_checkout;
    std::optional<native_branch_tree::RemoteBranchCreateDialog> remote_branch_create_dialog;
    std::optional<native_branch_tree::BranchTrackingDialog> branch_tracking_dialog;
    std::optional<PendingTrackingDialog> pending_tracking_dialog;
    native_branch_tree::RemoteNames remote_names;
    std::optional<native_branch_tree::PendingRowClick> branch_row_click;  // the branches page's
    widgets::RowClicks sidebar_branch_clicks;
    widgets::RowClicks branches_page_clicks;

    // Selective push.
    std::optional<native_selective_push::PushDialog> push_dialog;
    std::optional<PushDialogLoad> push_load;
    std::optional<Receiver<Result<std::optional<std::string>>>> push_strategy;

private:
    explicit VeltoApp(AppServices services);
    // Runs `body` on a thread of its own that does `work`; a thread that cannot start reports
    // through `on_error`.
    void spawn(Work work, std::function<void()> body, std::function<void(std::string)> on_error);
    // Start-up errors are kept together: a later one is added below an earlier one.
    void report_startup_error(std::string message);
    // Forgets the commit detail and the diff on display, with their requests in flight.
    void drop_detail_and_diff();
    // The last step of refresh_recent_checks: `candidates` become Checking and are probed on at
    // most four threads sharing one channel.
    void start_recent_checks(const native_identity::IdentityProfile& active, const std::vector<std::string>& candidates);
    // The commit dialog's follow-up after a commit job that went through.
    void finish_commit_followup();

    // The thread that makes the state owns and draws it: git never starts from it.
    GuiThreadMark gui_thread_mark_;
    const Clock* clock_;
    Spawner spawner_;
};

}  // namespace velto
