#pragma once
// What an earlier session of the program left in its four stores: an identity with a token for
// one server address (the token in the keyring), the repository bound to it after a passed check,
// the recent list holding that repository, and the preferences. Written and read back through the
// program's own stores, under the HOME and XDG folders of the test's environment at the call.
#include <string>

#include "repos/preferences.h"

namespace velto::test {

struct SavedSession {
    std::string repo;  // canonical path
    std::string url;
    std::string login;
    std::string token;
    native_preferences::Preferences preferences{true, 3600};
    std::string identity_id;  // set by `save`

    // Writes the four stores and the token; a failure fails the test.
    void save();
    // Every store parses as the program's reader takes it, and holds what `save` wrote.
    void expect_whole() const;
    // The token out of the keyring again.
    void forget_token() const;
};

}  // namespace velto::test
