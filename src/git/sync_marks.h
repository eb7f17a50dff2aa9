#pragma once
// Which commits of the history are still to pull (only on the upstream) and still to push (only on
// the local branch). Read while a snapshot is built; any doubt gives a fixed notice instead.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velto {

// Lets id sets be searched with the views a CommitList hands out, without building strings.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace velto

namespace velto::native_sync_marks {

inline constexpr const char* kNotice = "提交同步标注暂不可用，请刷新仓库后重试。";

struct IncomingCommits {
    IdSet remote_only;                 // reachable from the upstream, not from HEAD (to pull)
    IdSet local_only;                  // reachable from HEAD, not from the upstream (to push)
    std::optional<std::string> notice; // set only when the marks could not be computed

    bool operator==(const IncomingCommits&) const = default;
};

// Never fails: a git failure, or a branch or upstream that no longer is what the status named,
// gives both sets empty and the notice.
IncomingCommits read(const std::filesystem::path& root, const std::string& branch,
                     const std::optional<std::string>& head, const std::optional<std::string>& upstream,
                     bool ab_known);

}  // namespace velto::native_sync_marks
