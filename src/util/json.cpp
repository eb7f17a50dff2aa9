/*
 * Parses JSON text into a document that also records where its values stood, and reads it back
 * through typed accessors whose failures name the field and its position. parse_strict feeds the
 * parser through a counting iterator; the builder takes the parser's events, grows the value tree
 * and files the count under a path such as a.b[1]. View spells the same paths as it descends,
 * which is how its errors find a position, so the two sides must build paths alike. Views share
 * ownership of the document because they point into its tree.
 */
#include "util/json.h"

#include <iterator>
#include <limits>
#include <set>

#include "util/format.h"
#include "util/unicode.h"

namespace velto::json {

std::string dump_pretty(const Json& value) {
    // Replacing invalid UTF-8 instead of throwing: every text we store was checked on the way in,
    // and a writer must never throw across the store's boundary.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string Document::position(std::size_t offset) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return format("第 {} 行第 {} 列", line, column);
}

namespace {

// A field of the top-level object has no leading dot, since the root's path is empty. The builder
// and View both come through here, so a change of spelling reaches the keys of the offsets and
// their lookup together.
std::string child_path(const std::string& parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    return format("{}.{}", parent, key);
}

// The parser reads through this iterator so the events below know how far into the text they are.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // A pointer to one shared count: the parser works on copies of the iterator, and an advance of
    // its copy must still show in the builder.
    std::size_t* consumed = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        ++*consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Builds the value itself (nlohmann's own builder silently keeps the last of two equal keys).
class StrictBuilder {
public:
    StrictBuilder(Document& doc, const std::size_t& consumed, std::size_t max_depth)
        : doc_(doc), consumed_(consumed), max_depth_(max_depth) {}

    std::optional<std::string> error;

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
    bool string(std::string& v) { return place(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail_at("不支持二进制数据"); }

    bool start_object(std::size_t) { return open(Json::object(), true); }
    bool start_array(std::size_t) { return open(Json::array(), false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Comes before the event of the key's value, which next_path and insert then find in f.key.
    // The set takes a copy of the key first, because the move afterwards empties k.
    bool key(std::string& k) {
        Frame& f = stack_.back();
        if (!f.keys.insert(k).second) {
            return fail_at(format("字段 {} 重复", child_path(f.path, k)));
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest names line and column.
        if (auto close_at = what.find("] "); !what.empty() && what[0] == '[' && close_at != std::string::npos) {
            what.erase(0, close_at + 2);
        }
        // The message quotes the bytes last read, which may be the invalid UTF-8 it complains about.
        error = format("JSON 格式错误：{}", unicode::from_utf8_lossy(what));
        return false;
    }

private:
    struct Frame {
        Json* node;
        std::string path;
        bool object;
        std::string key;
        std::size_t index = 0;
        std::set<std::string, std::less<>> keys;
    };

    // The path of the value about to be placed. Inside the array a.b that already holds one
    // element, index is 1 and the result is a.b[1]. It has to be asked for before insert, which
    // raises the index.
    std::string next_path() const {
        if (stack_.empty()) return "";
        const Frame& f = stack_.back();
        if (f.object) return child_path(f.path, f.key);
        return format("{}[{}]", f.path, f.index);
    }

    Json* insert(Json value, const std::string& path) {
        // The count at this moment lies behind the token just read: after the opening bracket of
        // an object or array, after the closing quote of a string.
        doc_.offsets[path] = consumed_;
        if (stack_.empty()) {
            doc_.root = std::move(value);
            return &doc_.root;
        }
        Frame& f = stack_.back();
        if (f.object) {
            Json& slot = (*f.node)[f.key];
            slot = std::move(value);
            return &slot;
        }
        f.node->push_back(std::move(value));
        ++f.index;
        // This pointer holds only until the next push_back into the same array, which may move the
        // elements. By then the child's frame has been popped.
        return &f.node->back();
    }

    bool place(Json value) {
        insert(std::move(value), next_path());
        return true;
    }

    bool open(Json empty, bool object) {
        // Only objects and arrays count as levels, and 0 means no limit. With a limit of 2, [[1]]
        // passes, while a third bracket finds two frames on the stack, and 2 + 1 > 2 fails before
        // anything is inserted.
        if (max_depth_ != 0 && stack_.size() + 1 > max_depth_) {
            return fail_at(format("JSON 嵌套超过 {} 层", max_depth_));
        }
        std::string path = next_path();
        // Parents never change while a child is open, so the pointer stays valid.
        Json* node = insert(std::move(empty), path);
        stack_.push_back(Frame{node, std::move(path), object, {}, 0, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    // The false returned here goes back through the event to the parser, which stops, so no later
    // event overwrites the message.
    bool fail_at(std::string what) {
        error = format("{}（{}）", what, doc_.position(consumed_));
        return false;
    }

    Document& doc_;
    const std::size_t& consumed_;
    std::size_t max_depth_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<std::shared_ptr<const Document>> parse_strict(std::string_view text, ReadOptions options) {
    auto doc = std::make_shared<Document>();
    // The text is copied in before parsing because the iterators run over this copy and position()
    // later counts lines in it.
    doc->text = std::string(text);
    std::size_t consumed = 0;
    StrictBuilder builder(*doc, consumed, options.max_depth);
    const char* begin = doc->text.data();
    CountingIterator first{begin, &consumed};
    CountingIterator last{begin + doc->text.size(), &consumed};
    // strict = true: anything but white space after the top-level value is an error.
    bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) return fail(builder.error.value_or("JSON 格式错误"));
    return std::shared_ptr<const Document>(std::move(doc));
}

View::View(std::shared_ptr<const Document> doc, const Json* node, std::string path)
    : doc_(std::move(doc)), node_(node), path_(std::move(path)) {}

View View::root(std::shared_ptr<const Document> doc) {
    // Taken before the call: doc is moved in the same argument list, and the order in which
    // arguments are evaluated is not fixed.
    const Json* node = &doc->root;
    return View(std::move(doc), node, "");
}

std::string View::error(std::string_view what) const {
    std::string where;
    if (auto it = doc_->offsets.find(path_); it != doc_->offsets.end()) {
        where = doc_->position(it->second);
    }
    std::string name = path_.empty() ? std::string("顶层值") : format("字段 {}", path_);
    if (where.empty()) return format("{}{}", name, what);
    return format("{}{}（{}）", name, what, where);
}

Result<void> View::expect_object() const {
    if (!node_->is_object()) return fail(error("应为对象"));
    return {};
}

// An absent key is an empty optional, not an error; a value that is not an object is an error. A
// key present with null counts as found, so the *_or readers below report a wrong type for it
// instead of using their fallback.
Result<std::optional<View>> View::optional_field(std::string_view key) const {
    if (auto ok = expect_object(); !ok) return fail(ok.error());
    auto it = node_->find(std::string(key));
    if (it == node_->end()) return std::optional<View>();
    return std::optional<View>(View(doc_, &*it, child_path(path_, key)));
}

Result<View> View::field(std::string_view key) const {
    auto found = optional_field(key);
    if (!found) return fail(found.error());
    // The error is raised on the enclosing object, as a missing field has no recorded position of
    // its own.
    if (!*found) return fail(error(format("缺少字段 {}", key)));
    return **found;
}

Result<std::string> View::string_field(std::string_view key) const {
    auto value = field(key);
    if (!value) return fail(value.error());
    return value->as_string();
}

Result<std::string> View::string_field_or(std::string_view key, std::string fallback) const {
    auto value = optional_field(key);
    if (!value) return fail(value.error());
    if (!*value) return fallback;
    return (*value)->as_string();
}

Result<bool> View::bool_field_or(std::string_view key, bool fallback) const {
    auto value = optional_field(key);
    if (!value) return fail(value.error());
    if (!*value) return fallback;
    return (*value)->as_bool();
}

Result<std::vector<View>> View::array_field_or_empty(std::string_view key) const {
    auto value = optional_field(key);
    if (!value) return fail(value.error());
    if (!*value) return std::vector<View>();
    return (*value)->as_array();
}

Result<std::string> View::as_string() const {
    if (!node_->is_string()) return fail(error("应为字符串"));
    return node_->get<std::string>();
}

Result<bool> View::as_bool() const {
    if (!node_->is_boolean()) return fail(error("应为布尔值"));
    return node_->get<bool>();
}

// The parser delivers integers without a minus sign as unsigned and the others as signed, hence
// two branches. 4294967295 is accepted; 4294967296 and -1 fall through to the error, as does 1.0,
// which is a float.
Result<std::uint32_t> View::as_u32() const {
    if (node_->is_number_unsigned()) {
        auto v = node_->get<Json::number_unsigned_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    } else if (node_->is_number_integer()) {
        auto v = node_->get<Json::number_integer_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(v);
        }
    }
    return fail(error("应为 32 位无符号整数"));
}

Result<std::vector<View>> View::as_array() const {
    if (!node_->is_array()) return fail(error("应为数组"));
    std::vector<View> items;
    items.reserve(node_->size());
    std::size_t i = 0;
    for (const Json& item : *node_) {
        // The index in the path starts at 0 as in the builder, so an element's errors find the
        // offset recorded for it.
        items.emplace_back(doc_, &item, format("{}[{}]", path_, i++));
    }
    return items;
}

}  // namespace velto::json
