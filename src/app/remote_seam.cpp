// TEMPORARY SEAM: see remote_seam.h.
#include "app/remote_seam.h"

namespace velto {

// Both remote operations ignore their arguments and return a failed result at once, so neither
// starts work or yields a snapshot.
Result<SnapshotPtr> run_remote(std::string, std::vector<std::string>, std::optional<native_identity::IdentityProfile>) {
    return fail("远程操作尚未接入。");
}

Result<SnapshotPtr> clone_repo(std::string, std::string, std::optional<native_identity::IdentityProfile>) {
    return fail("远程操作尚未接入。");
}

}  // namespace velto
