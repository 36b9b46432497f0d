#include "core/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace kesmo {

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int read_all(int fd, size_t size_hint, std::string &out) {
    size_t done = 0;
    out.resize(size_hint + 1);
    for (;;) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.resize(done);
            return errno;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done == out.size()) out.resize(out.size() * 2);
    }
    out.resize(done);
    return 0;
}

}  // namespace kesmo
