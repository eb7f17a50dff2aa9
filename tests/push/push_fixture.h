#pragma once
// The push dialog's tests stand on the HTTPS fixture: a served repository whose main is at R, an
// identity with its token, the hostile user configuration, and a work clone whose origin is the
// HTTPS address. Every test ends by checking that nothing temporary is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "git/gui_thread_guard.h"
#include "git/snapshot.h"
#include "push/selective_push.h"
#include "support/remote_harness.h"
#include "support/work_state.h"

namespace velto::test {

namespace push = native_selective_push;

// How every message after a write that went through begins.
inline constexpr std::string_view kRefreshPrefix = "操作已完成，但仓库状态刷新失败：";

class PushTest : public RemoteTest {
public:
    // Public, so the setup lambdas of table rows can use them through a fixture reference.
    using RemoteTest::commit_upstream;
    using RemoteTest::served;
    using RemoteTest::server;
    using RemoteTest::url;
    using RemoteTest::work_clone;

protected:
    void SetUp() override {
        RemoteTest::SetUp();
        base = served_repo().git_line({"rev-parse", "refs/heads/main"});
        install_hostile_user_config();
        save_identity();
    }

    void TearDown() override {
        push::push_testing::refuse_fallback_removal(false);
        if (work) expect_no_temporaries(*work);
        RemoteTest::TearDown();
    }

public:
    Repo served_repo() const { return Repo(served / kRepoPath); }
    std::string server_ref(const std::string& ref) const {
        return served_repo().git_line({"for-each-ref", "--format=%(objectname)", ref});
    }

    // The work clone every test writes in; checked for leftovers at the end.
    Repo& clone_work(const std::string& name = "work") {
        work.emplace(work_clone(name));
        return *work;
    }

    // A, B, C on the work clone's main: each adds its own file.
    void commit_abc() {
        id_a = work->commit_file("a.txt", "a\n", "A");
        id_b = work->commit_file("b.txt", "b\n", "B");
        id_c = work->commit_file("c.txt", "c\n", "C");
    }

    SnapshotPtr snap() const {
        runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
        auto s = snapshot(fs::canonical(work->path()));
        EXPECT_TRUE(s.has_value()) << s.error();
        return s ? *s : nullptr;
    }

    push::PushDialog load() const {
        auto dialog = push::PushDialog::load(*snap());
        EXPECT_TRUE(dialog.has_value()) << dialog.error();
        return dialog ? std::move(*dialog) : push::PushDialog{};
    }

    // Requests that would change the server: the receive-pack posts of a push.
    std::size_t push_requests() const {
        auto all = server->requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
            return r.method == "POST" && r.path.find("git-receive-pack") != std::string::npos;
        }));
    }

    // The temporary folder empty, one worktree, no administrative worktree entry.
    void expect_no_temporaries(const Repo& repo) const {
        EXPECT_TRUE(fs::is_empty(sandbox.tmp())) << "left in the temporary folder: "
                                                 << (fs::is_empty(sandbox.tmp()) ? ""
                                                         : fs::directory_iterator(sandbox.tmp())->path().string());
        auto list = repo.git({"worktree", "list", "--porcelain"});
        std::size_t worktrees = 0;
        for (std::size_t at = 0; (at = list.find("worktree ", at)) != std::string::npos; ++at) {
            if (at == 0 || list[at - 1] == '\n') ++worktrees;
        }
        EXPECT_EQ(worktrees, 1u) << list;
        const fs::path entries = repo.path() / ".git" / "worktrees";
        EXPECT_TRUE(!fs::exists(entries) || fs::is_empty(entries)) << "an administrative worktree entry remains";
    }

    std::optional<Repo> work;
    std::string base, id_a, id_b, id_c;
};

}  // namespace velto::test
