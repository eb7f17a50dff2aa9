#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "support/private_keyring.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace velto::native_keyring {
namespace {

constexpr const char* kService = "com.korvex.velto.git-token";

// Accounts unique to this process and test, so parallel test processes never meet.
std::string fresh_account(const char* what) {
    static std::atomic<int> n{0};
    return std::string("velto-keyring-test/") + what + "/" + std::to_string(::getpid()) + "/" + std::to_string(n++);
}

class SecretServiceTest : public test::SandboxTest {
protected:
    void SetUp() override {
        // An unlock prompt would need a display; there must be none for the keyring to reach.
        sandbox.unset_env("DISPLAY");
        sandbox.unset_env("WAYLAND_DISPLAY");
    }
};

TEST_F(SecretServiceTest, AddFindReplaceRemoveKeepBytesUnchanged) {
    VELTO_REQUIRE_PRIVATE_KEYRING();
    SecretServiceKeyring keyring;
    const std::string account = fresh_account("roundtrip");
    const std::string odd("tok\xff\xfe en=\x01", 10);

    auto none = keyring.find(kService, account);
    ASSERT_TRUE(none.has_value()) << none.error().reason;
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(keyring.add_or_replace(kService, account, odd).has_value());
    auto found = keyring.find(kService, account);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ(**found, odd);

    ASSERT_TRUE(keyring.add_or_replace(kService, account, "second").has_value());
    EXPECT_EQ(**keyring.find(kService, account), "second");
    // Another account of the same service is another item.
    EXPECT_FALSE(keyring.find(kService, account + "x")->has_value());

    auto removed = keyring.remove(kService, account);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(keyring.find(kService, account)->has_value());
    auto again = keyring.remove(kService, account);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
}

TEST_F(SecretServiceTest, EmptyDataIsStoredAsEmptyNotAbsent) {
    VELTO_REQUIRE_PRIVATE_KEYRING();
    SecretServiceKeyring keyring;
    const std::string account = fresh_account("empty");
    ASSERT_TRUE(keyring.add_or_replace(kService, account, "").has_value());
    auto found = keyring.find(kService, account);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ(**found, "");
    keyring.remove(kService, account);
}

TEST_F(SecretServiceTest, LockedCollectionIsReportedAndNeverOverwritten) {
    VELTO_REQUIRE_PRIVATE_KEYRING();
    test::TestCollection collection;
    SecretServiceKeyring keyring(collection.path());
    const std::string stored = fresh_account("locked");
    const std::string never = fresh_account("never-stored");
    ASSERT_TRUE(keyring.add_or_replace(kService, stored, "original").has_value());

    collection.lock();
    struct Case {
        const char* name;
        KeyringError error;
    };
    const Case cases[] = {
        {"find stored item", keyring.find(kService, stored).error()},
        {"find item never stored", keyring.find(kService, never).error()},
        {"remove stored item", keyring.remove(kService, stored).error()},
        {"remove item never stored", keyring.remove(kService, never).error()},
        {"replace stored item", keyring.add_or_replace(kService, stored, "overwritten").error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.status, kLocked);
        EXPECT_EQ(c.error.reason, "系统钥匙串已锁定，请先解锁系统钥匙串后重试");
    }

    collection.unlock();
    auto after = keyring.find(kService, stored);
    ASSERT_TRUE(after.has_value() && after->has_value());
    EXPECT_EQ(**after, "original");
}

TEST(SecretServiceUnavailable, NoSessionBusFailsFastWithAClearMessage) {
    // libsecret keeps its first connection for the life of the process, so the check runs in a
    // fresh copy of this test program that has never connected.
    if (const char* child = std::getenv("VELTO_KEYRING_CHILD"); child && std::string(child) == "1") {
        SecretServiceKeyring keyring;
        auto found = keyring.find(kService, "velto-keyring-test/no-bus");
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().status, kNotAvailable);
        EXPECT_EQ(found.error().reason,
                  "系统钥匙串不可用：没有可连接的 Secret Service（需要 D-Bus 会话总线和钥匙串服务）");
        auto added = keyring.add_or_replace(kService, "velto-keyring-test/no-bus", "x");
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().status, kNotAvailable);
        return;
    }
    test::Sandbox sandbox;
    test::ProcessOptions options;
    options.env = {{"VELTO_KEYRING_CHILD", "1"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string()}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout = std::chrono::seconds(20);
    auto run = test::run_process(
        {"/proc/self/exe", "--gtest_filter=SecretServiceUnavailable.NoSessionBusFailsFastWithAClearMessage"},
        options);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_LT(run.elapsed.count(), 2000);
}

TEST(MemoryKeyring, PlantedBytesFailuresAndCallsAreVisible) {
    MemoryKeyring& memory = use_memory_keyring();
    EXPECT_EQ(&keyring(), &memory);
    memory.plant(kService, "a", std::string("\xc3\x28", 2));
    EXPECT_EQ(**keyring().find(kService, "a"), std::string("\xc3\x28", 2));

    memory.fail(MemoryKeyring::Op::Find, {kLocked, "locked"}, "b");
    EXPECT_TRUE(keyring().find(kService, "a").has_value());
    EXPECT_EQ(keyring().find(kService, "b").error().status, kLocked);
    memory.fail(MemoryKeyring::Op::Add, {kFailed, ""});
    EXPECT_FALSE(keyring().add_or_replace(kService, "a", "new").has_value());
    EXPECT_EQ(*memory.peek(kService, "a"), std::string("\xc3\x28", 2));

    memory.clear();
    auto removed = keyring().remove(kService, "a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(*removed);
    use_system_keyring();
    EXPECT_NE(&keyring(), static_cast<Keyring*>(&memory));
}

}  // namespace
}  // namespace velto::native_keyring
