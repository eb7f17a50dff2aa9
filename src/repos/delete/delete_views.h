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

// Where the checks may find the entries a folder shows.
struct Storage {
    enum class Kind {
        Itself,   // in the folder itself: its identity names them
        Overlay,  // in the layers its mount's options name
        Unknown,  // nowhere the checks can name; `type` names the file system
    };
    Kind kind = Kind::Itself;
    std::string type;
    bool operator==(const Storage&) const = default;
};
// From the folder's file-system magic number and the mount table's line for its mount (none
// where the table has no line for it). The line's type decides where it has one: FUSE's magic
// number is shared by mirrors of other folders ("fuse", "fuse.*") and by file systems of their
// own ("fuseblk" on a block device, mounted by root; "virtiofs", a virtual machine's shared
// folder).
Storage storage_of(long magic, const MountEntry* mount);

// Reads the mount table once, when a folder first asks for its mount's line.
class ViewFinder {
public:
    // Whose views are asked for: the folder chosen for deletion, whose every layer must be known,
    // or a protected place, whose layers are compared where they can be reached.
    enum class Role { Chosen, Place };

    explicit ViewFinder(fs::path mountinfo) : mountinfo_(std::move(mountinfo)) {}

    // The folder at `path` (canonical) as it stands, then the same folder in each layer of the
    // overlay it lies on, and in theirs where a layer is an overlay too. A refusal where what
    // the folder shows cannot be traced to folders of its own.
    Result<std::vector<View>> views(const std::string& path, Role role);

    // Every line of the mount table; none where it cannot be read.
    const std::vector<MountEntry>* table();
    // Why the mount table cannot be read (an errno); none when it was read.
    std::optional<int> table_error();

private:
    Result<void> add(const std::string& path, Role role, int depth, std::vector<View>& out);
    const MountEntry* entry(std::uint64_t mount_id);

    fs::path mountinfo_;
    std::optional<std::expected<std::vector<MountEntry>, int>> table_;
};

// An overlay's layer folders from its options as the mount table writes them, the upper one
// first; none unless every layer can be read for sure (an absolute path, nothing escaped).
std::optional<std::vector<std::string>> overlay_layers(std::string_view options);

}  // namespace velto::native_repo_delete::detail
