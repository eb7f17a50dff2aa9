// The configuration page in the real window on a private X server: two identities, the open
// repository bound to the active one, and a screenshot of the result.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>

#include "app/velto_app.h"
#include "git/gui_thread_guard.h"
#include "app/window_main.h"
#include "identity/identity.h"
#include "platform/keyring.h"
#include "support/chrome_harness.h"
#include "support/process.h"
#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using native_identity::IdentityProfile;

// The shell's `command -v` exits with zero only for a name it can find, so the first tool that
// gives another status settles the answer. The test is then skipped rather than failed.
bool tools_present() {
    for (const char* tool : {"Xvfb", "import"}) {
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return false;
    }
    return true;
}

// The profile is stored before its tokens because save_token refuses an id the store does not
// know. The returned copy carries that same id, which the caller needs to activate the identity
// and bind the repository.
IdentityProfile saved_identity(VeltoApp& app, const char* label, const char* name, const char* email,
                               std::vector<native_identity::AuthEntry> entries) {
    IdentityProfile p = *IdentityProfile::create(label, name, email);
    p.auth_entries = std::move(entries);
    EXPECT_TRUE(app.identity_store.upsert(p).has_value());
    for (const auto& e : p.auth_entries) EXPECT_TRUE(app.identity_store.save_token(p.id, e.url, e.username, "tok-1").has_value());
    return p;
}

class SettingsScreenshot : public test::SandboxTest {};

TEST_F(SettingsScreenshot, TwoIdentitiesAndABoundRepository) {
    if (!tools_present()) GTEST_SKIP() << "Xvfb or import missing";
    // This comes before the window runs, since the frame hook saves tokens and they must go to
    // memory rather than to the desktop's keyring.
    native_keyring::use_memory_keyring();
    const std::string remote = "https://gitee.com/team/app.git";
    test::Repo repo = test::Repo::init(sandbox.dir("app"));
    repo.commit_file("a.txt", "a\n", "first");
    repo.git({"remote", "add", "origin", remote});
    const std::string shot = (std::filesystem::temp_directory_path() / "velto-settings-page.png").string();
    const std::string kept = (std::filesystem::path(VELTO_EXECUTABLE).parent_path() / "velto-settings-page.png").string();
    // A picture kept from an earlier run is removed first, so a failed capture cannot leave an old
    // one in its place. Removing a file that does not exist is no error.
    std::filesystem::remove(kept);

    test::PrivateDisplay display(false);
    bool taken = false;
    WindowHooks hooks;
    hooks.after_frame = [&](VeltoApp& app, const fonts::FontSet&, const ShownFrame& f) {
        // The page is set up once, after the first frame, when the running app can be handed to
        // the hook.
        if (f.index == 0) {
            const IdentityProfile work = saved_identity(app, "工作", "Zhang San", "zhang@example.com",
                                                        {{remote, "zhangsan", false}, {"https://gitee.com", "zhangsan", false}});
            saved_identity(app, "个人", "Li Si", "lisi@example.com", {{"https://git.example.com/li/notes.git", "lisi", false}});
            EXPECT_TRUE(app.identity_store.set_active(work.id).has_value());
            app.sync_identity_profiles();
            // The guard lives only inside this lambda, so the snapshot is applied after it has
            // ended.
            auto snap = [&] {
                runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
                return read_repo(repo.path().string());
            }();
            EXPECT_TRUE(snap.has_value());
            app.apply_snapshot(*snap, false);
            EXPECT_TRUE(app.repo_bindings.bind(app.repo_path, work.id).has_value());
            app.recent_checks[app.repo_path] = RecentCheck::accessible();
            app.page = Page::Settings;
            app.edit_identity(work);
        }
        // ImGui keeps a section's open state in its window's storage, so the body window must have
        // been drawn before the state can be set.
        if (f.index == 3) {
            // Open both collapsing sections, as a user would have.
            for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
                if (std::string(w->Name).find("/settings-body_") == std::string::npos) continue;
                // ImGui hashes only the part of a label from "###" on, so these ids hold whatever
                // text is shown before it.
                w->StateStorage.SetInt(w->GetID("###saved-identities"), 1);
                w->StateStorage.SetInt(w->GetID("###saved-auth-entries"), 1);
            }
        }
        // Nine frames after the sections were opened, the layout has had time to settle.
        if (f.index == 12) {
            test::ProcessOptions options;
            options.timeout = 60s;
            taken = test::run_process({"import", "-window", "root", shot}, options).exit_code == 0;
            if (taken) std::filesystem::copy_file(shot, kept, std::filesystem::copy_options::overwrite_existing);
            // The loop ends here even when the capture failed, and the check on `taken` after the
            // window closes reports it.
            return false;
        }
        return true;
    };
    EXPECT_EQ(run_window(hooks), 0);
    EXPECT_TRUE(taken);
    native_keyring::use_system_keyring();
}

}  // namespace
}  // namespace velto
