#pragma once
// A stand-in folder picker first on PATH: it writes its arguments, one per line, to a file in the
// sandbox, waits if asked, prints the answer and exits with the given code.
#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace velto::test {

struct StubPicker {
    std::string answer;       // printed followed by a line feed, unless empty
    int exit_code = 0;
    double delay_seconds = 0;
};

// Installs the stub as `zenity` in the sandbox's bin folder; returns the file its arguments go to.
fs::path install_stub_zenity(Sandbox& sandbox, const StubPicker& picker);

}  // namespace velto::test
