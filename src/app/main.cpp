// Velto's entry point: the credential-helper mode answers one git request and exits without a
// window; any other command line opens the window.
#include <string>
#include <vector>

#include "app/window_main.h"
#include "identity/native_credential_helper.h"

int main(int argc, char** argv) {
    // The credential-helper mode answers git and exits; it never creates a window or app state.
    if (argc >= 2 && std::string(argv[1]) == "credential-helper") {
        return velto::native_identity::run_credential_helper(std::vector<std::string>(argv + 1, argv + argc));
    }
    return velto::run_window();
}
