/*
 * Talks over D-Bus to the keyring daemon of the current session, to make, lock, unlock and delete
 * a collection for one test. Requests go through call(), which turns a D-Bus error into an
 * exception, over the connection that libsecret's shared service object holds. Creating and
 * unlocking both send the same master password, encoded for the session by master_secret(), so
 * neither needs a prompt. The collection's object path, kept from the constructor's reply, is what
 * the later calls act on.
 */
#include "support/private_keyring.h"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string_view>

namespace velto::test {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kMasterPassword = "velto-test-collection";

SecretService* service() {
    GError* error = nullptr;
    // The open session is needed by master_secret(), which encodes the password for it.
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!s) {
        std::string message = error ? error->message : "unknown";
        if (error) g_error_free(error);
        throw std::runtime_error("private keyring: " + message);
    }
    // The caller gets a borrowed pointer and must not unref it.
    g_object_unref(s);  // libsecret keeps the shared instance alive
    return s;
}

// One method call on the private daemon; the reply is dropped unless asked for.
GVariant* call(const char* object, const char* interface, const char* method, GVariant* params,
               const GVariantType* reply) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service()));
    GError* error = nullptr;
    // NO_AUTO_START makes the call fail when no daemon owns the bus name, rather than having the
    // bus launch one. The limit is 10000 ms. A floating `params` is consumed here, so callers
    // don't free it; the result is theirs to unref.
    GVariant* result = g_dbus_connection_call_sync(bus, kBusName, object, interface, method, params, reply,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (!result) {
        std::string message = error ? error->message : "unknown";
        if (error) g_error_free(error);
        throw std::runtime_error(std::string("private keyring ") + method + ": " + message);
    }
    return result;
}

GVariant* master_secret() {
    // The length -1 means the text ends at its null byte.
    SecretValue* value = secret_value_new(kMasterPassword, -1, "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service(), value);
    secret_value_unref(value);
    return encoded;
}

constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

}  // namespace

bool private_keyring_available() {
    const char* flag = ::getenv(kPrivateKeyringVar);
    const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Both are needed: the flag must be exactly "1", so "true" or "01" doesn't count, and the bus
    // address must not be empty.
    return flag && std::string_view(flag) == "1" && bus && *bus;
}

TestCollection::TestCollection() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the counter separates
    // collections within one: process 4711 makes velto-test-4711-0, then velto-test-4711-1.
    std::string label = "velto-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    // "a{sv}" takes the builder and ends it, while "@" takes a finished value of the type given,
    // here the encoded password.
    GVariant* params = g_variant_new("(a{sv}@(oayays))", &props, master_secret());
    GVariant* reply = call("/org/freedesktop/secrets", kInternal, "CreateWithMasterPassword", params,
                           G_VARIANT_TYPE("(o)"));
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // "&o" lends a pointer into the reply, so the path is copied before the reply is released.
    path_ = path;
    g_variant_unref(reply);
}

TestCollection::~TestCollection() {
    // call() throws on failure, and an exception leaving a destructor would end the test program.
    try {
        g_variant_unref(call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, nullptr));
    } catch (const std::exception&) {
        // The daemon ends with the test session; a leftover collection dies with it.
    }
}

void TestCollection::lock() {
    const char* paths[] = {path_.c_str()};
    // Lock takes an array of object paths, hence the array of one.
    GVariant* params = g_variant_new("(@ao)", g_variant_new_objv(paths, 1));
    g_variant_unref(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", params, nullptr));
}

void TestCollection::unlock() {
    // Must carry the password the collection was created with; both come from master_secret().
    GVariant* params = g_variant_new("(o@(oayays))", path_.c_str(), master_secret());
    g_variant_unref(call("/org/freedesktop/secrets", kInternal, "UnlockWithMasterPassword", params, nullptr));
}

}  // namespace velto::test
