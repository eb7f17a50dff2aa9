#pragma once
// Which identity each repository belongs to, kept in "repository-identities.json". A binding is
// keyed by the canonical path of the repository folder; the lexical paths under which the user
// reached the same folder (a symbolic link, an old recent-list entry) are kept as aliases so the
// record is still found when the folder has gone or moved. Paths are compared as exact bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/revisioned_list.h"

namespace velto::native_repo_bindings {

struct RepoBindingError {
    enum class Kind { Io, Corrupt, Invalid, Unsupported };

    Kind kind = Kind::Invalid;
    std::filesystem::path path;  // Io and Corrupt
    std::string detail;          // Io: the operating system's message; Corrupt: reason; else message

    static RepoBindingError io(std::filesystem::path path, const std::error_code& error);
    static RepoBindingError corrupt(std::filesystem::path path, std::string reason);
    static RepoBindingError invalid(std::string message);
    static RepoBindingError unsupported(std::string message);

    std::string display() const;
    bool operator==(const RepoBindingError&) const = default;
};

template <class T>
using BindResult = std::expected<T, RepoBindingError>;

struct Binding {
    std::string path;  // canonical absolute path of the repository folder
    std::string identity_id;
    // Made or renewed by a successful remote-access probe; never true for a version-1 file.
    bool confirmed = false;
    std::vector<std::string> aliases;

    bool operator==(const Binding&) const = default;
};

// The file's top-level object.
struct StoreFile {
    std::uint32_t version = 2;
    std::vector<Binding> bindings;
};

// Makes the temporary file names of saves within one process distinct.
extern std::atomic<std::uint64_t> TEMP_COUNTER;

// "$APPDATA/velto/repository-identities.json" or "$HOME/.config/velto/repository-identities.json".
std::optional<std::filesystem::path> default_store_path();

struct RepoBindings {
    std::filesystem::path path;
    // Every change raises its revision, so readers that follow the bindings compare only that.
    RevisionedList<Binding> bindings;
    // False for the stand-by store after a failed load: every save is refused.
    bool writable = true;

    static BindResult<RepoBindings> load_default();
    // The load of `load_default` for a given file.
    static BindResult<RepoBindings> load_file(const std::filesystem::path& path);

    BindResult<void> save() const;
    // Records a confirmed binding of the folder to the identity (replacing another identity's).
    BindResult<void> bind(std::string_view repo_path, std::string_view identity_id);
    // By canonical path while the folder exists; otherwise by lexical path against paths and aliases.
    static std::optional<std::size_t> find_index(const std::vector<Binding>& bindings,
                                                 std::string_view repo_path);
    bool is_confirmed_for(std::string_view repo_path, std::string_view identity_id) const;
    BindResult<void> unbind_identity(std::string_view identity_id);
    // The binding a recent-list entry names (by lexical path, alias, then canonical path).
    static BindResult<std::optional<std::size_t>> find_recent_record_index(
        const std::vector<Binding>& bindings, std::string_view recent_path);
    // Drops the bindings only the removed recent entry used; when a remaining entry still names
    // one, only the removed path's alias goes.
    BindResult<void> remove_recent_record(std::string_view removed_path,
                                          const std::vector<std::string>& remaining_paths);
    std::vector<std::string> repository_paths() const;
};

// Made absolute against the working folder and cleaned of ".", ".." and repeated separators,
// without following links.
std::expected<std::filesystem::path, std::error_code> absolute_lexical(const std::filesystem::path& path);
BindResult<std::string> path_string(const std::filesystem::path& path);
BindResult<std::string> lexical_path_string(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// Exclusive temporary ".{name}.tmp.{pid}.{counter}", flushed, renamed over `path`.
BindResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// The exact text a save writes.
std::string serialize(const StoreFile& file);

}  // namespace velto::native_repo_bindings
