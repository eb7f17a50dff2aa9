#include "git/graph.h"

#include <algorithm>
#include <limits>

#include "git/id_map.h"
#include "git/snapshot.h"

namespace velto {

namespace {

constexpr LaneId kNil = std::numeric_limits<LaneId>::max();

std::atomic<std::uint64_t> g_layouts{0};

// The open lanes in their order, as a doubly linked list over lane ids: closing a lane and opening
// its parents where it stood costs the same at any width.
class LaneOrder {
public:
    void reserve(std::size_t lanes) {
        prev_.reserve(lanes);
        next_.reserve(lanes);
    }
    // A new lane (ids come in order) placed before `anchor`, or at the right end for kNil.
    void open_before(LaneId id, LaneId anchor) {
        prev_.push_back(kNil);
        next_.push_back(kNil);
        const LaneId before = anchor == kNil ? tail_ : prev_[anchor];
        prev_[id] = before;
        next_[id] = anchor;
        (before == kNil ? head_ : next_[before]) = id;
        (anchor == kNil ? tail_ : prev_[anchor]) = id;
        ++size_;
    }
    // Closes the lane; answers the lane that followed it.
    LaneId close(LaneId id) {
        const LaneId before = prev_[id], after = next_[id];
        (before == kNil ? head_ : next_[before]) = after;
        (after == kNil ? tail_ : prev_[after]) = before;
        --size_;
        return after;
    }
    std::size_t size() const { return size_; }
    void append_to(std::vector<LaneId>& out) const {
        for (LaneId id = head_; id != kNil; id = next_[id]) out.push_back(id);
    }

private:
    std::vector<LaneId> prev_, next_;
    LaneId head_ = kNil, tail_ = kNil;
    std::size_t size_ = 0;
};

class CommitSource final : public GraphSource {
public:
    explicit CommitSource(std::span<const Commit> commits) : commits_(commits) {}
    std::size_t size() const override { return commits_.size(); }
    std::string_view id(std::size_t row) const override { return commits_[row].hash; }
    void parents(std::size_t row, std::vector<std::string_view>& out) const override {
        for (std::string_view p : commits_[row].parents) out.push_back(p);
    }

private:
    std::span<const Commit> commits_;
};

std::size_t position_of(const std::vector<LaneId>& lanes, LaneId id) {
    return static_cast<std::size_t>(std::find(lanes.begin(), lanes.end(), id) - lanes.begin());
}

}  // namespace

GraphRows graph_rows(const GraphSource& source, GraphOptions options) {
    GraphRows result;
    result.serial_ = ++g_layouts;
    const std::size_t count = source.size();
    result.rows_.reserve(count);
    result.names_.reserve(count + 16);
    result.parents_.reserve(count + count / 8);
    IdMap<LaneId> waiting;  // the id each open lane waits for → that lane
    LaneOrder order;
    order.reserve(count + 16);
    std::vector<std::string_view> parents;
    std::size_t since_checkpoint = 0;
    const std::size_t min_gap = std::max<std::size_t>(options.checkpoint_rows, 1);

    for (std::size_t row = 0; row < count; ++row) {
        if (row == 0 || (since_checkpoint >= min_gap && since_checkpoint * 4 >= order.size())) {
            result.checkpoints_.push_back({row, result.cells_.size(), order.size()});
            order.append_to(result.cells_);
            since_checkpoint = 0;
        }
        ++since_checkpoint;

        const LaneId fresh = static_cast<LaneId>(result.names_.size());
        const std::string_view id = source.id(row);
        LaneId own;
        if (!waiting.take(id, own)) {
            // No earlier row waits for this commit (a branch tip): a lane opens at the right end.
            own = fresh;
            result.names_.push_back(id);
            order.open_before(own, kNil);
        }
        result.width_ = std::max(result.width_, order.size());

        // The first new parent takes over the commit's column; further new parents (the other
        // sides of a merge) follow right of it and push later lanes to the right.
        const LaneId anchor = order.close(own);
        result.rows_.push_back({result.parents_.size(), own, fresh});
        parents.clear();
        source.parents(row, parents);
        for (std::string_view parent : parents) {
            if (const LaneId* lane = waiting.find(parent)) {
                result.parents_.push_back(*lane);
                continue;
            }
            const LaneId lane = static_cast<LaneId>(result.names_.size());
            result.names_.push_back(parent);
            waiting.insert(parent, lane);
            order.open_before(lane, anchor);
            result.parents_.push_back(lane);
        }
        result.width_ = std::max(result.width_, order.size());
    }
    result.names_.shrink_to_fit();
    result.parents_.shrink_to_fit();
    return result;
}

GraphRows graph_rows(std::span<const Commit> commits, GraphOptions options) {
    return graph_rows(CommitSource(commits), options);
}

std::size_t GraphRows::bytes() const {
    return names_.capacity() * sizeof(std::string_view) + rows_.capacity() * sizeof(Row) +
           parents_.capacity() * sizeof(LaneId) + checkpoints_.capacity() * sizeof(Checkpoint) +
           cells_.capacity() * sizeof(LaneId);
}

void GraphWindow::load(const GraphRows& rows, std::size_t first, std::size_t last) {
    last = std::min(last, rows.size());
    first = std::min(first, last);
    const bool same_layout = rows_ == &rows && serial_ == rows.serial_;
    if (same_layout && first == first_ && last == last_) return;

    // Start from the checkpoint at or before `first`, or from where the last load ended when that
    // is nearer.
    std::vector<LaneId> lanes;
    std::size_t row = 0;
    if (!rows.checkpoints_.empty()) {
        auto cp = std::upper_bound(rows.checkpoints_.begin(), rows.checkpoints_.end(), first,
                                   [](std::size_t r, const GraphRows::Checkpoint& c) { return r < c.row; });
        --cp;
        row = cp->row;
        if (same_layout && last_ <= first && last_ > row) {
            row = last_;
            lanes = std::move(resume_);
        } else {
            lanes.assign(rows.cells_.begin() + static_cast<std::ptrdiff_t>(cp->at),
                         rows.cells_.begin() + static_cast<std::ptrdiff_t>(cp->at + cp->size));
        }
    }
    rows_ = &rows;
    serial_ = rows.serial_;
    first_ = first;
    last_ = last;
    cells_.clear();
    parents_.clear();
    window_.clear();

    for (; row < last; ++row) {
        const GraphRows::Row& r = rows.rows_[row];
        const std::uint64_t parents_end = row + 1 < rows.rows_.size() ? rows.rows_[row + 1].parents_at : rows.parents_.size();
        const std::span<const LaneId> parent_ids(rows.parents_.data() + r.parents_at, parents_end - r.parents_at);
        std::size_t lane;
        if (r.own >= r.fresh) {
            lanes.push_back(r.own);
            lane = lanes.size() - 1;
        } else {
            lane = position_of(lanes, r.own);
        }
        const bool shown = row >= first;
        if (shown) {
            window_.push_back({cells_.size(), parents_.size(), static_cast<std::uint32_t>(lanes.size()), 0,
                               static_cast<std::uint32_t>(lane)});
            cells_.insert(cells_.end(), lanes.begin(), lanes.end());
        }
        lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(lane));
        // The lanes this row opened for its parents have the next ids, in the order they opened; a
        // parent named twice opens one lane.
        std::size_t insert_at = lane;
        LaneId next_new = r.own >= r.fresh ? r.fresh + 1 : r.fresh;
        for (LaneId p : parent_ids) {
            if (p != next_new) continue;
            lanes.insert(lanes.begin() + static_cast<std::ptrdiff_t>(insert_at++), p);
            ++next_new;
        }
        if (shown) {
            for (LaneId p : parent_ids) parents_.push_back(position_of(lanes, p));
            window_.back().after_len = static_cast<std::uint32_t>(lanes.size());
        }
    }
    // The last row's `after`; every other row's `after` is the start of the next row's `before`.
    cells_.insert(cells_.end(), lanes.begin(), lanes.end());
    resume_ = std::move(lanes);
}

GraphRow GraphWindow::operator[](std::size_t row) const {
    const std::size_t i = row - first_;
    const Row& r = window_[i];
    const std::size_t after_at = i + 1 < window_.size() ? window_[i + 1].before_at : r.before_at + r.before_len;
    const std::size_t parents_end = i + 1 < window_.size() ? window_[i + 1].parents_at : parents_.size();
    const std::string_view* names = rows_->names_.data();
    GraphRow out;
    out.before = LaneList({cells_.data() + r.before_at, r.before_len}, names);
    out.parent_lanes = {parents_.data() + r.parents_at, parents_end - r.parents_at};
    out.after = LaneList({cells_.data() + after_at, r.after_len}, names);
    out.lane = r.lane;
    return out;
}

std::vector<std::pair<std::string, std::string>> branch_tips(const Snapshot& snap) {
    std::vector<std::pair<std::string, std::string>> tips;
    tips.reserve(snap.local_heads.size() + snap.remote_branches.size());
    for (const auto& [name, id] : snap.local_heads) tips.emplace_back(name, id);
    for (const auto& [name, remote] : snap.remote_branches) tips.emplace_back(name, remote.oid);
    std::stable_sort(tips.begin(), tips.end());
    return tips;
}

}  // namespace velto
