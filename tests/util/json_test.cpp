/*
 * Feeds literal texts to the strict JSON parser, reads the accepted ones through typed views and
 * compares what the two printers give back. A parse answers either a document or an error message;
 * a View taken from the document steps down by field name or array index, and its as_ calls check
 * the type. Messages are matched by substring, so the wording around the pinned path and line
 * number may change.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace velto::json {
namespace {

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // a part of the message; "" = accepted
    } cases[] = {
        {"plain object", R"({"a": [1, {"b": null}]})", ""},
        {"white space after the value", "{\"a\": 1} \t\r\n", ""},
        {"duplicate key", R"({"a": 1, "a": 2})", "字段 a 重复"},
        {"duplicate key deep inside", R"({"x": [{"k": 1}, {"k": 1, "k": 2}]})", "字段 x[1].k 重复"},
        {"same key in two objects is fine", R"([{"k": 1}, {"k": 2}])", ""},
        {"trailing data", R"({"a": 1} 2)", "JSON 格式错误"},
        {"trailing comma", R"({"a": 1,})", "JSON 格式错误"},
        {"comments", "{\"a\": 1 /* c */}", "JSON 格式错误"},
        {"invalid UTF-8 in a string", "{\"a\": \"\xff\"}", "JSON 格式错误"},
        {"empty text", "", "JSON 格式错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_strict(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(doc.has_value()) << doc.error();
        } else {
            // ASSERT ends the whole test here, later cases included, because an accepted document
            // has no error to search.
            ASSERT_FALSE(doc.has_value());
            EXPECT_NE(doc.error().find(c.error), std::string::npos) << doc.error();
        }
    }
}

TEST(StrictJson, DuplicateKeyNamesItsLine) {
    auto doc = parse_strict("{\n  \"a\": 1,\n  \"b\": {\n    \"a\": 1,\n    \"a\": 2\n  }\n}");
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().find("字段 b.a 重复（第 5 行"), std::string::npos) << doc.error();
}

TEST(StrictJson, DepthLimit) {
    // Gives [[[[]]]], four arrays deep. The limit is inclusive: 4 accepts it, 3 refuses it.
    std::string deep = std::string(4, '[') + std::string(4, ']');
    EXPECT_TRUE(parse_strict(deep, {.max_depth = 4}).has_value());
    auto refused = parse_strict(deep, {.max_depth = 3});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("JSON 嵌套超过 3 层"), std::string::npos);
}

TEST(StrictJson, TypedAccessNamesFieldAndPosition) {
    auto doc = parse_strict("{\n  \"n\": -1,\n  \"big\": 4294967296,\n  \"ok\": 4294967295,\n  \"s\": null,\n  \"list\": [true, \"x\"]\n}");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    View root = View::root(*doc);
    EXPECT_EQ(root.field("ok")->as_u32().value(), 4294967295u);
    EXPECT_FALSE(root.field("big")->as_u32().has_value());
    auto negative = root.field("n")->as_u32();
    ASSERT_FALSE(negative.has_value());
    EXPECT_NE(negative.error().find("字段 n应为 32 位无符号整数（第 2 行"), std::string::npos) << negative.error();
    EXPECT_FALSE(root.string_field("s").has_value()) << "null is not a text";
    EXPECT_FALSE(root.string_field_or("s", "x").has_value()) << "present null is not absence";
    EXPECT_EQ(root.string_field_or("absent", "fallback").value(), "fallback");
    auto missing = root.field("absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("顶层值缺少字段 absent"), std::string::npos) << missing.error();
    auto items = root.field("list")->as_array().value();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].as_bool().value());
    auto not_bool = items[1].as_bool();
    ASSERT_FALSE(not_bool.has_value());
    EXPECT_NE(not_bool.error().find("字段 list[1]应为布尔值（第 6 行"), std::string::npos) << not_bool.error();
}

TEST(StrictJson, ParsedObjectsKeepTheirKeyOrder) {
    auto doc = parse_strict(R"({"z": 1, "a": 2, "m": 3})");
    ASSERT_TRUE(doc.has_value());
    // An object type that sorts its keys would print a, m, z here.
    EXPECT_EQ((*doc)->root.dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(PrettyJson, TwoSpacesUnescapedTextAndNoFinalLineBreak) {
    Json j = Json::object();
    j["名称"] = "张三 \"引号\"";
    j["empty"] = Json::array();
    j["list"] = Json::array({1, false});
    // Quotes get a backslash while Chinese text stays unescaped; an empty array keeps to one line,
    // a filled one takes a line per element.
    EXPECT_EQ(dump_pretty(j), "{\n  \"名称\": \"张三 \\\"引号\\\"\",\n  \"empty\": [],\n  \"list\": [\n    1,\n    false\n  ]\n}");
}

}  // namespace
}  // namespace velto::json
