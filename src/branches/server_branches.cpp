// Branches on the server: create, delete and rename, each guarded the same way. The local
// remote-tracking branch must still be where the user saw it, the remote must have one address to
// push to, that server is asked whether its branches are as expected, and the push carries an exact
// lease, so a concurrent change on the server makes the push fail instead of being overwritten.
//
// The pushes go to the remote by its name, so the remote's own settings (its push address, proxy,
// receive-pack program, push options) apply as they do to every other push. git then updates the
// matching remote-tracking ref itself, to what the server now holds; every ref written here is
// still written only from the value it was read with.
#include "branches/branch_git.h"
#include "branches/branch_operations.h"
#include "git/local_writes.h"
#include "git/remote.h"
#include "git/rev_parse.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/lines.h"
#include "util/unicode.h"

namespace velto::native_branch_tree {

namespace fs = std::filesystem;
using detail::expect_tip;
using detail::ref_exists;
using native_identity::IdentityProfile;

namespace {

constexpr std::string_view kRemotes = "refs/remotes/";

std::function<void()> g_after_push;

std::string heads(std::string_view name) { return "refs/heads/" + std::string(name); }
std::string remotes(std::string_view remote, std::string_view branch) {
    return std::string(kRemotes) + std::string(remote) + "/" + std::string(branch);
}

// Everything a server write needs once the names are checked.
struct Server {
    fs::path root;
    std::string remote;
    std::string url;  // the one address pushes go to: what is asked, and what the token is for
    // What "ls-remote" is given: the remote's name while it fetches from that same address, else
    // the push address itself, since by name git would ask the fetch address.
    std::string listed;
    const IdentityProfile* identity = nullptr;

    Result<std::string> git(const Args& args) const { return explained_authenticated_git(root, args, identity, url); }
};

Result<Server> server_of(const fs::path& root, std::string_view remote, const std::optional<IdentityProfile>& identity,
                         std::string_view refusal) {
    if (!is_safe_ref_name(remote) || remote.empty()) return fail("远程名称无效。");
    auto fetch = git_owned(root, {"remote", "get-url", "--all", std::string(remote)});
    if (!fetch) return fail(fetch.error());
    auto push = git_owned(root, {"remote", "get-url", "--push", "--all", std::string(remote)});
    if (!push) return fail(push.error());
    // A push to several addresses could succeed at one and fail at another; a remote-tracking ref
    // comes from one fetch address only.
    const auto fetch_lines = non_blank_lines(*fetch);
    const auto push_lines = non_blank_lines(*push);
    if (fetch_lines.size() != 1 || push_lines.size() != 1) return fail(std::string(refusal));
    const std::string url(push_lines[0]);
    // The address is handed to git as an argument: one that reads as an option is no address.
    if (url.starts_with('-')) return fail(std::string(refusal));
    std::string listed = fetch_lines[0] == push_lines[0] ? std::string(remote) : url;
    return Server{root, std::string(remote), url, std::move(listed), identity ? &*identity : nullptr};
}

struct ListedRef {
    std::string id;
    std::string ref;
};

// The server's branches among `refs` (full names), in its order. git matches the patterns against
// the tail of each ref, so only lines naming one of them exactly count. An authenticated run
// answers in text: a line is compared decoded, which stays exact, since git lists only refs that
// end in a pattern's bytes and a longer one decodes to a longer text. Each keeps its ref's bytes.
Result<std::vector<ListedRef>> list_heads(const Server& server, std::initializer_list<std::string> refs) {
    Args args{"ls-remote", "--heads", server.listed};
    args.insert(args.end(), refs.begin(), refs.end());
    auto out = server.git(args);
    if (!out) return fail(out.error());
    std::vector<ListedRef> listed;
    for_each_line(*out, [&](std::string_view line) {
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        std::string_view ref = line.substr(tab + 1);
        for (const auto& wanted : refs) {
            if (ref == unicode::from_utf8_lossy(wanted)) listed.push_back({std::string(line.substr(0, tab)), wanted});
        }
    });
    return listed;
}

bool lists(const std::vector<ListedRef>& listed, const std::string& ref) {
    for (const auto& r : listed) {
        if (r.ref == ref) return true;
    }
    return false;
}

// The id of the last (or first) line for `ref`, empty when the server has none.
std::string listed_id(const std::vector<ListedRef>& listed, const std::string& ref, bool last) {
    std::string id;
    for (const auto& r : listed) {
        if (r.ref != ref) continue;
        id = r.id;
        if (!last) break;
    }
    return id;
}

// A push of one refspec under one exact lease. Tags and submodules stay out whatever the user's
// configuration says: the user confirmed a push of this one ref.
Result<std::string> push(const Server& server, const std::string& lease, const std::string& refspec) {
    auto pushed = server.git({"push", "--no-follow-tags", "--no-recurse-submodules", lease, server.remote, refspec});
    if (pushed && g_after_push) g_after_push();
    return pushed;
}

std::string create_lease(std::string_view branch) { return "--force-with-lease=" + heads(branch) + ":"; }
std::string delete_lease(std::string_view branch, std::string_view tip) {
    return "--force-with-lease=" + heads(branch) + ":" + std::string(tip);
}

// Creates `ref` at `tip` only while it does not exist.
Result<std::string> create_tracking_ref(const fs::path& root, const std::string& ref, const std::string& tip) {
    return git_owned(root, {"update-ref", ref, tip, std::string(tip.size(), '0')});
}

}  // namespace

Result<SnapshotPtr> create_remote_branch(const std::string& repo_path, const std::string& source,
                                         const std::string& source_tip, const std::string& new_name,
                                         const std::optional<IdentityProfile>& identity) {
    auto start = detail::start_with_names(repo_path, source, new_name);
    if (!start) return fail(start.error());
    const fs::path& root = start->root;
    const RemoteBranchParts& parts = start->parts;
    const std::string new_head = heads(new_name);
    if (auto ok = git_text(root, {"check-ref-format", new_head}); !ok) return fail(ok.error());
    if (auto same = expect_tip(root, std::string(kRemotes) + source, source_tip,
                               "源远程分支的本地记录已变化，请刷新后重试。");
        !same) {
        return fail(same.error());
    }
    const std::string new_tracking = remotes(parts.remote, new_name);
    if (ref_exists(root, new_tracking)) return fail("同名远程分支已存在，请刷新后重新命名。");
    auto server = server_of(root, parts.remote, identity,
                            "此远程配置了多个地址；无法安全确认新分支目标。");
    if (!server) return fail(server.error());

    const std::string source_head = heads(parts.branch);
    auto listed = list_heads(*server, {source_head, new_head});
    if (!listed) return fail(listed.error());
    if (lists(*listed, new_head)) return fail("服务器上已存在同名分支，请更换名称。");
    if (listed_id(*listed, source_head, true) != source_tip) {
        return fail("服务器上的源分支已有更新或已删除，请先获取更新再创建。");
    }

    if (auto pushed = push(*server, create_lease(new_name), source_tip + ":" + new_head); !pushed) {
        return fail(pushed.error());
    }
    // git's own update after its push already says what the server holds.
    if (auto tip = verified_id(root, new_tracking); !tip || *tip != source_tip) {
        if (auto tracked = create_tracking_ref(root, new_tracking, source_tip); !tracked) {
            return fail(velto::format("{}远程分支已创建，但本地跟踪记录未更新：{}\n请点击“获取变更”核对，不要重复创建。", kRefreshFailedPrefix,
                                      tracked.error()));
        }
    }
    return refresh_after_mutation(root);
}

Result<SnapshotPtr> delete_remote_branch(const std::string& repo_path, const std::string& name,
                                         const std::string& expected_tip, const std::optional<IdentityProfile>& identity) {
    auto root = checked_root(repo_path);
    if (!root) return fail(root.error());
    auto parts = remote_branch_parts(name);
    if (!parts) return fail(parts.error());
    const std::string head = heads(parts->branch);
    const std::string tracking = std::string(kRemotes) + name;
    for (const std::string* ref : {&head, &tracking}) {
        if (auto ok = git_text(*root, {"check-ref-format", *ref}); !ok) return fail(ok.error());
    }
    if (auto same = expect_tip(*root, tracking, expected_tip, "本地远程跟踪记录已变化，请刷新仓库后重新确认。"); !same) {
        return fail(same.error());
    }
    // The full name: the abbreviated one reads "remotes/o/x" once a local branch "o/x" exists.
    if (auto upstream = git_bytes(*root, {"rev-parse", "--symbolic-full-name", "@{upstream}"});
        upstream && std::string_view(*upstream).substr(0, upstream->find('\n')) == tracking) {
        return fail("当前工作分支正在跟踪此远程分支；请先切换或解除跟踪。");
    }
    auto server = server_of(*root, parts->remote, identity,
                            "此远程配置了多个地址；无法安全确认删除目标。请在托管平台管理该分支。");
    if (!server) return fail(server.error());

    auto symref = server->git({"ls-remote", "--symref", server->listed, "HEAD"});
    if (!symref) return fail(symref.error());
    // Compared decoded, as the answer is: a default branch that only looks like this one refuses too.
    const std::string default_line = "ref: " + unicode::from_utf8_lossy(head) + "\tHEAD";
    bool is_default = false;
    for_each_line(*symref, [&](std::string_view line) { is_default = is_default || line == default_line; });
    if (is_default) return fail("不能在此删除远程默认分支；请先在托管平台更改默认分支。");
    auto listed = list_heads(*server, {head});
    if (!listed) return fail(listed.error());
    if (listed_id(*listed, head, false) != expected_tip) {
        return fail("服务器上的分支已变化或不存在。请先获取更新，再重新确认删除。");
    }

    if (auto pushed = push(*server, delete_lease(parts->branch, expected_tip), ":" + head); !pushed) {
        return fail(pushed.error());
    }
    // A tracking ref that is gone already or that a fetch has moved is not ours to remove.
    if (auto tip = verified_id(*root, tracking); tip && *tip == expected_tip) {
        if (auto gone = git_owned(*root, {"update-ref", "-d", tracking, expected_tip}); !gone) {
            return fail(std::string(kRefreshFailedPrefix) + gone.error());
        }
    }
    return refresh_after_mutation(*root);
}

Result<SnapshotPtr> rename_remote_branch(const std::string& repo_path, const std::string& source,
                                         const std::string& expected_tip, const std::string& new_name,
                                         const std::optional<IdentityProfile>& identity) {
    auto start = detail::start_with_names(repo_path, source, new_name);
    if (!start) return fail(start.error());
    const fs::path& root = start->root;
    const RemoteBranchParts& parts = start->parts;
    if (parts.branch == new_name) return fail("新旧分支名称相同。");
    const std::string old_head = heads(parts.branch);
    const std::string new_head = heads(new_name);
    const std::string old_tracking = std::string(kRemotes) + source;
    const std::string new_tracking = remotes(parts.remote, new_name);
    for (const std::string* ref : {&new_head, &new_tracking}) {
        if (auto ok = git_text(root, {"check-ref-format", *ref}); !ok) return fail(ok.error());
    }
    if (auto same = expect_tip(root, old_tracking, expected_tip, "远程分支的本地记录已变化，请获取更新后重新命名。");
        !same) {
        return fail(same.error());
    }
    if (ref_exists(root, new_tracking)) return fail("新名称已被远程跟踪分支占用，请获取更新后重试。");
    auto server = server_of(root, parts.remote, identity,
                            "此远程配置了多个地址；无法安全确认重命名目标。");
    if (!server) return fail(server.error());

    auto symref = server->git({"ls-remote", "--symref", server->listed, "HEAD"});
    if (!symref) return fail(symref.error());
    std::optional<std::string_view> default_ref;
    for_each_line(*symref, [&](std::string_view line) {
        if (!default_ref && line.size() >= 10 && line.starts_with("ref: ") && line.ends_with("\tHEAD")) {
            default_ref = line.substr(5, line.size() - 10);
        }
    });
    if (!default_ref) return fail("无法确认服务器的默认分支，请在托管平台重命名。");
    if (*default_ref == unicode::from_utf8_lossy(old_head)) return fail("不能在此重命名远程默认分支；请先在托管平台更改默认分支。");
    auto listed = list_heads(*server, {old_head, new_head});
    if (!listed) return fail(listed.error());
    if (lists(*listed, new_head)) return fail("服务器上已存在同名分支，请更换名称。");
    if (listed_id(*listed, old_head, true) != expected_tip) {
        return fail("服务器上的源分支已变化或已删除，请先获取更新。");
    }

    // Collected before anything changes, so the upstreams moved later are exactly those that
    // tracked the old name. Full names on both sides: short ones change with ambiguity.
    auto refs = git_bytes(root, {"for-each-ref", "--format=%(refname)%00%(upstream)", "refs/heads"});
    if (!refs) return fail(refs.error());
    std::vector<std::string> trackers;
    for_each_line(*refs, [&](std::string_view line) {
        std::size_t sep = line.find('\0');
        if (sep != std::string_view::npos && line.substr(sep + 1) == old_tracking && line.starts_with("refs/heads/")) {
            trackers.emplace_back(line.substr(11, sep - 11));
        }
    });

    if (auto created = push(*server, create_lease(new_name), expected_tip + ":" + new_head); !created) {
        return fail(created.error());
    }
    if (auto deleted = push(*server, delete_lease(parts.branch, expected_tip), ":" + old_head); !deleted) {
        return fail(velto::format("新分支 {}/{} 已创建，但旧分支 {} 删除失败：{}\n两条远程分支可能同时存在。请获取变更核对，避免重复操作。",
                                  unicode::from_utf8_lossy(parts.remote), new_name, unicode::from_utf8_lossy(source),
                                  deleted.error()));
    }

    if (auto tip = verified_id(root, new_tracking); !tip) {
        if (auto tracked = create_tracking_ref(root, new_tracking, expected_tip); !tracked) {
            return fail(velto::format("{}远程已重命名，但本地记录未更新：{}", kRefreshFailedPrefix, tracked.error()));
        }
    } else if (*tip != expected_tip) {
        return fail(velto::format("{}新远程跟踪记录已变化，请获取变更核对。", kRefreshFailedPrefix));
    }
    if (auto tip = verified_id(root, old_tracking); tip && *tip == expected_tip) {
        if (auto gone = git_owned(root, {"update-ref", "-d", old_tracking, expected_tip}); !gone) {
            return fail(velto::format("{}远程已重命名，但旧跟踪记录未移除：{}", kRefreshFailedPrefix, gone.error()));
        }
    } else if (tip) {
        return fail(velto::format("{}旧远程跟踪记录已变化，请获取变更核对。", kRefreshFailedPrefix));
    }
    for (const std::string& local : trackers) {
        auto upstream = branch_upstream(root, local);
        if (!upstream) return fail(velto::format("{}远程已重命名，但无法核对本地跟踪目标：{}", kRefreshFailedPrefix, upstream.error()));
        if (*upstream != source) continue;
        if (auto set = git_owned(root, {"branch", "--set-upstream-to=" + new_tracking, local}); !set) {
            return fail(velto::format("{}远程已重命名，但本地分支跟踪目标未更新：{}", kRefreshFailedPrefix, set.error()));
        }
    }
    return refresh_after_mutation(root);
}

}  // namespace velto::native_branch_tree

namespace velto::native_branch_tree_testing {
void set_after_push(std::function<void()> hook) { native_branch_tree::g_after_push = std::move(hook); }
}  // namespace velto::native_branch_tree_testing
