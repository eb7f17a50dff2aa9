#pragma once
// A loopback HTTPS git server (tests/support/https_git_server.py): `git http-backend` behind Basic
// auth, TLS with a self-signed certificate made for this server alone. git trusts it only through
// GIT_SSL_CAINFO in the child's environment (`git_env()`); verification is never turned off.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace velto::test {

namespace fs = std::filesystem;

class HttpsGitServer {
public:
    // StallFetch: serves, but never answers a request for objects (a server that stops answering
    // in the middle of a fetch). Error: answers every request with `error_status` and
    // `error_body` as text/plain, which git prints as the server's "remote: " lines.
    enum class Mode { Serve, Hang, Forbidden, NotFound, Redirect, StallFetch, Error };
    struct Options {
        std::string username = "velto-user";
        std::string password = "velto-test-token";
        Mode mode = Mode::Serve;
        std::string redirect_to;  // Redirect: the request path is appended
        int error_status = 500;
        std::string error_body = {};
    };
    struct Request {
        std::string method;
        std::string path;
        bool auth_ok = false;
        std::vector<std::string> headers;  // names of the headers received, lower case, repeats kept
        double time = 0;                   // when it arrived, in seconds since the epoch
        bool stalled = false;              // StallFetch: the request for objects left unanswered
    };

    // Serves the repositories below `root` (e.g. root/"team/app.git"); keeps its own files in
    // `work` (certificate, key, port file, log). Returns once the server listens.
    HttpsGitServer(fs::path root, fs::path work, Options options);
    HttpsGitServer(fs::path root, fs::path work) : HttpsGitServer(std::move(root), std::move(work), Options{}) {}
    ~HttpsGitServer();
    HttpsGitServer(const HttpsGitServer&) = delete;
    HttpsGitServer& operator=(const HttpsGitServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT/" followed by `path` (without a leading "/").
    std::string url(const std::string& path) const;
    const fs::path& ca_file() const { return cert_; }
    // Environment pairs that make git trust this server.
    std::vector<std::pair<std::string, std::string>> git_env() const { return {{"GIT_SSL_CAINFO", cert_.string()}}; }
    const Options& options() const { return options_; }
    // Every request so far, in arrival order.
    std::vector<Request> requests() const;
    // Whether a request has arrived, its line in the log whole; safe to ask while one is written.
    // A test that cuts a run short against a server that never answers starts the clock then.
    bool reached() const;

private:
    fs::path root_, work_, cert_, key_, log_;
    Options options_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace velto::test
