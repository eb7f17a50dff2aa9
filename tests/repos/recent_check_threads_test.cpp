// Access-check threads against the loopback HTTPS server: a thread whose results are no longer
// wanted stops at its next send instead of probing the rest of its repositories.
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "git/identity_probe.h"
#include "support/remote_harness.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

class RecentCheckThreads : public test::RemoteTest {
protected:
    ManualClock clock;
    test::HeldThreads threads;
};

TEST_F(RecentCheckThreads, ThreadStopsProbingOnceTheChecksAreInvalidated) {
    save_identity();
    auto app = VeltoApp::with_recent({}, AppServices{&clock, threads.spawner(), true});
    ASSERT_TRUE(app->identity_store.active_profile());
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        test::Repo work = work_clone("work-" + std::to_string(i));
        paths.push_back(fs::canonical(work.path()).string());
        ASSERT_TRUE(app->repo_bindings.bind(paths.back(), identity.id).has_value());
    }
    app->recent_repos = paths;

    // One probe, for scale: the requests the server gets for one repository.
    std::size_t seen = server->requests().size();
    {
        runner_testing::OffGuiThread off_gui;  // the test's own probe, as a check thread makes it
        ASSERT_TRUE(native_identity_probe::probe_identity_remote_url(paths[0], *app->identity_store.active_profile(),
                                                                     app->identity_store));
    }
    const std::size_t per_probe = server->requests().size() - seen;
    ASSERT_GT(per_probe, 0u);

    // Five candidates on four threads: the first thread has the first and the fifth.
    app->refresh_recent_checks();
    ASSERT_EQ(threads.size(), 4u);
    app->invalidate_recent_checks();
    seen = server->requests().size();
    threads.run(0);
    // The probe under way when the receiver went is finished; the fifth repository is never probed.
    EXPECT_EQ(server->requests().size() - seen, per_probe);

    // A thread whose receiver still listens probes all of its repositories.
    app->refresh_recent_checks();
    ASSERT_EQ(threads.size(), 8u);
    seen = server->requests().size();
    threads.run(4);
    EXPECT_EQ(server->requests().size() - seen, 2 * per_probe);
    app->drain_recent_checks();
    EXPECT_EQ(app->recent_checks[paths[0]], RecentCheck::accessible());
    EXPECT_EQ(app->recent_checks[paths[4]], RecentCheck::accessible());
}

}  // namespace
}  // namespace velto
