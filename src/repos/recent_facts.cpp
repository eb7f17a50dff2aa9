// The table of recent-entry facts: readings off the GUI thread, bindings resolved on it.
#include "repos/recent_facts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "util/thread.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;
using native_repo_bindings::Binding;

namespace {

// Counted from the start of a path's last reading, not from its arrival.
constexpr auto kReadPause = std::chrono::seconds(1);
// A batch silent for this long is taken to hang on its current path; the paths behind it go to
// a new batch, so one dead mount delays only itself.
constexpr auto kSilentBatch = std::chrono::seconds(1);
// Abandoned batches count too. As `start_readings` runs only one batch that is not abandoned at a
// time, this bounds how many stuck ones can pile up beside it.
constexpr std::size_t kMaxBatches = 4;

// None for a blank path or one without a lexical form; `BindingIndex::find` then has no key and
// names no binding.
std::optional<std::string> lexical_text(const std::string& path) {
    if (unicode::trim(path).empty()) return std::nullopt;
    auto lexical = native_repo_bindings::lexical_path_string(path);
    if (!lexical) return std::nullopt;
    return *lexical;
}

// What a path is taken to be before its first reading: not there, looked up by its lexical form
// (which is what the bindings hold for an entry the program itself recorded).
PathFacts unread(const std::string& path) {
    // `resolved` stays false, so a binding can be found by this lexical form before the file
    // system has answered.
    PathFacts facts;
    facts.lexical = lexical_text(path);
    return facts;
}

}  // namespace

// Every file system call takes an error code, so a failure becomes a false flag and not an
// exception on the probe thread.
PathFacts read_path_facts(const std::string& path) {
    PathFacts facts;
    std::error_code ec;
    const fs::path folder(path);
    facts.folder = fs::is_directory(folder, ec) && !ec;
    if (facts.folder) {
        bool found = fs::exists(folder / ".git", ec);
        facts.has_git = found && !ec;
    }
    if (unicode::trim(path).empty()) return facts;  // names no binding
    fs::path canonical = fs::canonical(folder, ec);
    if (!ec) {
        // Set even where the canonical path has no text form. The lookup then finds no binding and
        // does not fall back to the lexical form.
        facts.resolved = true;
        if (auto text = native_repo_bindings::path_string(canonical)) facts.canonical = std::move(*text);
        return facts;
    }
    facts.lexical = lexical_text(path);
    return facts;
}

// ---------------------------------------------------------------------------------------------
// Bindings by path

void BindingIndex::rebuild(const std::vector<Binding>& bindings) {
    // `try_emplace` keeps the first binding for a text, so the lowest index wins. If binding 0 has
    // the alias "/b" and binding 1 the path "/b", `by_path_` gives 1 for "/b" and
    // `by_path_or_alias_` gives 0.
    by_path_.clear();
    by_path_or_alias_.clear();
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        by_path_.try_emplace(bindings[i].path, i);
        by_path_or_alias_.try_emplace(bindings[i].path, i);
        for (const std::string& alias : bindings[i].aliases) by_path_or_alias_.try_emplace(alias, i);
    }
}

std::optional<std::size_t> BindingIndex::find(const PathFacts& facts) const {
    // Aliases count only for a path that does not resolve; a resolved one must equal a binding's
    // own path.
    const auto& map = facts.resolved ? by_path_ : by_path_or_alias_;
    const std::optional<std::string>& key = facts.resolved ? facts.canonical : facts.lexical;
    if (!key) return std::nullopt;
    auto it = map.find(*key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// The table

RecentFacts::RecentFacts() : RecentFacts(Options{}) {}

RecentFacts::RecentFacts(Options options) : options_(std::move(options)) {
    if (!options_.reader) options_.reader = read_path_facts;
}

const RecentEntryFacts* RecentFacts::find(const std::string& path) const {
    auto it = slots_.find(path);
    return it == slots_.end() ? nullptr : &it->second.facts;
}

// Finished readings come in first and bindings are resolved last, once, however many of the steps
// marked them stale. Until that last step the entries may hold indexes into the previous bindings,
// so nothing should read them in between.
void RecentFacts::update(const RevisionedList<std::string>& recent, std::span<const std::string> extra,
                         const RevisionedList<Binding>& bindings, Instant now) {
    take_readings(now);

    // The list is compared by revision and copied only on a change; the extra paths carry no
    // revision and are compared by content.
    if (recent.revision() != list_revision_ || !std::equal(extra.begin(), extra.end(), extra_.begin(), extra_.end())) {
        list_revision_ = recent.revision();
        list_ = recent;
        extra_.assign(extra.begin(), extra.end());
        listed_ = std::unordered_set<std::string>(list_.begin(), list_.end());
        std::unordered_set<std::string> tracked = listed_;
        tracked.insert(extra_.begin(), extra_.end());
        // Paths that stay tracked keep their facts and reading times. A reading that arrives later
        // for an erased path is dropped in `store`.
        std::erase_if(slots_, [&](const auto& item) { return !tracked.contains(item.first); });
        for (const std::string& path : tracked) {
            // A new slot has no `read_at`, which makes it due at once; clearing `next_due_` below
            // lets this same frame look at it.
            if (slots_.try_emplace(path).second) slots_[path].facts.path = unread(path);
        }
        bindings_stale_ = true;
        ++version_;
        ++list_version_;
        next_due_.reset();
    }
    if (bindings.revision() != bindings_revision_) {
        bindings_revision_ = bindings.revision();
        bindings_ = bindings;
        index_.rebuild(bindings_);
        bindings_stale_ = true;
        ++version_;
    }

    start_readings(now);
    if (bindings_stale_) resolve_bindings();
}

void RecentFacts::take_readings(Instant now) {
    for (std::size_t i = 0; i < batches_.size();) {
        Batch& batch = batches_[i];
        bool finished = false;
        for (;;) {
            auto message = batch.receiver.try_recv();
            if (message.status == RecvStatus::Empty) break;
            if (message.status == RecvStatus::Disconnected) {
                // A thread that ended early leaves its remaining paths due again.
                for (const std::string& path : batch.pending) {
                    if (auto slot = slots_.find(path); slot != slots_.end()) {
                        slot->second.in_flight = false;
                        slot->second.read_at.reset();
                    }
                }
                next_due_.reset();
                finished = true;
                break;
            }
            Reading& reading = *message.value;
            batch.last_heard = now;
            // The thread reads and sends in the order of `pending`, so the front is the path it is
            // working on.
            if (!batch.pending.empty() && batch.pending.front() == reading.path) batch.pending.pop_front();
            if (auto slot = slots_.find(reading.path); slot != slots_.end()) {
                slot->second.in_flight = false;
                // `start_readings` leaves paths in flight out of its next due time, so an arrival
                // has to make it look again.
                next_due_.reset();
            }
            store(reading.path, std::move(reading.facts));
            // An abandoned batch is heard out for its stuck path only; dropping its receiver stops it.
            if (batch.pending.empty()) {
                finished = true;
                break;
            }
        }
        if (!finished && !batch.abandoned && batch.pending.size() > 1 && now - batch.last_heard >= kSilentBatch) {
            batch.abandoned = true;
            // Taking paths from the back leaves the front one, on which the thread hangs: of A, B,
            // C, first C and then B become due again and A stays in flight.
            while (batch.pending.size() > 1) {
                if (auto slot = slots_.find(batch.pending.back()); slot != slots_.end()) {
                    slot->second.in_flight = false;
                    slot->second.read_at.reset();
                }
                batch.pending.pop_back();
            }
            next_due_.reset();
        }
        if (finished) {
            // The last batch moves into the gap and `i` stays, so the moved batch is examined
            // next.
            batches_[i] = std::move(batches_.back());
            batches_.pop_back();
        } else {
            ++i;
        }
    }
}

void RecentFacts::store(const std::string& path, PathFacts facts) {
    auto slot = slots_.find(path);
    if (slot == slots_.end()) return;  // left the list meanwhile
    RecentEntryFacts& entry = slot->second.facts;
    // An unchanged reading leaves the version alone, so whatever is keyed on it sees no change.
    // The first reading counts even if it equals the guess made by `unread`.
    if (entry.known && entry.path == facts) return;
    entry.known = true;
    entry.path = std::move(facts);
    bindings_stale_ = true;
    ++version_;
}

void RecentFacts::start_readings(Instant now) {
    if (next_due_ && now < *next_due_) return;
    std::vector<std::string> due;
    Instant next = Instant::max();
    // Collects the due paths and the earliest time at which another falls due: a path read at 10.0
    // s and seen at 10.4 s sets 11.0 s.
    auto consider = [&](const std::string& path) {
        auto slot = slots_.find(path);
        if (slot == slots_.end()) return;
        Slot& s = slot->second;
        if (s.in_flight) return;  // its reading's arrival looks again
        if (s.read_at && now - *s.read_at < kReadPause) {
            next = std::min(next, *s.read_at + kReadPause);
            return;
        }
        // Also keeps a path that is both listed and extra from being taken twice, since its second
        // visit falls within the pause.
        s.read_at = now;
        due.push_back(path);
        next = std::min(next, now + kReadPause);
    };
    // List order first, so the rows at the top are read first.
    for (const std::string& path : list_) consider(path);
    for (const std::string& path : extra_) consider(path);
    // Stays at the maximum when every path is in flight; an arrival, an abandoned or ended batch,
    // or a changed list clears it.
    next_due_ = next;
    if (due.empty()) return;

    if (options_.read_inline) {
        for (const std::string& path : due) store(path, options_.reader(path));
        return;
    }
    const bool healthy_batch_runs =
        std::any_of(batches_.begin(), batches_.end(), [](const Batch& b) { return !b.abandoned; });
    if (healthy_batch_runs || batches_.size() >= kMaxBatches) {
        // `consider` has already stamped these paths as read; without undoing that they would sit
        // out a pause for a reading that never began.
        for (const std::string& path : due) slots_[path].read_at.reset();  // still due next frame
        next_due_.reset();
        return;
    }
    auto [sender, receiver] = make_channel<Reading>();
    for (const std::string& path : due) slots_[path].in_flight = true;
    // The batch copies the paths here, before the lambda below moves `due` away.
    batches_.push_back(Batch{std::move(receiver), std::deque<std::string>(due.begin(), due.end()), now, false});
    // A thread that cannot start drops its sender: the next frame sees the batch disconnected.
    (void)spawn_detached(
        Work::Reads,
        [sender = std::move(sender), reader = options_.reader, paths = std::move(due)] {
            // The thread works on its own copies of the reader and the paths and touches no member
            // of the table; results travel only through the channel. A failed send ends it early.
            for (const std::string& path : paths) {
                if (!sender.send(Reading{path, reader(path)})) return;
            }
        },
        nullptr);
}

void RecentFacts::resolve_bindings() {
    bindings_stale_ = false;
    for (auto& [path, slot] : slots_) {
        RecentEntryFacts& entry = slot.facts;
        std::optional<std::size_t> binding = index_.find(entry.path);
        std::optional<std::string> identity;
        if (binding) identity = bindings_[*binding].identity_id;
        bool confirmed = binding && bindings_[*binding].confirmed;
        // A moved index counts as a change too: removing an earlier binding can turn index 3 into
        // 2 with the same identity, and readers must not keep the old one.
        if (binding == entry.binding && identity == entry.identity && confirmed == entry.confirmed) continue;
        entry.binding = binding;
        entry.identity = std::move(identity);
        entry.confirmed = confirmed;
        ++version_;
    }
}

}  // namespace velto
