// The access checks of the recent repositories: batches, results, re-verification and the
// invalidations that identity changes cause.
#include <gtest/gtest.h>

#include "identity/identity_fixture.h"
#include "app/identity/settings_decisions.h"

namespace velto {
namespace {

using native_identity::AuthEntry;
using State = RecentCheck::State;
namespace fs = std::filesystem;

constexpr const char* kRepoA = "https://git.example.com/team/a.git";
constexpr const char* kRepoB = "https://git.example.com/team/b.git";

class RecentChecks : public test::IdentityAppTest {
protected:
    // The active identity and `n` folders with a ".git" entry, bound and confirmed to it.
    std::vector<std::string> bound_folders(std::size_t n) {
        me = add_identity("工作", {{"https://git.example.com", "alice", false}}, "tok");
        activate(me);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i) {
            fs::path dir = sandbox.dir("r" + std::to_string(i));
            fs::create_directories(dir / ".git");
            paths.push_back(fs::canonical(dir).string());
            bind(paths.back(), me);
        }
        app->recent_repos = paths;
        return paths;
    }
    // Every path that has a finished result.
    std::vector<std::string> settled(const std::vector<std::string>& paths) const {
        std::vector<std::string> out;
        for (const std::string& p : paths) {
            auto it = app->recent_checks.find(p);
            if (it != app->recent_checks.end() && it->second.state != State::Checking) out.push_back(p);
        }
        return out;
    }
    Profile me;
};

TEST_F(RecentChecks, BatchSplitsCandidatesRoundRobinAndChecksTheOpenRepositoryFirst) {
    auto paths = bound_folders(10);
    app->repo_path = paths[5];
    app->refresh_recent_checks();
    ASSERT_EQ(threads.size(), 4u);
    for (const std::string& p : paths) EXPECT_EQ(app->recent_checks[p].state, State::Checking);
    // Candidates 5,1,2,3,4,0,6,7,8,9: the first thread has the 1st, 5th and 9th of them.
    threads.run(0);
    app->drain_recent_checks();
    EXPECT_EQ(settled(paths), (std::vector<std::string>{paths[4], paths[5], paths[8]}));
    EXPECT_EQ(app->recent_checks[paths[5]].state, State::Failed);  // a folder without a repository
    EXPECT_TRUE(app->recent_check_receiver);
    app->refresh_recent_checks();  // a batch runs: no other starts
    EXPECT_EQ(threads.size(), 4u);

    threads.run_all();
    app->drain_recent_checks();
    EXPECT_EQ(settled(paths), paths);
    EXPECT_FALSE(app->recent_check_receiver);
    app->refresh_recent_checks();
    EXPECT_EQ(threads.size(), 4u);  // everything has its result

    app->recent_repos.edit().resize(3);
    app->invalidate_recent_checks();
    app->refresh_recent_checks();
    EXPECT_EQ(threads.size(), 7u);
}

TEST_F(RecentChecks, DrainKeepsOnlyResultsThatStillHaveTheirEntry) {
    auto paths = bound_folders(3);
    app->refresh_recent_checks();
    app->explicitly_verified.insert(paths[0]);  // verified by a binding probe in the meantime
    app->recent_checks[paths[0]] = RecentCheck::accessible();
    app->recent_checks.erase(paths[1]);
    fs::remove_all(fs::path(paths[2]) / ".git");
    threads.run_all();
    clock.advance(std::chrono::seconds(3));
    app->drain_recent_checks();
    EXPECT_EQ(app->recent_checks[paths[0]], RecentCheck::accessible());
    EXPECT_FALSE(app->recent_checks.contains(paths[1]));
    EXPECT_EQ(app->recent_checks[paths[2]],
              RecentCheck::failed("最近仓库目录缺少 .git 或已不存在；请从“全部仓库”检查此记录。"));
    EXPECT_EQ(app->recent_check_times[paths[2]], clock.now());
    EXPECT_FALSE(app->recent_check_receiver);
}

TEST_F(RecentChecks, ReverificationTakesTheOldestDueEntryEveryThirtySeconds) {
    auto paths = bound_folders(2);
    app->refresh_recent_checks();
    threads.run_all();
    app->drain_recent_checks();
    const RecentCheck old = app->recent_checks[paths[0]];
    const std::size_t started = threads.size();

    clock.advance(std::chrono::milliseconds(299'900));
    app->refresh_recent_checks();
    EXPECT_EQ(threads.size(), started);
    clock.advance(std::chrono::milliseconds(100));
    app->refresh_recent_checks();
    ASSERT_EQ(threads.size(), started + 1);
    EXPECT_EQ(app->recent_checks[paths[0]], old);  // still shown while it is checked again
    EXPECT_EQ(app->next_reverify_at, clock.now() + std::chrono::seconds(30));
    threads.run_all();
    app->drain_recent_checks();
    EXPECT_EQ(app->recent_check_times[paths[0]], clock.now());

    clock.advance(std::chrono::seconds(29));
    app->refresh_recent_checks();
    EXPECT_EQ(threads.size(), started + 1);  // paths[1] is due, but the pause is not over
    clock.advance(std::chrono::seconds(1));
    app->refresh_recent_checks();
    EXPECT_EQ(threads.size(), started + 2);
}

TEST_F(RecentChecks, ContextChangesDropExactlyTheStaleResults) {
    auto paths = bound_folders(3);
    app->refresh_recent_checks();
    threads.run(0);
    threads.run(1);
    app->drain_recent_checks();  // paths 0 and 1 settled, 2 still checking
    app->recent_behind[paths[0]] = 1;
    app->recent_behind[paths[1]] = 2;
    const auto generation = app->recent_check_generation;

    // A new recent entry is no binding change: the batch goes on.
    app->recent_repos.push_back("/elsewhere");
    app->refresh_recent_checks();
    EXPECT_TRUE(app->recent_check_receiver);
    EXPECT_EQ(app->recent_check_generation, generation);

    Profile other = add_identity("其他", {}, "");
    bind(paths[0], other);
    app->refresh_recent_checks();
    EXPECT_FALSE(app->recent_checks.contains(paths[0]));
    EXPECT_FALSE(app->recent_behind.contains(paths[0]));
    EXPECT_TRUE(app->recent_checks.contains(paths[1]));
    EXPECT_EQ(app->recent_behind[paths[1]], 2u);
    // The abandoned batch's checking entry is new work for the next batch.
    EXPECT_EQ(app->recent_checks[paths[2]].state, State::Checking);
    EXPECT_EQ(app->recent_check_generation, generation + 1);
    EXPECT_TRUE(app->recent_check_receiver) << "a new batch starts for the path left checking";

    // Another active identity forgets everything.
    activate(other);
    app->refresh_recent_checks();
    EXPECT_FALSE(app->recent_checks.contains(paths[1]));
    EXPECT_FALSE(app->recent_checks.contains(paths[2]));
    EXPECT_EQ(app->recent_checks[paths[0]].state, State::Checking);  // now bound to the active identity
    EXPECT_TRUE(app->recent_behind.empty());

    // No active identity: nothing is kept and nothing runs.
    app->identity_store.active_id.reset();
    app->recent_checks[paths[1]] = RecentCheck::accessible();
    app->refresh_recent_checks();
    EXPECT_TRUE(app->recent_checks.empty());
    EXPECT_FALSE(app->recent_check_context);
}

TEST_F(RecentChecks, WithoutIdentityOnlySomethingToForgetRaisesTheGeneration) {
    auto paths = bound_folders(2);
    app->refresh_recent_checks();
    app->identity_store.active_id.reset();
    const auto generation = app->recent_check_generation;
    app->refresh_recent_checks();
    EXPECT_EQ(app->recent_check_generation, generation + 1);  // the context and the batch went
    EXPECT_FALSE(app->recent_check_receiver);

    app->recent_behind[paths[0]] = 3;  // counts alone are nothing the checks must forget
    for (int frame = 0; frame < 5; ++frame) app->refresh_recent_checks();
    EXPECT_EQ(app->recent_check_generation, generation + 1);
    EXPECT_EQ(app->recent_behind[paths[0]], 3u);

    app->explicitly_verified.insert(paths[1]);
    app->refresh_recent_checks();
    EXPECT_EQ(app->recent_check_generation, generation + 2);
    EXPECT_TRUE(app->explicitly_verified.empty());
}

TEST_F(RecentChecks, FailedAutomaticOpenWaitsForAChangeButOpeningByHandWorks) {
    auto paths = bound_folders(1);  // ".git" is an empty folder: loading it fails
    const std::string path = paths[0];
    app->show_all_recent = false;
    app->refresh_recent_checks();
    threads.run_all();
    app->drain_recent_checks();
    app->recent_checks[path] = RecentCheck::accessible();  // as if the probe had passed
    // A frame that starts a load ends with the load's job as the last thread started.
    auto frame_loads = [&] {
        app->update_logic(false);
        if (!app->busy) return false;
        threads.run(threads.size() - 1);
        app->update_logic(false);
        EXPECT_TRUE(app->error_message);
        app->close_error_dialog(false);
        return true;
    };

    EXPECT_TRUE(frame_loads());
    for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(frame_loads()) << frame;

    // By hand it is loaded again.
    app->load_recent_repo(path);
    EXPECT_TRUE(app->busy);
    threads.run(threads.size() - 1);
    app->update_logic(false);
    app->close_error_dialog(false);
    EXPECT_FALSE(frame_loads());

    // A new check result (a re-verification) lets the automatic open try once more.
    clock.advance(std::chrono::seconds(1));
    app->recent_check_times[path] = clock.now();
    EXPECT_TRUE(frame_loads());
    EXPECT_FALSE(frame_loads());

    // So does a change of the list.
    app->recent_repos.push_back("/elsewhere");
    EXPECT_TRUE(frame_loads());
    EXPECT_FALSE(frame_loads());
}

TEST_F(RecentChecks, BindingProbePassSurvivesTheContextChangeItCauses) {
    me = add_identity("工作", {{"https://git.example.com", "alice", false}}, "tok");
    activate(me);
    const std::string repo = make_repo("linked", kRepoA);
    // The list names the repository through a link, so its path is not the open one's.
    const fs::path link = sandbox.root() / "link";
    fs::create_directory_symlink(repo, link);
    app->recent_repos = {link.string()};
    open(repo);
    app->update_logic(false);

    auto [sender, receiver] = make_channel<Result<std::string>>();
    const native_identity::IdentityProfile active = *app->identity_store.active_profile();
    app->pending_identity_binding =
        PendingIdentityBinding{repo, active.id, active.effective_auth_entries(), std::move(receiver)};
    ASSERT_TRUE(sender.send(std::string(kRepoA)));
    for (int frame = 0; frame < 3; ++frame) {
        app->update_logic(false);
        clock.advance(std::chrono::seconds(1));
    }
    ASSERT_FALSE(app->error_message) << *app->error_message;
    EXPECT_TRUE(app->repo_bindings.is_confirmed_for(repo, me.id));
    EXPECT_EQ(app->recent_checks[repo], RecentCheck::accessible());
    const auto panel = settings_page::binding_panel(*app, std::string(kRepoA));
    ASSERT_EQ(panel.lines.size(), 2u);
    EXPECT_EQ(panel.lines[1].text, "上次远程验证通过，可继续使用已保存的认证。");

    // Other auth entries than the probe's: the pass no longer holds.
    app->identity_store.profiles[0].auth_entries.push_back({"https://other.example.com", "bob", false});
    app->sync_identity_profiles();
    app->update_logic(false);
    EXPECT_FALSE(app->recent_checks.contains(repo));
}

class ScopeInvalidation : public test::IdentityAppTest {
protected:
    void SetUp() override {
        IdentityAppTest::SetUp();
        me = add_identity("工作", {{kRepoA, "alice", false}}, "tok");
        other = add_identity("其他", {}, "");
        activate(me);
        a = make_repo("a", kRepoA);
        b = make_repo("b", kRepoB);
        none = make_repo("none", "");
        foreign = make_repo("foreign", kRepoA);
        for (const auto& p : {a, b, none}) bind(p, me);
        bind(foreign, other);
        app->recent_repos = {a, b, none, foreign, a};
        app->refresh_recent_checks();  // the context; the batch it starts is dropped below
        for (const auto& p : {a, b, none, foreign}) {
            app->recent_checks[p] = RecentCheck::accessible();
            app->recent_check_times[p] = clock.now();
            app->recent_behind[p] = 1;
        }
        app->explicitly_verified.insert(a);
    }
    // The remotes are read on a worker (the last thread started); its answer is taken by the drain.
    void answer_scope_check() {
        ASSERT_EQ(app->recent_scope_checks.size(), 1u);
        threads.run(threads.size() - 1);
        app->drain_recent_checks();
        EXPECT_TRUE(app->recent_scope_checks.empty());
    }
    std::vector<std::string> kept() const {
        std::vector<std::string> out;
        for (const auto& p : {a, b, none, foreign}) {
            if (app->recent_checks.contains(p)) out.push_back(p);
        }
        return out;
    }
    Profile me, other;
    std::string a, b, none, foreign;
};

TEST_F(ScopeInvalidation, DropsTheBoundRepositoriesTheAddressesCoverAndThoseWithoutARemote) {
    const auto generation = app->recent_check_generation;
    app->invalidate_recent_checks_for_auth_scopes({});
    EXPECT_EQ(kept().size(), 4u);
    EXPECT_EQ(app->recent_check_generation, generation);

    app->invalidate_recent_checks_for_auth_scopes({"https://GIT.example.com/team/a"});
    // Until the remotes are read the results stand.
    EXPECT_EQ(kept().size(), 4u);
    ASSERT_NO_FATAL_FAILURE(answer_scope_check());
    EXPECT_EQ(kept(), (std::vector<std::string>{b, foreign}));
    EXPECT_FALSE(app->explicitly_verified.contains(a));
    EXPECT_FALSE(app->recent_behind.contains(a));
    EXPECT_FALSE(app->recent_check_times.contains(none));
    EXPECT_EQ(app->recent_behind[b], 1u);
    EXPECT_EQ(app->recent_check_generation, generation + 1);

    app->identity_store.active_id.reset();
    app->invalidate_recent_checks_for_auth_scopes({kRepoB});
    EXPECT_TRUE(kept().empty());
}

TEST_F(ScopeInvalidation, SavingTheActiveIdentityForgetsOnlyTheChangedScopes) {
    app->edit_identity(other);  // another identity: nothing to forget
    app->identity_name_input = "Other";
    ASSERT_TRUE(app->save_identity_editor(false));
    EXPECT_EQ(kept().size(), 4u);

    app->edit_identity(*app->identity_store.active_profile());
    app->select_auth_editor(std::nullopt);
    app->auth_url_input = kRepoB;
    app->auth_username_input = "alice";
    app->auth_token_input = "tok-b";
    ASSERT_TRUE(app->save_identity_editor(false));
    ASSERT_NO_FATAL_FAILURE(answer_scope_check());
    // b's scope was added; the repository without a remote cannot be ruled out.
    EXPECT_EQ(kept(), (std::vector<std::string>{a, foreign}));
}

}  // namespace
}  // namespace velto
