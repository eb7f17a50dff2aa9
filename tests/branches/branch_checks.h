#pragma once
// Small checks the branch operation tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/remote_harness.h"

namespace velto::test {

// `expected` exactly, or only as the beginning when it ends with "：" (git's own text follows).
inline void expect_message(const std::string& actual, const std::string& expected) {
    if (expected.ends_with("：")) {
        EXPECT_TRUE(actual.starts_with(expected)) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

// Whether git ran with exactly `args` (its argv after the program).
inline bool ran_git_with(const ArgvLog& log, const std::vector<std::string>& args) {
    for (const auto& argv : log.runs()) {
        if (argv.size() == args.size() + 1 && std::equal(args.begin(), args.end(), argv.begin() + 1)) return true;
    }
    return false;
}

}  // namespace velto::test
