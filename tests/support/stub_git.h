#pragma once
// A stand-in `git` first on PATH, for runner behaviour that real git cannot be made to show on
// demand. Its first argument picks what it does (see stub-git.sh).
#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace velto::test {

// Installs the stub as `git` in the sandbox's bin folder and puts that folder first on PATH.
void install_stub_git(Sandbox& sandbox);

// Installs a shell script as `git` in the sandbox's bin folder, first on PATH, that runs `body`
// with "$REAL_GIT" naming the first git on PATH outside that folder, and then hands over to it
// with the arguments it got: real git with one step made slow or changed for a test. A later call
// replaces the script.
void wrap_git(Sandbox& sandbox, const std::string& body);

}  // namespace velto::test
