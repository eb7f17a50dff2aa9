#pragma once
// g++ 12 has no <format>. Messages are written with "{}" placeholders, filled in order; this is
// all the formatting the program needs.
#include <concepts>
#include <string>
#include <string_view>

namespace velto {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v); }
inline void append_arg(std::string& out, char v) { out.push_back(v); }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_arg(std::string& out, T v) {
    out.append(std::to_string(v));
}
}  // namespace detail

// Replaces each "{}" of `pattern` with the next argument; surplus placeholders stay as they are.
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    std::size_t pos = 0;
    auto one = [&](const auto& arg) {
        std::size_t at = pattern.find("{}", pos);
        if (at == std::string_view::npos) return;
        out.append(pattern.substr(pos, at - pos));
        detail::append_arg(out, arg);
        pos = at + 2;
    };
    (one(args), ...);
    out.append(pattern.substr(pos));
    return out;
}

}  // namespace velto
