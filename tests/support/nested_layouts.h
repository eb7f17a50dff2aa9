#pragma once
// Where a repository nested in another work tree lies, for the tests of an open root: the root in a
// folder of a dotfiles repository's work tree, that repository in the sandbox, and a ':' (which git
// takes for the separator of the lists it splits) in one of the names or in none.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace velto::test {

struct NestedLayout {
    const char* name;    // the row's name, as GoogleTest shows it
    const char* above;   // a folder around the dotfiles repository ("" for none)
    const char* home;    // the dotfiles repository's folder
    const char* parent;  // the root's parent, a folder of the dotfiles work tree
    const char* root;    // the root's own name

    std::filesystem::path home_in(const std::filesystem::path& sandbox) const {
        return *above ? sandbox / above / home : sandbox / home;
    }
    std::filesystem::path root_in(const std::filesystem::path& sandbox) const { return home_in(sandbox) / parent / root; }
};

inline constexpr NestedLayout kNestedLayouts[] = {
    {"Plain", "", "dotfiles", "projects", "app"},
    {"ColonInTheParent", "", "dotfiles", "c:d", "app"},
    {"ColonInTheGrandparent", "", "notes:", "projects", "app"},
    {"ColonAboveTheHome", "备份 10:30", "dotfiles", "projects", "app"},
    {"ColonInTheRootsName", "", "dotfiles", "projects", "2024:q3"},
};

inline std::string layout_name(const ::testing::TestParamInfo<NestedLayout>& info) { return info.param.name; }
inline void PrintTo(const NestedLayout& layout, std::ostream* os) { *os << layout.name; }

}  // namespace velto::test
