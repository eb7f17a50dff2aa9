#include <gtest/gtest.h>

#include "git/monitor/redaction.h"

namespace velto::native_monitor {
namespace {

TEST(SafeError, RedactsAddressesAndCredentialLines) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    } cases[] = {
        {"login and token in quotes", "fatal: unable to access 'https://alice:s3cr3t@gitee.com/a/b.git/': 403",
         "fatal: unable to access 'https://gitee.com/a/b.git/': 403"},
        {"query and fragment hidden", "see https://host.example/p/q?key=abc#frag now",
         "see https://host.example/p/q[参数已隐藏] now"},
        {"fragment only", "https://h/x#top", "https://h/x[参数已隐藏]"},
        {"authorization header echoed keeps its case", "> Authorization: Basic dXNlcjp0b2tlbg==",
         "> Authorization:[凭据已隐藏]"},
        {"the keyword that ends first wins", "token=abc password=def", "token=[凭据已隐藏]"},
        {"keywords in any case", "PassWord: hunter2", "PassWord:[凭据已隐藏]"},
        {"token colon", "bad TOKEN:xyz here", "bad TOKEN:[凭据已隐藏]"},
        {"ssh with scheme loses the login", "ssh://git@host.example:22/r.git", "ssh://host.example:22/r.git"},
        {"scp-like ssh left alone", "git@host.example:group/r.git", "git@host.example:group/r.git"},
        {"@ in the path is not user info", "https://h.example/a@b/c", "https://h.example/a@b/c"},
        {"user info holding @ dropped to its last @", "https://a@b:c@h.example/r", "https://h.example/r"},
        {"two addresses each rewritten", "from https://u:p@a.example/x to http://v@b.example/y?z",
         "from https://a.example/x to http://b.example/y[参数已隐藏]"},
        {"address ends at angle bracket and backquote", "<https://u@h.example/a>`https://u@h.example/b`",
         "<https://h.example/a>`https://h.example/b`"},
        {"address ends at unicode white space", "https://u@h.example/a\u3000后面", "https://h.example/a\u3000后面"},
        {"scheme with plus and dot", "git+ssh://me@h.example/r", "git+ssh://h.example/r"},
        {"keyword seen after addresses are rewritten", "password=https://u:p@h.example/r", "password=[凭据已隐藏]"},
        {"crlf lines become lf", "a\r\nb\r\n", "a\nb"},
        {"trailing line feed disappears", "one\n", "one"},
        {"blank middle line kept", "a\n\nb", "a\n\nb"},
        {"empty text", "", ""},
        {"lone carriage return inside a line stays", "a\rb", "a\rb"},
        {"separator at the very start", "://u@h/x", "://h/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_error(c.input), c.expected);
    }
}

}  // namespace
}  // namespace velto::native_monitor
