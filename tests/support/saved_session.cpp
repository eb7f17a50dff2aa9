/*
 * Writes an identity, its token, a repository binding, the recent list and the preferences through
 * the program's own stores, then reads the stores back and compares. The caller fills in the
 * repository, address, login and token first. The id of the new profile ties the token and the
 * binding to the identity, and removing the token later needs it too.
 */
#include "support/saved_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "identity/identity.h"
#include "identity/repo_bindings.h"
#include "repos/recent_list.h"
#include "support/sandbox.h"

namespace velto::test {

void SavedSession::save() {
    auto profile = native_identity::IdentityProfile::create("测试身份", "Velto", "velto@example.com");
    ASSERT_TRUE(profile.has_value());
    profile->auth_entries.push_back({url, login, false});
    // Set before the first store is written: a failed assertion below returns early, and
    // `forget_token` can still name the entry.
    identity_id = profile->id;
    native_identity::IdentityStore store;
    store.path = *native_identity::default_store_path();
    store.profiles = {*profile};
    store.active_id = identity_id;
    std::filesystem::create_directories(store.path.parent_path());
    ASSERT_TRUE(store.save().has_value());
    ASSERT_TRUE(store.save_token(identity_id, url, login, token).has_value());
    native_repo_bindings::RepoBindings bindings;
    bindings.path = *native_repo_bindings::default_store_path();
    bindings.bindings = {{repo, identity_id, true, {}}};
    ASSERT_TRUE(bindings.save().has_value());
    ASSERT_TRUE(native_repo_delete::persist_recent(recent_file(), {repo}).has_value());
    ASSERT_TRUE(preferences.save_default().has_value());
}

void SavedSession::expect_whole() const {
    EXPECT_TRUE(native_identity::IdentityStore::load_default().has_value());
    auto bindings = native_repo_bindings::RepoBindings::load_default();
    ASSERT_TRUE(bindings.has_value());
    EXPECT_EQ(bindings->bindings.size(), 1u);
    const std::string recent_text = read_file(recent_file());
    // Parsing without exceptions turns broken text into a discarded value, which is no array, so
    // the next assertion fails and prints the file.
    const auto recent = nlohmann::json::parse(recent_text, nullptr, false);
    ASSERT_TRUE(recent.is_array()) << recent_text;
    EXPECT_EQ(recent, nlohmann::json::array({repo}));
    auto saved = native_preferences::Preferences::load_default();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, preferences);
}

void SavedSession::forget_token() const {
    // Still empty when no profile was created, so there is no entry to delete.
    if (identity_id.empty()) return;
    native_identity::IdentityStore store;
    (void)store.delete_token_entry(identity_id, {url, login, false});
}

}  // namespace velto::test
