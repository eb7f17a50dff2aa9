// The mount table as the deletion checks read it, and what they conclude from it: where a folder's
// entries are stored, from recorded table lines, and the views of a real folder whose mount a
// recorded table describes as something else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "repos/delete/delete_fixture.h"
#include "repos/delete/delete_views.h"

namespace velto {
namespace {

using namespace test;
using del::detail::MountEntry;
using del::detail::Storage;
using del::detail::View;
using del::detail::ViewFinder;

// The first gap takes the folder, the second the file system's type as the mount table gives it,
// such as "fuse.sshfs". The finder's error is compared as a whole, so a change of wording in the
// checks has to be made here as well.
constexpr const char* kUnknownSource = "{} 位于 {} 文件系统上，无法确认它实际来自哪个文件夹，已拒绝删除。";
constexpr const char* kLayersUnknown = "无法确认 {} 所在 overlay 文件系统的各层目录，已拒绝删除。";
constexpr long kExt4Magic = EXT4_SUPER_MAGIC;
constexpr long kAufsMagic = 0x61756673;

// Table lines go through a file and read_mount_table instead of being built as MountEntry values,
// so the tests cover the parsing along with what is concluded from it.
class DeleteViews : public DeleteSandboxTest {
protected:
    // The entries of a recorded table of the given lines.
    std::vector<MountEntry> parsed(const std::string& lines) {
        // The counter keeps the tables of one test apart: mountinfo-0, mountinfo-1 and so on.
        // GoogleTest makes a new fixture object for each test, so the count starts again at 0.
        const fs::path file = sandbox.root() / ("mountinfo-" + std::to_string(tables_++));
        write_file(file, lines);
        auto table = del::detail::read_mount_table(file);
        // An ASSERT_ macro needs a function that returns void, so a failed read is thrown;
        // GoogleTest reports the exception as a failure of the running test.
        if (!table) throw std::runtime_error("the recorded table cannot be read");
        return *table;
    }

private:
    int tables_ = 0;
};

TEST_F(DeleteViews, MountTableLinesAndOverlayLayers) {
    using Layers = std::optional<std::vector<std::string>>;
    // An empty optional means the layers cannot be told from the options, which is a different
    // answer from a list of layers.
    struct Case {
        const char* name;
        std::string line;
        std::string root, point, type, source;
        Layers layers;  // what overlay_layers reads from the line's options
    };
    // The layers come out with the upper one first, then the lower ones from left to right, then
    // the data-only ones: "lowerdir=/l1:/l2,upperdir=/u" gives /u, /l1, /l2, although the upper
    // layer stands last in the line. One layer that is relative or holds an escape voids the whole
    // list, and so does an upper layer with no lower one. The escape \040 is treated differently
    // by place: in a mount point it is read as a blank, in a layer it leaves the layers unknown.
    const std::vector<Case> rows = {
        {"a list of lower layers", "101 22 0:70 / /merged rw,relatime - overlay overlay rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w",
         "/", "/merged", "overlay", "overlay", Layers({"/u", "/l1", "/l2"})},
        {"data-only layers after \"::\"",
         "102 22 0:71 / /merged ro - overlay overlay ro,lowerdir=/l1:/l2::/data1::/data2,redirect_dir=follow,metacopy=on",
         "/", "/merged", "overlay", "overlay", Layers({"/l1", "/l2", "/data1", "/data2"})},
        {"layers added one at a time",
         "103 22 0:72 / /merged rw - overlay overlay rw,lowerdir+=/l1,lowerdir+=/l2,datadir+=/data,upperdir=/u,workdir=/w",
         "/", "/merged", "overlay", "overlay", Layers({"/u", "/l1", "/l2", "/data"})},
        {"a read-only overlay without an upper layer", "104 22 0:73 / /ro ro,relatime - overlay none ro,lowerdir=/a:/b",
         "/", "/ro", "overlay", "none", Layers({"/a", "/b"})},
        {"a blank in the mount point and a folder below the file system's root",
         "105 22 0:74 /sub /mnt/with\\040blank rw - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w",
         "/sub", "/mnt/with blank", "overlay", "overlay", Layers({"/u", "/l"})},
        {"a relative layer", "106 22 0:75 / /merged rw - overlay overlay rw,lowerdir=lower,upperdir=/u,workdir=/w",
         "/", "/merged", "overlay", "overlay", std::nullopt},
        {"a relative upper layer", "107 22 0:76 / /merged rw - overlay overlay rw,lowerdir=/l,upperdir=upper,workdir=work",
         "/", "/merged", "overlay", "overlay", std::nullopt},
        {"an escaped blank in a layer", "108 22 0:77 / /merged rw - overlay overlay rw,lowerdir=/lower\\040layer,upperdir=/u,workdir=/w",
         "/", "/merged", "overlay", "overlay", std::nullopt},
        {"an escaped comma in a layer", "109 22 0:78 / /merged rw - overlay overlay rw,lowerdir=/l\\134\\054x,upperdir=/u,workdir=/w",
         "/", "/merged", "overlay", "overlay", std::nullopt},
        {"an upper layer without lower ones", "110 22 0:79 / /merged rw - overlay overlay rw,upperdir=/u,workdir=/w", "/",
         "/merged", "overlay", "overlay", std::nullopt},
        {"optional fields before the separator", "111 22 0:80 / /merged rw shared:7 master:3 - overlay overlay rw,lowerdir=/l",
         "/", "/merged", "overlay", "overlay", Layers({"/l"})},
        {"an ecryptfs home names its lower folder as the source",
         "112 22 0:81 / /home/u rw,nosuid,nodev - ecryptfs /home/.ecryptfs/u/.Private rw,ecryptfs_sig=0123456789abcdef,"
         "ecryptfs_cipher=aes,ecryptfs_key_bytes=16,ecryptfs_unlink_sigs",
         "/", "/home/u", "ecryptfs", "/home/.ecryptfs/u/.Private", std::nullopt},
        {"a FUSE mirror's type carries its daemon's name", "113 22 0:82 / /m rw - fuse.bindfs /home/u/src rw,user_id=0,group_id=0",
         "/", "/m", "fuse.bindfs", "/home/u/src", std::nullopt},
        {"a line cut short", "114 22 0:83 / /cut rw", "/", "/cut", "", "", std::nullopt},
    };
    for (const Case& c : rows) {
        SCOPED_TRACE(c.name);
        auto table = parsed(c.line + "\n");
        // Every row has to yield exactly one entry, even the line cut short, which keeps its root
        // and mount point and has an empty type and source. The check must stop the test, since
        // front() on an empty table is undefined.
        ASSERT_EQ(table.size(), 1u);
        const MountEntry& e = table.front();
        EXPECT_EQ(e.root, c.root);
        EXPECT_EQ(e.point, c.point);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.source, c.source);
        // This runs for the rows of other file systems too: their options name no layers, so the
        // expected answer is the empty optional.
        EXPECT_EQ(del::detail::overlay_layers(e.options), c.layers);
    }
}

TEST_F(DeleteViews, FileSystemsAreJudgedByTheirMountTableType) {
    using Kind = Storage::Kind;
    // The second member of the expected Storage is the type's name, given for Unknown and Overlay
    // and left empty for Itself.
    struct Case {
        const char* name;
        long magic;
        const char* line;  // none: the table has no line for the mount
        Storage expected;
    };
    // The table's type wins over the magic number where there is one: a fuse.sshfs line is Unknown
    // even with ext4's magic. The magic decides only when there is no line or the line ends before
    // its type, and then the name is the general one, "fuse" and not "fuse.something". FUSE as
    // such is Unknown, but fuseblk and virtiofs share its magic and count as Itself, so those two
    // depend on the table being read. ecryptfs likewise is Itself with its line and Unknown
    // without it.
    const std::vector<Case> rows = {
        {"a bindfs mirror", FUSE_SUPER_MAGIC,
         "41 22 0:45 / /home/u/mirror rw,nosuid,nodev - fuse.bindfs /home/u/src rw,user_id=0,group_id=0,default_permissions",
         {Kind::Unknown, "fuse.bindfs"}},
        {"sshfs", FUSE_SUPER_MAGIC, "42 22 0:46 / /home/u/remote rw - fuse.sshfs u@host:/srv rw,user_id=1000,group_id=1000",
         {Kind::Unknown, "fuse.sshfs"}},
        {"a FUSE mount without a subtype", FUSE_SUPER_MAGIC, "43 22 0:47 / /m rw - fuse bindfs rw,user_id=0,group_id=0",
         {Kind::Unknown, "fuse"}},
        {"ntfs-3g on a block device", FUSE_SUPER_MAGIC,
         "44 22 8:3 / /mnt/windows rw,relatime - fuseblk /dev/sda3 rw,user_id=0,group_id=0,allow_other,blksize=4096",
         {Kind::Itself, ""}},
        {"a virtual machine's shared folder", FUSE_SUPER_MAGIC, "45 22 0:48 / /mnt/shared rw,relatime - virtiofs shared rw",
         {Kind::Itself, ""}},
        {"FUSE without a line in the table", FUSE_SUPER_MAGIC, nullptr, {Kind::Unknown, "fuse"}},
        {"FUSE with a line cut before its type", FUSE_SUPER_MAGIC, "46 22 0:49 / /m rw", {Kind::Unknown, "fuse"}},
        {"a mirror the table names on another file system's magic", kExt4Magic,
         "47 22 0:50 / /m rw - fuse.sshfs u@host:/ rw", {Kind::Unknown, "fuse.sshfs"}},
        {"aufs named by the table", kExt4Magic, "48 22 0:51 / / rw - aufs none rw,si=6e3a1b2c", {Kind::Unknown, "aufs"}},
        {"aufs without a line in the table", kAufsMagic, nullptr, {Kind::Unknown, "aufs"}},
        {"an ecryptfs home", ECRYPTFS_SUPER_MAGIC,
         "49 22 0:52 / /home/u rw - ecryptfs /home/.ecryptfs/u/.Private rw,ecryptfs_sig=0123456789abcdef",
         {Kind::Itself, ""}},
        {"ecryptfs without a line in the table", ECRYPTFS_SUPER_MAGIC, nullptr, {Kind::Unknown, "ecryptfs"}},
        {"an overlay", OVERLAYFS_SUPER_MAGIC, "50 22 0:53 / /m rw - overlay overlay rw,lowerdir=/l", {Kind::Overlay, "overlay"}},
        {"an overlay without a line in the table", OVERLAYFS_SUPER_MAGIC, nullptr, {Kind::Overlay, "overlay"}},
        {"ext4", kExt4Magic, "51 1 8:1 / / rw - ext4 /dev/sda1 rw", {Kind::Itself, ""}},
        {"tmpfs without a line in the table", TMPFS_MAGIC, nullptr, {Kind::Itself, ""}},
    };
    for (const Case& c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<MountEntry> table;
        if (c.line) table = parsed(std::string(c.line) + "\n");
        // A null entry stands for a mount the table does not list. The pointer goes into the local
        // table, which has to outlive the call.
        EXPECT_EQ(del::detail::storage_of(c.magic, table.empty() ? nullptr : &table.front()), c.expected);
    }
}

// The fields of the mount table's line for the mount `folder` lies on, as the kernel writes them.
std::vector<std::string> mount_line_of(const fs::path& folder) {
    auto handle = del::detail::path_handle_at(AT_FDCWD, folder.c_str());
    if (!handle) throw std::runtime_error("cannot open " + folder.string());
    // The mount id is read from the open handle, so it belongs to the very folder that was opened
    // and need not be worked out by comparing path prefixes with mount points.
    auto reading = del::detail::read_at(handle->fd.get(), "");
    if (!reading || !reading->mount_id) throw std::runtime_error("no mount id for " + folder.string());
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at blanks is sound because the kernel writes a blank inside a path as \040, so
        // a root or mount point stays one field.
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // The fields used are 0, the mount's id, 3, its root, and 4, its mount point. Requiring
        // more than four lets the caller index them without a check of its own.
        if (fields.size() > 4 && fields[0] == std::to_string(*reading->mount_id)) return fields;
    }
    throw std::runtime_error("no line of the mount table for " + folder.string());
}

// A folder whose mount the recorded table describes as another file system: the folder is judged
// by what the table says, and an overlay's layers that cannot be reached here refuse the folder
// chosen for deletion but not a protected place.
TEST_F(DeleteViews, WhatTheTableSaysOfARealFoldersMount) {
    const fs::path d = row_dir("recorded");
    const fs::path folder = plain(d, "folder");
    // Both layers exist but stay empty, so a layer can be reached without holding the folder.
    const fs::path upper = d / "upper", lower = d / "lower";
    fs::create_directories(upper);
    fs::create_directories(lower);
    const std::vector<std::string> fields = mount_line_of(folder);
    // The folder's place below the folder of the file system that the mount shows, in a layer.
    const std::string& root = fields[3];
    const std::string& point = fields[4];
    // With the mount point /tmp, /tmp/a/folder becomes /a/folder; with / there is no prefix to cut
    // and the whole path stays.
    const std::string rel = point == "/" ? folder.string() : folder.string().substr(point.size());
    // The root matters when the mount shows only a subfolder of its file system: root /sub and rel
    // /a/folder in layer /u give /u/sub/a/folder. The joins can double the separator, which
    // normalised has to fold before the paths are compared.
    auto in_layer = [&](const std::string& layer) { return del::detail::normalised(layer + "/" + root + "/" + rel); };
    // Layers as a container's root shows them: folders of the host, not reachable from inside.
    const std::string hidden = "/var/lib/docker/overlay2/0c5d9e7f-velto-absent";

    using Role = ViewFinder::Role;
    struct Case {
        const char* name;
        std::string rest;  // the line after the mount point
        Role role;
        std::string message;             // empty: these views
        std::vector<std::string> views;  // paths, the folder itself first
    };
    const std::string overlay = "rw - overlay overlay rw,";
    // A chosen folder needs all its layers within reach: the second row has a real upper layer and
    // is still refused for the lower one. An Unknown file system refuses both roles, since no
    // other path can be named for it, while a protected place on an overlay still gets its layer
    // paths, reachable or not. ntfs-3g and ecryptfs add no view beyond the folder itself.
    const std::vector<Case> rows = {
        {"a chosen folder on an overlay whose layers are not reachable",
         overlay + "lowerdir=" + hidden + "/diff,upperdir=" + hidden + "/upper,workdir=" + hidden + "/work", Role::Chosen,
         velto::format(kLayersUnknown, folder.string()), {}},
        {"a chosen folder on an overlay whose lower layer only is not reachable",
         overlay + "lowerdir=" + hidden + "/diff,upperdir=" + upper.string() + ",workdir=/w", Role::Chosen,
         velto::format(kLayersUnknown, folder.string()), {}},
        {"a protected place on an overlay whose layers are not reachable",
         overlay + "lowerdir=" + hidden + "/diff,upperdir=" + hidden + "/upper,workdir=" + hidden + "/work", Role::Place, "",
         {folder.string(), in_layer(hidden + "/upper"), in_layer(hidden + "/diff")}},
        {"a chosen folder on an overlay whose layers are reachable and do not hold it",
         overlay + "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=/w", Role::Chosen, "",
         {folder.string(), in_layer(upper.string()), in_layer(lower.string())}},
        {"a chosen folder on aufs", "rw - aufs none rw,si=6e3a1b2c", Role::Chosen,
         velto::format(kUnknownSource, folder.string(), "aufs"), {}},
        {"a protected place on aufs", "rw - aufs none rw,si=6e3a1b2c", Role::Place,
         velto::format(kUnknownSource, folder.string(), "aufs"), {}},
        {"a protected place on sshfs", "rw - fuse.sshfs u@host:/srv rw,user_id=0,group_id=0", Role::Place,
         velto::format(kUnknownSource, folder.string(), "fuse.sshfs"), {}},
        {"a chosen folder on ntfs-3g", "rw - fuseblk /dev/sda3 rw,user_id=0,group_id=0,blksize=4096", Role::Chosen, "",
         {folder.string()}},
        {"a chosen folder on an ecryptfs home", "rw - ecryptfs /home/.ecryptfs/u/.Private rw,ecryptfs_sig=0123", Role::Chosen,
         "", {folder.string()}},
    };
    int index = 0;
    for (const Case& c : rows) {
        SCOPED_TRACE(c.name);
        const fs::path table = sandbox.root() / ("recorded-" + std::to_string(index++));
        // The id, root and mount point are the real ones, so the line stands for the mount the
        // folder lies on; only the part from the mount options on is the row's own. The table must
        // be written before the finder is given its path.
        write_file(table, fields[0] + " 1 0:99 " + fields[3] + " " + fields[4] + " " + c.rest + "\n");
        ViewFinder finder(table);
        auto views = finder.views(folder.string(), c.role);
        if (!c.message.empty()) {
            ASSERT_FALSE(views) << "accepted";
            EXPECT_EQ(views.error(), c.message);
            continue;
        }
        ASSERT_TRUE(views) << views.error();
        std::vector<std::string> paths;
        for (const View& v : *views) paths.push_back(v.path);
        // The order counts too: the folder, then the upper layer, then the lower one.
        EXPECT_EQ(paths, c.views);
        // Only the folder itself is there to be known by identity.
        EXPECT_FALSE(views->front().chain.empty());
        // The layer paths start at index 1. None exists on disk, as the hidden layers are absent
        // and the real ones empty, so each is known by its path alone and has an empty chain.
        for (std::size_t i = 1; i < views->size(); ++i) EXPECT_TRUE((*views)[i].chain.empty()) << paths[i];
    }
}

}  // namespace
}  // namespace velto
