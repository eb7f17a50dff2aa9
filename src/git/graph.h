#pragma once
// Commit-graph lanes for the history table, and the branch tips for its labels.
//
// The layout is computed in one pass over the commits in log order, keeping the open lanes, each
// waiting for one commit id. Inside, a lane is an integer; a row's lanes are views into one flat
// array, so laying out 10^6 commits copies no id text. The views point into the commits given
// (a CommitList or Snapshot keeps them alive) and into the GraphRows they came from.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/commit_log.h"

namespace velto {

struct Snapshot;

using LaneId = std::uint32_t;

// The open lanes at one edge of a row, left to right. Element i is the full commit id that lane i
// waits for; id(i) is the lane's integer identity (a lane that continues keeps its id).
class LaneList {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;
        iterator() = default;
        iterator(const LaneId* at, const std::string_view* names) : at_(at), names_(names) {}
        std::string_view operator*() const { return names_[*at_]; }
        iterator& operator++() { ++at_; return *this; }
        iterator operator++(int) { iterator o = *this; ++at_; return o; }
        difference_type operator-(const iterator& o) const { return at_ - o.at_; }
        bool operator==(const iterator& o) const { return at_ == o.at_; }

    private:
        const LaneId* at_ = nullptr;
        const std::string_view* names_ = nullptr;
    };

    LaneList() = default;
    LaneList(std::span<const LaneId> ids, const std::string_view* names) : ids_(ids), names_(names) {}
    std::size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    std::string_view operator[](std::size_t i) const { return names_[ids_[i]]; }
    LaneId id(std::size_t i) const { return ids_[i]; }
    std::span<const LaneId> ids() const { return ids_; }
    iterator begin() const { return {ids_.data(), names_}; }
    iterator end() const { return {ids_.data() + ids_.size(), names_}; }
    std::vector<std::string> to_vector() const { return {begin(), end()}; }

private:
    std::span<const LaneId> ids_;
    const std::string_view* names_ = nullptr;
};

// The layout of one history row.
struct GraphRow {
    LaneList before;                         // open lanes as the row begins
    std::span<const std::size_t> parent_lanes;  // per parent, in parent order: its column in `after`
    LaneList after;                          // open lanes as the row ends
    std::size_t lane = 0;                    // the commit's own column, an index into `before`
};

class GraphRows {
public:
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    GraphRow operator[](std::size_t i) const;
    // The commit id a lane waits for.
    std::string_view lane_commit(LaneId id) const { return names_[id]; }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = GraphRow;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const GraphRows* rows, std::size_t i) : rows_(rows), i_(i) {}
        GraphRow operator*() const { return (*rows_)[i_]; }
        iterator& operator++() { ++i_; return *this; }
        iterator operator++(int) { iterator o = *this; ++i_; return o; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const GraphRows* rows_ = nullptr;
        std::size_t i_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, rows_.size()}; }

private:
    friend GraphRows graph_rows(std::span<const Commit> commits);
    struct Row {
        std::uint64_t before_at;   // into lanes_
        std::uint64_t parents_at;  // into parents_
        std::uint32_t before_len;
        std::uint32_t after_len;   // `after` starts where the next row's `before` starts
        std::uint32_t lane;
    };
    std::vector<std::string_view> names_;  // lane id → commit id it waits for
    std::vector<LaneId> lanes_;            // each row's `before`, back to back, then the last `after`
    std::vector<std::size_t> parents_;
    std::vector<Row> rows_;
};

// One row per commit, same order. `commits` newest first, as Snapshot::commits or a part of it.
GraphRows graph_rows(std::span<const Commit> commits);

// Every local and remote-tracking branch with its tip, sorted by name (then id) in byte order;
// a local and a remote-tracking branch of equal name and tip keep the local one first.
std::vector<std::pair<std::string, std::string>> branch_tips(const Snapshot& snap);

// The history page's index from commit id to commit, over Snapshot::commits.
std::unordered_map<std::string_view, const Commit*> reachable_commits(const Snapshot& snap);

}  // namespace velto
