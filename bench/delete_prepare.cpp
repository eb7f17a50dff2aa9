// bench/delete_prepare [--files N] [--bytes MEAN] [--runs R]
//
// Builds a plain folder of N files (default 100000, sizes spread around MEAN bytes, 1000 files a
// folder) and times the deletion checks against reading the same files with `cat`, both from a
// warm page cache, best of R runs (default 3). Prints:
//   prepare_vs_cat          prepare() time ÷ cat time (every byte is read once by each)
//   prepare_mb_per_s        file content fingerprinted per second
//   cat_mb_per_s            file content cat reads per second
//   prepare_vs_read         prepare() time ÷ a bare open/read/close loop over the same files in this
//                           process (cat allocates a buffer per file, which some kernels make costly)
// The folder is made below $TMPDIR (else /tmp) and removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "repos/delete/delete_engine.h"

namespace fs = std::filesystem;
using namespace velto;

extern char** environ;

namespace {

using bench::best_of;

// `cat` over every file, output to the null device, in as few runs as the argument limit allows.
void cat_all(const std::vector<std::string>& files) {
    constexpr std::size_t kArgBytes = 1 << 20;
    std::size_t next = 0;
    while (next < files.size()) {
        std::vector<char*> argv{const_cast<char*>("cat")};
        std::size_t bytes = 0;
        while (next < files.size() && bytes < kArgBytes) {
            argv.push_back(const_cast<char*>(files[next].c_str()));
            bytes += files[next].size() + 1;
            ++next;
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int error = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error(std::string("cannot start cat: ") + std::strerror(error));
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (status != 0) throw std::runtime_error("cat failed");
    }
}

// Every byte once, 64 KiB at a time, nothing else.
std::uint64_t read_all(const std::vector<std::string>& files) {
    static char buffer[65536];
    std::uint64_t bytes = 0;
    for (const std::string& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + f);
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<std::uint64_t>(n);
        ::close(fd);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) try {
    std::uint64_t count = 100000, mean = 4096;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files") count = std::stoull(argv[i + 1]);
        else if (a == "--bytes") mean = std::stoull(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velto-bench-delete-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path base = fs::canonical(pattern);
    const fs::path root = base / "tree";

    std::vector<std::string> files;
    files.reserve(count);
    std::uint64_t total = 0;
    std::string block(2 * mean + 1, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    for (std::uint64_t i = 0; i < count; ++i) {
        fs::path folder = root / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(folder);
        fs::path file = folder / ("f" + std::to_string(i));
        std::size_t size = static_cast<std::size_t>((i * 2654435761ULL) % (2 * mean + 1));  // mean ≈ MEAN
        std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
        files.push_back(file.string());
        total += size;
    }

    const auto context = native_repo_delete::DeleteContext::current();
    cat_all(files);  // warm the page cache for both
    double cat_s = best_of(runs, [&] { cat_all(files); });
    std::uint64_t read_bytes = 0;
    double read_s = best_of(runs, [&] { read_bytes = read_all(files); });
    std::uint64_t planned = 0;
    double prepare_s = best_of(runs, [&] {
        auto plan = native_repo_delete::prepare(root.string(), context);
        if (!plan) throw std::runtime_error("prepare refused: " + plan.error());
        planned = plan->file_count;
    });
    fs::remove_all(base);
    if (planned != count || read_bytes != total) throw std::runtime_error("the plan or the read missed files");

    const double mb = static_cast<double>(total) / 1e6;
    std::printf("files: %llu\n", static_cast<unsigned long long>(count));
    std::printf("content_mb: %.1f\n", mb);
    std::printf("cat_seconds: %.3f\n", cat_s);
    std::printf("prepare_seconds: %.3f\n", prepare_s);
    std::printf("cat_mb_per_s: %.1f\n", mb / cat_s);
    std::printf("prepare_mb_per_s: %.1f\n", mb / prepare_s);
    std::printf("read_mb_per_s: %.1f\n", mb / read_s);
    std::printf("prepare_vs_cat: %.2f\n", prepare_s / cat_s);
    std::printf("prepare_vs_read: %.2f\n", prepare_s / read_s);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "delete_prepare: %s\n", e.what());
    return 1;
}
