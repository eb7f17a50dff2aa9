#include "git/graph.h"

#include <algorithm>
#include <cstring>

#include "git/snapshot.h"

namespace velto {

namespace {

struct OpenLane {
    std::uint64_t key;  // first bytes of the commit id: most comparisons end here
    LaneId id;
};

std::uint64_t key_of(std::string_view id) {
    std::uint64_t key = 0;
    std::memcpy(&key, id.data(), std::min<std::size_t>(id.size(), sizeof key));
    return key ^ id.size();
}

class Layout {
public:
    explicit Layout(std::vector<std::string_view>& names) : names_(names) {}

    std::size_t find(std::string_view id) const {
        const std::uint64_t key = key_of(id);
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].key == key && names_[open[i].id] == id) return i;
        }
        return npos;
    }
    OpenLane lane_for(std::string_view id) {
        names_.push_back(id);
        return {key_of(id), static_cast<LaneId>(names_.size() - 1)};
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<OpenLane> open;

private:
    std::vector<std::string_view>& names_;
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
    Layout layout(result.names_);
    auto& open = layout.open;

    for (const Commit& commit : commits) {
        std::size_t lane = layout.find(commit.hash);
        if (lane == Layout::npos) {
            open.push_back(layout.lane_for(commit.hash));
            lane = open.size() - 1;
        }
        GraphRows::Row row{result.lanes_.size(), result.parents_.size(), static_cast<std::uint32_t>(open.size()), 0,
                           static_cast<std::uint32_t>(lane)};
        for (const OpenLane& l : open) result.lanes_.push_back(l.id);

        // The first new parent takes over the commit's column; further new parents (the other
        // sides of a merge) follow right of it and push later lanes to the right.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(lane));
        std::size_t insert_at = lane;
        for (std::string_view parent : commit.parents) {
            if (layout.find(parent) != Layout::npos) continue;
            open.insert(open.begin() + static_cast<std::ptrdiff_t>(insert_at), layout.lane_for(parent));
            ++insert_at;
        }
        for (std::string_view parent : commit.parents) result.parents_.push_back(layout.find(parent));
        row.after_len = static_cast<std::uint32_t>(open.size());
        result.rows_.push_back(row);
    }
    // The last row's `after` has no following row to share storage with.
    for (const OpenLane& l : open) result.lanes_.push_back(l.id);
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
