#pragma once
// The system keyring, reduced to what the token vault needs: generic passwords addressed by a
// service and an account, added (or replaced), found and deleted. The real backend talks to the
// freedesktop Secret Service; logic tests switch the whole process to an in-memory keyring.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::native_keyring {

// Status codes the vault relies on; the numbers follow the keychain the program was first written
// for, so a code in a message means the same on every platform.
inline constexpr int kSuccess = 0;
inline constexpr int kNotAvailable = -25291;   // no keyring service reachable
inline constexpr int kItemNotFound = -25300;
inline constexpr int kLocked = -25308;  // the item's collection is locked; no unlock is ever asked for
inline constexpr int kFailed = -25293;  // any other failure of the service

struct KeyringError {
    int status = kFailed;
    std::string reason;  // finished Chinese text, may be empty
};

// The error in words with what the user can do about it: the reason when the backend gave one,
// otherwise the meaning of the status (never empty).
std::string describe(const KeyringError& error);

template <class T>
using KeyringResult = std::expected<T, KeyringError>;

class Keyring {
public:
    virtual ~Keyring() = default;
    // Adds the item, or replaces the data of the existing item with the same service and account.
    virtual KeyringResult<void> add_or_replace(const std::string& service, const std::string& account,
                                               const std::string& data) = 0;
    // The item's data bytes, or none when no such item exists.
    virtual KeyringResult<std::optional<std::string>> find(const std::string& service,
                                                           const std::string& account) = 0;
    // Whether an item was deleted; no such item is not an error.
    virtual KeyringResult<bool> remove(const std::string& service, const std::string& account) = 0;
};

// The keyring every caller uses: the Secret Service unless a test installed another one.
Keyring& keyring();

// Stops GLib and libsecret from writing anything to standard error (the credential-helper mode
// must stay silent there).
void silence_platform_logging();

// ---------------------------------------------------------------------------------------------
// Secret Service backend. libsecret keeps one connection (and one session with the service) per
// process; when the keyring daemon restarts that session is gone and every call fails, so a call
// whose service request failed drops the connection and runs once more on a new one.

class SecretServiceKeyring : public Keyring {
public:
    // `collection_path` empty means the collection behind the "default" alias; tests pass a
    // collection of their own so that locking it does not disturb other tests.
    explicit SecretServiceKeyring(std::string collection_path = {});
    KeyringResult<void> add_or_replace(const std::string& service, const std::string& account,
                                       const std::string& data) override;
    KeyringResult<std::optional<std::string>> find(const std::string& service, const std::string& account) override;
    KeyringResult<bool> remove(const std::string& service, const std::string& account) override;

private:
    std::string collection_path_;
};

// ---------------------------------------------------------------------------------------------
// In-memory keyring for logic tests

class MemoryKeyring : public Keyring {
public:
    enum class Op { Add, Find, Remove };
    struct Call {
        Op op;
        std::string service;
        std::string account;
    };

    KeyringResult<void> add_or_replace(const std::string& service, const std::string& account,
                                       const std::string& data) override;
    KeyringResult<std::optional<std::string>> find(const std::string& service, const std::string& account) override;
    KeyringResult<bool> remove(const std::string& service, const std::string& account) override;

    // Drops all items, failures and recorded calls.
    void clear();
    // Stores raw bytes directly (not UTF-8, empty, anything), bypassing every check.
    void plant(const std::string& service, const std::string& account, std::string data);
    std::optional<std::string> peek(const std::string& service, const std::string& account) const;
    std::size_t size() const;
    // Makes `op` fail with `error`; with `account` set only for that account. Lasts until clear().
    void fail(Op op, KeyringError error, std::optional<std::string> account = std::nullopt);
    std::vector<Call> calls() const;

private:
    std::optional<KeyringError> failure_for(Op op, const std::string& account) const;
    struct Failure {
        Op op;
        KeyringError error;
        std::optional<std::string> account;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::vector<Failure> failures_;
    std::vector<Call> calls_;
};

// Switches the whole process to the in-memory keyring (emptied) and returns it.
MemoryKeyring& use_memory_keyring();
// Switches back to the Secret Service.
void use_system_keyring();

}  // namespace velto::native_keyring
