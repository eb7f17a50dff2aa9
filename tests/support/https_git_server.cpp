/*
 * Runs a local HTTPS git server for a test and reads back what it was asked. The constructor makes
 * a key and certificate with openssl, starts the Python server as a background process, then polls
 * for the port file; the port found there completes url(). From then on the two sides share only
 * the request log: the server appends one JSON object per line, and requests() and reached() open
 * the file afresh on each call, so neither holds any state between calls.
 */
#include "support/https_git_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

namespace velto::test {

namespace {

// The result is the value passed to the server as --mode, so these strings must stay in step with
// the Python script. The return after the switch covers a value outside the enumerators.
const char* mode_name(HttpsGitServer::Mode mode) {
    switch (mode) {
        case HttpsGitServer::Mode::Serve: return "serve";
        case HttpsGitServer::Mode::Hang: return "hang";
        case HttpsGitServer::Mode::Forbidden: return "403";
        case HttpsGitServer::Mode::NotFound: return "404";
        case HttpsGitServer::Mode::Redirect: return "302";
        case HttpsGitServer::Mode::StallFetch: return "stall-fetch";
        case HttpsGitServer::Mode::Error: return "error";
    }
    return "serve";
}

}  // namespace

HttpsGitServer::HttpsGitServer(fs::path root, fs::path work, Options options)
    : root_(std::move(root)), work_(std::move(work)), options_(std::move(options)) {
    fs::create_directories(work_);
    cert_ = work_ / "server-cert.pem";
    key_ = work_ / "server-key.pem";
    log_ = work_ / "requests.log";
    const fs::path port_file = work_ / "port";
    const fs::path server_log = work_ / "server.out";
    write_file(log_, "");

    // The key and certificate must exist before the server starts, since it gets their paths as
    // arguments. -nodes leaves the key without a passphrase, so nothing prompts for one. The
    // address is in subjectAltName as an IP entry because url() names the host by address and the
    // client checks the certificate against it.
    auto made = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);

    // Each option is its own argv element and no shell is involved, so an error body with spaces
    // or quotes arrives unchanged. If the wait below throws, this member is already built and its
    // destructor kills the server.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(VELTO_TEST_SUPPORT_DIR) + "/https_git_server.py",
                                 "--root", root_.string(), "--port-file", port_file.string(), "--cert",
                                 cert_.string(), "--key", key_.string(), "--user", options_.username, "--password",
                                 options_.password, "--log", log_.string(), "--mode", mode_name(options_.mode),
                                 "--redirect-to", options_.redirect_to, "--error-status",
                                 std::to_string(options_.error_status), "--error-body", options_.error_body},
        server_log.string());

    // A loaded machine has taken most of a minute to start Python and its TLS. A server that
    // cannot start ends at once; only one that lives and never listens waits the whole bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (port_ == 0) {
        if (fs::exists(port_file)) {
            port_ = std::stoi(read_file(port_file));
            break;
        }
        // Checked only after the port file was found absent. The server's own output goes into the
        // exception, as it is the one hint at why the start failed.
        if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
            std::string out = fs::exists(server_log) ? read_file(server_log) : "";
            throw std::runtime_error("HTTPS git server did not start: " + out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

HttpsGitServer::~HttpsGitServer() = default;

std::string HttpsGitServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<HttpsGitServer::Request> HttpsGitServer::requests() const {
    std::vector<Request> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line);
        // Method, path and auth_ok must be in each entry, or at() throws; the other three fall
        // back to an empty list, 0.0 and false.
        out.push_back({j.at("method").get<std::string>(), j.at("path").get<std::string>(), j.at("auth_ok").get<bool>(),
                       j.value("headers", std::vector<std::string>{}), j.value("time", 0.0), j.value("stalled", false)});
    }
    return out;
}

bool HttpsGitServer::reached() const {
    // The server writes each line with its line feed in one write.
    std::ifstream in(log_);
    std::string line;
    // getline sets eof when it runs out of file before a line feed. A log holding `{"method"`
    // without its line feed therefore gives false, and the same text gives true once the line feed
    // is there.
    return std::getline(in, line) && !in.eof();
}

}  // namespace velto::test
