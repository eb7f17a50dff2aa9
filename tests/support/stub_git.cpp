/*
 * Puts a replacement `git` into the sandbox's bin folder and that folder first on PATH. One
 * function copies a fixed stub, the other writes a script around the git it finds elsewhere on
 * PATH. Both write the same file, so the later call wins.
 */
#include "support/stub_git.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace velto::test {

void install_stub_git(Sandbox& sandbox) {
    fs::path target = sandbox.bin() / "git";
    fs::copy_file(fs::path(VELTO_TEST_SUPPORT_DIR) / "stub-git.sh", target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    sandbox.prepend_path(sandbox.bin());
}

void wrap_git(Sandbox& sandbox, const std::string& body) {
    fs::path real;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The last entry has no colon, so `end` becomes the length and the step past it ends the loop:
    // for "/a:/b", `at` goes 0, 3, 6.
    for (std::size_t at = 0; real.empty() && at <= path.size();) {
        const std::size_t end = std::min(path.find(':', at), path.size());
        const fs::path folder = path.substr(at, end - at);
        // A git wrapped before is not the real one.
        if (end > at && folder != sandbox.bin() && ::access((folder / "git").c_str(), X_OK) == 0) real = folder / "git";
        at = end + 1;
    }
    if (real.empty()) throw std::runtime_error("no git on PATH");
    const fs::path script = sandbox.bin() / "git";
    // `exec` replaces the shell, so the caller gets git's own exit status; a body that exits by
    // itself never reaches it.
    write_file(script, "#!/bin/sh\nREAL_GIT='" + real.string() + "'\n" + body + "\nexec \"$REAL_GIT\" \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    sandbox.prepend_path(sandbox.bin());
}

}  // namespace velto::test
