#pragma once
// The other paths under which a folder's entries are stored. An overlay shows its layers' folders
// under its own device and inode numbers, so a protected place seen through one is known only by
// mapping it into the layers; a user-space file system serves entries from a source nothing
// outside its daemon can name, so a folder seen through one is refused rather than guessed at.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repos/delete/delete_fs.h"
#include "util/result.h"

namespace velto::native_repo_delete::detail {

// A folder as the checks compare it: its path, and the identities of "/" and of each component
// down to the folder itself. A view that does not exist is compared by its path alone.
struct View {
    std::string path;
    std::vector<FileIdentity> chain;
};

// Reads the mount table once, when a folder on an overlay or a user-space file system first
// asks for it.
class ViewFinder {
public:
    explicit ViewFinder(fs::path mountinfo) : mountinfo_(std::move(mountinfo)) {}

    // The folder at `path` (canonical) as it stands, then the same folder in each layer of the
    // overlay it lies on, and in theirs where a layer is an overlay too. A refusal where what
    // the folder shows cannot be traced to folders of its own.
    Result<std::vector<View>> views(const std::string& path);

private:
    Result<void> add(const std::string& path, int depth, std::vector<View>& out);
    const MountEntry* entry(std::uint64_t mount_id);

    fs::path mountinfo_;
    std::optional<std::expected<std::vector<MountEntry>, int>> table_;
};

// An overlay's layer folders from its options as the mount table writes them, the upper one
// first; none unless every layer can be read for sure (an absolute path, nothing escaped).
std::optional<std::vector<std::string>> overlay_layers(std::string_view options);

}  // namespace velto::native_repo_delete::detail
