#pragma once
// Every test that touches files, git or the environment runs inside a Sandbox: its own HOME, XDG
// folders, temporary folder and global git configuration, so the developer's own setup never
// leaks in and nothing outside the sandbox is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velto::test {

namespace fs = std::filesystem;

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path tmp() const { return root_ / "tmp"; }
    fs::path bin() const { return root_ / "bin"; }
    // A new empty folder below the sandbox root.
    fs::path dir(const std::string& name) const;

    // Changes the test process's environment; everything is put back when the sandbox ends.
    void set_env(const std::string& name, const std::string& value);
    void unset_env(const std::string& name);
    // Puts `folder` first on PATH.
    void prepend_path(const fs::path& folder);

private:
    void remember(const std::string& name);
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Base fixture: one sandbox per test.
class SandboxTest : public ::testing::Test {
protected:
    Sandbox sandbox;
};

// Writes `content` to `file`, creating parent folders.
void write_file(const fs::path& file, std::string_view content);
std::string read_file(const fs::path& file);

// Whether the C library has this locale installed (tests that need one skip without it).
bool locale_available(const char* name);

}  // namespace velto::test
