#include "core/files.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/process.hpp"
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

std::string new_name(uint64_t token, std::string_view rest) {
    char digits[kTokenDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(token));
    std::string name(kNewPrefix);
    name.append(digits, kTokenDigits);
    name += rest;
    return name;
}

namespace {

// Attributes that vouch for the content they were made for: new content must not carry them.
constexpr const char *kContentBound[] = {"security.capability", "security.ima", "security.evm"};

constexpr const char *kAccessAcl = "system.posix_acl_access";

// `f(buffer, size)` as the size-then-fill calls of the xattr family: the whole value in `out`; 0 or an errno.
template <typename F>
int read_sized(F &&f, std::string &out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t n = f(nullptr, 0);
        if (n < 0) return errno;
        out.resize(static_cast<size_t>(n));
        if (n == 0) return 0;
        n = f(out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;  // grown meanwhile: asked again
    }
    return ERANGE;
}

// Whether a write by this process would leave a file's set-ID bits: it has CAP_FSETID.
bool keeps_set_id_bits() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return data[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID);
}

}  // namespace

int read_xattrs(int fd, FileAttributes &like) {
    like.xattrs.clear();
    std::string names;
    int err = read_sized([&](char *b, size_t n) { return ::flistxattr(fd, b, n); }, names);
    if (err == EOPNOTSUPP) err = 0;
    for (size_t start = 0; !err && start < names.size(); start += std::strlen(names.c_str() + start) + 1) {
        const char *name = names.c_str() + start;
        bool bound = false;
        for (const char *b : kContentBound) bound = bound || std::strcmp(name, b) == 0;
        if (bound) continue;
        std::string value;
        err = read_sized([&](char *b, size_t n) { return ::fgetxattr(fd, name, b, n); }, value);
        if (!err) like.xattrs.emplace_back(name, std::move(value));
        if (err == ENODATA || not_permitted(err)) err = 0;  // gone meanwhile, or not this process's to read
    }
    like.xattrs_read = !err;
    return err;
}

bool not_permitted(int err) {
    return err == EPERM || err == EACCES || err == EOPNOTSUPP || err == EINVAL;
}

int give_attributes(int fd, const FileAttributes &like) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    const struct stat &st = like.st;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
        if (::fchown(fd, st.st_uid, st.st_gid) == 0) {
            now.st_uid = st.st_uid;
            now.st_gid = st.st_gid;
        } else if (!not_permitted(errno)) {
            return errno;
        } else if (now.st_gid != st.st_gid) {
            // A writer that may not give the file away may still give it a group of its own.
            if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0)
                now.st_gid = st.st_gid;
            else if (!not_permitted(errno))
                return errno;
        }
    }
    if (like.xattrs_read) {
        bool acl = false;
        for (const auto &[name, value] : like.xattrs) {
            acl = acl || name == kAccessAcl;
            if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && !not_permitted(errno))
                return errno;
        }
        if (!acl && ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP) return errno;
    }
    mode_t mode = st.st_mode & 07777;
    if ((mode & (S_ISUID | S_ISGID)) &&
        (now.st_uid != st.st_uid || now.st_gid != st.st_gid || !keeps_set_id_bits())) {
        mode &= ~S_ISUID;
        if (mode & S_IXGRP) mode &= ~S_ISGID;  // set-group-ID without group execute marks locking, and stays
    }
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int open_to_look_at(int dir, const char *name, bool &readable) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(dir, name, O_RDONLY | kFlags);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_WRONLY | kFlags);  // its writer may not read it
    return fd;
}

int read_attributes_at(int dir, const char *name, FileAttributes &like) {
    bool readable;
    int fd = open_to_look_at(dir, name, readable);
    if (fd < 0) return errno;
    int err = ::fstat(fd, &like.st) != 0 ? errno : S_ISREG(like.st.st_mode) ? read_xattrs(fd, like) : ENOENT;
    ::close(fd);
    return err;
}

int write_new_file(int dir, std::string_view data, const FileAttributes *like, mode_t mode, std::string &name) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        name = new_name(process::random_word());
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, like ? 0600 : mode);
        if (fd < 0 && errno != EINTR && (errno != EEXIST || attempt >= 100)) return errno;
    }
    int err = write_all(fd, data);
    // A file system that keeps no modes of its own keeps the one it gives.
    if (!err) err = like ? give_attributes(fd, *like) : ::fchmod(fd, mode) == 0 || not_permitted(errno) ? 0 : errno;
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

std::string link_text(const std::string &path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string lexical_path(const std::string &dir, const std::string &text) {
    std::string out = (std::filesystem::path(dir) / text).lexically_normal().native();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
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
