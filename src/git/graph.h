#pragma once
// Commit-graph lanes for the history table, and the branch tips for its labels.
//
// The layout is computed in one pass over the commits in log order, keeping the open lanes, each
// waiting for one commit id. Inside, a lane is an integer that stays the same while the lane
// continues. A history with many long-lived lanes (thousands of fetched pull-request heads forking
// from old commits) is thousands of lanes wide for most of its rows, so no row keeps its lanes:
// each row keeps only what it changed (its own lane and its parents' lanes), and every so many
// rows a checkpoint keeps the whole list of open lanes. `GraphWindow` rebuilds the rows on screen
// from the nearest checkpoint. The lookups of the pass go through a hash table of the open lanes
// and a linked list of their order, so a row costs the same however wide the graph is.
#include <atomic>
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
    LaneList before;                            // open lanes as the row begins
    std::span<const std::size_t> parent_lanes;  // per parent, in parent order: its column in `after`
    LaneList after;                             // open lanes as the row ends
    std::size_t lane = 0;                       // the commit's own column, an index into `before`

    // The column in `after` of the lane at column `b` of `before` (b != lane): the lanes left of
    // the commit keep their columns, those right of it shift by the parents that opened.
    std::size_t continued(std::size_t b) const { return b < lane ? b : b - 1 + (after.size() + 1 - before.size()); }
};

// What to lay out: one row per commit, in log order, with its id and its parents' ids. The views
// must outlive the GraphRows made from them.
class GraphSource {
public:
    virtual std::size_t size() const = 0;
    virtual std::string_view id(std::size_t row) const = 0;
    // Appends the row's parent ids, in parent order.
    virtual void parents(std::size_t row, std::vector<std::string_view>& out) const = 0;

protected:
    ~GraphSource() = default;
};

struct GraphOptions {
    // Rows at least between two checkpoints; wider layouts space them further (a quarter of the
    // width), so the checkpoints never hold more lane ids than four per row.
    std::size_t checkpoint_rows = 64;
};

class GraphRows {
public:
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // The most lanes any row begins or ends with; 0 without rows.
    std::size_t width() const { return width_; }
    // Memory the layout holds.
    std::size_t bytes() const;

private:
    friend GraphRows graph_rows(const GraphSource& source, GraphOptions options);
    friend class GraphWindow;
    struct Row {
        std::uint64_t parents_at;  // into parents_; the next row's value ends the range
        LaneId own;                // the commit's lane
        LaneId fresh;              // the first lane id this row opened: ids from here on are new
    };
    struct Checkpoint {
        std::uint64_t row;  // the open lanes as this row begins (before a lane of its own is added)
        std::uint64_t at;   // into cells_
        std::uint64_t size;
    };
    std::uint64_t serial_ = 0;             // tells windows one layout from another
    std::vector<std::string_view> names_;  // lane id → commit id it waits for
    std::vector<Row> rows_;
    std::vector<LaneId> parents_;          // lane of each parent, row after row
    std::vector<Checkpoint> checkpoints_;
    std::vector<LaneId> cells_;
    std::size_t width_ = 0;
};

// Rows of a layout rebuilt whole, for the part of the table on screen. Moving the range forwards
// continues from where the last one ended; anything else starts from the nearest checkpoint.
class GraphWindow {
public:
    // Rows [first, last) of `rows` (clamped to its size). The rows read from the window stay valid
    // until the next load; `rows` must outlive them.
    void load(const GraphRows& rows, std::size_t first, std::size_t last);
    std::size_t first() const { return first_; }
    std::size_t last() const { return last_; }
    // `row` is an index into the layout, first <= row < last.
    GraphRow operator[](std::size_t row) const;

private:
    struct Row {
        std::size_t before_at;
        std::size_t parents_at;
        std::uint32_t before_len;
        std::uint32_t after_len;
        std::uint32_t lane;
    };
    const GraphRows* rows_ = nullptr;
    std::uint64_t serial_ = 0;
    std::size_t first_ = 0, last_ = 0;
    std::vector<LaneId> cells_;  // each row's `before`, then the last row's `after`
    std::vector<std::size_t> parents_;
    std::vector<Row> window_;
    std::vector<LaneId> resume_;  // the open lanes as row `last_` begins
};

GraphRows graph_rows(const GraphSource& source, GraphOptions options = {});
// One row per commit, same order. `commits` newest first, as Snapshot::commits or a part of it.
GraphRows graph_rows(std::span<const Commit> commits, GraphOptions options = {});

// Every local and remote-tracking branch with its tip, sorted by name (then id) in byte order;
// a local and a remote-tracking branch of equal name and tip keep the local one first.
std::vector<std::pair<std::string, std::string>> branch_tips(const Snapshot& snap);

}  // namespace velto
