#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/py.hpp"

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

int write_new_file(int dir, std::string_view data, const struct stat *like, std::string &name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ".kesmo-new-%016llx", static_cast<unsigned long long>(random()));
        name = buf;
        fd = ::openat(dir, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EINTR && (errno != EEXIST || attempt >= 100)) return errno;
    }
    int err = write_all(fd, data);
    if (like) {
        // The owner first, as a change of owner clears the set-user-ID and set-group-ID bits; a process that
        // may not give the file away keeps it.
        if (!err && (like->st_uid != ::geteuid() || like->st_gid != ::getegid()))
            (void)!::fchown(fd, like->st_uid, like->st_gid);
        if (!err && ::fchmod(fd, like->st_mode & 07777) != 0) err = errno;
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (err) ::unlinkat(dir, name.c_str(), 0);
    return err;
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

std::string real_path(const std::string &path) {
    char *r = ::realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    return out;
}

int open_regular_at(int dir_fd, const char *name, struct stat &st) {
    // The kind is looked at before anything is opened.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return -1;
    }
    // Something else may be swapped in between the look and the open: a link is then not followed, a FIFO
    // not waited on (and a socket cannot be opened), and what was opened is looked at again.
    int fd;
    do {
        fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO) {
            st.st_mode = errno == ELOOP ? S_IFLNK : S_IFSOCK;
            errno = 0;
        }
        return -1;
    }
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void raise_special_file(const std::filesystem::path &path) {
    std::string message = "Not a regular file: " + std::string(utf8(py_repr(path_to_str(path))));
    raise(module_attr("shutil", "SpecialFileError").ptr(), message);
}

}  // namespace kesmo
