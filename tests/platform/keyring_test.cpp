#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/private_keyring.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace velto::native_keyring {
namespace {

namespace fs = std::filesystem;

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
        // Timed from here: how long a loaded machine takes to start this copy is not the keyring's.
        const auto start = std::chrono::steady_clock::now();
        SecretServiceKeyring keyring;
        auto found = keyring.find(kService, "velto-keyring-test/no-bus");
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().status, kNotAvailable);
        // The reason says what to do, not only what went wrong.
        EXPECT_EQ(found.error().reason,
                  "系统钥匙串不可用：没有可连接的 Secret Service。请在桌面会话中启动系统钥匙串服务（如 gnome-keyring）并解锁后重试");
        auto added = keyring.add_or_replace(kService, "velto-keyring-test/no-bus", "x");
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().status, kNotAvailable);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        return;
    }
    test::Sandbox sandbox;
    test::ProcessOptions options;
    options.env = {{"VELTO_KEYRING_CHILD", "1"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string()}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout = std::chrono::seconds(60);
    auto run = test::run_process(
        {"/proc/self/exe", "--gtest_filter=SecretServiceUnavailable.NoSessionBusFailsFastWithAClearMessage"},
        options);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// Whether `done` holds within a minute, asked every 25 ms: a daemon a loaded machine starts in
// seconds still counts, and only a fault waits the whole minute.
bool within_a_minute(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// A keyring daemon of the test's own on a D-Bus session of its own, started as the test command
// starts the shared one (a fresh home, the password on standard input, no display), so it can be
// restarted without disturbing the tests that use the shared daemon.
class OwnKeyringDaemon {
public:
    explicit OwnKeyringDaemon(const fs::path& root) : root_(root) {
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        test::write_file(root_ / "password", "velto-test-password");
        const fs::path socket = root_ / "bus";
        bus_ = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + socket.string()},
            (root_ / "dbus.log").string());
        if (!within_a_minute([&] { return fs::exists(socket); })) throw std::runtime_error("the test's D-Bus daemon did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "home" / ".local" / "share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        start();
    }

    // Ends the daemon and starts a new one on the same keyring files.
    void restart() {
        daemon_.reset();
        within_a_minute([] { return !owned(); });
        start();
    }

private:
    void start() {
        daemon_ = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{"sh", "-c",
                                     "exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" +
                                         (root_ / "password").string() + "'"},
            (root_ / "keyring.log").string());
        if (!within_a_minute(owned)) throw std::runtime_error("the test's gnome-keyring daemon did not start");
    }
    static bool owned() {
        auto run = test::run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                      "org.freedesktop.secrets"});
        return run.exit_code == 0 && run.out.find("true") != std::string::npos;
    }

    fs::path root_;
    std::unique_ptr<test::BackgroundProcess> bus_;
    std::unique_ptr<test::BackgroundProcess> daemon_;
};

TEST(SecretServiceRestart, CallsAfterTheDaemonRestartedReachTheNewDaemon) {
    // The connection under test is the process's first, so the check runs in a fresh copy of this
    // test program (see above) that owns its bus and daemon.
    if (const char* child = std::getenv("VELTO_KEYRING_CHILD"); child && std::string(child) == "restart") {
        OwnKeyringDaemon daemon(std::getenv("VELTO_KEYRING_ROOT"));
        SecretServiceKeyring keyring;
        const std::string account = fresh_account("restart");
        auto before = keyring.add_or_replace(kService, account, "before-restart");
        ASSERT_TRUE(before.has_value()) << before.error().reason;

        daemon.restart();
        auto found = keyring.find(kService, account);
        ASSERT_TRUE(found.has_value()) << found.error().status << " " << found.error().reason;
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ(**found, "before-restart");
        auto replaced = keyring.add_or_replace(kService, account, "after-restart");
        ASSERT_TRUE(replaced.has_value()) << replaced.error().reason;

        // Again in the middle of writes: the next write and delete still reach the keyring.
        daemon.restart();
        auto removed = keyring.remove(kService, account);
        ASSERT_TRUE(removed.has_value()) << removed.error().reason;
        EXPECT_TRUE(*removed);
        EXPECT_FALSE(keyring.find(kService, account)->has_value());
        return;
    }
    VELTO_REQUIRE_PRIVATE_KEYRING();  // the daemon and D-Bus tools come with the test command
    test::Sandbox sandbox;
    test::ProcessOptions options;
    options.env = {{"VELTO_KEYRING_CHILD", "restart"}, {"VELTO_KEYRING_ROOT", sandbox.root().string()}};
    // Three daemon starts, each of which may take its minute on a loaded machine.
    options.timeout = std::chrono::seconds(240);
    auto run = test::run_process(
        {"/proc/self/exe", "--gtest_filter=SecretServiceRestart.CallsAfterTheDaemonRestartedReachTheNewDaemon"},
        options);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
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
