/*
 * Loads, checks and stores the automatic-fetch settings as JSON. Loading picks a path, reads the
 * bytes, parses them and only then clamps the interval, so the parser hands back the number as
 * written. Saving runs the other way: a copy is clamped, turned into text and passed to
 * atomic_write. Loading writes nothing, so a rejected file keeps its contents while the error text
 * goes back to the caller.
 */
#include "repos/preferences.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "util/atomic_file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/unicode.h"

namespace velto::native_preferences {

namespace fs = std::filesystem;

// Shared by all threads of the process; being atomic, it gives two simultaneous saves different
// numbers.
std::atomic<std::uint64_t> TEMP_COUNTER{0};

namespace {

constexpr const char* kFile = "preferences.json";

Result<bool> read_flag(const json::View& value) { return value.as_bool(); }

Result<std::uint64_t> read_interval(const json::View& value) {
    // nlohmann keeps non-negative integers that fit in 64 bits as unsigned; a sign, a fraction,
    // an exponent or an overflow makes it another kind of number.
    if (!value.raw().is_number_unsigned()) return fail(value.error("应为非负整数"));
    return value.raw().get<std::uint64_t>();
}

}  // namespace

std::uint64_t clamp_interval(std::uint64_t seconds) { return std::clamp(seconds, kMinInterval, kMaxInterval); }

Result<fs::path> default_path() {
    if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "velto" / kFile;
    const char* base = std::getenv("HOME");
    if (!base) base = std::getenv("USERPROFILE");
    if (!base) return fail("无法定位用户配置目录");
    return fs::path(base) / ".config" / "velto" / kFile;
}

Result<Preferences> parse(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    json::View root = json::View::root(*doc);
    Preferences out;
    if (root.is_array()) {
        auto items = root.as_array();
        if (!items) return fail(items.error());
        if (items->size() > 2) return fail(root.error("最多只能有两个值"));
        // A position left out keeps its default: [] gives true and 30, [false] gives false and 30.
        if (!items->empty()) {
            auto flag = read_flag((*items)[0]);
            if (!flag) return fail(flag.error());
            out.auto_fetch = *flag;
        }
        if (items->size() == 2) {
            auto interval = read_interval((*items)[1]);
            if (!interval) return fail(interval.error());
            out.fetch_interval_seconds = *interval;
        }
        return out;
    }
    if (auto object = root.expect_object(); !object) return fail(object.error());
    // The default already held in the result is passed along, so an object without this key keeps
    // automatic fetching on.
    auto flag = root.bool_field_or("autoFetch", out.auto_fetch);
    if (!flag) return fail(flag.error());
    out.auto_fetch = *flag;
    auto interval_field = root.optional_field("fetchIntervalSeconds");
    if (!interval_field) return fail(interval_field.error());
    // An absent interval leaves the default of 30; one that is present must pass the same strict
    // integer check as in the array form.
    if (*interval_field) {
        auto interval = read_interval(**interval_field);
        if (!interval) return fail(interval.error());
        out.fetch_interval_seconds = *interval;
    }
    return out;
}

std::string serialize(const Preferences& preferences) {
    json::Json value = json::Json::object();
    value["autoFetch"] = preferences.auto_fetch;
    value["fetchIntervalSeconds"] = preferences.fetch_interval_seconds;
    return json::dump_pretty(value);
}

Result<Preferences> Preferences::load_file(const fs::path& path) {
    auto bytes = atomic_file::read_file(path);
    if (!bytes) {
        // Only a missing file means defaults. Any other read failure is reported, so unreadable
        // settings are not taken for a first start.
        if (bytes.error() == std::errc::no_such_file_or_directory) return Preferences{};
        return fail(format("无法读取偏好设置 {}：{}", path.string(), bytes.error().message()));
    }
    auto parsed = parse(*bytes);
    if (!parsed) return fail(format("偏好设置文件 {} 无效：{}（原文件未覆盖）", path.string(), parsed.error()));
    // An out-of-range interval is corrected, not rejected: a stored 2 loads as 5 and 9999 as 3600.
    parsed->fetch_interval_seconds = clamp_interval(parsed->fetch_interval_seconds);
    return parsed;
}

Result<Preferences> Preferences::load_default() {
    auto path = default_path();
    if (!path) return fail(path.error());
    return load_file(*path);
}

Result<void> Preferences::save_file(const fs::path& path) const {
    Preferences copy = *this;
    copy.fetch_interval_seconds = clamp_interval(copy.fetch_interval_seconds);
    std::string bytes;
    // The JSON library reports trouble by throwing; catching it here gives callers the same error
    // result as a failed write.
    try {
        bytes = serialize(copy);
    } catch (const std::exception& e) {
        return fail(format("无法序列化偏好设置：{}", e.what()));
    }
    auto written = atomic_write(path, bytes);
    if (!written) return fail(format("无法保存偏好设置 {}：{}", path.string(), written.error().message()));
    return {};
}

Result<void> Preferences::save_default() const {
    auto path = default_path();
    if (!path) return fail(path.error());
    return save_file(*path);
}

std::expected<void, std::error_code> atomic_write(const fs::path& path, std::string_view bytes) {
    std::string name = path.filename().native();
    // The fallback changes only the temporary file's name; the bytes are still written for the
    // path the caller gave.
    if (name.empty() || !unicode::is_valid_utf8(name)) name = "preferences";
    // The process id keeps two running instances apart and the counter keeps saves within one
    // apart. The first save of process 4321 uses ".preferences.json.tmp.4321.0", since fetch_add
    // returns the value before the increase.
    fs::path temp = atomic_file::folder_of(path) /
                    format(".{}.tmp.{}.{}", name, static_cast<unsigned>(::getpid()), TEMP_COUNTER.fetch_add(1));
    auto written = atomic_file::write(path, bytes, temp, atomic_file::TempMode::Exclusive);
    if (!written) return std::unexpected(written.error().error);
    return {};
}

}  // namespace velto::native_preferences
