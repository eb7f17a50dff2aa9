#include "support/stub_git.h"

namespace velto::test {

void install_stub_git(Sandbox& sandbox) {
    fs::path target = sandbox.bin() / "git";
    fs::copy_file(fs::path(VELTO_TEST_SUPPORT_DIR) / "stub-git.sh", target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    sandbox.prepend_path(sandbox.bin());
}

}  // namespace velto::test
