#pragma once
// A stand-in `git` first on PATH, for runner behaviour that real git cannot be made to show on
// demand. Its first argument picks what it does (see stub-git.sh).
#include <filesystem>

#include "support/sandbox.h"

namespace velto::test {

// Installs the stub as `git` in the sandbox's bin folder and puts that folder first on PATH.
void install_stub_git(Sandbox& sandbox);

}  // namespace velto::test
