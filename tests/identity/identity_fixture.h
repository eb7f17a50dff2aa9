#pragma once
// A headless VeltoApp over the in-memory keyring, with identities made through the store's own
// methods and small real repositories whose remote address is all that matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "git/snapshot.h"
#include "identity/token_vault.h"
#include "platform/keyring.h"

namespace velto::test {

class IdentityAppTest : public AppTest {
protected:
    using AuthEntry = native_identity::AuthEntry;
    using Profile = native_identity::IdentityProfile;

    void SetUp() override {
        memory = &native_keyring::use_memory_keyring();
        app = make_app();
    }
    void TearDown() override { native_keyring::use_system_keyring(); }

    // A saved identity (not made active) whose entries get `token` when it is not empty.
    Profile add_identity(const std::string& label, std::vector<AuthEntry> entries, const std::string& token = "",
                         const std::string& name = "Zhang San", const std::string& email = "zhang@example.com") {
        auto created = Profile::create(label, name, email);
        EXPECT_TRUE(created.has_value());
        Profile p = *created;
        p.auth_entries = std::move(entries);
        auto saved = app->identity_store.upsert(p);
        EXPECT_TRUE(saved.has_value()) << saved.error().display();
        if (!token.empty()) {
            for (const AuthEntry& e : p.auth_entries) {
                auto put = app->identity_store.save_token(p.id, e.url, e.username, token);
                EXPECT_TRUE(put.has_value()) << put.error().display();
            }
        }
        app->sync_identity_profiles();
        return p;
    }
    void activate(const Profile& p) {
        ASSERT_TRUE(app->identity_store.set_active(p.id).has_value());
        app->sync_identity_profiles();
    }
    std::size_t index_of(const Profile& p) const {
        for (std::size_t i = 0; i < app->identity_profiles.size(); ++i) {
            if (app->identity_profiles[i].id == p.id) return i;
        }
        ADD_FAILURE() << "no profile " << p.id;
        return 0;
    }
    std::optional<std::string> token(const Profile& p, const std::string& url, const std::string& login) const {
        auto key = native_identity::CredentialKey::from_remote(p.id, url, login);
        EXPECT_TRUE(key.has_value());
        return memory->peek(native_identity::kTokenService, key->target_name());
    }
    // A repository with one commit and `remote` as origin (none when empty).
    std::string make_repo(const std::string& name, const std::string& remote) {
        Repo repo = Repo::init(sandbox.dir(name));
        repo.commit_file("a.txt", "a\n", "first");
        if (!remote.empty()) repo.add_remote("origin", remote);
        return fs::canonical(repo.path()).string();
    }
    void open(const std::string& path) {
        auto snap = [&] {
            runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
            return read_repo(path);
        }();
        ASSERT_TRUE(snap.has_value()) << snap.error();
        app->apply_snapshot(*snap, false);
    }
    void bind(const std::string& path, const Profile& p) {
        ASSERT_TRUE(app->repo_bindings.bind(path, p.id).has_value());
    }

    native_keyring::MemoryKeyring* memory = nullptr;
    std::unique_ptr<VeltoApp> app;
};

}  // namespace velto::test
