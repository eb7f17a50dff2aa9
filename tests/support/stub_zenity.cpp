/*
 * Generates a shell script that records its arguments, may wait for a gate file to go, prints an
 * answer and exits with a chosen code. The script runs its parts in the order they are written
 * here, so the arguments are on file before the wait begins and a test can read them while the
 * picker is held.
 */
#include "support/stub_zenity.h"

#include <sys/stat.h>

#include <sstream>

namespace velto::test {

namespace {

// Single-quoted for the stub's shell; the test data never holds a quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

fs::path install_stub_zenity(Sandbox& sandbox, const StubPicker& picker) {
    const fs::path args = sandbox.root() / "zenity.args";
    const fs::path script = sandbox.bin() / "zenity";
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << ": > " << quoted(args.string()) << "\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << quoted(args.string()) << "; done\n";
    if (!picker.gate.empty()) {
        // 3000 sleeps of 0.02 s make up the minute.
        s << "i=0; while [ -e " << quoted(picker.gate.string()) << " ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n";
    }
    if (!picker.answer.empty()) s << "printf '%s\\n' " << quoted(picker.answer) << "\n";
    s << "exit " << picker.exit_code << "\n";
    write_file(script, s.str());
    ::chmod(script.c_str(), 0755);
    sandbox.prepend_path(sandbox.bin());
    return args;
}

}  // namespace velto::test
