#include "core/fs_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kesmo::fs_tree {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Called from the parent once a folder's contents are done.
using OnLeave = std::function<int(int parent, const char *name, const std::string &rel)>;

struct Frame {
    std::string name;
    size_t rel_length;  // the length of the relative path up to and including this folder
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;
    size_t next = 0;
};

std::string joined(const std::string &rel, const char *name) {
    return rel.empty() ? std::string(name) : rel + "/" + name;
}

Failure failed(int err, const std::string &root, const std::string &rel) {
    return {err, rel.empty() ? root : root + "/" + rel};
}

// Opens the folder `name` of `dir`; a folder that its owner closed to itself is opened up when `repair`.
int open_folder(int dir, const char *name, bool repair) {
    int fd = ::openat(dir, name, kDirFlags);
    if (fd < 0 && errno == EACCES && repair && ::fchmodat(dir, name, 0700, 0) == 0) fd = ::openat(dir, name, kDirFlags);
    return fd;
}

// Visits every entry of the open folder `fd` and lists its subfolders.
int scan(int fd, const std::string &rel, const Visit &on_entry, std::vector<std::string> &subdirs,
         std::string &bad) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    DIR *d = ::fdopendir(copy);
    if (!d) {
        int err = errno;
        ::close(copy);
        return err;
    }
    int err = 0;
    while (true) {
        errno = 0;
        dirent *e = ::readdir(d);
        if (!e) {
            err = errno;
            if (err) bad = rel;
            break;
        }
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                err = errno;
                bad = joined(rel, name);
                break;
            }
            type = IFTODT(st.st_mode);
        }
        err = on_entry(fd, name, joined(rel, name), type);
        if (err == kLeaveOut) {
            err = 0;
            continue;
        }
        if (err) {
            bad = joined(rel, name);
            break;
        }
        if (type == DT_DIR) subdirs.emplace_back(name);
    }
    ::closedir(d);
    return err;
}

Failure walk_tree(const std::string &root, bool repair, const Visit &on_entry, const OnLeave &on_leave) {
    int cur = ::open(root.c_str(), kDirFlags);
    if (cur < 0) return {errno, root};
    struct stat st;
    if (::fstat(cur, &st) != 0) {
        int err = errno;
        ::close(cur);
        return {err, root};
    }
    std::vector<Frame> stack;
    stack.push_back({"", 0, st.st_dev, st.st_ino, {}, 0});
    std::string rel, bad;
    if (int err = scan(cur, rel, on_entry, stack.back().subdirs, bad)) {
        ::close(cur);
        return failed(err, root, bad);
    }
    while (true) {
        Frame &top = stack.back();
        if (top.next < top.subdirs.size()) {
            const std::string name = top.subdirs[top.next++];
            int fd = open_folder(cur, name.c_str(), repair);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // gone already
                int err = errno;
                ::close(cur);
                return failed(err, root, joined(rel, name.c_str()));
            }
            if (::fstat(fd, &st) != 0) {
                int err = errno;
                ::close(fd);
                ::close(cur);
                return failed(err, root, joined(rel, name.c_str()));
            }
            ::close(cur);
            cur = fd;
            rel = joined(rel, name.c_str());
            stack.push_back({name, rel.size(), st.st_dev, st.st_ino, {}, 0});
            if (int err = scan(cur, rel, on_entry, stack.back().subdirs, bad)) {
                ::close(cur);
                return failed(err, root, bad);
            }
            continue;
        }
        if (stack.size() == 1) break;
        // Back up one level, to the very folder we came down from (a folder moved meanwhile stops the walk).
        int parent = ::openat(cur, "..", kDirFlags);
        const Frame &up = stack[stack.size() - 2];
        if (parent < 0 || ::fstat(parent, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
            int err = parent < 0 ? errno : EXDEV;
            if (parent >= 0) ::close(parent);
            ::close(cur);
            return failed(err, root, rel);
        }
        ::close(cur);
        cur = parent;
        const std::string name = std::move(top.name);
        const std::string here = rel;
        stack.pop_back();
        rel.resize(stack.back().rel_length);
        if (int err = on_leave(cur, name.c_str(), here)) {
            ::close(cur);
            return failed(err, root, here);
        }
    }
    ::close(cur);
    return {};
}

// A file with another name elsewhere may be a file of someone else's: no hand-over touches it.
bool has_other_names(const struct stat &st) {
    return !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

int no_leave(int, const char *, const std::string &) {
    return 0;
}

}  // namespace

Failure walk(const std::string &root, const Visit &visit) {
    return walk_tree(root, false, visit, no_leave);
}

Failure remove(const std::string &root, bool keep_root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT ? Failure{} : Failure{errno, root};
    auto unlink_file = [](int dir, const char *name, const std::string &, unsigned char type) {
        if (type == DT_DIR || ::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
        return errno;
    };
    auto remove_folder = [](int parent, const char *name, const std::string &) {
        return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
    };
    if (Failure f = walk_tree(root, true, unlink_file, remove_folder)) return f;
    if (!keep_root && ::rmdir(root.c_str()) != 0 && errno != ENOENT) return {errno, root};
    return {};
}

Failure hand_over(const std::string &root, uid_t uid, gid_t gid, Owners &previous) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return {errno, root};
    previous.emplace("", std::make_pair(st.st_uid, st.st_gid));
    if (::lchown(root.c_str(), uid, gid) != 0) return {errno, root};
    auto give = [&](int dir, const char *name, const std::string &rel, unsigned char) {
        struct stat est;
        if (::fstatat(dir, name, &est, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (has_other_names(est)) return 0;
        previous.emplace(rel, std::make_pair(est.st_uid, est.st_gid));
        return ::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    };
    return walk(root, give);
}

Failure give_back(const std::string &root, const Owners &previous) {
    auto back = [&](int dir, const char *name, const std::string &rel, unsigned char) {
        auto it = previous.find(rel);
        if (it == previous.end()) return 0;
        // A name that now stands for a file with other names is not the entry that was handed over.
        struct stat est;
        if (::fstatat(dir, name, &est, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        if (has_other_names(est)) return 0;
        return ::fchownat(dir, name, it->second.first, it->second.second, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    };
    if (Failure f = walk(root, back)) return f;
    auto it = previous.find("");
    if (it != previous.end() && ::lchown(root.c_str(), it->second.first, it->second.second) != 0)
        return {errno, root};
    return {};
}

}  // namespace kesmo::fs_tree
