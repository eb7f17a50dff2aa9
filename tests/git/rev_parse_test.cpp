#include "git/rev_parse.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/repo_builder.h"
#include "support/sandbox.h"

namespace velto {
namespace {

using test::Repo;

TEST(VerifyArgs, FlagsGoBetweenVerifyAndTheRevisionAsGiven) {
    struct Case {
        const char* name;
        std::string rev;
        std::initializer_list<std::string_view> flags;
        Args expected;
    };
    const Case cases[] = {
        {"plain ref", "refs/heads/main", {}, {"rev-parse", "--verify", "refs/heads/main"}},
        {"end of options", "ORIG_HEAD^{commit}", {"--end-of-options"},
         {"rev-parse", "--verify", "--end-of-options", "ORIG_HEAD^{commit}"}},
        {"quiet", "HEAD", {"-q"}, {"rev-parse", "--verify", "-q", "HEAD"}},
        {"two flags keep their order", "x", {"-q", "--end-of-options"},
         {"rev-parse", "--verify", "-q", "--end-of-options", "x"}},
        {"revision that looks like an option", "--all", {"--end-of-options"},
         {"rev-parse", "--verify", "--end-of-options", "--all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_args(c.rev, c.flags), c.expected);
    }
}

class VerifiedId : public test::SandboxTest {
protected:
    Repo repo = Repo::init(sandbox.dir("repo"));
};

TEST_F(VerifiedId, NamesTheObjectOrGivesGitsMessage) {
    const std::string first = repo.commit_file("a.txt", "a\n", "first");
    const std::string second = repo.commit_file("a.txt", "b\n", "second");
    struct Case {
        const char* name;
        std::string rev;
        std::initializer_list<std::string_view> flags;
        std::optional<std::string> id;  // none: a failure
    };
    const Case cases[] = {
        {"HEAD", "HEAD", {}, second},
        {"full branch name", "refs/heads/main", {}, second},
        {"commit expression behind end of options", "HEAD~1^{commit}", {"--end-of-options"}, first},
        {"missing ref", "refs/heads/none", {}, std::nullopt},
        {"missing ref, quiet", "refs/heads/none", {"-q"}, std::nullopt},
        // Read as a revision, not as rev-parse's option that would print every ref.
        {"option-like name behind end of options", "--all", {"--end-of-options"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = verified_id(repo.path(), c.rev, c.flags);
        if (c.id) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.id);  // trimmed: no line end
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
    auto missing = verified_id(repo.path(), "refs/heads/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

// A caller's own runner gets exactly the command line and its answer is trimmed the same way.
Args g_seen;
Result<std::string> recording_runner(const std::filesystem::path&, const Args& args) {
    g_seen = args;
    return std::string(" \t0123abc\r\n");
}
Result<std::string> refusing_runner(const std::filesystem::path&, const Args&) { return fail("拒绝"); }

TEST(VerifiedIdRunner, PassesTheCommandLineThroughAndTrimsTheAnswer) {
    auto got = verified_id("/nowhere", "HEAD^{commit}", {"--end-of-options"}, recording_runner);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "0123abc");
    EXPECT_EQ(g_seen, (Args{"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"}));
    auto refused = verified_id("/nowhere", "HEAD", {}, refusing_runner);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "拒绝");
}

}  // namespace
}  // namespace velto
