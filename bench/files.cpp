// bench/files --files N [--stage M]
//
// The file-status page of a headless application (the whole window's frame: logic, drawing and
// the toolkit's render) over a repository of N files, each staged and changed again, so every
// file is listed in both groups, with every file selected in both. Prints:
//   frame_vs_small   a steady frame at N files ÷ a steady frame at 10 files, measured in the same run
// With --stage M (and no --files) instead: a tree of M new files in folders of a thousand, all of
// them selected and staged through the page's staging job (the index written, then the repository
// read again). Prints:
//   stage_vs_add_all   that job ÷ one "git add -A" of the same tree, measured in the same run
// The repositories are built in a temporary folder and removed afterwards.
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ui/fonts.h"
#include "app/job_bodies.h"
#include "app/chrome.h"
#include "app/velto_app.h"
#include "bench_args.h"
#include "bench_timing.h"
#include "headless_host.h"
#include "synthetic_repo.h"

namespace fs = std::filesystem;
using namespace velto;

namespace {

using bench::NoWindow;

// `count` committed files, each staged with a change and changed once more.
fs::path changed_repo(const fs::path& dir, int count) {
    fs::create_directories(dir / "src");
    const std::vector<std::string> who = {"-c", "user.name=Bench", "-c", "user.email=bench@example.com"};
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), who.begin(), who.end());
        bench::run_git_plain(dir, args);
    };
    git({"init", "-q", "-b", "main"});
    auto write_all = [&](const char* text) {
        for (int i = 0; i < count; ++i) std::ofstream(dir / "src" / ("文件 " + std::to_string(i) + ".txt")) << text;
    };
    write_all("one\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    write_all("two\n");
    git({"add", "-A"});
    write_all("three\n");
    return dir;
}

// Seconds of one steady frame of the file-status page over the repository at `repo`.
double frame_seconds(const fs::path& repo, std::size_t expected_files) {
    bench::HeadlessContext context;
    ImGuiIO& io = ImGui::GetIO();
    ManualClock clock;
    AppServices services{&clock, [](Work, std::function<void()>, std::function<void(std::string)>) -> Result<void> { return {}; }};
    auto app = VeltoApp::with_recent({}, services);
    auto snap = read_repo(repo.string());
    if (!snap) throw std::runtime_error(snap.error());
    if ((*snap)->files.size() != expected_files) throw std::runtime_error("unexpected number of changed files");
    app->apply_snapshot(*snap, false);
    app->page = Page::Files;
    for (const RepoFile& f : (*snap)->files) {
        app->worktree.staged_selection.insert(f.path);
        app->worktree.unstaged_selection.insert(f.path);
    }
    NoWindow host;
    auto frame = [&] {
        io.MousePos = ImVec2(-1, -1);
        ImGui::NewFrame();
        app->update(host, false);
        ImGui::Render();
        context.bake_new_glyphs();
    };
    for (int i = 0; i < 30; ++i) frame();
    // The page must really be on screen: the unstaged group's title and some of its rows.
    std::size_t rows = 0;
    bool titled = false;
    const std::string title = "未暂存文件  (" + std::to_string(expected_files) + ")";
    fonts::set_text_observer([&](std::string_view text, ImVec2) {
        titled |= text == title;
        rows += text.starts_with("src/文件 ");
    });
    frame();
    fonts::set_text_observer(nullptr);
    if (!titled || rows < 10) throw std::runtime_error("the file-status page did not draw its rows");
    if (app->worktree.staged_selection.size() != expected_files ||
        app->worktree.unstaged_selection.size() != expected_files) {
        throw std::runtime_error("the selection did not survive the frames");
    }
    constexpr int kFrames = 1000;
    return bench::best_of(7, [&] {
               for (int i = 0; i < kFrames; ++i) frame();
           }) /
           kFrames;
}

// Staging every file of `count` new ones (the page's job) against one "git add -A" of them.
void stage_figures(const fs::path& dir, long count) {
    fs::create_directories(dir);
    bench::run_git_plain(dir, {"init", "-q", "-b", "main"});
    bench::run_git_plain(dir, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q",
                               "--allow-empty", "-m", "base"});
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        std::string rel = "d" + std::to_string(i / 1000) + "/文件 " + std::to_string(i) + ".txt";
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << "line " << i << "\n";
        paths.push_back(std::move(rel));
    }
    auto unstage_all = [&] { bench::run_git_plain(dir, {"read-tree", "HEAD"}); };
    auto staged = [&] {
        std::string listed = bench::run_git_plain(dir, {"ls-files", "-z"});
        return static_cast<long>(std::count(listed.begin(), listed.end(), '\0'));
    };
    double add_all_s = 1e300, job_s = 1e300;
    // Alternately, so that a machine busy with something else weighs on both alike.
    for (int round = 0; round < 3; ++round) {
        unstage_all();
        add_all_s = std::min(add_all_s, bench::seconds_of([&] { bench::run_git_plain(dir, {"add", "-A"}); }));
        if (staged() != count) throw std::runtime_error("git add -A did not stage every file");
        unstage_all();
        auto job = jobs::stage_job(dir.string(), paths, true);
        job_s = std::min(job_s, bench::seconds_of([&] {
                             auto done = job();
                             if (!done) throw std::runtime_error(done.error());
                         }));
        if (staged() != count) throw std::runtime_error("the staging job did not stage every file");
    }
    std::printf("stage_files: %ld\n", count);
    std::printf("add_all_seconds: %.3f\n", add_all_s);
    std::printf("stage_job_seconds: %.3f\n", job_s);
    std::printf("stage_vs_add_all: %.2f\n", job_s / add_all_s);
}

int usage() {
    std::fprintf(stderr, "usage: files --files N | files --stage M\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long files = 0, stage = 0;
    if (!bench::read_flags(argc, argv, {{"--files", files}, {"--stage", stage}})) return usage();
    if ((files <= 0) == (stage <= 0)) return usage();

    std::string pattern = (fs::temp_directory_path() / "velto-bench-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "files benchmark failed: no temporary folder\n");
        return 1;
    }
    const fs::path folder = pattern;
    int status = 0;
    try {
        bench::isolate_from_user_config(folder);
        if (stage > 0) {
            stage_figures(folder / "stage", stage);
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            return 0;
        }
        const fs::path small = changed_repo(folder / "small", 10);
        const fs::path large = changed_repo(folder / "large", static_cast<int>(files));
        // Alternately, so that a machine busy with something else weighs on both alike.
        double small_s = 1e300, large_s = 1e300;
        for (int round = 0; round < 2; ++round) {
            small_s = std::min(small_s, frame_seconds(small, 10));
            large_s = std::min(large_s, frame_seconds(large, static_cast<std::size_t>(files)));
        }
        std::printf("files: %ld\n", files);
        std::printf("small_frame_ms: %.3f\n", small_s * 1000);
        std::printf("frame_ms: %.3f\n", large_s * 1000);
        std::printf("frame_vs_small: %.2f\n", large_s / small_s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "files benchmark failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
