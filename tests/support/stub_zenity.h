#pragma once
// A stand-in folder picker first on PATH: it writes its arguments, one per line, to a file in the
// sandbox, waits while its gate is there if it has one, prints the answer and exits with the given
// code.
#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace velto::test {

struct StubPicker {
    std::string answer;       // printed followed by a line feed, unless empty
    int exit_code = 0;
    // When set: the picker answers only once this file is gone (or after a minute, so that a
    // test that waits for the answer with the gate in place fails rather than hangs).
    fs::path gate{};
};

// Installs the stub as `zenity` in the sandbox's bin folder; returns the file its arguments go to.
fs::path install_stub_zenity(Sandbox& sandbox, const StubPicker& picker);

}  // namespace velto::test
