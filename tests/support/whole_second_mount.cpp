#include "support/whole_second_mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/private_mounts.h"
#include "support/process.h"

namespace velto::test {

namespace {

// The tool at one of the usual places, or its bare name for the search path: the test's PATH may
// lack the administrator's folders.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string at = dir + name;
        if (::access(at.c_str(), X_OK) == 0) return at;
    }
    return name;
}

std::string ran(const std::vector<std::string>& argv) {
    try {
        ProcessOptions options;
        options.stdin_mode = Stdin::Null;
        const ProcessRun run = run_process(argv, options);
        if (run.exit_code == 0) return "";
        return argv[0] + " failed: " + run.err + run.out;
    } catch (const std::exception& e) {
        return argv[0] + " cannot run: " + e.what();
    }
}

}  // namespace

WholeSecondMount::WholeSecondMount(const std::filesystem::path& image, const std::filesystem::path& at, int mebibytes)
    : at_(at) {
    if (!kernel_has("ext3") && !kernel_has("ext4")) {
        problem_ = "the kernel mounts no ext3";
        return;
    }
    std::filesystem::create_directories(at);
    {
        std::ofstream(image, std::ios::binary | std::ios::trunc).close();
        std::error_code ec;
        std::filesystem::resize_file(image, std::uintmax_t(mebibytes) << 20, ec);
        if (ec) {
            problem_ = "no image file: " + ec.message();
            return;
        }
    }
    // 128-byte inodes have no room for the fractions of a second; the journal makes the kernel
    // give a freed inode number to the next file at once, as a busy disk does.
    problem_ = ran({tool("mke2fs"), "-q", "-F", "-t", "ext3", "-I", "128", image.string()});
    if (!problem_.empty()) return;
    problem_ = ran({tool("mount"), "-t", "ext3", "-o", "loop", image.string(), at.string()});
    if (!problem_.empty()) {
        problem_ = "no loop mount: " + problem_;
        return;
    }
    mounted_ = true;
    // The times it keeps, checked: a kernel that kept fractions would make the file system an
    // ordinary one.
    const std::filesystem::path probe = at / ".probe";
    std::ofstream(probe).close();
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0) {
        problem_ = "the mounted file system keeps fractions of a second";
    }
    std::filesystem::remove(probe);
}

WholeSecondMount::~WholeSecondMount() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace velto::test
