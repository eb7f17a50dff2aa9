#pragma once
// Tests of the real keyring backend run only against the private gnome-keyring daemon that
// scripts/test.sh starts inside its own D-Bus session; the developer's own keyring is never used.
#include <gtest/gtest.h>

#include <string>

namespace velto::test {

// Set by scripts/test.sh inside the private session; nothing else sets it.
inline constexpr const char* kPrivateKeyringVar = "VELTO_TEST_PRIVATE_KEYRING";

bool private_keyring_available();

#define VELTO_REQUIRE_PRIVATE_KEYRING()                                                                \
    do {                                                                                              \
        if (!::velto::test::private_keyring_available())                                              \
            GTEST_SKIP() << "没有私有测试钥匙串（请用 scripts/test.sh 运行，它会启动一个隔离的 "      \
                            "gnome-keyring）；绝不使用开发者自己的钥匙串";                            \
    } while (0)

// A collection of its own in the private daemon, made and unlocked with a master password without
// any prompt, so a test can lock it without disturbing tests that use the default collection.
class TestCollection {
public:
    TestCollection();
    ~TestCollection();
    TestCollection(const TestCollection&) = delete;
    TestCollection& operator=(const TestCollection&) = delete;

    const std::string& path() const { return path_; }
    void lock();
    void unlock();

private:
    std::string path_;
};

}  // namespace velto::test
