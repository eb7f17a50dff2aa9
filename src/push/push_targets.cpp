// HEAD pushed to several branches of one remote at once, and the server's word on one branch.
#include <algorithm>

#include "git/remote.h"
#include "git/rev_parse.h"
#include "push/selective_push.h"
#include "push/push_steps.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto::native_selective_push {

namespace fs = std::filesystem;
using native_identity::IdentityProfile;

namespace {
// A target as the messages name it.
std::string shown(const PushTarget& t) { return unicode::from_utf8_lossy(t.name); }
}  // namespace

Result<std::string> remote_head(const fs::path& root, std::string_view remote, std::string_view branch,
                                const IdentityProfile* identity, std::string_view url) {
    const std::string ref = "refs/heads/" + std::string(branch);
    auto out = explained_authenticated_git(root, {"ls-remote", "--heads", std::string(remote), ref}, identity, url);
    if (!out) return fail(out.error());

    std::vector<std::string_view> lines;
    for_each_line(*out, [&](std::string_view line) { lines.push_back(line); });
    if (lines.empty()) return fail("目标远程分支不存在，请获取变更后重试。");
    std::size_t tab = lines[0].find('\t');
    if (tab == std::string_view::npos) return fail("远程分支信息无法解析。");
    std::string_view id = lines[0].substr(0, tab);
    // An authenticated run answers in text, so the listed name is compared decoded. That is still
    // exact: git lists only refs that end in these bytes, and a longer one decodes to a longer text.
    if (lines[0].substr(tab + 1) != unicode::from_utf8_lossy(ref) || lines.size() > 1 || !is_object_id(id)) {
        return fail("远程分支信息无法确认，请稍后重试。");
    }
    return std::string(id);
}

Result<SnapshotPtr> push_to_targets(PushDialog dialog, std::optional<IdentityProfile> identity) {
    const IdentityProfile* who = identity ? &*identity : nullptr;
    auto root = checked_root(dialog.repo);
    if (!root) return fail(root.error());
    if (auto same = steps::expect_branch_at(*root, dialog.branch, dialog.head_oid, "本地分支或提交已变化，请重新打开推送框。");
        !same) {
        return fail(same.error());
    }
    auto remote = dialog.selected_remote();
    if (!remote) return fail(remote.error());
    const auto targets = dialog.selected_targets();
    auto url = remote_url(*root, *remote);
    if (!url) return fail(url.error());

    for (const auto& t : targets) {
        auto tracked = verified_id(*root, "refs/remotes/" + t.name);
        if (!tracked) return fail(tracked.error());
        if (*tracked != t.oid) return fail(velto::format("{} 的本地跟踪状态已变化，请重新打开推送框。", shown(t)));
        auto on_server = remote_head(*root, *remote, t.branch, who, *url);
        if (!on_server) return fail(on_server.error());
        if (*on_server != t.oid) return fail(velto::format("{} 在远程已有新变化。请先获取变更，再重新选择推送。", shown(t)));
        if (!git_owned(*root, {"merge-base", "--is-ancestor", t.oid, dialog.head_oid})) {
            return fail(velto::format("{} 与当前本地分支不构成快进关系。请先合并或切换到对应分支。", shown(t)));
        }
    }
    if (std::all_of(targets.begin(), targets.end(), [&](const PushTarget& t) { return t.oid == dialog.head_oid; })) {
        return fail("所选远程分支都已包含当前提交，无需推送。");
    }

    // No force and no lease: the server refuses anything that is not a fast-forward, and with
    // "--atomic" it changes no branch when it refuses one.
    std::vector<std::string> refspecs;
    for (const auto& t : targets) refspecs.push_back(velto::format("{}:refs/heads/{}", dialog.head_oid, t.branch));
    if (auto pushed = explained_authenticated_git(*root, steps::push_args(*remote, refspecs), who, *url); !pushed) {
        return fail(pushed.error());
    }

    for (const auto& t : targets) {
        const std::string ref = "refs/remotes/" + t.name;
        auto tracked = verified_id(*root, ref);
        if (!tracked) return fail(steps::done_but(tracked.error()));
        if (*tracked == t.oid) {
            if (auto moved = git_owned(*root, {"update-ref", ref, dialog.head_oid, t.oid}); !moved) {
                return fail(steps::done_but(moved.error()));
            }
        } else if (*tracked != dialog.head_oid) {
            return fail(velto::format("{}{} 的跟踪引用已被其他操作修改，请刷新核对。", kRefreshFailedPrefix, shown(t)));
        }
    }
    return refresh_after_mutation(*root);
}

}  // namespace velto::native_selective_push
