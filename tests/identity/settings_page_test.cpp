// The configuration page driven through its real drawing code: widgets are found by their fixed
// ids, the pointer and the keys are set one state per frame, and the repository is verified
// against the loopback HTTPS server.
#include <gtest/gtest.h>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/app_fixture.h"
#include "app/headless_imgui.h"
#include "app/velto_app.h"
#include "app/identity/settings_decisions.h"
#include "identity/token_vault.h"
#include "platform/keyring.h"
#include "support/bound_identity.h"
#include "support/remote_harness.h"

namespace velto {
namespace {

using Part = std::variant<const char*, int>;

class SettingsPage : public test::RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        memory = &native_keyring::use_memory_keyring();
        app = VeltoApp::with_recent({}, AppServices{&clock, threads.spawner(), true});
        gui = std::make_unique<test::HeadlessImGui>(ImVec2(1440, 1600));
    }
    void TearDown() override {
        gui.reset();
        RemoteTest::TearDown();
    }

    void frame(ImVec2 mouse = {1430, 1590}, bool down = false) {
        gui->frame(mouse, down, [&] {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
            app->draw_settings();
            ImGui::End();
        });
    }
    // The window whose name ends in `/name_XXXXXXXX` (a child window), or the page itself.
    ImGuiWindow* window(const char* name) const {
        for (ImGuiWindow* w : gui->context()->Windows) {
            const std::string n = w->Name;
            if (n.find(std::string("/") + name + "_") != std::string::npos) return w;
        }
        return ImGui::FindWindowByName("page");
    }
    // The id of a widget as the window's id stack makes it.
    static ImGuiID id_of(const ImGuiWindow* w, std::initializer_list<Part> path) {
        ImGuiID seed = w->ID;
        for (const Part& p : path) {
            if (const char* const* s = std::get_if<const char*>(&p)) {
                seed = ImHashStr(*s, 0, seed);
            } else {
                const int n = std::get<int>(p);
                seed = ImHashData(&n, sizeof n, seed);
            }
        }
        return seed;
    }
    // Where the widget was drawn: the keyboard focus is moved onto it, and the toolkit records
    // the focused item's rectangle in its window.
    std::optional<ImRect> rect_of(ImGuiWindow* w, ImGuiID id) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ImGui::SetFocusID(id, w);
            frame();
            if (gui->context()->NavId == id && gui->context()->NavIdIsAlive) {
                ImRect r = w->NavRectRel[0];
                r.Translate(w->Pos);
                return r;
            }
        }
        return std::nullopt;
    }
    void click(const char* window_name, std::initializer_list<Part> path) {
        ImGuiWindow* w = window(window_name);
        auto r = rect_of(w, id_of(w, path));
        ASSERT_TRUE(r) << "no widget " << std::get<const char*>(*(path.end() - 1)) << " in " << window_name;
        const ImVec2 c = r->GetCenter();
        frame(c, false);
        frame(c, true);
        frame(c, false);
        frame();
    }
    void type(const char* window_name, std::initializer_list<Part> path, const std::string& text) {
        click(window_name, path);
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame();
    }
    // The body's widgets and the form's fields.
    void press(const char* label) { click("settings-body", {label}); }
    void fill(const char* field, const std::string& text) { type("settings-body", {"identity-form", field}, text); }

    // Selects the field's whole text and copies it with the keyboard; what reached the clipboard.
    std::string copy_all(const char* field) {
        static std::string clipboard;
        clipboard.clear();
        ImGuiIO& io = ImGui::GetIO();
        io.SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };
        io.KeyMap[ImGuiKey_A] = 'A';
        io.KeyMap[ImGuiKey_C] = 'C';
        click("settings-body", {"identity-form", field});
        for (int key : {'A', 'C'}) {
            io.KeyCtrl = true;
            io.KeysDown[key] = true;
            frame();
            io.KeysDown[key] = false;
            frame();
        }
        io.KeyCtrl = false;
        frame();
        return clipboard;
    }

    // The remote address is read on a held worker; its answer is taken as a frame's logic takes it.
    void remote_read() {
        ASSERT_TRUE(app->binding_remote_read.has_value());
        threads.run_all();
        app->poll_binding_remote_read();
        frame();
    }
    // The test's own read of a repository, as a load job would make it.
    static Result<SnapshotPtr> read(const test::Repo& repo) {
        runner_testing::OffGuiThread off_gui;
        return read_repo(repo.path().string());
    }

    std::optional<std::string> stored(const std::string& id, const std::string& url_) const {
        auto key = native_identity::CredentialKey::from_remote(id, url_, kLogin);
        EXPECT_TRUE(key.has_value());
        return memory->peek(native_identity::kTokenService, key->target_name());
    }

    native_keyring::MemoryKeyring* memory = nullptr;
    ManualClock clock;
    test::HeldThreads threads;
    std::unique_ptr<VeltoApp> app;
    std::unique_ptr<test::HeadlessImGui> gui;
};

TEST_F(SettingsPage, CreateSaveVerifyThenDeleteTokenAndIdentity) {
    test::Repo work = work_clone("work");
    auto snap = read(work);
    ASSERT_TRUE(snap.has_value()) << snap.error();
    app->apply_snapshot(*snap, false);
    const std::string repo = app->repo_path;
    frame();
    // The editor waits for the remote, which preselects the entry serving it.
    EXPECT_FALSE(app->identity_editor_loaded);
    ASSERT_NO_FATAL_FAILURE(remote_read());
    ASSERT_TRUE(app->binding_remote_url && *app->binding_remote_url);
    EXPECT_EQ(**app->binding_remote_url, url());
    EXPECT_TRUE(app->identity_editor_loaded);
    EXPECT_FALSE(app->editing_identity_id);

    // A new identity with one auth entry for the open repository and its token.
    fill("##identity-label", "工作");
    fill("##identity-name", "Zhang San");
    fill("##identity-email", "zhang@example.com");
    press("使用当前仓库地址");
    EXPECT_EQ(app->auth_url_input, url());
    EXPECT_EQ(app->auth_notice, "已填入当前仓库地址；请确认认证用户名并填写访问令牌后保存。");
    fill("##auth-login", kLogin);
    fill("##auth-token", kToken);
    EXPECT_EQ(app->auth_token_input, kToken);
    EXPECT_EQ(app->auth_notice, "新令牌尚未保存。");
    // A masked field gives nothing to the clipboard; the login field next to it does.
    EXPECT_EQ(copy_all("##auth-login"), kLogin);
    EXPECT_EQ(copy_all("##auth-token"), "");

    press("保存并启用");
    ASSERT_FALSE(app->error_message) << *app->error_message;
    ASSERT_EQ(app->identity_profiles.size(), 1u);
    const native_identity::IdentityProfile saved = app->identity_profiles[0];
    EXPECT_EQ(app->identity_store.active_id, saved.id);
    EXPECT_EQ(stored(saved.id, url()), kToken);
    EXPECT_TRUE(app->auth_token_input.empty());
    EXPECT_EQ(app->auth_notice, "令牌已保存到系统钥匙串");
    EXPECT_EQ(settings_page::header_text(*app), "当前启用：工作 · Zhang San <zhang@example.com>");

    // Verify and bind the open repository: the probe runs on its (held) thread.
    press("保存并验证关联当前仓库");
    // The remote is read again first.
    EXPECT_EQ(app->status_text, "正在读取当前仓库远程…");
    ASSERT_NO_FATAL_FAILURE(remote_read());
    ASSERT_FALSE(app->error_message) << *app->error_message;
    ASSERT_TRUE(app->pending_identity_binding);
    EXPECT_STREQ(settings_page::verify_button(*app).text, "正在验证远程…");
    EXPECT_TRUE(settings_page::binding_panel(*app, url()).probe_row);
    threads.run_all();
    app->update_logic(false);
    frame();
    ASSERT_FALSE(app->error_message) << *app->error_message;
    EXPECT_FALSE(app->pending_identity_binding);
    EXPECT_TRUE(app->repo_bindings.is_confirmed_for(repo, saved.id));
    EXPECT_EQ(app->status_text, "当前身份令牌可读取远程，已关联此仓库");
    const settings_page::BindingPanel panel = settings_page::binding_panel(*app, url());
    ASSERT_EQ(panel.lines.size(), 2u);
    EXPECT_EQ(panel.lines[0].text, "已关联当前启用身份：工作");
    // The binding changed the recent list's check context; the probe's pass outlives that change.
    EXPECT_EQ(panel.lines[1].text, "上次远程验证通过，可继续使用已保存的认证。");

    // Delete the entry's token: the entry stays, its keychain item goes.
    press("删除当前认证令牌");
    ASSERT_FALSE(app->error_message) << *app->error_message;
    EXPECT_EQ(app->auth_notice, "已删除当前仓库认证的令牌");
    EXPECT_FALSE(stored(saved.id, url()));
    EXPECT_EQ(app->auth_entries_draft.size(), 1u);

    // Delete the identity from its row in the saved-identity section.
    press("###saved-identities");
    click("settings-body", {saved.id.c_str(), "删除身份"});
    ASSERT_FALSE(app->error_message) << *app->error_message;
    EXPECT_TRUE(app->identity_profiles.empty());
    EXPECT_FALSE(app->identity_store.active_id);
    EXPECT_FALSE(test::bound_identity(app->repo_bindings, repo));
    EXPECT_EQ(app->status_text, "身份、绑定令牌及仓库归属已删除");
    EXPECT_FALSE(app->editing_identity_id);
    frame();
    EXPECT_EQ(settings_page::header_text(*app), "尚未启用提交身份");
}

TEST_F(SettingsPage, WithoutRepositoryThePageRunsNoGitAndShowsNoPanel) {
    argv_log->clear();
    frame();
    frame();
    EXPECT_FALSE(app->binding_remote_url);
    EXPECT_TRUE(argv_log->runs().empty());
    EXPECT_TRUE(app->identity_editor_loaded);
}

TEST_F(SettingsPage, RemoteIsReadOncePerOpenedRepository) {
    test::Repo work = work_clone("work");
    auto snap = read(work);
    ASSERT_TRUE(snap.has_value());
    app->apply_snapshot(*snap, false);
    argv_log->clear();
    frame();
    // The frame itself runs none: the read waits on its worker.
    EXPECT_TRUE(argv_log->runs().empty());
    ASSERT_NO_FATAL_FAILURE(remote_read());
    const std::size_t first = argv_log->runs().size();
    EXPECT_GT(first, 0u);
    frame();
    frame();
    EXPECT_EQ(argv_log->runs().size(), first);
}

TEST_F(SettingsPage, RemovingWithATypedTokenChangesNothing) {
    frame();  // the first frame fills the editor
    app->auth_entries_draft = {{url(), kLogin, false}};
    press("###saved-auth-entries");
    fill("##auth-token", "typed-token-Qx9");
    click("auth-entries-scroll", {"auth-entry-table", 0, "移除"});
    EXPECT_EQ(app->auth_entries_draft.size(), 1u);
    EXPECT_EQ(app->error_message, "请先保存当前输入的访问令牌，或清空令牌输入框，再移除认证。");
}

}  // namespace
}  // namespace velto
