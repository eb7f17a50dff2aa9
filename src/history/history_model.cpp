/*
 * Turns a commit list into the rows and lanes a history table draws, working on commit indices
 * rather than hashes. build() runs the steps in order: number the parents and authors, collect the
 * branch labels, walk from the scope's tips, then filter by author. Each step reads the results of
 * the one before, and a previous model's results are taken over where the key shows they still
 * hold. The two graph sources present either the true parents or the links bridging hidden commits
 * to the same lane layout.
 */
#include "history/history_model.h"

#include <algorithm>

#include "util/unicode.h"

namespace velto::history_model {

namespace {

// Rows of a commit list with their own parents.
class ScopeSource final : public GraphSource {
public:
    ScopeSource(const CommitList& commits, std::span<const std::uint32_t> rows) : commits_(commits), rows_(rows) {}
    std::size_t size() const override { return rows_.size(); }
    std::string_view id(std::size_t row) const override { return commits_[rows_[row]].hash; }
    // Passes on parents that the list lacks as well, so the layout sees that history continues
    // past the last loaded commit.
    void parents(std::size_t row, std::vector<std::string_view>& out) const override {
        for (std::string_view p : commits_[rows_[row]].parents) out.push_back(p);
    }

private:
    const CommitList& commits_;
    std::span<const std::uint32_t> rows_;
};

// Rows of a commit list linked to other commits of it.
class LinkedSource final : public GraphSource {
public:
    // `link_at` is indexed by row and needs one entry more than `rows`; `links` holds commit
    // indices. Everything is borrowed and must outlive the source.
    LinkedSource(const CommitList& commits, std::span<const std::uint32_t> rows, std::span<const std::uint32_t> link_at,
                 std::span<const std::uint32_t> links)
        : commits_(commits), rows_(rows), link_at_(link_at), links_(links) {}
    std::size_t size() const override { return rows_.size(); }
    std::string_view id(std::size_t row) const override { return commits_[rows_[row]].hash; }
    void parents(std::size_t row, std::vector<std::string_view>& out) const override {
        for (std::uint32_t i = link_at_[row]; i < link_at_[row + 1]; ++i) out.push_back(commits_[links_[i]].hash);
    }

private:
    const CommitList& commits_;
    std::span<const std::uint32_t> rows_, link_at_, links_;
};

}  // namespace

// Author texts are lower-cased by the same function, so a plain substring search ignores case. A
// query of white space alone becomes empty, which build() takes as no search.
std::string normalize_search(std::string_view query) { return unicode::to_lower(unicode::trim(query)); }

// Parents lie in one flat array: commits with 1, 2 and 0 parents give parent_at 0, 1, 3, 3.
std::shared_ptr<const ListIndex> index_list(const CommitList& commits) {
    auto out = std::make_shared<ListIndex>();
    const std::size_t n = commits.size();
    out->ids = CommitIndex(commits.span());
    out->parent_at.reserve(n + 1);
    out->parents.reserve(n + n / 8);
    out->author_of.reserve(n);
    IdMap<std::uint32_t> authors(64);
    for (const Commit& c : commits) {
        out->parent_at.push_back(static_cast<std::uint32_t>(out->parents.size()));
        for (std::string_view p : c.parents) out->parents.push_back(out->ids.find(p));
        // Authors are told apart by their exact text, so two spellings differing only in case get
        // separate numbers with equal lower-cased text.
        if (const std::uint32_t* a = authors.find(c.author)) {
            out->author_of.push_back(*a);
            continue;
        }
        const auto a = static_cast<std::uint32_t>(out->authors.size());
        authors.insert(c.author, a);
        out->authors.push_back(unicode::to_lower(c.author));
        out->author_of.push_back(a);
    }
    // The closing entry lets the last commit's range be read as [i, i + 1) like the others.
    out->parent_at.push_back(static_cast<std::uint32_t>(out->parents.size()));
    return out;
}

std::shared_ptr<const Labels> label_tips(const Snapshot& snapshot) {
    auto out = std::make_shared<Labels>();
    // A detached HEAD is named where it stands, first on its row as git's own decorations put it:
    // on no branch, nothing else there would say which commit is checked out.
    if (snapshot.head && snapshot.detached()) out->tips.push_back({"HEAD", *snapshot.head, true});
    for (auto& [name, id] : branch_tips(snapshot)) {
        // Looked up by git's own bytes, before the lossy decoding that could change the name.
        const bool local = snapshot.local_heads.contains(name);
        out->tips.push_back({unicode::from_utf8_lossy(name), std::move(id), local});
    }
    // The views below point into the tips, which no longer move.
    for (std::size_t i = 0; i < out->tips.size(); ++i) {
        out->by_commit[out->tips[i].id].push_back(static_cast<std::uint32_t>(i));
    }
    return out;
}

// Depth-first over an explicit stack, so a long history cannot exhaust the call stack. Tips not in
// the list are skipped, and the final scan restores list order. `commits` must be the size of the
// indexed list.
std::vector<std::uint32_t> reachable_rows(const ListIndex& index, std::size_t commits, std::span<const std::string> tips) {
    std::vector<std::uint8_t> seen(commits, 0);
    std::vector<std::uint32_t> stack;
    for (const std::string& tip : tips) {
        const std::uint32_t c = index.ids.find(tip);
        if (c != kNone) stack.push_back(c);
    }
    std::size_t count = 0;
    while (!stack.empty()) {
        const std::uint32_t c = stack.back();
        stack.pop_back();
        // Two children can both push a parent before it is popped.
        if (seen[c]) continue;
        seen[c] = 1;
        ++count;
        for (std::uint32_t i = index.parent_at[c]; i < index.parent_at[c + 1]; ++i) {
            if (index.parents[i] != kNone && !seen[index.parents[i]]) stack.push_back(index.parents[i]);
        }
    }
    std::vector<std::uint32_t> rows;
    rows.reserve(count);
    for (std::size_t c = 0; c < commits; ++c) {
        if (seen[c]) rows.push_back(static_cast<std::uint32_t>(c));
    }
    return rows;
}

// Leaves row_of empty; the caller fills it with index_rows(). With commits 0 to 3 in one line and
// only 0 and 3 matching, nearest becomes 0, 3, 3, 3, so 0 links straight to 3.
Rows search_rows(const CommitList& commits, const ListIndex& index, const Rows& scope, std::string_view search) {
    // Matched once per distinct author, leaving one lookup per commit.
    std::vector<std::uint8_t> author_matches(index.authors.size());
    for (std::size_t a = 0; a < index.authors.size(); ++a) {
        author_matches[a] = index.authors[a].find(search) != std::string::npos;
    }
    auto shown = [&](std::uint32_t c) { return author_matches[index.author_of[c]] != 0; };

    // Oldest first, so a commit's first parent (later in the list) is settled before the commit.
    // A parent earlier in the list than its child (no log order git writes) links to nothing.
    std::vector<std::uint32_t> nearest(commits.size(), kNone);
    for (auto it = scope.rows.rbegin(); it != scope.rows.rend(); ++it) {
        const std::uint32_t c = *it;
        if (shown(c)) {
            nearest[c] = c;
        } else if (index.parent_at[c] < index.parent_at[c + 1]) {
            const std::uint32_t first = index.parents[index.parent_at[c]];
            if (first != kNone && first > c) nearest[c] = nearest[first];
        }
    }

    Rows out;
    // One entry per shown row, not per commit.
    std::vector<std::uint32_t> link_at{0};
    std::vector<std::uint32_t> links;
    for (std::uint32_t c : scope.rows) {
        if (!shown(c)) continue;
        out.rows.push_back(c);
        const std::size_t start = links.size();
        for (std::uint32_t i = index.parent_at[c]; i < index.parent_at[c + 1]; ++i) {
            const std::uint32_t p = index.parents[i];
            // nearest[p] is never below p, so each link made here points further down the list.
            if (p == kNone || p <= c || nearest[p] == kNone) continue;
            const std::uint32_t target = nearest[p];
            // Both parents of a merge may lead to the same shown ancestor; only this commit's own
            // links are compared, so it gets one line there.
            if (std::find(links.begin() + static_cast<std::ptrdiff_t>(start), links.end(), target) == links.end()) {
                links.push_back(target);
            }
        }
        link_at.push_back(static_cast<std::uint32_t>(links.size()));
    }
    out.lanes = graph_rows(LinkedSource(commits, out.rows, link_at, links));
    return out;
}

// Rows {2, 5} of 6 commits give row_of[2] = 0, row_of[5] = 1 and kNone elsewhere. Each row must be
// below `commits`, as the writes are unchecked.
void index_rows(Rows& rows, std::size_t commits) {
    rows.row_of.assign(commits, kNone);
    for (std::size_t r = 0; r < rows.rows.size(); ++r) rows.row_of[rows.rows[r]] = static_cast<std::uint32_t>(r);
}

ModelPtr build(SnapshotPtr snapshot, Key key, ModelPtr previous) {
    auto model = std::make_shared<Model>();
    const bool same_list = previous && previous->key.commits.same_data(key.commits);
    // The same list comes back only while every ref and HEAD are as they were (the snapshot's log
    // cache), so its labels and walks still hold.
    model->index = same_list ? previous->index : index_list(key.commits);
    model->labels = same_list ? previous->labels : label_tips(*snapshot);
    // same_scope() includes the list's identity, so the old row indices still mean the same
    // commits.
    if (previous && previous->key.same_scope(key)) {
        model->scope = previous->scope;
    } else {
        auto scope = std::make_shared<Rows>();
        scope->rows = reachable_rows(*model->index, key.commits.size(), key.scope.tips(*snapshot, key.include_remote));
        scope->lanes = graph_rows(ScopeSource(key.commits, scope->rows));
        index_rows(*scope, key.commits.size());
        model->scope = std::move(scope);
    }
    if (key.search.empty()) {
        model->shown = model->scope;
    } else if (previous && previous->key == key) {
        model->shown = previous->shown;
    } else {
        // Filters the whole scope, not the rows shown before, so shortening the search brings
        // commits back.
        auto shown = std::make_shared<Rows>(search_rows(key.commits, *model->index, *model->scope, key.search));
        index_rows(*shown, key.commits.size());
        model->shown = std::move(shown);
    }
    // Moved last, since the steps above still read the key and the snapshot.
    model->key = std::move(key);
    model->snapshot = std::move(snapshot);
    return model;
}

}  // namespace velto::history_model
