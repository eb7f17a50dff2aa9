/*
 * Forks a child that makes a private index copy and leaves through _exit, so the copy's destructor
 * never removes what it made. The child sends the folder's path through a pipe; the parent reads
 * it to the end, reaps the child and returns the path.
 */
#include "support/left_behind.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "git/private_index.h"

namespace velto::test {

std::filesystem::path private_index_left_behind(const std::filesystem::path& index, bool before_lock) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        // Says where the folder is and ends at once, its destructor never run.
        const auto say = [&](const std::filesystem::path& folder) {
            (void)!::write(fds[1], folder.c_str(), folder.native().size());
            ::_exit(0);
        };
        // The same lambda serves as the hook, so the child ends inside copy_of and never gets to
        // the lines below.
        if (before_lock) private_index_testing::before_owner_lock(say);
        auto copy = PrivateIndex::copy_of(index);
        say(copy ? copy->folder() : std::filesystem::path());
    }
    ::close(fds[1]);
    std::string said;
    char buffer[4096];
    // Reading ends when the last write end closes, which is why the parent closed its own first.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return said;
}

}  // namespace velto::test
