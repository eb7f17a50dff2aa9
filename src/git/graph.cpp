#include "git/graph.h"

#include <algorithm>
#include <cstring>

#include "git/snapshot.h"

namespace velto {

namespace {

std::uint64_t key_of(std::string_view id) {
    std::uint64_t key = 0;
    std::memcpy(&key, id.data(), std::min<std::size_t>(id.size(), sizeof key));
    return key ^ id.size();
}

// The open lanes as two parallel arrays: the keys (first bytes of the id each lane waits for),
// where most comparisons end, and the lane ids, which are copied whole into every row.
class OpenLanes {
public:
    explicit OpenLanes(std::vector<std::string_view>& names) : names_(names) {}

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t find(std::string_view id) const {
        const std::uint64_t key = key_of(id);
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key && names_[ids_[i]] == id) return i;
        }
        return npos;
    }
    // Opens a new lane waiting for `id` at position `at`.
    void open(std::size_t at, std::string_view id) {
        names_.push_back(id);
        keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at), key_of(id));
        ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(at), static_cast<LaneId>(names_.size() - 1));
    }
    void close(std::size_t at) {
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at));
        ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t size() const { return ids_.size(); }
    void append_ids_to(std::vector<LaneId>& out) const { out.insert(out.end(), ids_.begin(), ids_.end()); }

private:
    std::vector<std::string_view>& names_;
    std::vector<std::uint64_t> keys_;
    std::vector<LaneId> ids_;
};

}  // namespace

GraphRow GraphRows::operator[](std::size_t i) const {
    const Row& row = rows_[i];
    const std::uint64_t after_at = i + 1 < rows_.size() ? rows_[i + 1].before_at : row.before_at + row.before_len;
    const std::uint64_t parents_end = i + 1 < rows_.size() ? rows_[i + 1].parents_at : parents_.size();
    GraphRow out;
    out.before = LaneList({lanes_.data() + row.before_at, row.before_len}, names_.data());
    out.parent_lanes = {parents_.data() + row.parents_at, static_cast<std::size_t>(parents_end - row.parents_at)};
    out.after = LaneList({lanes_.data() + after_at, row.after_len}, names_.data());
    out.lane = row.lane;
    return out;
}

GraphRows graph_rows(std::span<const Commit> commits) {
    GraphRows result;
    result.rows_.reserve(commits.size());
    result.names_.reserve(commits.size() + 16);
    result.parents_.reserve(commits.size() + commits.size() / 8);
    OpenLanes open(result.names_);

    for (const Commit& commit : commits) {
        std::size_t lane = open.find(commit.hash);
        if (lane == OpenLanes::npos) {
            lane = open.size();
            open.open(lane, commit.hash);
        }
        GraphRows::Row row{result.lanes_.size(), result.parents_.size(), static_cast<std::uint32_t>(open.size()), 0,
                           static_cast<std::uint32_t>(lane)};
        if (result.lanes_.capacity() - result.lanes_.size() < open.size()) {
            // Grow for the rows still to come at today's width instead of doubling blindly.
            std::size_t left = commits.size() - result.rows_.size();
            result.lanes_.reserve(result.lanes_.size() + std::max(result.lanes_.size(), left * (open.size() + 1)));
        }
        open.append_ids_to(result.lanes_);

        // The first new parent takes over the commit's column; further new parents (the other
        // sides of a merge) follow right of it and push later lanes to the right.
        open.close(lane);
        std::size_t insert_at = lane;
        for (std::string_view parent : commit.parents) {
            if (open.find(parent) != OpenLanes::npos) continue;
            open.open(insert_at++, parent);
        }
        for (std::string_view parent : commit.parents) result.parents_.push_back(open.find(parent));
        row.after_len = static_cast<std::uint32_t>(open.size());
        result.rows_.push_back(row);
    }
    // The last row's `after` has no following row to share storage with.
    open.append_ids_to(result.lanes_);
    return result;
}

std::vector<std::pair<std::string, std::string>> branch_tips(const Snapshot& snap) {
    std::vector<std::pair<std::string, std::string>> tips;
    tips.reserve(snap.local_heads.size() + snap.remote_branches.size());
    for (const auto& [name, id] : snap.local_heads) tips.emplace_back(name, id);
    for (const auto& [name, remote] : snap.remote_branches) tips.emplace_back(name, remote.oid);
    std::stable_sort(tips.begin(), tips.end());
    return tips;
}

std::unordered_map<std::string_view, const Commit*> reachable_commits(const Snapshot& snap) {
    std::unordered_map<std::string_view, const Commit*> index;
    index.reserve(snap.commits.size());
    for (const Commit& c : snap.commits) index.emplace(c.hash, &c);
    return index;
}

}  // namespace velto
