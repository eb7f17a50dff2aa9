#pragma once
// TEMPORARY SEAM: the token-authenticated remote runs and the fetch report are being built in the
// git layer in parallel. Until they land, these declarations carry their signatures and the stubs
// in remote_seam.cpp answer with a message. Delete this file (and its .cpp) once the git layer
// provides them.
#include <optional>
#include <string>
#include <vector>

#include "git/snapshot.h"
#include "identity/native_identity.h"
#include "util/result.h"

namespace velto {

namespace native_monitor {
struct FetchReport {
    SnapshotPtr snapshot;
    bool fetched = false;
    bool auth_matched = false;
};
}  // namespace native_monitor

Result<SnapshotPtr> run_remote(std::string path, std::vector<std::string> args,
                               std::optional<native_identity::IdentityProfile> identity);
Result<SnapshotPtr> clone_repo(std::string url, std::string target,
                               std::optional<native_identity::IdentityProfile> identity);

}  // namespace velto
