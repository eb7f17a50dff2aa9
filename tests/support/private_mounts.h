#pragma once
// What a test needs where the test process itself is not enough: a forked child (for a mount
// namespace of its own, or an unprivileged user), and user-space mirrors (bindfs) mounted there,
// where nothing reaches the machine's own mount table.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velto::test {

namespace fs = std::filesystem;

class BackgroundProcess;

// Runs `body` in a forked child and returns what it returned; a text starting with "skip: " asks
// the caller to skip. The child never returns into the test framework; one that outlives `limit`
// is killed.
std::string in_child(const std::function<std::string()>& body, std::chrono::seconds limit = std::chrono::seconds(120));

// in_child, with the child in a mount namespace of its own whose mounts propagate nowhere ("skip:
// …" where none can be made).
std::string in_private_mounts(const std::function<std::string()>& body,
                              std::chrono::seconds limit = std::chrono::seconds(120));

// Whether the kernel knows the file system (/proc/filesystems).
bool kernel_has(std::string_view name);

// A bindfs mirror of the folder `source` at the folder `mirror`, in the caller's mount namespace
// (in_private_mounts). Mounted once the constructor returns, unless `problem` says why not; the
// mirror is unmounted and its daemon ended with the object, or with the process that made it.
class FuseMirror {
public:
    FuseMirror(const fs::path& source, const fs::path& mirror, const fs::path& log);
    ~FuseMirror();
    FuseMirror(const FuseMirror&) = delete;
    FuseMirror& operator=(const FuseMirror&) = delete;

    const std::string& problem() const { return problem_; }  // empty once mounted

private:
    fs::path mirror_;
    std::unique_ptr<BackgroundProcess> daemon_;
    std::string problem_;
};

}  // namespace velto::test
