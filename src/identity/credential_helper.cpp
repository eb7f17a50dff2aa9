/*
 * Answers one git credential request for one identity. run_credential_helper takes the request
 * text from standard input and passes it with the loaded store to credential_helper, which parses
 * it, rebuilds the HTTPS address, picks the profile's matching entry and reads that entry's token.
 * The result has three forms: an error becomes exit code 1, an empty optional becomes exit code 0
 * with no output, and a text is written to standard output. Standard error is silenced first,
 * before the keyring or the store is touched.
 */
#include "identity/credential_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "identity/token_vault.h"
#include "platform/keyring.h"
#include "util/format.h"
#include "util/unicode.h"

namespace velto::native_identity {

namespace {

std::unexpected<IdentityError> invalid(std::string message) {
    return std::unexpected(IdentityError::invalid(std::move(message)));
}

// Standard error goes to the null device for the rest of the process: git shows a helper's
// standard error to the user, and libraries below the keyring may write there on their own.
void silence_standard_error() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        ::close(STDERR_FILENO);
        return;
    }
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

// Collects input until its end or until the buffer is full, since one read may return just part of
// a request. An empty input gives an empty string; nullopt means that a read failed.
std::optional<std::string> read_request() {
    std::string bytes;
    bytes.resize(kMaxCredentialRequest);
    std::size_t used = 0;
    while (used < kMaxCredentialRequest) {
        ssize_t n = ::read(STDIN_FILENO, bytes.data() + used, kMaxCredentialRequest - used);
        // A signal that interrupts the read is no failure, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

// A write may accept fewer bytes than offered, so the loop goes on from the first unsent byte.
bool write_all(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CredentialRequest parse_credential_request(std::string_view text) {
    CredentialRequest request;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The split is at the first "=", so "path=a=b" gives the value "a=b". A repeated key
        // overwrites the earlier value.
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (key == "protocol") {
            request.protocol = unicode::ascii_lower(unicode::trim(value));
        } else if (key == "host") {
            request.host = std::string(unicode::trim(value));
        } else if (key == "path") {
            request.path = std::string(value);
        } else if (key == "username") {
            request.username = std::string(value);
        }
    }
    return request;
}

IdResult<std::optional<std::string>> credential_helper(const IdentityStore& store, std::string_view identity_id,
                                                       std::string_view request_text) {
    using Answer = std::optional<std::string>;
    const IdentityProfile* profile = nullptr;
    for (const IdentityProfile& p : store.profiles) {
        if (p.id == identity_id) {
            profile = &p;
            break;
        }
    }
    if (!profile) return invalid("身份不存在");

    CredentialRequest request = parse_credential_request(request_text);
    if (!request.protocol) return invalid("Git 凭据请求缺少协议");
    if (!request.host) return invalid("Git 凭据请求缺少主机");
    // For another protocol the helper stays silent instead of failing.
    if (*request.protocol != "https") return Answer{};

    auto host = normalize_host(*request.host);
    if (!host) return std::unexpected(host.error());
    std::string address = "https://" + *host;
    if (request.path) {
        std::string_view path = *request.path;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        // Leading slashes are dropped and one is put back, so "team/app.git" and "/team/app.git"
        // build the same address.
        address += "/" + std::string(path);
    }

    auto entry = profile->matching_auth_entry(address);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return Answer{};
    // A request without a path names a whole host, so an entry limited to one repository must not
    // answer it.
    if (!request.path) {
        auto entry_path = canonical_auth_path((*entry)->url);
        if (!entry_path) return std::unexpected(entry_path.error());
        if (!entry_path->empty()) return Answer{};
    }
    if (request.username && *request.username != (*entry)->username) return Answer{};

    // The key is built from the entry's address, not the requested one: a whole-site entry has the
    // path "" whichever repository is asked for.
    auto key = CredentialKey::from_remote(profile->id, (*entry)->url, (*entry)->username);
    if (!key) return std::unexpected(key.error());
    auto token = read_token_for_entry(*key, (*entry)->legacy_vault_key);
    if (!token) return std::unexpected(token.error());
    if (!*token) return Answer{};
    // The answer is made of lines, so a token with a line break would add a line of its own; the
    // control character check rules that out.
    if (auto ok = validate_token(**token); !ok) return std::unexpected(ok.error());
    return Answer{format("username={}\npassword={}\n\n", key->username, **token)};
}

int run_credential_helper(const std::vector<std::string>& args) {
    silence_standard_error();
    native_keyring::silence_platform_logging();
    // A reader that went away must make the write fail (exit 1), not kill the process.
    ::signal(SIGPIPE, SIG_IGN);

    if (args.size() != 4 || args[1] != "--identity") return 1;
    // Git also calls helpers with "store" and "erase"; these end here as a success without reading
    // the request.
    if (args[3] != "get") return 0;

    auto request = read_request();
    if (!request || !unicode::is_valid_utf8(*request)) return 1;
    auto store = IdentityStore::load_default();
    if (!store) return 1;
    auto answer = credential_helper(*store, args[2], *request);
    if (!answer) return 1;
    // With exit code 0 and no output, git can go on to its next helper or ask the user.
    if (!*answer) return 0;
    return write_all(**answer) ? 0 : 1;
}

}  // namespace velto::native_identity
