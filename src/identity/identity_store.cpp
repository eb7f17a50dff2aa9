// The identity store file "identities-v3.json" and the migration from the two older files.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "identity/identity.h"
#include "util/atomic_file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/unicode.h"

namespace velto::native_identity {

namespace fs = std::filesystem;
using json::Json;
using json::View;

namespace {

constexpr const char* kStoreFile = "identities-v3.json";
constexpr const char* kV2File = "identities-v2.json";
constexpr const char* kV1File = "identities.json";

std::unexpected<IdentityError> corrupt(const fs::path& path, std::string reason) {
    return std::unexpected(IdentityError::corrupt(path, std::move(reason)));
}

// Reads a store file as UTF-8 text; anything unreadable is an `Io` failure of that path.
IdResult<std::string> read_text(const fs::path& path) {
    auto text = atomic_file::read_file(path);
    if (!text) return std::unexpected(IdentityError::io(path, text.error()));
    if (!unicode::is_valid_utf8(*text)) {
        return std::unexpected(IdentityError::io(path, std::string("文件内容不是有效的 UTF-8 文本")));
    }
    return std::move(*text);
}

// Present: true; absent (no such file): false; not even that can be told: `Io`.
IdResult<bool> present(const fs::path& path) {
    auto exists = atomic_file::file_exists(path);
    if (!exists) return std::unexpected(IdentityError::io(path, exists.error()));
    return *exists;
}

Result<AuthEntry> read_entry(const View& v) {
    auto url = v.string_field("url");
    if (!url) return fail(url.error());
    auto username = v.string_field("username");
    if (!username) return fail(username.error());
    auto legacy = v.bool_field_or("legacyVaultKey", false);
    if (!legacy) return fail(legacy.error());
    return AuthEntry{std::move(*url), std::move(*username), *legacy};
}

Result<std::vector<AuthEntry>> read_entries(const View& profile, std::string_view key) {
    auto items = profile.array_field_or_empty(key);
    if (!items) return fail(items.error());
    return json::read_each<AuthEntry>(*items, read_entry);
}

Result<IdentityProfile> read_profile(const View& v) {
    IdentityProfile p;
    struct Text {
        const char* key;
        std::string* out;
        bool required;
    } texts[] = {
        {"id", &p.id, true},
        {"label", &p.label, true},
        {"name", &p.name, true},
        {"email", &p.email, true},
        {"authUrl", &p.auth_url, false},
        {"authUsername", &p.auth_username, false},
    };
    // The targets point into p, so the table must not outlive it. Rows are read in order and the
    // first bad one is reported; a missing authUrl or authUsername becomes an empty string, which
    // fold_legacy_pairs takes as no pair.
    for (const Text& t : texts) {
        auto value = t.required ? v.string_field(t.key) : v.string_field_or(t.key, "");
        if (!value) return fail(value.error());
        *t.out = std::move(*value);
    }
    auto entries = read_entries(v, "authEntries");
    if (!entries) return fail(entries.error());
    p.auth_entries = std::move(*entries);
    auto pending = read_entries(v, "pendingTokenDeletes");
    if (!pending) return fail(pending.error());
    p.pending_token_deletes = std::move(*pending);
    return p;
}

struct ParsedFile {
    std::uint32_t version = 0;
    std::optional<std::string> active_id;
    std::vector<IdentityProfile> profiles;
};

// Checks the shape of the file only: the version is handed back for load_file to compare. As the
// profiles are read before that comparison, a file of another version with malformed profiles is
// reported for the malformed part.
Result<ParsedFile> read_store_text(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    View root = View::root(*doc);
    ParsedFile parsed;
    auto version = root.field("version");
    if (!version) return fail(version.error());
    auto number = version->as_u32();
    if (!number) return fail(number.error());
    parsed.version = *number;

    auto active = root.optional_field("active_id");
    if (!active) return fail(active.error());
    // serialize_store writes null when no identity is active, so null reads the same as a missing
    // member.
    if (*active && !(*active)->is_null()) {
        auto id = (*active)->as_string();
        if (!id) return fail(id.error());
        parsed.active_id = std::move(*id);
    }

    auto items = root.array_field_or_empty("profiles");
    if (!items) return fail(items.error());
    auto profiles = json::read_each<IdentityProfile>(*items, read_profile);
    if (!profiles) return fail(profiles.error());
    parsed.profiles = std::move(*profiles);
    return parsed;
}

Json entry_json(const AuthEntry& e) {
    Json j = Json::object();
    j["url"] = e.url;
    j["username"] = e.username;
    j["legacyVaultKey"] = e.legacy_vault_key;
    return j;
}

Json entries_json(const std::vector<AuthEntry>& entries) {
    Json list = Json::array();
    for (const AuthEntry& e : entries) list.push_back(entry_json(e));
    return list;
}

Json profile_json(const IdentityProfile& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["label"] = p.label;
    j["name"] = p.name;
    j["email"] = p.email;
    j["authUrl"] = p.auth_url;
    j["authUsername"] = p.auth_username;
    j["authEntries"] = entries_json(p.auth_entries);
    // Left out when empty; read_profile turns the missing list back into an empty one, so nothing
    // is lost on the way through the file.
    if (!p.pending_token_deletes.empty()) j["pendingTokenDeletes"] = entries_json(p.pending_token_deletes);
    return j;
}

// Folds each profile's single legacy pair into its entry list; the effective entries stay the same.
void fold_legacy_pairs(std::vector<IdentityProfile>& profiles) {
    for (IdentityProfile& p : profiles) {
        // Half a pair makes no entry; it stays in its fields as it was read.
        if (p.auth_url.empty() || p.auth_username.empty()) continue;
        // The true flag keeps the entry tied to the legacy keychain item after the two fields are
        // cleared.
        AuthEntry legacy{p.auth_url, p.auth_username, true};
        bool covered = false;
        for (const AuthEntry& e : p.auth_entries) {
            if (entries_equivalent(e, legacy)) {
                covered = true;
                break;
            }
        }
        // If the list already has an equivalent entry, that one stays untouched, its own legacy
        // flag included. The pair is cleared either way, so running the fold again changes
        // nothing.
        if (!covered) p.auth_entries.push_back(std::move(legacy));
        p.auth_url.clear();
        p.auth_username.clear();
    }
}

// Reads version 1 as a bare array of label, name and email; the ids and the active identity have
// to be worked out here. Anything unreadable or invalid ends the migration before the first write.
IdResult<IdentityStore> migrate_v1(const fs::path& old_path, const fs::path& store_path) {
    auto text = read_text(old_path);
    if (!text) return std::unexpected(text.error());
    auto doc = json::parse_strict(*text);
    if (!doc) return corrupt(old_path, doc.error());
    auto items = View::root(*doc).as_array();
    if (!items) return corrupt(old_path, items.error());

    auto records = json::read_each<LegacyProfile>(*items, [](const View& item) -> Result<LegacyProfile> {
        LegacyProfile record;
        for (auto [key, out] : {std::pair{"label", &record.label}, std::pair{"name", &record.name},
                                std::pair{"email", &record.email}}) {
            auto value = item.string_field(key);
            if (!value) return fail(value.error());
            *out = std::move(*value);
        }
        return record;
    });
    if (!records) return corrupt(old_path, records.error());

    IdentityStore store;
    store.path = store_path;
    for (std::size_t i = 0; i < records->size(); ++i) {
        const LegacyProfile& record = (*records)[i];
        IdentityProfile p;
        // The id is taken from the position and the untrimmed record, while the profile gets the
        // trimmed texts.
        p.id = legacy_profile_id(i, record);
        p.label = std::string(unicode::trim(record.label));
        p.name = std::string(unicode::trim(record.name));
        p.email = std::string(unicode::trim(record.email));
        store.profiles.push_back(std::move(p));
    }
    for (const IdentityProfile& p : store.profiles) {
        if (auto ok = validate_profile(p); !ok) return corrupt(old_path, ok.error().display());
    }
    // No active identity is read from this format, so the first profile is activated; the check
    // keeps front() off an empty list.
    if (!store.profiles.empty()) store.active_id = store.profiles.front().id;
    // Once this succeeds, load_default finds the new file first and does not come back here. The
    // old file is left where it is.
    if (auto saved = store.save(); !saved) return std::unexpected(saved.error());
    return store;
}

}  // namespace

// APPDATA wins over HOME when both are set. With HOME=/home/u alone the result is
// /home/u/.config/velto/identities-v3.json; with neither there is no path, and load_default
// reports that as unsupported.
std::optional<fs::path> default_store_path() {
    if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "velto" / kStoreFile;
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "velto" / kStoreFile;
    return std::nullopt;
}

std::string serialize_store(const IdentityStore& store) {
    Json root = Json::object();
    // Must stay equal to the version load_default passes to load_file for this file, or a store
    // just saved would be refused as corrupt on the next start.
    root["version"] = 3;
    root["active_id"] = store.active_id ? Json(*store.active_id) : Json(nullptr);
    Json profiles = Json::array();
    for (const IdentityProfile& p : store.profiles) profiles.push_back(profile_json(p));
    root["profiles"] = std::move(profiles);
    return json::dump_pretty(root);
}

// The first failed check refuses the whole file instead of skipping a profile. Nothing is written
// here, so a damaged file stays as it is.
IdResult<IdentityStore> IdentityStore::load_file(const fs::path& path, std::uint32_t expected_version) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = read_store_text(*text);
    if (!parsed) return corrupt(path, parsed.error());
    if (parsed->version != expected_version) {
        return corrupt(path, format("不支持的数据版本 {}", parsed->version));
    }
    std::set<std::string, std::less<>> ids;
    for (const IdentityProfile& p : parsed->profiles) {
        if (auto ok = validate_profile(p); !ok) return corrupt(path, ok.error().display());
        if (!ids.insert(p.id).second) return corrupt(path, format("重复的身份 ID {}", p.id));
    }
    IdentityStore store;
    store.path = path;
    store.profiles = std::move(parsed->profiles);
    // An active id that names no loaded profile is dropped instead of refusing the file, so the
    // store opens with no active identity.
    if (parsed->active_id && ids.contains(*parsed->active_id)) store.active_id = parsed->active_id;
    return store;
}

IdResult<IdentityStore> IdentityStore::load_default() {
    auto path = default_store_path();
    if (!path) return std::unexpected(IdentityError::unsupported("无法定位用户配置目录"));

    // Only a file that is really not there is absent. A store we merely cannot look at must not
    // be taken for a first start, or the migration below would write over it.
    auto has_store = present(*path);
    if (!has_store) return std::unexpected(has_store.error());
    // An existing current file settles the matter: if it is corrupt, the error is returned and the
    // older files are not tried, so stale identities do not come back.
    if (*has_store) return load_file(*path, 3);

    fs::path folder = atomic_file::folder_of(*path);
    fs::path v2 = folder / kV2File;
    auto has_v2 = present(v2);
    if (!has_v2) return std::unexpected(has_v2.error());
    if (*has_v2) {
        auto store = load_file(v2, 2);
        if (!store) return store;
        // load_file set the path to the version 2 file. Without this line save would write version
        // 3 content over it, and the next start would refuse that file for its version.
        store->path = *path;
        fold_legacy_pairs(store->profiles);
        if (auto saved = store->save(); !saved) return std::unexpected(saved.error());
        return store;
    }

    fs::path v1 = folder / kV1File;
    auto has_v1 = present(v1);
    if (!has_v1) return std::unexpected(has_v1.error());
    if (*has_v1) return migrate_v1(v1, *path);

    // First start: the store is empty, and nothing is written until a change is saved.
    IdentityStore empty;
    empty.path = *path;
    return empty;
}

IdResult<void> IdentityStore::save() const {
    // Also stops the changing methods, since they copy the flag with the rest of the store and
    // give up when save fails.
    if (!writable) {
        return std::unexpected(IdentityError::invalid(
            "身份配置处于只读保护状态，请先修复或备份损坏的身份文件后重启；原文件未覆盖"));
    }
    fs::path temp = path;
    // For process 4242, identities-v3.json becomes identities-v3.json.tmp.4242 in the same folder;
    // the process id keeps two running programs off each other's temporary file.
    temp.replace_extension(format("json.tmp.{}", static_cast<long>(::getpid())));
    auto written = atomic_file::write(path, serialize_store(*this), temp, atomic_file::TempMode::Truncate);
    if (!written) return std::unexpected(IdentityError::io(written.error().path, written.error().error));
    return {};
}

// The pointer reaches into profiles, so a successful set_active, remove or upsert, which replaces
// the store, invalidates it.
const IdentityProfile* IdentityStore::active_profile() const {
    if (!active_id) return nullptr;
    for (const IdentityProfile& p : profiles) {
        if (p.id == *active_id) return &p;
    }
    return nullptr;
}

// Every change is made on a copy that replaces the live store only once it is on disk.
IdResult<void> IdentityStore::set_active(std::string_view id) {
    bool known = false;
    for (const IdentityProfile& p : profiles) known = known || p.id == id;
    if (!known) return std::unexpected(IdentityError::invalid("要启用的身份不存在"));
    IdentityStore copy = *this;
    copy.active_id = std::string(id);
    if (auto saved = copy.save(); !saved) return saved;
    *this = std::move(copy);
    return {};
}

IdResult<IdentityProfile> IdentityStore::remove(std::string_view id) {
    IdentityStore copy = *this;
    auto it = std::find_if(copy.profiles.begin(), copy.profiles.end(),
                           [&](const IdentityProfile& p) { return p.id == id; });
    if (it == copy.profiles.end()) return std::unexpected(IdentityError::invalid("要删除的身份不存在"));
    // Moved out before the erase, which destroys the element; the caller still gets the id and the
    // entry lists after the profile is gone from the file.
    IdentityProfile removed = std::move(*it);
    copy.profiles.erase(it);
    if (copy.active_id == id) copy.active_id.reset();
    if (auto saved = copy.save(); !saved) return std::unexpected(saved.error());
    *this = std::move(copy);
    return removed;
}

IdResult<void> IdentityStore::upsert(const IdentityProfile& profile) {
    if (auto ok = validate_profile(profile); !ok) return ok;
    for (const IdentityProfile& p : profiles) {
        // Labels must differ between identities, compared byte for byte. The profile with the same
        // id is skipped, or saving an identity under its unchanged label would be refused.
        if (p.id != profile.id && p.label == profile.label) {
            return std::unexpected(IdentityError::invalid("身份名称已存在，请修改名称"));
        }
    }
    IdentityStore copy = *this;
    auto it = std::find_if(copy.profiles.begin(), copy.profiles.end(),
                           [&](const IdentityProfile& p) { return p.id == profile.id; });
    // An edit keeps the profile's position; a new one goes to the end. The active id is left
    // alone, so an identity added to an empty store is not active until set_active is called.
    if (it != copy.profiles.end()) {
        *it = profile;
    } else {
        copy.profiles.push_back(profile);
    }
    if (auto saved = copy.save(); !saved) return saved;
    *this = std::move(copy);
    return {};
}

}  // namespace velto::native_identity
