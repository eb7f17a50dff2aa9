#include "util/posix.h"

#include <unistd.h>

#include <cstring>

namespace velto {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string system_error_text(int code) {
    char buffer[256];
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

}  // namespace velto
