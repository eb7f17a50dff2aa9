#include "util/base64.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Base64, RfcTestVectors) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // RFC 4648, section 10.
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(base64_encode(c.input), c.expected);
    }
}

TEST(Base64, HighBytesUseTheStandardAlphabet) {
    // "+" and "/" (not the URL-safe "-" and "_"), and bytes above 0x7f are not sign-extended.
    EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
    EXPECT_EQ(base64_encode(std::string("\0\xff", 2)), "AP8=");
    EXPECT_EQ(base64_encode("用户:令牌"), "55So5oi3OuS7pOeJjA==");
}

}  // namespace
}  // namespace velto
