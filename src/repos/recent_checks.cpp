// Which recent repositories a change of auth scopes may touch, read off each one's remote with git.
#include "repos/recent_checks.h"

#include <algorithm>

#include "git/identity_probe.h"
#include "identity/identity.h"

namespace velto {

std::vector<std::string> paths_in_auth_scopes(const std::vector<std::string>& paths,
                                              const std::vector<std::string>& urls) {
    std::vector<std::string> affected;
    for (const std::string& path : paths) {
        auto remote = native_identity_probe::identity_remote_url(path);
        // A remote that cannot be read, or an address that cannot be compared, may be affected.
        bool hit = !remote || std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
            auto matches = native_identity::auth_scope_matches(url, *remote);
            return !matches || *matches;
        });
        if (hit) affected.push_back(path);
    }
    return affected;
}

}  // namespace velto
