/*
 * Plays scripted sequences of stores, lookups and clears against a cache bounded at two keys and
 * checks each answer as it comes. The steps of one row share a cache and each row starts with an
 * empty one, so an expectation depends on the earlier steps of its own row. Which key was dropped
 * shows only through a later miss or a fresh store.
 */
#include "git/stamped_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

// One step against a cache that keeps two keys. `find` expects `value` ("" for a miss); `store`
// keeps `value` and expects `fresh` back.
struct Step {
    enum Op { Find, Store, Clear } op;
    const char* key = "";
    int stamp = 0;
    // An empty string stands for a miss, so a row cannot expect a hit on a stored empty value.
    const char* value = "";
    // Left out, it still asserts that the key did not hold the stamp: storing a under 2 after a
    // under 1 is fresh, storing a under 1 twice in a row is not.
    bool fresh = true;
};

TEST(StampedCache, AnswersOnlyUnderTheStampItWasStoredWithAndKeepsTheMostRecentlyUsedKeys) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"hit under the same stamp, miss under another or for another key",
         {{Step::Store, "a", 1, "x"}, {Step::Find, "a", 1, "x"}, {Step::Find, "a", 2, ""}, {Step::Find, "b", 1, ""}}},
        {"a miss under another stamp keeps the entry for its own stamp",
         {{Step::Store, "a", 1, "x"}, {Step::Find, "a", 2, ""}, {Step::Find, "a", 1, "x"}}},
        {"a new stamp replaces the entry",
         {{Step::Store, "a", 1, "x"}, {Step::Store, "a", 2, "y"}, {Step::Find, "a", 1, ""}, {Step::Find, "a", 2, "y"}}},
        {"the bound drops the least recently used key",
         {{Step::Store, "a", 1, "x"},
          {Step::Store, "b", 1, "y"},
          {Step::Find, "a", 1, "x"},
          {Step::Store, "c", 1, "z"},
          {Step::Find, "b", 1, ""},
          {Step::Find, "a", 1, "x"},
          {Step::Find, "c", 1, "z"}}},
        {"a stale lookup does not make its key recently used",
         {{Step::Store, "a", 1, "x"},
          {Step::Store, "b", 1, "y"},
          {Step::Find, "a", 2, ""},
          {Step::Store, "c", 1, "z"},
          {Step::Find, "a", 1, ""},
          {Step::Find, "b", 1, "y"}}},
        {"replacing a key does not count against the bound",
         {{Step::Store, "a", 1, "x"},
          {Step::Store, "b", 1, "y"},
          {Step::Store, "b", 2, "w"},
          {Step::Find, "a", 1, "x"},
          {Step::Find, "b", 2, "w"}}},
        {"a store says whether the key already held that stamp",
         {{Step::Store, "a", 1, "x", true},
          {Step::Store, "a", 1, "y", false},
          {Step::Find, "a", 1, "y"},
          {Step::Store, "a", 2, "y", true},
          {Step::Store, "a", 1, "y", true}}},
        {"a dropped key is fresh again",
         {{Step::Store, "a", 1, "x"}, {Step::Store, "b", 1, "y"}, {Step::Store, "c", 1, "z"}, {Step::Store, "a", 1, "x", true}}},
        {"clear forgets every key",
         {{Step::Store, "a", 1, "x"}, {Step::Clear}, {Step::Find, "a", 1, ""}, {Step::Store, "a", 1, "x", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With room for two, a third key forces a drop: after storing a and b and finding a,
        // storing c drops b.
        StampedCache<std::string, int, std::string> cache(2);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(i);
            switch (s.op) {
            case Step::Find: {
                auto found = cache.find(s.key, s.stamp);
                EXPECT_EQ(found.value_or(""), s.value);
                // Without this check a hit that returned an empty string would pass for a miss,
                // since value_or gives an empty string for both.
                EXPECT_EQ(found.has_value(), *s.value != '\0');
                break;
            }
            case Step::Store:
                EXPECT_EQ(cache.store(s.key, s.stamp, s.value), s.fresh);
                break;
            case Step::Clear:
                cache.clear();
                break;
            }
        }
    }
}

}  // namespace
}  // namespace velto
