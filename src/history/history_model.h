#pragma once
// What the history table shows: the commits reachable from the branch scope, narrowed by the
// author search, and their lanes. Walking 10^6 commits, filtering them and laying out their lanes
// takes a good part of a second, so none of it happens in a frame: one model is kept, keyed by the
// commit list it indexes (CommitList::same_data), the scope, the remote switch and the search, and
// a new one is built on a thread of its own when the key changes. What depends only on the list
// (the id index, parents and authors as numbers, the branch labels) or only on the scope (the walk
// and its lanes) is handed on from the model before.
//
// Rows are indices into the model's commit list. They mean the same commits in the snapshot on
// screen only while its list is the model's (`Model::shows`); otherwise the table waits for the
// model of the new list.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "branches/branch_tree.h"
#include "git/graph.h"
#include "git/id_map.h"
#include "git/snapshot.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/result.h"

namespace velto::history_model {

using native_branch_tree::BranchScope;

inline constexpr std::uint32_t kNone = CommitIndex::npos;
// A search starts once its text has rested this long, so typing a name builds one model, not one
// per letter.
inline constexpr std::chrono::milliseconds kSearchDebounce{150};

// The author search as it filters: trimmed of white space and lower-cased.
std::string normalize_search(std::string_view query);

struct Key {
    CommitList commits;  // its identity only
    BranchScope scope;
    bool include_remote = true;
    std::string search;  // normalized

    // The same commits before the search: list, scope and remote switch.
    bool same_scope(const Key& other) const {
        return commits.same_data(other.commits) && scope == other.scope && include_remote == other.include_remote;
    }
    bool operator==(const Key& other) const { return same_scope(other) && search == other.search; }
};

// Built once per commit list.
struct ListIndex {
    CommitIndex ids;
    std::vector<std::uint32_t> parent_at;  // commit i's parents are parents[parent_at[i] .. parent_at[i + 1])
    std::vector<std::uint32_t> parents;    // a commit index, or kNone for a parent outside the list
    std::vector<std::uint32_t> author_of;  // per commit, an index into `authors`
    std::vector<std::string> authors;      // each distinct author text, lower-cased
};
std::shared_ptr<const ListIndex> index_list(const CommitList& commits);

// The branch labels: a detached HEAD first, then every tip in name order, and where each commit's
// tips are in that list.
struct Labels {
    struct Tip {
        std::string name;    // as the label draws it: git's bytes decoded, never handed back to git
        std::string id;
        bool local = false;  // a local branch or HEAD (shown also with the remote switch off)
    };
    std::vector<Tip> tips;
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_commit;
    std::span<const std::uint32_t> of(std::string_view commit) const {
        auto it = by_commit.find(commit);
        return it == by_commit.end() ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(it->second);
    }
};
std::shared_ptr<const Labels> label_tips(const Snapshot& snapshot);

// Rows in display order (indices into the commit list) and their lanes.
struct Rows {
    std::vector<std::uint32_t> rows;
    GraphRows lanes;
    // Per commit of the list, its position in `rows` or kNone: a new model finds the commit the
    // user was looking at without walking the rows on the GUI thread.
    std::vector<std::uint32_t> row_of;
};
// Fills `rows.row_of` for a list of `commits` commits.
void index_rows(Rows& rows, std::size_t commits);

// The commits reachable from `tips` over parents, in list order.
std::vector<std::uint32_t> reachable_rows(const ListIndex& index, std::size_t commits, std::span<const std::string> tips);
// The rows of `scope` whose author contains `search` (normalized, not empty), laid out so that each
// links to its nearest shown ancestors and to nothing else. A hidden commit passes its first
// parent's nearest shown ancestor on; a shown commit links, for each of its parents, to that
// parent's (or to the parent itself when it is shown). A chain that ends without a shown commit
// links to nothing: a lane held open to the end of the list would say that history continues
// where the search shows none.
Rows search_rows(const CommitList& commits, const ListIndex& index, const Rows& scope, std::string_view search);

struct Model {
    Key key;
    SnapshotPtr snapshot;  // the snapshot the model was built from; its commits are key.commits
    std::shared_ptr<const ListIndex> index;
    std::shared_ptr<const Labels> labels;
    std::shared_ptr<const Rows> scope;  // the scope before the search
    std::shared_ptr<const Rows> shown;  // the scope itself without a search

    std::span<const std::uint32_t> rows() const { return shown->rows; }
    // The position in rows() of commit `commit` of the list, or kNone when it is not shown.
    std::uint32_t row_of(std::uint32_t commit) const {
        return commit < shown->row_of.size() ? shown->row_of[commit] : kNone;
    }
    const GraphRows& lanes() const { return shown->lanes; }
    // Whether the rows index `snapshot`'s commits.
    bool shows(const Snapshot& other) const { return key.commits.same_data(other.commits); }
};
using ModelPtr = std::shared_ptr<const Model>;

// Builds the model of `key` (whose commits are `snapshot`'s), reusing what `previous` has for the
// same list or scope. Runs on any thread; reads only its arguments.
ModelPtr build(SnapshotPtr snapshot, Key key, ModelPtr previous);

// The page's side: the model shown, the build under way and the search's resting time.
struct Slot {
    ModelPtr model;
    std::optional<Key> building;
    std::optional<Receiver<Result<ModelPtr>>> receiver;
    std::string typed;  // the normalized search last seen, and since when
    Instant typed_at{};
};

}  // namespace velto::history_model
