#pragma once
// A file system whose times have whole seconds only, as on the file systems of older machines and
// small devices (ext2 and ext3 with 128-byte inodes, FAT): two writes within one second leave the
// same times there. An ext3 image with such inodes, loop-mounted in the caller's mount namespace
// (in_private_mounts), where nothing reaches the machine's own mount table.
#include <filesystem>
#include <string>

namespace velto::test {

class WholeSecondMount {
public:
    // Makes `image` (a sparse file of `mebibytes`) and mounts it at the folder `at`. Mounted once
    // the constructor returns, unless `problem` says why not (no mkfs, no loop devices); unmounted
    // with the object, or with the mount namespace that holds it.
    WholeSecondMount(const std::filesystem::path& image, const std::filesystem::path& at, int mebibytes = 64);
    ~WholeSecondMount();
    WholeSecondMount(const WholeSecondMount&) = delete;
    WholeSecondMount& operator=(const WholeSecondMount&) = delete;

    const std::string& problem() const { return problem_; }  // empty once mounted

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string problem_;
};

}  // namespace velto::test
