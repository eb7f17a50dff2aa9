// git's trace2 output against the token: whether the user asks for traces through the environment
// the program was started with or through the global configuration, every authenticated operation
// runs without writing the header to a trace. The trace files lie in HOME, the temporary folder and
// beside the repositories, all of which RemoteTest::TearDown and each row scan for the token and
// its Base64 forms.
#include <gtest/gtest.h>

#include <functional>

#include "branches/branch_operations.h"
#include "git/monitor/fetch.h"
#include "git/remote.h"
#include "git/runner.h"
#include "git/identity_probe.h"
#include "push/selective_push.h"
#include "support/process.h"
#include "support/remote_harness.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// The variables that name every value git can trace: the configuration keys and the numbered
// variables the header travels in.
constexpr const char* kEnvVars =
    "GIT_CONFIG_VALUE_0,GIT_CONFIG_VALUE_1,GIT_CONFIG_VALUE_2,GIT_CONFIG_VALUE_3,GIT_CONFIG_VALUE_4,"
    "GIT_CONFIG_VALUE_5,GIT_CONFIG_VALUE_6,GIT_CONFIG_VALUE_7";

class TraceToken : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        save_identity();
        install_hostile_user_config();
        // One target in each place the token must not reach: a folder target makes a file per process.
        normal = sandbox.home() / "trace2-normal.txt";
        event = sandbox.dir("tmp/trace2-event");
        perf = sandbox.dir("repos-trace2-perf");
    }

    // The user asks for traces through the environment the program inherits.
    void trace_through_environment() {
        sandbox.set_env("GIT_TRACE2", normal.string());
        sandbox.set_env("GIT_TRACE2_EVENT", event.string());
        sandbox.set_env("GIT_TRACE2_PERF", perf.string());
        sandbox.set_env("GIT_TRACE2_CONFIG_PARAMS", "*");
        sandbox.set_env("GIT_TRACE2_ENV_VARS", kEnvVars);
    }
    // The user asks for traces in the global configuration, which git reads before anything else.
    void trace_through_global_config() {
        std::string config = test::read_file(sandbox.home() / ".gitconfig");
        config += "[trace2]\n\tnormalTarget = " + normal.string() + "\n\teventTarget = " + event.string() +
                  "\n\tperfTarget = " + perf.string() + "\n\tconfigParams = *\n\tenvVars = " + kEnvVars + "\n";
        test::write_file(sandbox.home() / ".gitconfig", config);
    }

    // What a git run with a header looks like in the traces without the program's care: the set-up
    // must catch it, or a clean scan proves nothing.
    void expect_traces_catch(const std::string& canary) {
        test::ProcessOptions options;
        options.env = {{"GIT_CONFIG_COUNT", "1"},
                       {"GIT_CONFIG_KEY_0", "http." + url() + ".extraHeader"},
                       {"GIT_CONFIG_VALUE_0", "X-Velto-Canary: " + canary}};
        auto run = test::run_process({"git", "ls-remote", "--", url()}, options);
        ASSERT_NE(run.exit_code, -1);
        EXPECT_FALSE(test::files_containing(sandbox.root(), {canary}).empty()) << "the traces are not written";
    }

    std::optional<native_identity::IdentityProfile> who() const { return identity; }

    fs::path normal, event, perf;
};

TEST_F(TraceToken, NoAuthenticatedOperationWritesTheHeaderToATrace) {
    struct Setup {
        const char* name;
        std::function<void()> apply;
    };
    const Setup setups[] = {
        {"trace2 variables in the environment", [this] { trace_through_environment(); }},
        {"trace2 targets in the global configuration", [this] { trace_through_global_config(); }},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        setup.apply();
        expect_traces_catch(std::string("canary-") + std::to_string(&setup - setups));
        const std::string row = std::to_string(&setup - setups);

        struct Op {
            const char* name;
            std::function<Result<void>()> run;
        };
        Repo work = work_clone("work-" + row);
        const std::string path = work.path().string();
        const Op ops[] = {
            {"clone",
             [&]() -> Result<void> {
                 auto done = clone_repo(url(), (sandbox.root() / ("clone-" + row)).string(), who());
                 if (!done) return fail(done.error());
                 return {};
             }},
            {"fetch",
             [&]() -> Result<void> {
                 auto done = native_monitor::fetch_snapshot(work.path(), who());
                 if (!done) return fail(done.error());
                 if (!done->fetched) return fail("nothing fetched");
                 return {};
             }},
            {"behind counter",
             [&]() -> Result<void> {
                 auto done = native_monitor::fetch_behind(work.path(), who());
                 if (!done) return fail(done.error());
                 return {};
             }},
            {"pull",
             [&]() -> Result<void> {
                 commit_upstream("pulled-" + row + ".txt", "x\n");
                 auto done = run_remote(path, "origin", "main", who());
                 if (!done) return fail(done.error());
                 return {};
             }},
            {"probe",
             [&]() -> Result<void> {
                 auto store = native_identity::IdentityStore::load_default();
                 if (!store) return fail(store.error().display());
                 auto done = native_identity_probe::probe_identity_remote_url(path, identity, *store);
                 if (!done) return fail(done.error());
                 return {};
             }},
            {"push",
             [&]() -> Result<void> {
                 work.commit_file("pushed-" + row + ".txt", "p\n", "pushed");
                 auto snap = read_repo(path);
                 if (!snap) return fail(snap.error());
                 auto dialog = native_selective_push::PushDialog::load(**snap);
                 if (!dialog) return fail(dialog.error());
                 auto done = native_selective_push::push_to_targets(std::move(*dialog), who());
                 if (!done) return fail(done.error());
                 return {};
             }},
            {"server-side create, rename and delete",
             [&]() -> Result<void> {
                 const std::string tip = work.rev("origin/main");
                 auto created = native_branch_tree::create_remote_branch(path, "origin/main", tip, "t" + row, who());
                 if (!created) return fail(created.error());
                 auto renamed = native_branch_tree::rename_remote_branch(path, "origin/t" + row, tip, "u" + row, who());
                 if (!renamed) return fail(renamed.error());
                 auto deleted = native_branch_tree::delete_remote_branch(path, "origin/u" + row, tip, who());
                 if (!deleted) return fail(deleted.error());
                 return {};
             }},
            {"fetch and check out a remote branch",
             [&]() -> Result<void> {
                 auto done = native_branch_tree::fetch_and_checkout_remote_branch(path, "origin/main", "local-" + row,
                                                                                  work.rev("origin/main"), who());
                 if (!done) return fail(done.error());
                 return {};
             }},
        };
        for (const auto& op : ops) {
            SCOPED_TRACE(op.name);
            auto done = op.run();
            ASSERT_TRUE(done) << done.error();
            for (const auto& file : test::files_containing(sandbox.root(), secrets())) {
                ADD_FAILURE() << "secret written to " << file;
            }
        }
        EXPECT_TRUE(server->requests().back().auth_ok);
        for (const char* name : {"GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF", "GIT_TRACE2_CONFIG_PARAMS",
                                 "GIT_TRACE2_ENV_VARS"}) {
            sandbox.unset_env(name);
        }
    }
}

}  // namespace
}  // namespace velto
