/*
 * Remembers which identity a repository folder is bound to and keeps that list in a JSON file
 * under the user's configuration folder. Binding stores the folder's canonical path, links
 * resolved, and adds the caller's own spelling as an alias when it differs, so a lookup can still
 * find the record once the folder is gone. Loading checks the whole file before it returns a
 * store. Changes are made on a copy, which is saved through a temporary file and then moved over
 * the live store, so an index from a lookup holds only until the next change.
 */
#include "identity/repo_bindings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "util/atomic_file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/unicode.h"

namespace velto::native_repo_bindings {

namespace fs = std::filesystem;
using json::Json;
using json::View;

std::atomic<std::uint64_t> TEMP_COUNTER{0};

RepoBindingError RepoBindingError::io(fs::path path, const std::error_code& error) {
    return RepoBindingError{Kind::Io, std::move(path), error.message()};
}
RepoBindingError RepoBindingError::corrupt(fs::path path, std::string reason) {
    return RepoBindingError{Kind::Corrupt, std::move(path), std::move(reason)};
}
RepoBindingError RepoBindingError::invalid(std::string message) {
    return RepoBindingError{Kind::Invalid, {}, std::move(message)};
}
RepoBindingError RepoBindingError::unsupported(std::string message) {
    return RepoBindingError{Kind::Unsupported, {}, std::move(message)};
}

std::string RepoBindingError::display() const {
    switch (kind) {
        case Kind::Io: return format("无法读写仓库身份绑定文件 {}：{}", path.string(), detail);
        case Kind::Corrupt:
            return format("仓库身份绑定文件 {} 已损坏：{}（原文件未覆盖）", path.string(), detail);
        case Kind::Invalid: return format("仓库身份绑定无效：{}", detail);
        case Kind::Unsupported: return format("当前平台不支持：{}", detail);
    }
    return detail;
}

namespace {

constexpr const char* kStoreFile = "repository-identities.json";
constexpr std::size_t kMaxDepth = 128;

std::unexpected<RepoBindingError> invalid(std::string message) {
    return std::unexpected(RepoBindingError::invalid(std::move(message)));
}

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// ---------------------------------------------------------------------------------------------
// Reading. A record may also be written as an array of its values in key order.

struct Member {
    const char* key;
    bool required;
};

// The record's members in order, absent ones as none.
Result<std::vector<std::optional<View>>> members(const View& record, std::initializer_list<Member> fields) {
    std::vector<std::optional<View>> out;
    if (record.is_array()) {
        auto items = record.as_array();
        if (!items) return fail(items.error());
        if (items->size() > fields.size()) return fail(record.error(format("数组最多应有 {} 个元素", fields.size())));
        for (View& item : *items) out.emplace_back(std::move(item));
        // A short array is filled up with empty slots: ["/r", "id1"] read as a binding leaves
        // confirmed and aliases absent. A longer one was refused above.
        out.resize(fields.size());
    } else {
        if (auto ok = record.expect_object(); !ok) return fail(ok.error());
        for (const Member& m : fields) {
            auto value = record.optional_field(m.key);
            if (!value) return fail(value.error());
            out.push_back(std::move(*value));
        }
    }
    // Both forms have filled one slot per field by now, so out[i] stays in range. Readers rely on
    // this check when they dereference required slots without asking.
    std::size_t i = 0;
    for (const Member& m : fields) {
        if (m.required && !out[i]) return fail(record.error(format("缺少字段 {}", m.key)));
        ++i;
    }
    return out;
}

Result<Binding> read_binding(const View& v) {
    // The order here gives both the indices used below and the order of the array form, so a new
    // member has to go at the end.
    auto m = members(v, {{"path", true}, {"identityId", true}, {"confirmed", false}, {"aliases", false}});
    if (!m) return fail(m.error());
    Binding b;
    auto path = (*m)[0]->as_string();
    if (!path) return fail(path.error());
    b.path = std::move(*path);
    auto id = (*m)[1]->as_string();
    if (!id) return fail(id.error());
    b.identity_id = std::move(*id);
    if ((*m)[2]) {
        auto confirmed = (*m)[2]->as_bool();
        if (!confirmed) return fail(confirmed.error());
        b.confirmed = *confirmed;
    }
    if ((*m)[3]) {
        auto items = (*m)[3]->as_array();
        if (!items) return fail(items.error());
        auto aliases = json::read_each<std::string>(*items, [](const View& item) { return item.as_string(); });
        if (!aliases) return fail(aliases.error());
        b.aliases = std::move(*aliases);
    }
    return b;
}

Result<StoreFile> read_store_file(std::string_view text) {
    auto doc = json::parse_strict(text, {.max_depth = kMaxDepth});
    if (!doc) return fail(doc.error());
    auto m = members(View::root(*doc), {{"version", true}, {"bindings", false}});
    if (!m) return fail(m.error());
    StoreFile file;
    auto version = (*m)[0]->as_u32();
    if (!version) return fail(version.error());
    file.version = *version;
    if ((*m)[1]) {
        auto items = (*m)[1]->as_array();
        if (!items) return fail(items.error());
        auto bindings = json::read_each<Binding>(*items, read_binding);
        if (!bindings) return fail(bindings.error());
        file.bindings = std::move(*bindings);
    }
    return file;
}

// A path that cannot be resolved, such as a deleted folder, is an ordinary none here, not an
// error.
std::optional<std::string> canonical_text(std::string_view repo_path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(repo_path), ec);
    if (ec) return std::nullopt;
    auto text = path_string(canonical);
    if (!text) return std::nullopt;
    return *text;
}

std::optional<std::size_t> index_of_path(const std::vector<Binding>& bindings, std::string_view path) {
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        if (same_path(bindings[i].path, path)) return i;
    }
    return std::nullopt;
}

bool holds_alias(const Binding& b, std::string_view alias) {
    return std::any_of(b.aliases.begin(), b.aliases.end(), [&](const std::string& a) { return same_path(a, alias); });
}

// Both lookups of a recent-list path; an error of the first is returned.
BindResult<std::set<std::size_t>> indices_named_by(const std::vector<Binding>& bindings, std::string_view path) {
    // The two lookups may name different records. Say record 0 is /a with alias /w, record 1 is
    // /b, and the link /w now leads to /b: the first finds 0 through the alias, the second finds 1
    // by following the link, and the set holds both.
    std::set<std::size_t> found;
    auto recent = RepoBindings::find_recent_record_index(bindings, path);
    if (!recent) return std::unexpected(recent.error());
    if (*recent) found.insert(**recent);
    if (auto index = RepoBindings::find_index(bindings, path)) found.insert(*index);
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

std::expected<fs::path, std::error_code> absolute_lexical(const fs::path& path) {
    // Works on the text alone and follows no link, so it also serves folders that no longer exist;
    // the file system is asked for the current directory at most.
    fs::path full = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return std::unexpected(ec);
        full = cwd / path;
    }
    std::vector<fs::path> parts;
    for (const fs::path& part : full.relative_path()) {
        // Traced for "/w/a/../b/./": w and a are kept, ".." drops a, b is kept, "." and the empty
        // part behind the last slash are skipped, which leaves /w/b.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path result = full.root_path();
    for (const fs::path& part : parts) result /= part;
    return result;
}

BindResult<std::string> path_string(const fs::path& path) {
    if (!unicode::is_valid_utf8(path.native())) return invalid("仓库路径不能转换为 UTF-8");
    return path.native();
}

BindResult<std::string> lexical_path_string(std::string_view path) {
    auto lexical = absolute_lexical(fs::path(path));
    if (!lexical) return std::unexpected(RepoBindingError::io(fs::path(path), lexical.error()));
    return path_string(*lexical);
}

// Exact bytes, so both sides must already be in lexical or canonical form: "/w/a" and "/w/a/"
// differ here.
bool same_path(std::string_view a, std::string_view b) { return a == b; }

std::optional<fs::path> default_store_path() {
    if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "velto" / kStoreFile;
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "velto" / kStoreFile;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The file

std::string serialize(const StoreFile& file) {
    Json root = Json::object();
    root["version"] = file.version;
    Json list = Json::array();
    for (const Binding& b : file.bindings) {
        Json j = Json::object();
        j["path"] = b.path;
        j["identityId"] = b.identity_id;
        j["confirmed"] = b.confirmed;
        j["aliases"] = b.aliases;
        list.push_back(std::move(j));
    }
    root["bindings"] = std::move(list);
    return json::dump_pretty(root);
}

BindResult<void> atomic_write(const fs::path& path, std::string_view bytes) {
    std::string name = path.filename().native();
    if (name.empty() || !unicode::is_valid_utf8(name)) name = "bindings";
    // In process 4242 the first write of the usual file goes through
    // .repository-identities.json.tmp.4242.0 in the same folder, the next one through a name
    // ending in .1; process id and counter together keep writers apart.
    fs::path temp = atomic_file::folder_of(path) /
                    format(".{}.tmp.{}.{}", name, static_cast<long>(::getpid()), TEMP_COUNTER.fetch_add(1));
    auto written = atomic_file::write(path, bytes, temp, atomic_file::TempMode::Exclusive);
    if (!written) return std::unexpected(RepoBindingError::io(written.error().path, written.error().error));
    return {};
}

BindResult<RepoBindings> RepoBindings::load_file(const fs::path& path) {
    RepoBindings store;
    store.path = path;
    auto text = atomic_file::read_file(path);
    if (!text) {
        // No file yet is a normal start: an empty store whose path is already set, so that the
        // first save creates it.
        if (text.error() == std::errc::no_such_file_or_directory) return store;
        return std::unexpected(RepoBindingError::io(path, text.error()));
    }
    auto file = read_store_file(*text);
    if (!file) return std::unexpected(RepoBindingError::corrupt(path, file.error()));
    if (file->version != 1 && file->version != 2) {
        return std::unexpected(RepoBindingError::corrupt(path, format("不支持的数据版本 {}", file->version)));
    }
    std::set<std::string, std::less<>> seen;
    for (Binding& b : file->bindings) {
        // Both versions share one layout, but what a version 1 file says about confirmed is
        // ignored, so its bindings fail is_confirmed_for until bind is called for them.
        if (file->version == 1) b.confirmed = false;
        if (b.path.empty() || b.path.front() != '/') {
            return std::unexpected(RepoBindingError::corrupt(path, "包含无效的仓库路径"));
        }
        if (blank(b.identity_id)) return std::unexpected(RepoBindingError::corrupt(path, "包含空的身份 ID"));
        // index_of_path returns the first match, so a second record of the same path would be out
        // of its reach. Repeated aliases are not refused here; find_recent_record_index reports
        // them.
        if (!seen.insert(b.path).second) {
            return std::unexpected(RepoBindingError::corrupt(path, "包含重复的仓库路径"));
        }
    }
    store.bindings = std::move(file->bindings);
    return store;
}

BindResult<RepoBindings> RepoBindings::load_default() {
    auto path = default_store_path();
    if (!path) return std::unexpected(RepoBindingError::unsupported("无法定位用户配置目录"));
    return load_file(*path);
}

BindResult<void> RepoBindings::save() const {
    if (!writable) return invalid("仓库身份绑定配置处于只读保护状态；请先修复或备份损坏的文件后重启");
    // Writes version 2 whatever was loaded, so a version 1 file is upgraded by its first saved
    // change, with its untouched bindings stored as not confirmed.
    return atomic_write(path, serialize(StoreFile{2, bindings}));
}

// ---------------------------------------------------------------------------------------------
// Changes: each is made on a copy that replaces the live store only once it is on disk.

BindResult<void> RepoBindings::bind(std::string_view repo_path, std::string_view identity_id) {
    if (blank(repo_path) || blank(identity_id)) return invalid("仓库路径和身份 ID 不能为空");
    std::error_code ec;
    // Needs the folder to exist and resolves its links. The result becomes the key of the record,
    // so several spellings of one folder share a record.
    fs::path canonical_path = fs::canonical(fs::path(repo_path), ec);
    if (ec) return std::unexpected(RepoBindingError::io(fs::path(repo_path), ec));
    if (!fs::is_directory(canonical_path, ec)) return invalid("仓库路径必须是目录");
    auto canonical = path_string(canonical_path);
    if (!canonical) return std::unexpected(canonical.error());
    auto lexical_path = absolute_lexical(fs::path(repo_path));
    if (!lexical_path) return std::unexpected(RepoBindingError::io(fs::path(repo_path), lexical_path.error()));
    auto lexical = path_string(*lexical_path);
    if (!lexical) return std::unexpected(lexical.error());

    RepoBindings copy = *this;
    // An alias belongs to the folder it names now.
    for (Binding& b : copy.bindings.edit()) {
        // Say /w led to /a when it was bound and now leads to /b. Binding /w again takes the alias
        // from the record of /a; otherwise both records would hold it and find_recent_record_index
        // would fail on /w.
        if (same_path(b.path, *canonical)) continue;
        std::erase_if(b.aliases, [&](const std::string& a) { return same_path(a, *lexical); });
    }
    // A spelling equal to the canonical path is already found through the main path and needs no
    // alias.
    bool is_alias = !same_path(*lexical, *canonical);
    // Binding again replaces the identity and confirms the record, while its other aliases stay.
    if (auto index = index_of_path(copy.bindings, *canonical)) {
        Binding& b = copy.bindings.edit()[*index];
        b.identity_id = std::string(identity_id);
        b.confirmed = true;
        if (is_alias && !holds_alias(b, *lexical)) b.aliases.push_back(*lexical);
    } else {
        Binding b{*canonical, std::string(identity_id), true, {}};
        if (is_alias) b.aliases.push_back(*lexical);
        copy.bindings.push_back(std::move(b));
    }
    if (auto saved = copy.save(); !saved) return saved;
    *this = std::move(copy);
    return {};
}

BindResult<void> RepoBindings::unbind_identity(std::string_view identity_id) {
    RepoBindings copy = *this;
    std::size_t dropped = std::erase_if(copy.bindings.edit(), [&](const Binding& b) { return b.identity_id == identity_id; });
    // Nothing matched, so no file is written and a read-only store still succeeds.
    if (dropped == 0) return {};
    if (auto saved = copy.save(); !saved) return saved;
    *this = std::move(copy);
    return {};
}

BindResult<void> RepoBindings::remove_recent_record(std::string_view removed_path,
                                                    const std::vector<std::string>& remaining_paths) {
    auto targets = indices_named_by(bindings, removed_path);
    if (!targets) return std::unexpected(targets.error());
    if (targets->empty()) return {};
    auto removed_lexical = lexical_path_string(removed_path);
    if (!removed_lexical) return std::unexpected(removed_lexical.error());

    // Records still named by a remaining path must outlive the removal. Say the recent list holds
    // /b and its alias /w, and /w is removed: the record of /b is protected and loses the alias at
    // most.
    std::set<std::size_t> protected_indices;
    bool still_listed = false;
    for (const std::string& remaining : remaining_paths) {
        auto named = indices_named_by(bindings, remaining);
        if (!named) return std::unexpected(named.error());
        protected_indices.insert(named->begin(), named->end());
        auto lexical = lexical_path_string(remaining);
        if (!lexical) return std::unexpected(lexical.error());
        // True when the same path stays in the list in another spelling, say "/w" beside a removed
        // "/w/"; the alias is then still needed.
        still_listed = still_listed || same_path(*lexical, *removed_lexical);
    }

    RepoBindings copy = *this;
    bool changed = false;
    // From the highest index down, because an erase shifts what follows: with targets 1 and 3,
    // erasing 3 first leaves 1 in place.
    for (auto it = targets->rbegin(); it != targets->rend(); ++it) {
        std::size_t index = *it;
        if (!protected_indices.contains(index)) {
            copy.bindings.erase(copy.bindings.begin() + static_cast<std::ptrdiff_t>(index));
            changed = true;
        } else if (!still_listed) {
            auto& aliases = copy.bindings.edit()[index].aliases;
            changed |= std::erase_if(aliases, [&](const std::string& a) { return same_path(a, *removed_lexical); }) > 0;
        }
    }
    if (!changed) return {};
    if (auto saved = copy.save(); !saved) return saved;
    *this = std::move(copy);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Lookups

std::optional<std::size_t> RepoBindings::find_index(const std::vector<Binding>& bindings, std::string_view repo_path) {
    if (blank(repo_path)) return std::nullopt;
    // While the folder exists, its canonical path alone decides and no alias is consulted: what a
    // link leads to now counts, not what it led to when it was bound.
    std::error_code ec;
    fs::path canonical_path = fs::canonical(fs::path(repo_path), ec);
    if (!ec) {
        auto canonical = path_string(canonical_path);
        if (!canonical) return std::nullopt;
        return index_of_path(bindings, *canonical);
    }
    // The folder cannot be resolved, perhaps because it was deleted, so the written path is
    // compared with main paths and aliases, and the first record that has it wins.
    auto lexical = lexical_path_string(repo_path);
    if (!lexical) return std::nullopt;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        if (same_path(bindings[i].path, *lexical) || holds_alias(bindings[i], *lexical)) return i;
    }
    return std::nullopt;
}

BindResult<std::optional<std::size_t>> RepoBindings::find_recent_record_index(const std::vector<Binding>& bindings,
                                                                             std::string_view recent_path) {
    if (blank(recent_path)) return std::optional<std::size_t>();
    auto lexical = lexical_path_string(recent_path);
    if (!lexical) return std::unexpected(lexical.error());
    // In contrast to find_index, the recorded spelling comes first here: main path, then alias,
    // then the folder the path leads to now. A link that was pointed elsewhere thus still finds
    // the record it was bound under.
    if (auto index = index_of_path(bindings, *lexical)) return index;

    std::optional<std::size_t> by_alias;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        if (!holds_alias(bindings[i], *lexical)) continue;
        // With two claimants, picking one could change the wrong record, so the caller gets an
        // error.
        if (by_alias) return invalid("仓库路径对应多条旧关联，请先检查仓库身份配置");
        by_alias = i;
    }
    if (by_alias) return by_alias;

    if (auto canonical = canonical_text(recent_path)) return index_of_path(bindings, *canonical);
    return std::optional<std::size_t>();
}

bool RepoBindings::is_confirmed_for(std::string_view repo_path, std::string_view identity_id) const {
    auto index = find_index(bindings, repo_path);
    // A record with the right identity that is not confirmed does not count, nor does a path
    // without a record.
    return index && bindings[*index].confirmed && bindings[*index].identity_id == identity_id;
}

std::vector<std::string> RepoBindings::repository_paths() const {
    std::vector<std::string> paths;
    paths.reserve(bindings.size());
    for (const Binding& b : bindings) paths.push_back(b.path);
    return paths;
}

}  // namespace velto::native_repo_bindings
