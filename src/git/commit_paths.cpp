#include "git/commit_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "git/local_writes.h"
#include "git/operation_state.h"
#include "git/rev_parse.h"
#include "git/runner.h"
#include "util/format.h"
#include "util/posix.h"
#include "util/unicode.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// A commit now would record a half-finished merge, cherry-pick or revert as an ordinary commit.
// A rebase or a bisect is no reason: git itself commits during both.
Result<void> refuse_unfinished_operation(const fs::path& root) {
    auto state = operation_state(root);
    if (!state) return fail(state.error());
    const char* what = state->merge ? "合并" : state->cherry_pick ? "拣选" : state->revert ? "还原" : nullptr;
    if (what) return fail(format("仓库有未完成的{}，请先完成或中止后再提交。", what));
    auto unmerged = git_text(root, {"ls-files", "--unmerged", "-z"});
    if (!unmerged) return fail(unmerged.error());
    if (!unmerged->empty()) return fail("仓库有未解决的冲突文件，请先解决冲突后再提交。");
    return {};
}

// The staged changes of `paths` against `base` as a patch that applies to `base`. Plumbing, and
// every option spelled out, so that nothing in the user's configuration (text conversion, prefixes,
// colour, submodule display, rename detection) shapes the bytes.
Args staged_patch_args(const std::string& base, const std::vector<std::string>& paths) {
    Args args{"--literal-pathspecs", "diff-index", "--cached", "-p", "--binary", "--full-index", "--no-textconv",
              "--no-ext-diff", "--no-color", "--no-renames", "--src-prefix=a/", "--dst-prefix=b/",
              "--submodule=short", "--ignore-submodules=none", base, "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

// The sections of a patch, each beginning at a "diff --git " line. Nothing else in git's output
// starts a line so: content lines begin with a sign or a blank, and base85 lines hold no blank.
std::vector<std::string_view> file_sections(std::string_view patch) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < patch.size()) {
        const std::size_t next = patch.find("\ndiff --git ", start);
        const std::size_t end = next == std::string_view::npos ? patch.size() : next + 1;
        out.push_back(patch.substr(start, end - start));
        start = end;
    }
    return out;
}

// The staged patch of `paths`. A long list goes in batches ("diff-index" reads its paths only
// from the command line); their patches together are the patch of the whole list. A file matched
// by two batches (a path inside a folder that another path names) is kept once.
Result<std::string> staged_patch(const fs::path& root, const std::string& base, const std::vector<std::string>& paths) {
    const auto batches = path_batches(paths, local_writes_testing::path_budget());
    std::string out;
    std::unordered_set<std::string_view> headers;
    std::vector<std::string> parts;
    parts.reserve(batches.size());
    for (const auto& batch : batches) {
        const Args args = staged_patch_args(base, batch);
        auto diff = command_output_with_env_timeout(root, args, {}, kGitTimeout);
        if (!diff) return fail(diff.error());
        if (!diff->success()) return fail(git_error(args, *diff));
        if (batches.size() == 1) return std::move(diff->out);
        parts.push_back(std::move(diff->out));
        for (std::string_view section : file_sections(parts.back())) {
            const std::string_view header = section.substr(0, section.find('\n'));
            if (headers.insert(header).second) out += section;
        }
    }
    return out;
}

Result<void> write_patch(const fs::path& file, const std::string& bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(format("无法创建临时提交补丁：{}", system_error_text(errno)));
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail(format("无法写入临时提交补丁：{}", system_error_text(error)));
    return {};
}

}  // namespace

CommitTemp::CommitTemp(fs::path folder) : dir(std::move(folder)), index(dir / "index"), patch(dir / "patch.diff") {}

CommitTemp::CommitTemp(CommitTemp&& other) noexcept
    : dir(std::move(other.dir)), index(std::move(other.index)), patch(std::move(other.patch)) {
    other.dir.clear();
}

CommitTemp::~CommitTemp() {
    if (dir.empty()) return;
    std::error_code ignored;
    fs::remove(index, ignored);
    fs::remove(dir / "index.lock", ignored);
    fs::remove(patch, ignored);
    // Only when empty: whatever a hook left there is not ours to delete.
    fs::remove(dir, ignored);
}

Result<CommitTemp> CommitTemp::create() {
    static std::atomic<std::uint64_t> NEXT{0};
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t stamp = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return fail(format("无法创建临时提交目录：{}", error.message()));
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t n = NEXT.fetch_add(1);
        fs::path folder = base / format("velto-commit-{}-{}-{}", static_cast<long long>(::getpid()), stamp, n);
        if (::mkdir(folder.c_str(), 0700) == 0) return CommitTemp(std::move(folder));
        if (errno != EEXIST) return fail(format("无法创建临时提交目录：{}", system_error_text(errno)));
    }
    return fail("无法创建唯一的临时提交目录。");
}

Result<SnapshotPtr> commit_paths(const fs::path& root, const std::string& message,
                                 const std::vector<std::string>& paths, const std::string& name,
                                 const std::string& email) {
    // An empty path list would widen the staged diff to every staged path.
    if (paths.empty()) return fail("所选文件没有已暂存的内容。");
    if (auto ok = refuse_unfinished_operation(root); !ok) return fail(ok.error());

    const bool head_exists = verified_id(root, "HEAD").has_value();
    std::string base = "HEAD";
    std::vector<std::string> targets = paths;
    if (head_exists) {
        auto whole = with_rename_sources(root, paths);
        if (!whole) return fail(whole.error());
        targets = std::move(*whole);
    } else {
        // The branch has no commit yet: tell that apart from a repository git cannot read.
        if (auto status = git_text(root, {"status", "--porcelain"}); !status) return fail(status.error());
        // The empty input as a file: a run in an open root has a folder on standard input (runner.h).
        auto empty_tree = git_text(root, {"hash-object", "-t", "tree", "/dev/null"});
        if (!empty_tree) return fail(empty_tree.error());
        base = std::string(unicode::trim(*empty_tree));
    }

    auto patch = staged_patch(root, base, targets);
    if (!patch) return fail(patch.error());
    if (patch->empty()) return fail("所选文件没有已暂存的内容。");

    auto temp = CommitTemp::create();
    if (!temp) return fail(temp.error());
    if (auto written = write_patch(temp->patch, *patch); !written) return fail(written.error());

    const EnvPairs env{{"GIT_INDEX_FILE", temp->index.string()}};
    const Args seed = head_exists ? Args{"read-tree", "HEAD"} : Args{"read-tree", "--empty"};
    const Args steps[] = {
        seed,
        {"apply", "--cached", "--whitespace=nowarn", temp->patch.string()},
        {"-c", "user.name=" + name, "-c", "user.email=" + email, "commit", "-m", message},
    };
    for (const Args& step : steps) {
        if (auto done = git_owned_env(root, step, env); !done) return fail(done.error());
    }
    { CommitTemp gone = std::move(*temp); }
    return refresh_after_mutation(root);
}

}  // namespace velto
