/*
 * Turns /proc/self/mountinfo into a text of the mounts around given paths, and polls a held
 * descriptor of the same table for changes. A caller runs open() before moved(), and on true can
 * compare a fresh mounts_of() with the text it kept.
 */
#include "core/mount_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/files.hpp"

namespace kesmo::confine {

namespace {

// A path as the mount table writes it, its octal escapes (a blank is "\040") undone.
std::string unescaped(const std::string &text) {
    std::string out;
    auto octal = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    for (size_t k = 0; k < text.size(); ++k) {
        // "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a blank; a backslash without three octal digits
        // after it is copied unchanged.
        if (text[k] == '\\' && octal(k + 1) && octal(k + 2) && octal(k + 3)) {
            out += static_cast<char>(((text[k + 1] - '0') << 6) | ((text[k + 2] - '0') << 3) | (text[k + 3] - '0'));
            k += 3;
        } else {
            out += text[k];
        }
    }
    return out;
}

}  // namespace

std::string mounts_of(const std::vector<std::string> &paths) {
    std::string out;
    FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return out;
    char *line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, table) > 0) {
        // id parent major:minor root mount-point ...
        std::string fields[5];
        const char *at = line;
        for (auto &field : fields) {
            const char *end = std::strpbrk(at, " \n");
            if (!end) break;
            field.assign(at, end);
            at = end + 1;
        }
        const std::string point = unescaped(fields[4]);
        bool mirrors = point == "/";
        for (const auto &path : paths)
            mirrors = mirrors || point == path || beneath(point, path) || beneath(path, point);
        // The mount point goes out still escaped, so a blank or newline in its name cannot split
        // the entry.
        if (mirrors) out += fields[0] + ' ' + fields[2] + ' ' + fields[3] + ' ' + fields[4] + '\n';
    }
    std::free(line);
    std::fclose(table);
    return out;
}

bool MountWatch::open() {
    if (forked_) {
        // The parent's open file stays the parent's.
        if (table_ >= 0) ::close(std::exchange(table_, -1));
        unseen_ = true;
        forked_ = false;
    }
    // A descriptor already held is kept; after a fork the -1 left above forces a new one.
    if (table_ < 0) table_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return table_ >= 0;
}

bool MountWatch::moved() {
    pollfd p{table_, POLLPRI, 0};
    // The poll stands first so that it runs even with unseen_ set; otherwise a pending kernel mark
    // would outlast this call and be reported again.
    const bool moved = (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) || unseen_;
    unseen_ = false;
    return moved;
}

}  // namespace kesmo::confine
