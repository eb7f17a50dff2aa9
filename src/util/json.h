#pragma once
// JSON for the program's own files. Writing keeps the declared key order (`ordered_json`) and the
// pretty form every store uses. Reading is strict: one top-level value with only white space after
// it, no key twice in one object, and typed access that names the offending field and where it
// sits in the file, so a damaged file is reported instead of half-read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace velto::json {

using Json = nlohmann::ordered_json;

// Two-space indentation, ": " between key and value, "[]" for an empty array, non-ASCII text as
// UTF-8, no line break after the last bracket.
std::string dump_pretty(const Json& value);

struct ReadOptions {
    // Deepest allowed nesting of arrays and objects; 0 = no limit.
    std::size_t max_depth = 0;
};

// A parsed file: the value and, for the messages of typed access, where each value began.
struct Document {
    Json root;
    std::string text;
    std::map<std::string, std::size_t> offsets;  // by field path ("profiles[0].email")

    // "第 {} 行第 {} 列" of a byte offset.
    std::string position(std::size_t offset) const;
};

// The reasons are finished Chinese texts naming the problem and its line and column.
Result<std::shared_ptr<const Document>> parse_strict(std::string_view text, ReadOptions options = {});

// Typed, path-aware access to one value of a Document.
class View {
public:
    View(std::shared_ptr<const Document> doc, const Json* node, std::string path);
    // The document's top-level value.
    static View root(std::shared_ptr<const Document> doc);

    const std::string& path() const { return path_; }
    const Json& raw() const { return *node_; }
    bool is_null() const { return node_->is_null(); }
    bool is_object() const { return node_->is_object(); }
    bool is_array() const { return node_->is_array(); }

    // A key of an object (the view must be one): required, or absent = none.
    Result<View> field(std::string_view key) const;
    Result<std::optional<View>> optional_field(std::string_view key) const;

    // Shorthands for object fields: a required text, an optional text or flag (absent = fallback;
    // present with another type, null included, is an error).
    Result<std::string> string_field(std::string_view key) const;
    Result<std::string> string_field_or(std::string_view key, std::string fallback) const;
    Result<bool> bool_field_or(std::string_view key, bool fallback) const;
    // An optional array field: absent = no items.
    Result<std::vector<View>> array_field_or_empty(std::string_view key) const;

    Result<std::string> as_string() const;
    Result<bool> as_bool() const;
    Result<std::uint32_t> as_u32() const;
    Result<std::vector<View>> as_array() const;
    // Fails unless the value is an object.
    Result<void> expect_object() const;

    // "{path}：{what}（{position}）" for a message about this value.
    std::string error(std::string_view what) const;

private:
    std::shared_ptr<const Document> doc_;
    const Json* node_;
    std::string path_;
};

// Reads every item with `read` (View -> Result<T>); the first failure is returned.
template <class T, class F>
Result<std::vector<T>> read_each(const std::vector<View>& items, F&& read) {
    std::vector<T> out;
    out.reserve(items.size());
    for (const View& item : items) {
        Result<T> value = read(item);
        if (!value) return fail(std::move(value.error()));
        out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace velto::json
