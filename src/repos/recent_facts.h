#pragma once
// What the file system says about each recent entry, and which binding it names, kept in one
// table that the frame reads instead of asking the file system. With hundreds of entries the
// sidebar rows, the status badges, the visible list and the check and counter walks would
// otherwise stat and canonicalise every path many times per frame, and one entry on a hung
// network mount would freeze the window.
//
// The folder facts are read off the GUI thread, at most once a second per path and at once for a
// path that joins the list; the binding of each entry is worked out again on the GUI thread
// whenever the list, the bindings or an entry's folder facts change, through an index of the
// bindings by path (no file system access). Readers see the last facts that arrived: a folder
// that vanished shows as gone within about a second.
//
// Use: the owner calls `update` once per frame with the list, the extra paths it wants tracked
// (the open repository) and the bindings; everyone else only calls `find`, `contains` and
// `version`. A path that has not been read yet has `known` false and counts as having no ".git".
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "identity/repo_bindings.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/revisioned_list.h"

namespace velto {

// One reading of a path, as `recent_repo_has_git_metadata` and `RepoBindings::find_index` would
// see it.
struct PathFacts {
    bool folder = false;   // an existing folder, links followed
    bool has_git = false;  // a folder holding an entry ".git" whose metadata can be read
    // Whether the path resolves; `canonical` is then its canonical text (none when that is not
    // UTF-8, which no binding can name). An unresolvable path is looked up by `lexical`, its
    // absolute form without ".", ".." and repeated separators (none for a blank path).
    bool resolved = false;
    std::optional<std::string> canonical;
    std::optional<std::string> lexical;
    bool operator==(const PathFacts&) const = default;
};

// Reads the file system; the default reader of the table's probe threads.
PathFacts read_path_facts(const std::string& path);

struct RecentEntryFacts {
    bool known = false;  // read at least once
    PathFacts path;
    // The index into the bindings that `RepoBindings::find_index` gives (valid for the bindings
    // of the last `update`), with that binding's identity and confirmed flag.
    std::optional<std::size_t> binding;
    std::optional<std::string> identity;
    bool confirmed = false;

    bool has_git() const { return known && path.has_git; }
    // The binding is confirmed and of `identity_id`, as `RepoBindings::is_confirmed_for` says.
    bool confirmed_for(std::string_view identity_id) const { return confirmed && identity && *identity == identity_id; }
};

// The bindings indexed by path: the first binding holding a path as its own path, and the first
// holding it as its own path or as an alias, the two lookups `find_index` makes.
class BindingIndex {
public:
    void rebuild(const std::vector<native_repo_bindings::Binding>& bindings);
    std::optional<std::size_t> find(const PathFacts& facts) const;

private:
    std::unordered_map<std::string, std::size_t> by_path_;
    std::unordered_map<std::string, std::size_t> by_path_or_alias_;
};

class RecentFacts {
public:
    using Reader = std::function<PathFacts(const std::string&)>;
    struct Options {
        // Tests read on the calling thread, so a frame sees what the file system holds now.
        bool read_inline = false;
        Reader reader;  // none = read_path_facts
    };

    RecentFacts();
    explicit RecentFacts(Options options);

    // Once per frame, on the GUI thread; never waits. Takes in what the probe threads read,
    // notices a changed list or bindings by their revisions, and starts reading the paths that
    // are due.
    void update(const RevisionedList<std::string>& recent, std::span<const std::string> extra,
                const RevisionedList<native_repo_bindings::Binding>& bindings, Instant now);

    // The facts of a tracked path (a list entry or an extra path); none for any other path.
    const RecentEntryFacts* find(const std::string& path) const;
    // Whether the path is an entry of the list `update` saw last (byte for byte).
    bool contains(const std::string& path) const { return listed_.contains(path); }
    // Raised whenever the list, the bindings or any entry's facts change.
    std::uint64_t version() const { return version_; }
    // Raised whenever the list or the extra paths change.
    std::uint64_t list_version() const { return list_version_; }

private:
    struct Reading {
        std::string path;
        PathFacts facts;
    };
    struct Batch {
        Receiver<Reading> receiver;
        std::deque<std::string> pending;  // in reading order
        Instant last_heard{};
        bool abandoned = false;
    };
    struct Slot {
        RecentEntryFacts facts;
        std::optional<Instant> read_at;  // start of the last reading
        bool in_flight = false;
    };

    void take_readings(Instant now);
    void store(const std::string& path, PathFacts facts);
    void start_readings(Instant now);
    void resolve_bindings();

    Options options_;
    std::vector<std::string> list_;
    std::vector<std::string> extra_;
    std::vector<native_repo_bindings::Binding> bindings_;
    // The revisions of the list and the bindings that were last taken in.
    std::optional<std::uint64_t> list_revision_;
    std::optional<std::uint64_t> bindings_revision_;
    BindingIndex index_;
    std::unordered_map<std::string, Slot> slots_;
    std::unordered_set<std::string> listed_;
    std::vector<Batch> batches_;
    std::uint64_t version_ = 0;
    std::uint64_t list_version_ = 0;
    // No path is due before this: frames in between do not look at every path.
    std::optional<Instant> next_due_;
    bool bindings_stale_ = true;
};

}  // namespace velto
