// Switching identities, proving and binding the open repository against the loopback HTTPS
// server, the binding configuration shortcut and deleting an identity.
#include <gtest/gtest.h>

#include <functional>

#include "app/app_fixture.h"
#include "git/snapshot.h"
#include "git/identity_probe.h"
#include "identity/token_vault.h"
#include "platform/keyring.h"
#include "support/bound_identity.h"
#include "support/remote_harness.h"

namespace velto {
namespace {

using native_identity::AuthEntry;
using native_identity::IdentityProfile;
using test::Repo;
namespace fs = std::filesystem;

// Closes the error message of a failed probe, after the lead and the reason.
constexpr const char* kHint = "\n\n请检查网络连接，以及当前身份的 HTTPS 地址、认证用户名和令牌。";

class IdentityBinding : public test::RemoteTest {
protected:
    // Worker threads go to the held list and do not start by themselves. A test runs or drops them
    // by index, and so decides when a result exists before it polls for it.
    void start_app() {
        app = VeltoApp::with_recent({}, AppServices{&clock, threads.spawner(), true});
    }
    // The server's identity (active, with its token) and a second one without entries.
    void start_with_two_identities(const std::string& token = kToken) {
        // Saved before the app is created, because the app takes its identities and the active one
        // from what is stored at that moment.
        save_identity(token);
        start_app();
        auto other = IdentityProfile::create("Bob", "Bob", "bob@example.com");
        ASSERT_TRUE(other.has_value());
        bob = *other;
        ASSERT_TRUE(app->identity_store.upsert(bob).has_value());
        // The store was changed directly, so the profile list that index_of searches has to be
        // brought up to date.
        app->sync_identity_profiles();
    }
    // Returns the app's own form of the path, since bindings and recent checks are looked up by it
    // and it may be written differently from the clone's path.
    std::string open_clone(const std::string& name) {
        Repo work = work_clone(name);
        auto snap = read(work);
        // ASSERT needs a function returning void, so this helper records the failure with EXPECT.
        EXPECT_TRUE(snap.has_value());
        app->apply_snapshot(*snap, false);
        return app->repo_path;
    }
    std::size_t index_of(const std::string& id) const {
        for (std::size_t i = 0; i < app->identity_profiles.size(); ++i) {
            if (app->identity_profiles[i].id == id) return i;
        }
        ADD_FAILURE() << "no profile " << id;
        return 0;
    }
    // The test's own read of a repository, as a load job would make it.
    static Result<SnapshotPtr> read(const Repo& repo) {
        // The guard stays in force until the function returns and so spans the whole read.
        runner_testing::OffGuiThread off_gui;
        return read_repo(repo.path().string());
    }
    // The remote address is read on a worker (the last thread started); its answer is taken.
    void remote_read() {
        ASSERT_TRUE(app->binding_remote_read.has_value());
        // Threads already run still count, so the newest is at size() - 1. The assertion above
        // ensures that there is one.
        threads.run(threads.size() - 1);
        app->poll_binding_remote_read();
    }
    bool confirmed(const std::string& path, const std::string& id) const {
        return app->repo_bindings.is_confirmed_for(path, id);
    }

    // The app keeps pointers to the clock and the thread list. Members are destroyed in reverse
    // order, so both must be declared before it to outlive it.
    ManualClock clock;
    test::HeldThreads threads;
    std::unique_ptr<VeltoApp> app;
    IdentityProfile bob;
};

TEST_F(IdentityBinding, SwitchingClosesOnlyARepositoryBoundToAnotherIdentity) {
    struct Case {
        const char* name;
        // Called with the opened repository's path. The lambdas capture by reference because bob
        // gets his value only once the case has started.
        std::function<void(const std::string& repo)> setup;
        bool to_bob;          // otherwise the already active identity
        bool stays_open;
        bool show_all;
    };
    // With the repository bound to the identity being left, switching to bob closes it. Unbound,
    // it stays open and the recent list is widened to show everything, as it might otherwise be
    // missing from bob's list. Bound to bob, it stays open and the list is not widened.
    const Case cases[] = {
        {"same identity", nullptr, false, true, false},
        {"bound to the one left", [&](const std::string& r) { ASSERT_TRUE(app->repo_bindings.bind(r, identity.id)); },
         true, false, false},
        {"unbound", nullptr, true, true, true},
        {"bound to the new one", [&](const std::string& r) { ASSERT_TRUE(app->repo_bindings.bind(r, bob.id)); }, true,
         true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_two_identities();
        std::string repo = open_clone("case" + std::to_string(n++));
        if (c.setup) c.setup(repo);
        // Planted so that the empty map after the switch proves that old results were cleared.
        app->recent_checks[repo] = RecentCheck::accessible();
        // Both counters are noted before the switch; they have to grow, by whatever amount.
        const auto generation = app->recent_check_generation;
        const auto context = app->monitor.context_id;
        const IdentityProfile& target = c.to_bob ? bob : identity;
        app->use_identity(index_of(target.id));
        EXPECT_EQ(app->identity_store.active_id, target.id);
        EXPECT_EQ(app->chosen_identity, index_of(target.id));
        // Open means that both the path and the snapshot are there.
        EXPECT_EQ(!app->repo_path.empty() && app->snapshot, c.stays_open);
        EXPECT_EQ(app->show_all_recent, c.show_all);
        EXPECT_TRUE(app->recent_checks.empty());
        EXPECT_GT(app->recent_check_generation, generation);
        EXPECT_GT(app->monitor.context_id, context);
        EXPECT_EQ(app->status_text, "已启用提交身份：" + target.label);
    }
}

TEST_F(IdentityBinding, SwitchingWhileAJobOrAProbeRunsOnlyExplains) {
    start_with_two_identities();
    std::string repo = open_clone("work");
    ASSERT_TRUE(app->repo_bindings.bind(repo, identity.id));
    // The job round must come first: nothing takes the pending probe away again, so in the other
    // order it would refuse the switch in both rounds.
    for (bool probe : {false, true}) {
        SCOPED_TRACE(probe ? "probe" : "job");
        // Cleared in the probe round, so that the refusal there is due to the probe alone.
        app->busy = !probe;
        // Its thread is not run, which leaves the probe pending.
        if (probe) app->bind_current_repo_to_active_identity();
        app->use_identity(index_of(bob.id));
        EXPECT_EQ(app->status_text, "正在执行 Git 操作或验证身份，请完成后再切换身份。");
        EXPECT_EQ(app->identity_store.active_id, identity.id);
        EXPECT_EQ(app->repo_path, repo);
    }
    app->use_identity(99);  // out of range: nothing at all
    EXPECT_EQ(app->identity_store.active_id, identity.id);
}

TEST_F(IdentityBinding, SuccessfulProbeBindsAndMarksTheRepositoryAccessible) {
    start_with_two_identities();
    std::string repo = open_clone("work");
    ASSERT_TRUE(app->repo_bindings.bind(repo, bob.id));  // a binding of another identity is replaced
    app->bind_current_repo_to_active_identity();
    ASSERT_TRUE(app->pending_identity_binding);
    EXPECT_EQ(app->status_text, "正在验证当前身份能否连接此仓库的远程…");
    // The probe keeps the entries it started with. They are compared again when the result
    // arrives, to notice an edit made meanwhile.
    EXPECT_EQ(app->pending_identity_binding->auth_entries, identity.effective_auth_entries());
    app->bind_current_repo_to_active_identity();  // one probe at a time
    // Still one thread after two calls, so the second call started nothing.
    ASSERT_EQ(threads.size(), 1u);

    // Polling without a result must leave the probe pending, since it is asked repeatedly while
    // the thread works.
    app->poll_identity_binding();  // nothing yet
    EXPECT_TRUE(app->pending_identity_binding);
    threads.run(0);
    app->poll_identity_binding();
    EXPECT_FALSE(app->pending_identity_binding);
    EXPECT_FALSE(app->error_message);
    EXPECT_TRUE(confirmed(repo, identity.id));
    EXPECT_EQ(app->recent_checks[repo], RecentCheck::accessible());
    EXPECT_TRUE(app->explicitly_verified.contains(repo));
    // The manual clock stands still, so exact equality can be expected.
    EXPECT_EQ(app->recent_check_times[repo], clock.now());
    EXPECT_EQ(app->status_text, "当前身份令牌可读取远程，已关联此仓库");
    expect_only_velto_header();
}

TEST_F(IdentityBinding, FailedProbeKeepsTheBindingAndReports) {
    struct Case {
        const char* name;
        bool bound;
        const char* lead;
    };
    const Case cases[] = {
        {"confirmed binding", true, "当前仓库的身份关联已保留，但本次远程验证失败："},
        {"no binding", false, "此仓库未关联到当前身份："},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server refuses this token, so the probe ends in a failure and not in a timeout.
        start_with_two_identities("wrong-token-Zk1");
        std::string repo = open_clone("case" + std::to_string(n));
        if (c.bound) {
            ASSERT_TRUE(app->repo_bindings.bind(repo, identity.id));
        }
        app->bind_current_repo_to_active_identity();
        ++n;
        threads.run(threads.size() - 1);  // the probe; earlier ones belong to earlier cases
        app->poll_identity_binding();
        ASSERT_TRUE(app->error_message);
        // The message is built as lead, reason and hint. The two ends are compared here, and the
        // reason is later looked up through the text kept in recent_checks.
        EXPECT_TRUE(app->error_message->starts_with(c.lead)) << *app->error_message;
        EXPECT_TRUE(app->error_message->ends_with(kHint));
        expect_no_secret(*app->error_message);
        // A failed probe changes nothing about the binding: an existing one stays confirmed and a
        // missing one is not created.
        EXPECT_EQ(confirmed(repo, identity.id), c.bound);
        ASSERT_EQ(app->recent_checks[repo].state, RecentCheck::State::Failed);
        EXPECT_NE(app->error_message->find(app->recent_checks[repo].message), std::string::npos);
        // A failure counts as an explicit verification too.
        EXPECT_TRUE(app->explicitly_verified.contains(repo));
    }
}

TEST_F(IdentityBinding, ProbeResultForAChangedIdentityOrRepositoryIsDropped) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* message;  // none: dropped silently
    };
    // The remote is read again on the probe's own thread once the probe passed: the change comes
    // while the probe runs.
    const auto change_remote = [&] { test::run_git(app->repo_path, {"remote", "set-url", "origin", url() + "/"}); };
    // The first two changes leave nobody waiting for the result, so it goes silently. In the other
    // two the same identity and repository are still in front, so the user is told to verify
    // again. For the changed remote a slash is appended to the address: different text is enough.
    const Case cases[] = {
        {"identity switched", [&] { ASSERT_TRUE(app->identity_store.set_active(bob.id)); }, nullptr},
        {"another repository opened", [&] { open_clone("other"); }, nullptr},
        {"auth entries edited",
         [&] {
             // Keeps the id, so the upsert replaces the active profile and only its entries differ
             // from those the probe holds.
             IdentityProfile edited = identity;
             edited.auth_entries.push_back({"https://elsewhere.example.com", "x", false});
             ASSERT_TRUE(app->identity_store.upsert(edited));
         },
         "验证期间身份的仓库认证已变更，请重新验证关联。"},
        {"remote changed", nullptr, "验证期间当前仓库的远程地址已变更，请重新验证关联。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_with_two_identities();
        std::string repo = open_clone("case" + std::to_string(n));
        app->bind_current_repo_to_active_identity();
        ++n;
        // The remote change has to happen on the probe's thread, after the probe passed and before
        // the remote is read again. For the other cases the hook stays empty.
        native_identity_probe::probe_testing::set_after_binding_probe(c.change ? std::function<void()>() : change_remote);
        threads.run(threads.size() - 1);
        // Cleared at once because the hook is global and would act on later probes.
        native_identity_probe::probe_testing::set_after_binding_probe(nullptr);
        // These changes come when the result is ready but not yet taken, so the poll has to detect
        // them.
        if (c.change) c.change();
        app->poll_identity_binding();
        EXPECT_FALSE(app->pending_identity_binding);
        // Comparing optionals also checks that a silent drop leaves no error.
        EXPECT_EQ(app->error_message, c.message ? std::optional<std::string>(c.message) : std::nullopt);
        EXPECT_FALSE(test::bound_identity(app->repo_bindings, repo));
        EXPECT_FALSE(app->recent_checks.contains(repo));
        // The clone made by the second case has a fixed name, unlike the numbered ones.
        if (fs::exists(sandbox.root() / "other")) fs::remove_all(sandbox.root() / "other");
    }
}

TEST_F(IdentityBinding, ProbeThreadGoneWithoutAnswerIsReportedAsInterrupted) {
    start_with_two_identities();
    std::string repo = open_clone("work");
    app->bind_current_repo_to_active_identity();
    // Discards the thread without running it, so no result can come. The poll must notice this, or
    // the probe would stay pending for good.
    threads.drop(0);
    app->poll_identity_binding();
    EXPECT_EQ(app->error_message,
              std::string("此仓库未关联到当前身份：远程身份验证已中断，请重试。") + kHint);
}

TEST_F(IdentityBinding, DeletingTheActiveIdentityDropsItsProbeAndClosesTheRepository) {
    start_with_two_identities();
    std::string repo = open_clone("work");
    ASSERT_TRUE(app->repo_bindings.bind(repo, identity.id));
    // This and the next two lines set up what the deletion has to undo: a pending probe, an editor
    // showing the identity and a narrowed recent list.
    app->bind_current_repo_to_active_identity();
    app->edit_identity(identity);
    app->show_all_recent = false;
    app->delete_identity(identity);
    EXPECT_EQ(app->status_text, "身份、绑定令牌及仓库归属已删除");
    EXPECT_FALSE(app->identity_store.active_id);
    EXPECT_FALSE(app->pending_identity_binding);
    EXPECT_EQ(app->repo_path, "");
    EXPECT_FALSE(app->snapshot);
    EXPECT_TRUE(app->show_all_recent);
    EXPECT_FALSE(test::bound_identity(app->repo_bindings, repo));
    EXPECT_EQ(app->editing_identity_id, std::nullopt);
    // Bob is left, and he is not made active in place of the deleted identity.
    EXPECT_EQ(app->identity_profiles.size(), 1u);
    threads.run(0);  // the abandoned probe finishes unobserved
    app->poll_identity_binding();
    EXPECT_FALSE(app->error_message);
}

TEST_F(IdentityBinding, DeletingWhileAJobRunsIsRefused) {
    start_with_two_identities();
    app->busy = true;
    app->delete_identity(identity);
    EXPECT_EQ(app->status_text, "正在执行 Git 操作，请完成后再删除身份。");
    EXPECT_EQ(app->identity_store.profiles.size(), 2u);
    EXPECT_EQ(app->identity_store.active_id, identity.id);
}

TEST_F(IdentityBinding, DeletingAnIdentityRemovesTheLegacyItemItsRepositoriesShared) {
    // Two repositories of one host and login, both still reading the older host-wide item.
    const std::string a = server->url("team/a.git");
    const std::string b = server->url("team/b.git");
    // Both entries carry the legacy flag, so the single host-wide item belongs to the two of them
    // and neither may keep it from being removed.
    identity.auth_entries = {{a, kLogin, true}, {b, kLogin, true}};
    save_identity("");
    start_app();
    auto key = native_identity::CredentialKey::from_remote(identity.id, a, kLogin);
    // The cast holds only while the in-memory keyring is the installed one.
    auto& memory = static_cast<native_keyring::MemoryKeyring&>(native_keyring::keyring());
    // Planted under the legacy name of a. As the name covers the host and login, b leads to the
    // same item.
    memory.plant(native_identity::kTokenService, key->legacy_target_name(), kToken);
    ASSERT_TRUE(app->identity_store.save_token(identity.id, b, kLogin, kToken));

    app->delete_identity(identity);
    EXPECT_FALSE(app->error_message);
    EXPECT_EQ(app->status_text, "身份、绑定令牌及仓库归属已删除");
    // Counts whatever is left in the keyring, under the new names as well as the legacy one.
    EXPECT_EQ(memory.size(), 0u) << "a token of the deleted identity was left in the keyring";
}

TEST_F(IdentityBinding, OpeningTheBindingConfigurationPreparesTheEditor) {
    start_with_two_identities();
    // Without a repository there is no remote to read, so the failure is stored at once and no
    // worker is needed. The page and the editor are prepared all the same.
    app->open_binding_configuration();
    EXPECT_EQ(app->page, Page::Settings);
    EXPECT_EQ(app->editing_identity_id, identity.id);
    EXPECT_EQ(app->status_text, "请先打开本地仓库。");
    EXPECT_EQ(app->binding_remote_url, std::optional<Result<std::string>>(fail("请先打开本地仓库。")));

    std::string repo = open_clone("work");
    app->open_binding_configuration();
    EXPECT_EQ(app->status_text, "正在读取当前仓库远程…");
    ASSERT_NO_FATAL_FAILURE(remote_read());
    // The optional says whether the remote has been read, the result inside it whether that
    // worked.
    EXPECT_EQ(app->binding_remote_url, std::optional<Result<std::string>>(url()));
    EXPECT_EQ(app->selected_auth_entry, 0u);
    EXPECT_EQ(app->status_text, "已打开当前身份保存的仓库认证。");
}

TEST_F(IdentityBinding, GiteeRemoteWithoutEntryTakesTheLoginOnlyWhenThereIsOne) {
    struct Case {
        const char* name;
        std::vector<AuthEntry> entries;
        const char* login;
    };
    // Neither entry covers team/app, so both serve only as a source for the login. Two entries
    // with zhang leave one candidate, which is filled in; zhang and li leave two, and the field
    // stays empty for the user to decide.
    const Case cases[] = {
        {"one login", {{"https://gitee.com/team/x.git", "zhang", false}, {"https://gitee.com/team/y", "zhang", false}},
         "zhang"},
        {"two logins", {{"https://gitee.com/team/x.git", "zhang", false}, {"https://gitee.com/team/y", "li", false}}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        identity.auth_entries = c.entries;
        save_identity("");
        start_app();
        Repo work = Repo::init(sandbox.dir("gitee" + std::to_string(n++)));
        work.commit_file("a", "a", "a");
        // Adding a remote only writes its address to the repository's configuration and contacts
        // nobody.
        work.add_remote("origin", "https://gitee.com/team/app.git");
        app->apply_snapshot(*read(work), false);
        app->open_binding_configuration();
        ASSERT_NO_FATAL_FAILURE(remote_read());
        // No selection means that the form is a new entry, prefilled with the remote's address.
        EXPECT_EQ(app->selected_auth_entry, std::nullopt);
        EXPECT_EQ(app->auth_url_input, "https://gitee.com/team/app.git");
        EXPECT_EQ(app->auth_username_input, c.login);
        EXPECT_EQ(app->auth_notice, "已填入当前仓库地址；确认令牌所属账号的登录名和访问令牌后保存并验证关联。");
        EXPECT_EQ(app->status_text, "请为当前仓库添加 HTTPS 认证。");
    }
}

}  // namespace
}  // namespace velto
