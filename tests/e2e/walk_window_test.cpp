// One walk through the program as a user works with it, in its real window, driven with the
// pointer and the keyboard only. After each step git itself (never the program) says whether the
// repository and the server are as the step should have left them, and a picture of the window
// goes to the build folder (tests/e2e-walk/).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "e2e/walk_fixture.h"
#include "push/push_dialog.h"
#include "support/remote_harness.h"

namespace velto::test {
namespace {

// Forty numbered lines, some of them replaced.
std::string guide(std::initializer_list<std::pair<int, std::string>> changed = {}) {
    std::string out;
    for (int i = 1; i <= 40; ++i) {
        std::string line = "第 " + std::to_string(i) + " 行：安装与使用说明";
        for (const auto& [n, text] : changed) {
            if (n == i) line = text;
        }
        out += line + "\n";
    }
    return out;
}

// The suite's name is the folder's, so the walk is picked out with "-R e2e".
using e2e = Walk;

TEST_F(e2e, EverythingAUserDoesInOneSession) {
    if (!commands_present({"Xvfb", "openbox", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, openbox, xdotool or import missing";
    VELTO_REQUIRE_PRIVATE_KEYRING();

    // The team's repository on the server: two commits on main.
    Repo::init_bare(served / "team/app.git");
    Repo seed = Repo::init(sandbox.dir("seed"));
    seed.commit_file("说明.md", "# 示例项目\n", "初始提交");
    seed.commit_file("文档/指南.md", guide(), "添加使用指南");
    seed.branch("release");
    seed.checkout("release");
    const std::string release_tip = seed.commit_file("发布说明.md", "# 1.0\n", "准备发布 1.0");
    seed.checkout("main");
    seed.git({"push", (served / "team/app.git").string(), "main", "release"});
    const std::string url = server->url("team/app.git");

    // ---- Start with an empty HOME.
    start_velto();
    if (HasFatalFailure()) return;
    settle_twin();
    shot("start");

    // ---- An identity with a token for the server, on the configuration page.
    std::string identity_id;
    {
        SCOPED_TRACE("identity");
        go_to("配置");
        // The form is a two-column table: each field sits in the second column on its label's
        // row; the first field's hint marks the column.
        const float column = in_main("例如：工作 / 个人").x + 40;
        auto field = [&](std::string_view label) { return ImVec2(column, in_main(label).y); };
        fill(field("身份备注（仅用于区分）"), "工作");
        fill(field("提交姓名"), "张三");
        fill(field("提交邮箱"), "zhangsan@example.com");
        fill(field("当前认证 HTTPS 地址"), url);
        fill(field("当前认证用户名"), kLogin);
        fill(field("当前认证访问令牌"), kToken, true);
        shot("identity-form", "保存并启用");
        press(in_main("保存并启用"));
        nlohmann::json store;
        ASSERT_TRUE(eventually([&] {
            store = velto_json("identities-v3.json");
            return !store["active_id"].is_null() && store["profiles"].size() == 1;
        })) << "no identity saved";
        const nlohmann::json& profile = store["profiles"][0];
        identity_id = profile["id"].get<std::string>();
        EXPECT_EQ(profile["id"], store["active_id"]);
        EXPECT_EQ(profile["label"], "工作");
        EXPECT_EQ(profile["name"], "张三");
        EXPECT_EQ(profile["email"], "zhangsan@example.com");
        ASSERT_EQ(profile["authEntries"].size(), 1u) << profile.dump();
        EXPECT_EQ(profile["authEntries"][0]["url"], url);
        EXPECT_EQ(profile["authEntries"][0]["username"], kLogin);
        // The token went to the keyring, not to a file: git, asking the program's credential
        // helper for the identity, reaches the server with it.
        for (const auto& file : files_containing(velto_home, {kToken})) ADD_FAILURE() << "token written to " << file;
        const std::string helper = std::string("!'") + VELTO_EXECUTABLE + "' credential-helper --identity " +
                                   profile["id"].get<std::string>();
        std::vector<std::string> argv{"env"};
        for (const auto& [name, value] : velto_env()) argv.push_back(name + "=" + value);
        argv.insert(argv.end(), {"git", "-c", "credential.helper=", "-c", "credential.helper=" + helper, "-c", "credential.useHttpPath=true", "ls-remote", url, "main"});
        ProcessOptions options;
        options.timeout = 60s;
        const ProcessRun run = run_process(argv, options);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find(seed.head()), std::string::npos) << run.out;

        restart_twin();
        shot("identity-saved");
    }

    // ---- The repository cloned from the server through the toolbar's clone form.
    const fs::path root = sandbox.dir("工作区") / "app";
    {
        SCOPED_TRACE("clone");
        const std::size_t asked = server->requests().size();
        view_click(spot("克隆仓库"));
        fill(spot("远程仓库 URL"), url);
        fill(spot("克隆到本地目录"), root.string());
        shot("clone-form", "开始克隆");
        press(spot("开始克隆"));
        ASSERT_TRUE(eventually([&] {
            return read_file(velto_home / ".config" / "velto" / "repositories.json").find(root.string()) != std::string::npos;
        })) << "the clone never reached the recent list";
        EXPECT_EQ(run_git(root, {"remote", "get-url", "origin"}), url + "\n");
        EXPECT_EQ(run_git(root, {"rev-parse", "HEAD"}), seed.head() + "\n");
        EXPECT_EQ(run_git(root, {"rev-parse", "refs/remotes/origin/release"}), release_tip + "\n");
        EXPECT_EQ(run_git(root, {"status", "--porcelain"}), "");
        const auto requests = server->requests();
        EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(),
                                [](const HttpsGitServer::Request& r) { return r.auth_ok; }))
            << "the clone never reached the server with the token";
        // The token reached git only through the environment: nothing of it in the clone's files.
        for (const auto& file : files_containing(root, {kToken})) ADD_FAILURE() << "token written to " << file;
        view_click(spot("收起"));
        // Fetching in the background on a timer would take the buttons away at moments of its
        // own; the walk fetches when it means to ("获取变更") and leaves the timer off.
        press(spot("自动获取"));
        ASSERT_TRUE(eventually([&] { return velto_json("preferences.json")["autoFetch"] == false; }));
        restart_twin(root);
        shot("cloned");
    }

    // ---- In the recent list, the repository bound to the identity after a check with its token.
    {
        SCOPED_TRACE("recent list");
        // A clone made with the identity may be bound already; otherwise the user binds it here.
        if (twin_draws("验证并关联当前身份")) press(in_side("验证并关联当前身份"));
        ASSERT_TRUE(eventually([&] {
            const std::string bindings = velto_json("repository-identities.json").dump();
            return bindings.find(root.string()) != std::string::npos && bindings.find(identity_id) != std::string::npos;
        })) << "never bound";
        restart_twin(root);
        shot("recent-bound");
    }
    Repo repo(root);

    // ---- Files with Chinese names edited outside, staged one by one and committed.
    {
        SCOPED_TRACE("commit");
        repo.write("说明.md", "# 示例项目\n\n登录页面的说明。\n");
        repo.write("登录 页面.txt", "用户名与密码\n");
        press(spot("刷新"));
        twin_reads(root);
        go_to("文件状态");
        for (const char* file : {"说明.md", "登录 页面.txt"}) {
            press(on_row("+", in_main(file)));
            ASSERT_TRUE(eventually([&] {
                return repo.git({"-c", "core.quotePath=false", "diff", "--cached", "--name-only"}).find(file) != std::string::npos;
            })) << file << " never staged";
            twin_reads(root);
        }
        shot("staged");
        write_commit_message("添加登录页面并更新说明");
        shot("commit-dialog", "提交全部已暂存文件");
        press(button("提交全部已暂存文件"));
        ASSERT_TRUE(eventually([&] { return repo.git_line({"log", "-1", "--format=%s"}) == "添加登录页面并更新说明"; }))
            << repo.git({"log", "-3", "--format=%s"});
        EXPECT_EQ(repo.git_line({"log", "-1", "--format=%an <%ae>"}), "张三 <zhangsan@example.com>");
        EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD"}), "登录 页面.txt\n说明.md\n");
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
        twin->commit_dialog_open = false;
        twin->commit_message.clear();
        twin_reads(root);
        shot("committed");
    }

    // ---- The diff of a file changed in two places; the first of its two hunks rolled back.
    {
        SCOPED_TRACE("hunk");
        repo.write("文档/指南.md", guide({{3, "第 3 行：改过的安装步骤"}, {36, "第 36 行：新的常见问题"}}));
        press(spot("刷新"));
        twin_reads(root);
        view_click(in_main("文档/指南.md"));
        run_twin_work();
        ASSERT_EQ(twin->diff_key, "unstaged:文档/指南.md");
        std::vector<Drawn> hunks = drawn([](const std::string& t, ImVec2) { return t == "回滚区块"; });
        ASSERT_EQ(hunks.size(), 2u) << all_texts();
        std::sort(hunks.begin(), hunks.end(), [](const Drawn& a, const Drawn& b) { return a.at.y < b.at.y; });
        // The window has the diff once it draws the first hunk's button where the twin does.
        aim(hunks[0]);
        await_targets();
        shot("diff");
        aim(hunks[0]);
        view_click_opening(ImVec2(hunks[0].at.x + 8, hunks[0].at.y + 6), "确认回滚此区块");
        ASSERT_TRUE(twin->hunk_rollback.has_value());
        shot("hunk-confirmation", "确认回滚此区块");
        press(button("确认回滚此区块"));
        ASSERT_TRUE(eventually([&] { return repo.read("文档/指南.md") == guide({{36, "第 36 行：新的常见问题"}}); }))
            << repo.read("文档/指南.md");
        EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "diff", "--numstat"}), "1\t1\t文档/指南.md\n");
        twin->hunk_rollback.reset();
        twin_reads(root);
        shot("hunk-rolled-back");
    }

    // ---- The history page: the lanes and labels of both branches, and one commit's detail.
    {
        SCOPED_TRACE("history");
        go_to("提交图谱");
        run_twin_work();
        const std::string commit = repo.git_line({"log", "-1", "--format=%H", "main"});
        view_click(in_main("添加登录页面并更新说明"));
        run_twin_work();
        ASSERT_EQ(twin->detail_commit_id.value_or(""), commit);
        std::string listed;
        for (const auto& f : twin->detail_files) listed += f.path + "\n";
        EXPECT_EQ(listed, repo.git({"-c", "core.quotePath=false", "show", "--name-only", "--format=", commit}));
        shot("history-detail", "登录 页面.txt");
        twin->clear_history_selection();
    }

    // ---- A local branch from the branches page.
    const std::string main_tip = repo.head();
    {
        SCOPED_TRACE("local branch");
        go_to("分支");
        fill(in_main("新分支名称"), "feature/login");
        press(in_main("创建并切换"));
        ASSERT_TRUE(eventually([&] { return repo.git_line({"symbolic-ref", "--short", "HEAD"}) == "feature/login"; }));
        EXPECT_EQ(repo.rev("feature/login"), main_tip);
        twin->new_branch_name.clear();
        twin_reads(root);
        shot("local-branch");
    }

    // ---- A branch created on the server from a remote-tracking one, renamed there, deleted there.
    {
        SCOPED_TRACE("server branches");
        await_no_background_fetch();
        context_menu(in_side("origin/release"), "基于此分支创建远程分支…");
        ASSERT_TRUE(twin->remote_branch_create_dialog.has_value());
        fill(field_below("新远程分支名称"), "release-2");
        shot("remote-create-dialog", "创建远程分支");
        await_no_background_fetch();
        press(button("创建远程分支"));
        ASSERT_TRUE(eventually([&] { return server_git({"for-each-ref", "--format=%(objectname)", "refs/heads/release-2"}) == release_tip + "\n"; }))
            << server_git({"for-each-ref"});
        twin->remote_branch_create_dialog.reset();
        ASSERT_TRUE(eventually([&] { return !repo.git({"for-each-ref", "refs/remotes/origin/release-2"}).empty(); }));
        twin_reads(root);

        await_no_background_fetch();
        context_menu(in_side("origin/release-2"), "重命名服务器上的远程分支…");
        ASSERT_TRUE(twin->branch_rename_dialog.has_value());
        view_click(field_below("新分支名称"));
        select_all();
        type("release-next");
        if (twin_draws("我已确认远程分支名称和影响范围")) view_click(in_main("我已确认远程分支名称和影响范围"));
        shot("remote-rename-dialog", "确认重命名远程分支");
        await_no_background_fetch();
        press(button("确认重命名远程分支"));
        ASSERT_TRUE(eventually([&] { return server_git({"for-each-ref", "--format=%(refname)", "refs/heads/release-*"}) == "refs/heads/release-next\n"; }))
            << server_git({"for-each-ref"});
        EXPECT_EQ(server_git({"rev-parse", "refs/heads/release-next"}), release_tip + "\n");
        twin->branch_rename_dialog.reset();
        ASSERT_TRUE(eventually([&] { return !repo.git({"for-each-ref", "refs/remotes/origin/release-next"}).empty(); }));
        twin_reads(root);

        await_no_background_fetch();
        context_menu(in_side("origin/release-next"), "删除服务器上的远程分支…");
        ASSERT_TRUE(twin->branch_delete_dialog.has_value());
        view_click(in_main("我已核对分支名称和删除范围"));
        shot("remote-delete-dialog", "确认删除分支");
        await_no_background_fetch();
        press(button("确认删除分支"));
        ASSERT_TRUE(eventually([&] { return server_git({"for-each-ref", "refs/heads/release-*"}).empty(); }))
            << server_git({"for-each-ref"});
        EXPECT_EQ(server_git({"rev-parse", "refs/heads/release"}), release_tip + "\n");
        twin->branch_delete_dialog.reset();
        twin_reads(root);
        shot("remote-deleted");
    }

    // ---- A remote branch checked out under a name of its own; a branch's tracking changed.
    {
        SCOPED_TRACE("checkout and tracking");
        context_menu(in_side("origin/release"), "拉取到本地仓库（自定义分支名）…");
        ASSERT_TRUE(twin->remote_checkout.has_value());
        view_click(field_below("本地分支名称"));
        select_all();
        type("my-release");
        shot("remote-checkout-dialog", "创建并切换本地分支");
        await_no_background_fetch();
        press(button("创建并切换本地分支"));
        ASSERT_TRUE(eventually([&] { return repo.git_line({"symbolic-ref", "--short", "HEAD"}) == "my-release"; }));
        EXPECT_EQ(repo.head(), release_tip);
        EXPECT_EQ(repo.git_line({"rev-parse", "--abbrev-ref", "my-release@{upstream}"}), "origin/release");
        twin->remote_checkout.reset();
        twin_reads(root);

        view_click(in_side("feature/login"), true);
        hover(spot("跟踪远程分支"));
        const ImVec2 submenu = spot("跟踪远程分支");
        view_click(spot("origin/main", [&](ImVec2 p) { return p.x > submenu.x + 40; }));
        settle_twin();
        // The dialog opens once its worker has read the branch's upstream.
        run_twin_work();
        settle_twin();
        ASSERT_TRUE(twin->branch_tracking_dialog.has_value());
        view_click(in_main("我已确认新的远程目标"));
        shot("tracking-dialog", "设置跟踪目标");
        press(button("设置跟踪目标"));
        ASSERT_TRUE(eventually([&] { return repo.git_line({"rev-parse", "--abbrev-ref", "feature/login@{upstream}"}) == "origin/main"; }));
        twin->branch_tracking_dialog.reset();
        twin_reads(root);
        shot("tracking-set");
    }

    // ---- Two commits pushed directly, then of two more only the second, which needs a replay.
    auto local_commit = [&](const std::string& file, const std::string& message) {
        repo.write(file, message + "\n");
        repo.git({"add", "--", file});
        repo.git({"commit", "-q", "-m", message});
        return repo.head();
    };
    // The window reads the new commits, then the toolbar's 推送 opens the dialog.
    auto open_push_dialog = [&] {
        press(spot("刷新"));
        twin_reads(root);
        await_no_background_fetch();
        view_click(spot("推送"));
        settle_twin();
        // The dialog opens once its worker has read the outgoing commits, in the window and the twin.
        run_twin_work();
        settle_twin();
    };
    local_commit("功能/甲.txt", "提交甲");
    const std::string b = local_commit("功能/乙.txt", "提交乙");
    {
        SCOPED_TRACE("push directly");
        open_push_dialog();
        ASSERT_TRUE(twin->push_dialog.has_value());
        shot("push-dialog", "推送到所选分支");
        view_click(button("推送到所选分支"));
        shot("push-confirm", "确认推送");
        await_no_background_fetch();
        press(button("确认推送"));
        ASSERT_TRUE(eventually([&] { return server_git({"rev-parse", "refs/heads/release"}) == b + "\n"; }))
            << server_git({"log", "--oneline", "-3", "release"});
        EXPECT_EQ(server_git({"rev-parse", "refs/heads/release~2"}), release_tip + "\n");
        twin->push_dialog.reset();
        twin_reads(root);
    }
    local_commit("功能/丙.txt", "提交丙（暂不推送）");
    const std::string c = local_commit("功能/丁.txt", "提交丁");
    {
        SCOPED_TRACE("push one ticked");
        open_push_dialog();
        ASSERT_TRUE(twin->push_dialog.has_value());
        // The tick box stands before the commit's short id on its row.
        const ImVec2 id = in_main(c.substr(0, 7));
        view_click(ImVec2(id.x - 12 - ImGui::GetStyle().ItemSpacing.x - ImGui::GetFrameHeight() / 2, id.y));
        shot("push-ticked");
        view_click(button("仅推送勾选提交"));
        // The way to push is decided on a worker before the confirmation shows.
        run_twin_work();
        settle_twin();
        shot("push-selective-confirm", "确认选择性推送");
        await_no_background_fetch();
        press(button("确认选择性推送"));
        ASSERT_TRUE(eventually([&] { return server_git({"rev-parse", "refs/heads/release~1"}) == b + "\n"; }))
            << server_git({"log", "--oneline", "-3", "release"});
        // A new commit with the ticked one's change and message alone; the local branch as it was.
        EXPECT_NE(server_git({"rev-parse", "refs/heads/release"}), c + "\n");
        EXPECT_EQ(server_git({"log", "-1", "--format=%s", "release"}), "提交丁\n");
        EXPECT_EQ(server_git({"-c", "core.quotePath=false", "diff", "--name-only", "release~1", "release"}), "功能/丁.txt\n");
        EXPECT_EQ(repo.head(), c);
        // The window tells how the pushed commit was made; the twin, which pushed nothing, is
        // given the same notice so that its button lies where the window's does.
        ASSERT_TRUE(twin->push_dialog->selection.has_value());
        const std::string notice = native_selective_push::selective_push_notice(*twin->push_dialog->selection);
        twin->push_dialog.reset();
        twin_reads(root);
        twin->report_push_notice(notice);
        settle_twin();
        shot("push-notice", "知道了");
        view_click(button("知道了"));
        EXPECT_FALSE(twin->push_notice.has_value());
        shot("pushed-selectively");
    }

    // ---- An untracked file added to .gitignore from its row's menu.
    {
        SCOPED_TRACE("gitignore");
        repo.write("构建 输出.log", "编译日志\n");
        press(spot("刷新"));
        twin_reads(root);
        go_to("文件状态");
        view_click(in_main("构建 输出.log"), true);
        shot("ignore-menu", "添加到 .gitignore");
        press(in_main("添加到 .gitignore"));
        int code = -1;
        ASSERT_TRUE(eventually([&] {
            user_git(root, {"check-ignore", "-q", "构建 输出.log"}, &code);
            return code == 0;
        })) << "never ignored";
        EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "status", "--porcelain", "--untracked-files=all"}),
                  " M 文档/指南.md\n?? .gitignore\n");
        // The window's menu closed with its button; the twin's closes with a click beside it, on
        // the status bar.
        const ImVec2 beside(WINDOW_WIDTH / 2.0f, WINDOW_HEIGHT - 6.0f);
        twin_input(beside, false, false);
        twin_input(beside, true, false);
        twin_input(beside, false, false);
        twin_reads(root);
        shot("ignored");
    }
    // ---- The commit left out of the push undone from its history row; its change is kept staged.
    {
        SCOPED_TRACE("undo");
        go_to("提交图谱");
        twin_reads(root);
        // The window's history went on showing the branch checked out last; both are made to
        // show every branch, so rows lie alike.
        view_click(in_side("所有分支"));
        run_twin_work();
        await_no_background_fetch();
        context_menu(in_main("提交丙（暂不推送）"), "撤销提交");
        run_twin_work();
        settle_twin();
        ASSERT_TRUE(twin->push_dialog.has_value());
        shot("undo-confirm", "确认撤销此提交");
        await_no_background_fetch();
        press(button("确认撤销此提交"));
        ASSERT_TRUE(eventually([&] {
            return repo.git_line({"log", "-1", "--format=%s"}) == "提交丁" &&
                   repo.git_line({"log", "-1", "--format=%s", "HEAD~1"}) == "提交乙";
        })) << repo.git({"log", "--oneline", "-4"});
        EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "diff", "--cached", "--name-only"}), "功能/丙.txt\n");
        twin->push_dialog.reset();
        twin_reads(root);
        shot("undone");
    }

    // ---- A local roll-back to an ancestor, with a backup branch, through the three steps.
    {
        SCOPED_TRACE("roll-back");
        // The user tidies the working tree first; a roll-back refuses uncommitted changes.
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "-m", "整理工作区"});
        const std::string before = repo.head();
        press(spot("刷新"));
        twin_reads(root);
        context_menu(in_main("提交乙"), "本地仓库回退此版本");
        run_twin_work();
        ASSERT_TRUE(twin->rollback_dialog.has_value());
        view_click(in_main("我已核对仓库、当前分支和目标版本"));
        view_click(button("确认，下一步"));
        view_click(in_main("我理解上述影响与自己的备份选择"));
        view_click(button("确认，下一步"));
        fill(field_below("输入当前分支名：my-release"), "my-release");
        fill(field_below("输入目标提交号前 12 位：" + b.substr(0, 12)), b.substr(0, 12));
        shot("roll-back-final-step", "确认备份并回退本地仓库");
        press(button("确认备份并回退本地仓库"));
        ASSERT_TRUE(eventually([&] { return repo.head() == b; })) << repo.git({"log", "--oneline", "-3"});
        const std::string branches = repo.git({"for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads/"});
        EXPECT_NE(branches.find(" " + before), std::string::npos) << branches;
        // The .gitignore went with the tidying commit, so the log file is untracked again.
        EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "status", "--porcelain"}), "?? \"构建 输出.log\"\n");
        shot("rolled-back");
        // The outcome is put away with a click beside the dialog; the twin's copy, still at its
        // last step, closes the same way.
        view_click(ImVec2(WINDOW_WIDTH - 200, WINDOW_HEIGHT / 2));
        ASSERT_FALSE(twin->rollback_dialog.has_value());
        twin_reads(root);
    }

    // ---- A commit made on the server, fetched and pulled.
    {
        SCOPED_TRACE("pull");
        Repo other = Repo::clone((served / "team/app.git").string(), sandbox.dir("同事"));
        other.checkout("release");
        other.commit_file("同事的修改.md", "来自服务器\n", "同事在服务器上的提交");
        other.git({"push", "-q", "origin", "release"});
        const std::string tip = server_git({"rev-parse", "refs/heads/release"});
        ASSERT_TRUE(press_until("获取变更", [&] { return repo.git({"rev-parse", "refs/remotes/origin/release"}) == tip; }));
        twin_reads(root);
        ASSERT_TRUE(press_until("拉取", [&] { return repo.head() + "\n" == tip; })) << repo.git({"log", "--oneline", "-3"});
        EXPECT_EQ(repo.read("同事的修改.md"), "来自服务器\n");
        twin_reads(root);
        shot("pulled");
    }

    // ---- A change made outside, noticed without pressing anything, then staged.
    {
        SCOPED_TRACE("automatic refresh");
        go_to("文件状态");
        repo.write("外部 修改.txt", "另一个编辑器写的\n");
        twin_reads(root);
        // The status is read again every few seconds; the row is there once the window draws it
        // where the twin, which read it, does.
        const ImVec2 stage = on_row("+", in_main("外部 修改.txt"));
        await_targets();
        shot("noticed");
        press(stage);
        ASSERT_TRUE(eventually([&] {
            return repo.git({"-c", "core.quotePath=false", "diff", "--cached", "--name-only"}) == "外部 修改.txt\n";
        })) << "the outside change never showed";
        twin_reads(root);
    }

    // ---- The folder deleted for good from its recent row, through the three steps.
    {
        SCOPED_TRACE("delete the folder");
        // The repository's name also stands in the title and the toolbar: the row is the one
        // below the recent list's heading.
        const float side = panels::side_width(panels::SIDE_ID);
        const float heading = in_side("最近仓库").y;
        context_menu(spot("app", [&](ImVec2 p) { return p.x < side && p.y > heading; }), "永久删除本地文件夹…");
        run_twin_work();  // the folder's contents are counted before the first step shows
        ASSERT_TRUE(twin->delete_dialog.has_value());
        shot("delete-first-step", "我已核对完整文件夹路径");
        view_click(in_main("我已核对完整文件夹路径"));
        view_click(button("确认，下一步"));
        view_click(in_main("我理解删除范围，仍要永久删除整个文件夹"));
        view_click(button("确认，下一步"));
        const std::string canonical = fs::canonical(root).string();
        fill(field_below("此操作无法在 velto 中撤销。请手动输入上方完整路径后再点击红色按钮。"), canonical);
        ASSERT_TRUE(std::holds_alternative<native_repo_delete::DeleteDialog::Confirm>(twin->delete_dialog->stage));
        ASSERT_EQ(std::get<native_repo_delete::DeleteDialog::Confirm>(twin->delete_dialog->stage).typed_path, canonical)
            << "the click missed the path field";
        shot("delete-final-step", "确认永久删除整个文件夹");
        // The red button waits while git runs in the folder (the status is read every few seconds).
        for (int i = 0; i < 4 && fs::exists(root); ++i) {
            press(button("确认永久删除整个文件夹"));
            eventually([&] { return !fs::exists(root); }, kStepLimit / 4);
        }
        ASSERT_FALSE(fs::exists(root)) << "the folder is still there";
        EXPECT_TRUE(fs::exists(root.parent_path())) << "more than the folder went";
        EXPECT_TRUE(eventually([&] {
            return velto_json("repository-identities.json").dump().find(root.string()) == std::string::npos;
        })) << "the binding outlived the folder";
        shot("deleted");
    }
}

}  // namespace
}  // namespace velto::test
