#pragma once
// The two automatic-fetch preferences in "preferences.json": read once at start-up, written
// whenever the user changes one of them. The reader is strict so a damaged file is reported and
// left as it was instead of being half-read and overwritten.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <expected>

#include "util/result.h"

namespace velto::native_preferences {

inline constexpr std::uint64_t kMinInterval = 5;
inline constexpr std::uint64_t kMaxInterval = 3600;

// Raised for every save that gets as far as its temporary file.
extern std::atomic<std::uint64_t> TEMP_COUNTER;

std::uint64_t clamp_interval(std::uint64_t seconds);

// "$APPDATA/velto/preferences.json", else "{HOME|USERPROFILE}/.config/velto/preferences.json";
// "无法定位用户配置目录" when none of the three is set.
Result<std::filesystem::path> default_path();

struct Preferences {
    bool auto_fetch = true;                 // "autoFetch"
    std::uint64_t fetch_interval_seconds = 30;  // "fetchIntervalSeconds"

    // A missing file gives the defaults; the interval comes back within 5–3600.
    static Result<Preferences> load_default();
    static Result<Preferences> load_file(const std::filesystem::path& path);
    // Writes a copy with the interval clamped; the caller's value is not changed.
    Result<void> save_default() const;
    Result<void> save_file(const std::filesystem::path& path) const;

    bool operator==(const Preferences&) const = default;
};

// The object form, or the array form [autoFetch, fetchIntervalSeconds] with trailing defaults.
// The reason is the reader's; the interval is not clamped here.
Result<Preferences> parse(std::string_view text);

// The exact four-line text a save writes (no line break after the brace).
std::string serialize(const Preferences& preferences);

// Exclusive temporary ".{name}.tmp.{pid}.{counter}" in the target's folder, flushed, renamed over it.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velto::native_preferences
