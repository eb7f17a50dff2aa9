/*
 * Finds, reads, filters and writes the list of recent repositories, stored as a JSON array of path
 * strings. Reading is forgiving: a file that cannot be read or parsed gives an empty list, and
 * unusable paths are filtered out. Writing is strict: the whole list is encoded first and then
 * handed to the atomic file writer, and a failure at either step comes back as an error. The
 * remaining helpers compare paths, either as plain text or by asking the file system.
 */
#include "repos/recent_list.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "util/atomic_file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecentFile = "repositories.json";

bool has_last_name(std::string_view path) { return !last_name(path).empty(); }

}  // namespace

fs::path recent_file() {
    if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "velto" / kRecentFile;
    const char* base = std::getenv("USERPROFILE");
    if (!base) base = std::getenv("HOME");
    if (!base) base = ".";
    return fs::path(base) / ".config" / "velto" / kRecentFile;
}

// Skips empty parts and ".", so "/a/b/" and "/a/b/." both give "b", while "/" and "/a/.." give
// nothing. The result is a view into `path` and lives only as long as its text.
std::string_view last_name(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    return last == ".." ? std::string_view() : last;
}

std::vector<std::string> valid_recent_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        // Has to come before `front()`, which needs a non-empty string. Trimming serves only this
        // test; the path is kept as written, with order and duplicates.
        if (unicode::trim(path).empty()) continue;
        if (path.front() != '/' || !has_last_name(path)) continue;
        out.push_back(path);
    }
    return out;
}

std::vector<std::string> read_recent_list(const fs::path& file) {
    auto text = atomic_file::read_file(file);
    if (!text) return {};
    auto doc = json::parse_strict(*text);
    if (!doc || !(*doc)->root.is_array()) return {};
    std::vector<std::string> paths;
    for (const json::Json& item : (*doc)->root) {
        // One item that is not a string discards the whole list, so ["/a", 3] reads as empty.
        if (!item.is_string()) return {};
        paths.push_back(item.get<std::string>());
    }
    return valid_recent_paths(paths);
}

std::vector<std::string> recent_without_path(const std::vector<std::string>& paths, std::string_view path) {
    std::vector<std::string> out;
    for (const std::string& entry : paths) {
        // Compares bytes and drops every match: removing "/a" leaves "/a/" in place.
        if (entry != path) out.push_back(entry);
    }
    return out;
}

// Links are followed on both sides. A path that cannot be resolved equals nothing, not even
// itself.
bool same_canonical_path(const std::string& a, const std::string& b) {
    std::error_code ec;
    fs::path ca = fs::canonical(fs::path(a), ec);
    if (ec) return false;
    fs::path cb = fs::canonical(fs::path(b), ec);
    if (ec) return false;
    return ca == cb;
}

Result<std::string> encode_recent(const std::vector<std::string>& paths) {
    try {
        json::Json list = json::Json::array();
        for (const std::string& path : paths) {
            // The writer would replace the bad bytes and so store another path than the one given.
            if (!unicode::is_valid_utf8(path)) {
                return fail(format("无法编码最近仓库配置：路径不是有效的 UTF-8 文本：{}", unicode::from_utf8_lossy(path)));
            }
            list.push_back(path);
        }
        return json::dump_pretty(list);
    } catch (const std::exception& e) {
        return fail(format("无法编码最近仓库配置：{}", e.what()));
    }
}

namespace native_repo_delete {

std::atomic<std::uint64_t> RECENT_TEMP_COUNTER{0};

Result<void> persist_recent(const fs::path& file, const std::vector<std::string>& paths) {
    // Encoding comes before the file is touched, so a path that is not valid UTF-8 leaves the
    // stored list as it was.
    auto bytes = encode_recent(paths);
    if (!bytes) return fail(bytes.error());
    std::string name = file.filename().native();
    // The substitute goes only into the temporary name; the list is still written to `file`.
    if (name.empty() || !unicode::is_valid_utf8(name)) name = kRecentFile;
    // The process id separates running programs and the counter separates calls within one, as in
    // ".repositories.json.tmp.4321.0". The temporary file lies in the target's own folder.
    fs::path temp = atomic_file::folder_of(file) /
                    format(".{}.tmp.{}.{}", name, static_cast<unsigned>(::getpid()),
                           RECENT_TEMP_COUNTER.fetch_add(1));
    auto written = atomic_file::write(file, *bytes, temp, atomic_file::TempMode::Exclusive);
    if (!written) {
        std::string reason = written.error().error.message();
        if (written.error().step == atomic_file::WriteError::Step::Folder) {
            return fail(format("无法创建最近仓库配置目录：{}", reason));
        }
        return fail(format("无法保存最近仓库列表：{}", reason));
    }
    return {};
}

}  // namespace native_repo_delete

}  // namespace velto
