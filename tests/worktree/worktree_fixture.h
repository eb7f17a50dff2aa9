#pragma once
// Pieces the working-tree tests share: a numbered file whose edits make separate hunks, and the
// patch files left in a temporary folder.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/format.h"

namespace velto::test {

// Twenty numbered lines, so that edits of line 2 and line 18 make two separate hunks.
inline std::string numbered(std::string_view eol = "\n", std::initializer_list<std::pair<int, const char*>> edits = {}) {
    std::string out;
    for (int i = 1; i <= 20; ++i) {
        std::string line = format("line {}", i);
        for (const auto& [at, text] : edits) {
            if (at == i) line = text;
        }
        out += line;
        out += eol;
    }
    return out;
}

// The hunk patch files in `folder`.
inline std::vector<std::string> hunk_files(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("velto-hunk-")) out.push_back(name);
    }
    return out;
}

}  // namespace velto::test
