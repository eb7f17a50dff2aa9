#include "platform/keyring.h"

// Collections addressed by D-Bus path are part of the "unstable" half of the library's API.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

namespace velto::native_keyring {

namespace {

// ---------------------------------------------------------------------------------------------
// GLib ownership

struct GErrorBox {
    GError* error = nullptr;
    ~GErrorBox() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

template <class T>
struct GObjectRef {
    T* ptr = nullptr;
    explicit GObjectRef(T* p = nullptr) : ptr(p) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (ptr) g_object_unref(ptr);
    }
    T* get() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
};

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account) {
        table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
        g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

const SecretSchema* token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "com.korvex.velto.GitToken";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The item label is shown by keyring managers; it names the program, never the secret.
constexpr const char* kItemLabel = "Velto Git 访问令牌";

constexpr const char* kUnavailableText =
    "系统钥匙串不可用：没有可连接的 Secret Service。请在桌面会话中启动系统钥匙串服务（如 gnome-keyring）并解锁后重试";
constexpr const char* kLockedText = "系统钥匙串已锁定，请先解锁系统钥匙串后重试";
constexpr const char* kFailedText = "系统钥匙串服务返回错误。请确认系统钥匙串服务正在运行并已解锁，然后重试";

KeyringError unavailable() { return {kNotAvailable, kUnavailableText}; }
KeyringError locked() { return {kLocked, kLockedText}; }
KeyringError no_collection() {
    return {kNotAvailable, "系统钥匙串没有可用的默认钥匙串，请先创建并解锁默认钥匙串"};
}

bool timed_out(const GErrorBox& e) {
    return e.error && e.error->domain == G_IO_ERROR && e.error->code == G_IO_ERROR_TIMED_OUT;
}

KeyringError service_failed(const GErrorBox& e) {
    // GLib's text is English and may name D-Bus paths; the user gets a short Chinese line.
    if (timed_out(e)) {
        return {kFailed, "系统钥匙串服务没有及时响应。请确认系统钥匙串服务正在运行、没有等待输入密码，然后重试"};
    }
    return {kFailed, kFailedText};
}

// A failure of a request to the service, as opposed to an answer (locked, nothing found): the one
// kind that a new connection can mend. A time-out is not retried, it would only double the wait.
struct CallFailure {
    KeyringError error;
    bool retry = false;
};

template <class T>
using CallResult = std::expected<T, CallFailure>;

CallFailure answer(KeyringError e) { return {std::move(e), false}; }
CallFailure request_failed(const GErrorBox& e) { return {service_failed(e), !timed_out(e)}; }

using ServiceRef = std::unique_ptr<SecretService, decltype(&g_object_unref)>;

// libsecret hands out one shared connection per process and keeps it; each call holds a reference
// only while it runs. A missing bus or service fails here within milliseconds.
KeyringResult<ServiceRef> connect_service() {
    GErrorBox e;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e.out());
    if (!service) return std::unexpected(unavailable());
    return ServiceRef(service, g_object_unref);
}

// The collection new items go to. Fresh proxy every time: a cached one would not see the
// collection being locked, since this program runs no GLib main loop to receive the change.
CallResult<SecretCollection*> target_collection(SecretService* service, const std::string& path) {
    GErrorBox e;
    SecretCollection* collection =
        path.empty() ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                        nullptr, e.out())
                     : secret_collection_new_for_dbus_path_sync(service, path.c_str(), SECRET_COLLECTION_NONE,
                                                                nullptr, e.out());
    if (e.error) return std::unexpected(request_failed(e));
    return collection;  // may be null: no default collection
}

// Every matching item, locked or not. No unlock is requested, so no prompt can ever open.
CallResult<void> search(SecretService* service, const std::string& svc, const std::string& account,
                        ItemList& out) {
    Attributes attrs(svc, account);
    GErrorBox e;
    out.list = secret_service_search_sync(service, token_schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, e.out());
    if (e.error) return std::unexpected(request_failed(e));
    return {};
}

// Whether the target collection is locked; an absent collection is not locked (it holds nothing).
CallResult<bool> target_locked(SecretService* service, const std::string& path) {
    auto collection = target_collection(service, path);
    if (!collection) return std::unexpected(collection.error());
    GObjectRef<SecretCollection> ref(*collection);
    return ref && secret_collection_get_locked(ref.get());
}

// Runs `call` on the shared connection; when its request failed, once more on a new connection.
// Every call here may run twice: adding replaces, finding reads, removing a removed item finds none.
template <class T, class Call>
KeyringResult<T> with_service(Call call) {
    for (int attempt = 0;; ++attempt) {
        auto service = connect_service();
        if (!service) return std::unexpected(service.error());
        CallResult<T> result = call(service->get());
        if (result) {
            if constexpr (std::is_void_v<T>) {
                return {};
            } else {
                return std::move(*result);
            }
        }
        if (!result.error().retry || attempt > 0) return std::unexpected(std::move(result.error().error));
        // Drops libsecret's shared connection; the next one opens a new session with the service
        // that now owns its bus name.
        service.value().reset();
        secret_service_disconnect();
    }
}

std::atomic<Keyring*> g_current{nullptr};

SecretServiceKeyring& system_instance() {
    static SecretServiceKeyring instance;
    return instance;
}

MemoryKeyring& memory_instance() {
    static MemoryKeyring instance;
    return instance;
}

void drop_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
GLogWriterOutput drop_structured(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }
void drop_print(const gchar*) {}

}  // namespace

std::string describe(const KeyringError& error) {
    if (!error.reason.empty()) return error.reason;
    switch (error.status) {
        case kNotAvailable: return kUnavailableText;
        case kLocked: return kLockedText;
        case kItemNotFound: return "系统钥匙串中没有这一项；请重新保存令牌";
        default: return kFailedText;
    }
}

Keyring& keyring() {
    Keyring* current = g_current.load();
    return current ? *current : system_instance();
}

void silence_platform_logging() {
    g_log_set_writer_func(drop_structured, nullptr, nullptr);
    g_log_set_default_handler(drop_log, nullptr);
    g_set_printerr_handler(drop_print);
    g_set_print_handler(drop_print);
}

MemoryKeyring& use_memory_keyring() {
    MemoryKeyring& memory = memory_instance();
    memory.clear();
    g_current.store(&memory);
    return memory;
}

void use_system_keyring() { g_current.store(nullptr); }

// ---------------------------------------------------------------------------------------------
// Secret Service backend

SecretServiceKeyring::SecretServiceKeyring(std::string collection_path) : collection_path_(std::move(collection_path)) {}

KeyringResult<void> SecretServiceKeyring::add_or_replace(const std::string& service, const std::string& account,
                                                         const std::string& data) {
    return with_service<void>([&](SecretService* svc) -> CallResult<void> {
        auto collection = target_collection(svc, collection_path_);
        if (!collection) return std::unexpected(collection.error());
        GObjectRef<SecretCollection> ref(*collection);
        if (!ref) return std::unexpected(answer(no_collection()));
        // A locked collection would make the service ask for an unlock; refuse before that.
        if (secret_collection_get_locked(ref.get())) return std::unexpected(answer(locked()));

        Attributes attrs(service, account);
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        GErrorBox e;
        SecretItem* item = secret_item_create_sync(ref.get(), token_schema(), attrs.table, kItemLabel, value,
                                                   SECRET_ITEM_CREATE_REPLACE, nullptr, e.out());
        secret_value_unref(value);
        if (!item) return std::unexpected(request_failed(e));
        g_object_unref(item);
        return {};
    });
}

KeyringResult<std::optional<std::string>> SecretServiceKeyring::find(const std::string& service,
                                                                     const std::string& account) {
    using Found = std::optional<std::string>;
    return with_service<Found>([&](SecretService* svc) -> CallResult<Found> {
        ItemList items;
        if (auto r = search(svc, service, account, items); !r) return std::unexpected(r.error());

        bool saw_locked = false;
        for (GList* l = items.list; l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                saw_locked = true;
                continue;
            }
            GErrorBox e;
            if (!secret_item_load_secret_sync(item, nullptr, e.out())) return std::unexpected(request_failed(e));
            SecretValue* value = secret_item_get_secret(item);
            if (!value) {
                return std::unexpected(answer({kFailed, "系统钥匙串没有返回令牌数据。请确认系统钥匙串已解锁，然后重试"}));
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string out(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(value);
            return out;
        }
        // A locked collection hides its items: that is never "nothing stored".
        if (saw_locked) return std::unexpected(answer(locked()));
        auto is_locked = target_locked(svc, collection_path_);
        if (!is_locked) return std::unexpected(is_locked.error());
        if (*is_locked) return std::unexpected(answer(locked()));
        return Found{};
    });
}

KeyringResult<bool> SecretServiceKeyring::remove(const std::string& service, const std::string& account) {
    return with_service<bool>([&](SecretService* svc) -> CallResult<bool> {
        ItemList items;
        if (auto r = search(svc, service, account, items); !r) return std::unexpected(r.error());

        // Check everything first so that a refusal leaves every item in place.
        for (GList* l = items.list; l; l = l->next) {
            if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return std::unexpected(answer(locked()));
        }
        if (!items.list) {
            auto is_locked = target_locked(svc, collection_path_);
            if (!is_locked) return std::unexpected(is_locked.error());
            if (*is_locked) return std::unexpected(answer(locked()));
            return false;
        }
        for (GList* l = items.list; l; l = l->next) {
            GErrorBox e;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, e.out())) {
                return std::unexpected(request_failed(e));
            }
        }
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// In-memory keyring

std::optional<KeyringError> MemoryKeyring::failure_for(Op op, const std::string& account) const {
    for (const auto& f : failures_) {
        if (f.op == op && (!f.account || *f.account == account)) return f.error;
    }
    return std::nullopt;
}

KeyringResult<void> MemoryKeyring::add_or_replace(const std::string& service, const std::string& account,
                                                  const std::string& data) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::Add, service, account});
    if (auto f = failure_for(Op::Add, account)) return std::unexpected(*f);
    items_[{service, account}] = data;
    return {};
}

KeyringResult<std::optional<std::string>> MemoryKeyring::find(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::Find, service, account});
    if (auto f = failure_for(Op::Find, account)) return std::unexpected(*f);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

KeyringResult<bool> MemoryKeyring::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::Remove, service, account});
    if (auto f = failure_for(Op::Remove, account)) return std::unexpected(*f);
    return items_.erase({service, account}) > 0;
}

void MemoryKeyring::clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    failures_.clear();
    calls_.clear();
}

void MemoryKeyring::plant(const std::string& service, const std::string& account, std::string data) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = std::move(data);
}

std::optional<std::string> MemoryKeyring::peek(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemoryKeyring::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void MemoryKeyring::fail(Op op, KeyringError error, std::optional<std::string> account) {
    std::lock_guard lock(mutex_);
    failures_.push_back({op, std::move(error), std::move(account)});
}

std::vector<MemoryKeyring::Call> MemoryKeyring::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace velto::native_keyring
