#pragma once
// The benchmarks' command lines: "--name value" pairs read into the caller's variables, and the
// folder where the large repositories are kept between runs.
#include <concepts>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace velto::bench {

// One "--name value" flag and what its value is read into. A reader returns false for a value
// it refuses; numbers are read as far as they go, and what they read as is the caller's to check.
struct Flag {
    Flag(std::string_view flag, std::function<bool(const char*)> reader) : name(flag), read(std::move(reader)) {}
    template <std::unsigned_integral T>
    Flag(std::string_view flag, T& into)
        : Flag(flag, [&into](const char* v) {
              into = static_cast<T>(std::strtoull(v, nullptr, 10));
              return true;
          }) {}
    Flag(std::string_view flag, long& into)
        : Flag(flag, [&into](const char* v) {
              into = std::strtol(v, nullptr, 10);
              return true;
          }) {}
    Flag(std::string_view flag, double& into)
        : Flag(flag, [&into](const char* v) {
              into = std::strtod(v, nullptr);
              return true;
          }) {}
    Flag(std::string_view flag, std::filesystem::path& into)
        : Flag(flag, [&into](const char* v) {
              into = v;
              return true;
          }) {}

    std::string_view name;
    std::function<bool(const char*)> read;
};

// Reads every argument pair into its flag's variable, a later pair over an earlier one. False at
// an argument no flag names, a flag without its value or a value refused: the caller's usage.
inline bool read_flags(int argc, char** argv, std::initializer_list<Flag> flags) {
    for (int i = 1; i < argc; ++i) {
        const Flag* match = nullptr;
        for (const Flag& f : flags) {
            if (argv[i] == f.name) match = &f;
        }
        if (!match || i + 1 >= argc || !match->read(argv[++i])) return false;
    }
    return true;
}

// Where a benchmark keeps its repositories when --cache names none: $VELTO_BENCH_CACHE, else
// "cache" beside the executable.
inline std::filesystem::path default_cache() {
    if (const char* env = std::getenv("VELTO_BENCH_CACHE"); env && *env) return env;
    return std::filesystem::canonical("/proc/self/exe").parent_path() / "cache";
}

}  // namespace velto::bench
