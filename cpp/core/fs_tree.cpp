/*
 * Walks a folder tree by descriptor and builds visiting, removal, mode setting and copying on that
 * one walk. `walk_tree` holds the current folder and a stack of frames; `scan` hands a folder's
 * entries to a callback and queues its subfolders, which are then entered in turn and left through
 * a second callback. The public functions differ mainly in the callbacks they pass. Results travel
 * as errno values, which the walk turns into a `Failure` with the path concerned. The root itself
 * gets no callback, so `remove` and `copy` finish it after the walk.
 */
#include "core/fs_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.hpp"

namespace kesmo::fs_tree {

namespace {

// O_NOFOLLOW with O_DIRECTORY makes the opening fail when a link stands where a folder was listed,
// so the walk cannot be led out of the tree.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Called when the walk has gone down from `parent` into its folder `name`.
using OnDown = std::function<int(int parent, const char *name)>;

// One level of the walk. It holds names and an identity instead of a descriptor: `dev` and `ino`
// are compared on the way back up, and `next` indexes the first subfolder not yet entered.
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
    // If the mode change fails, its errno replaces EACCES and is what the caller reports.
    if (fd < 0 && errno == EACCES && repair && ::fchmodat(dir, name, 0700, 0) == 0) fd = ::openat(dir, name, kDirFlags);
    return fd;
}

// Visits every entry of the open folder `fd` and lists its subfolders.
int scan(int fd, const std::string &rel, const Visit &on_entry, std::vector<std::string> &subdirs,
         std::string &bad) {
    // `fdopendir` takes over its descriptor and `closedir` closes it, so the stream gets a
    // duplicate and `fd` stays usable. The two share one read position, so `fd` must be freshly
    // opened for the listing to be complete.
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
        // `readdir` returns null both at the end and on an error; only errno tells them apart, and
        // the callback of the previous entry may have left a value in it.
        errno = 0;
        dirent *e = ::readdir(d);
        if (!e) {
            err = errno;
            if (err) bad = rel;
            break;
        }
        const char *name = e->d_name;
        // Skips just "." and ".."; names such as ".git" or "..x" are entries like others.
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
        // Errno values are positive, so -1 cannot be mistaken for one. The `continue` also
        // bypasses the queueing below, which is what keeps the walk out of the folder.
        if (err == kLeaveOut) {
            err = 0;
            continue;
        }
        if (err) {
            bad = joined(rel, name);
            break;
        }
        // Only queued here: the listing is finished and its stream closed before the walk goes
        // down.
        if (type == DT_DIR) subdirs.emplace_back(name);
    }
    ::closedir(d);
    return err;
}

// Depth first, without recursion. For a root holding `a` (with a file `x`) and `b`, listed in that
// order, the calls are: entry a, entry b, down a, entry a/x, leave a, down b, leave b.
Failure walk_tree(const std::string &root, bool repair, const Visit &on_entry, const Leave &on_leave,
                  const OnDown &on_down = nullptr, int root_fd = -1) {
    // Opening "." anew gives the walk a readable descriptor with its own read position, even from
    // an O_PATH one, and leaves `root_fd` open for the caller.
    int cur = root_fd >= 0 ? ::openat(root_fd, ".", kDirFlags) : ::open(root.c_str(), kDirFlags);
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
            // The `push_back` below may move the frames and leave `top` dangling, so the name is
            // copied, and `top` is taken anew on the next round.
            const std::string name = top.subdirs[top.next++];
            int fd = open_folder(cur, name.c_str(), repair);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // gone already
                int err = errno;
                ::close(cur);
                return failed(err, root, joined(rel, name.c_str()));
            }
            // The identity comes from the opened descriptor, not the name, so it is that of the
            // folder really entered.
            if (::fstat(fd, &st) != 0) {
                int err = errno;
                ::close(fd);
                ::close(cur);
                return failed(err, root, joined(rel, name.c_str()));
            }
            if (on_down) {
                // Runs before the new folder is scanned: `copy` must have switched its destination
                // by the time the first entry arrives.
                if (int err = on_down(cur, name.c_str())) {
                    ::close(fd);
                    ::close(cur);
                    return failed(err, root, joined(rel, name.c_str()));
                }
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
        // `pop_back` destroys the frame and `resize` shortens `rel`, while `on_leave` still needs
        // both the name and the full path.
        const std::string name = std::move(top.name);
        const std::string here = rel;
        stack.pop_back();
        // Leaving "a/b" uncovers the frame of "a", whose length 1 cuts `rel` to "a"; leaving "a"
        // uncovers the root's 0 and empties it.
        rel.resize(stack.back().rel_length);
        if (int err = on_leave(cur, name.c_str(), here)) {
            ::close(cur);
            return failed(err, root, here);
        }
    }
    ::close(cur);
    return {};
}

// `walk_tree` calls `on_leave` untested, and an empty `std::function` would throw.
int no_leave(int, const char *, const std::string &) {
    return 0;
}

}  // namespace

Failure walk(const std::string &root, const Visit &visit, int root_fd, const Leave &leave) {
    return walk_tree(root, false, visit, leave ? leave : Leave(no_leave), nullptr, root_fd);
}

Failure remove(const std::string &root, bool keep_root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT ? Failure{} : Failure{errno, root};
    auto unlink_file = [](int dir, const char *name, const std::string &, unsigned char type) {
        // Folders return 0 so that the walk enters them. Everything else goes during the scan and
        // subfolders as they are left, so a folder is empty when `remove_folder` reaches it.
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

Failure give_reader_modes(const std::string &root) {
    auto give = [](int dir, const char *name, const std::string &, unsigned char type) {
        if (type != DT_DIR && type != DT_REG) return 0;
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        // `fchmodat` with no flags follows links, so the kind is checked again on the fresh
        // status.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return 0;
        // A folder gets its mode before the walk enters it.
        const mode_t mode = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) ? 0755 : 0644;
        if ((st.st_mode & 07777) == mode) return 0;
        // (A file system that keeps no modes of its own keeps the ones it gives.)
        return ::fchmodat(dir, name, mode, 0) == 0 || errno == ENOENT || not_permitted(errno) ? 0 : errno;
    };
    return walk(root, give);
}

namespace {

// One file's content, mode, owner and times, from the folder `from_dir` to the folder `to_dir`.
int copy_file(int from_dir, const char *name, int to_dir, uid_t uid, gid_t gid) {
    struct stat st;
    int in = open_regular_at(from_dir, name, st);
    if (in < 0) {
        if (errno == ENOENT) return 0;  // gone meanwhile
        if (errno == 0) {               // not a regular file: a link is copied as a link, the rest left out
            if (!S_ISLNK(st.st_mode)) return 0;
            // `readlinkat` writes no terminator and returns the length. For a target "a/b" the
            // size 3 gives a buffer of 4, cut back to 3; the spare byte also keeps the buffer from
            // being empty when the size reads 0.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(from_dir, name, target.data(), target.size());
            if (n < 0) return errno == ENOENT ? 0 : errno;
            target.resize(static_cast<size_t>(n));
            if (::symlinkat(target.c_str(), to_dir, name) != 0) return errno;
            return ::fchownat(to_dir, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        }
        return errno;
    }
    // O_EXCL makes an existing name an error instead of overwriting it, and 0600 keeps the content
    // private until owner and mode are set.
    int out = ::openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // From here a failure only sets `err`, which skips the remaining steps and still reaches both
    // closes.
    int err = out < 0 ? errno : 0;
    char buf[65536];
    while (!err) {
        ssize_t got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            err = got < 0 ? errno : 0;
            break;
        }
        if ((err = write_all(out, std::string_view(buf, static_cast<size_t>(got)))) != 0) break;
    }
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits that the mode then sets.
    if (!err && (::fchown(out, uid, gid) != 0 || ::fchmod(out, st.st_mode & 07777) != 0)) err = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // Set last, because the writes above change the modification time.
    if (!err && ::futimens(out, times) != 0) err = errno;
    if (out >= 0) ::close(out);
    ::close(in);
    return err;
}

// Call it once the folder's contents are in place: creating an entry in `to` afterwards would
// change its modification time again.
int copy_folder_attributes(int from, int to, uid_t uid, gid_t gid) {
    struct stat st;
    if (::fstat(from, &st) != 0) return errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchown(to, uid, gid) != 0 || ::fchmod(to, st.st_mode & 07777) != 0 || ::futimens(to, times) != 0) return errno;
    return 0;
}

}  // namespace

Failure copy(const std::string &root, int dest, uid_t uid, gid_t gid, int source) {
    // The destination keeps pace with the walk: one folder of it open, the one that mirrors the walk's.
    int to = ::fcntl(dest, F_DUPFD_CLOEXEC, 0);
    if (to < 0) return {errno, root};
    auto on_entry = [&](int dir, const char *name, const std::string &, unsigned char type) {
        if (type != DT_DIR) return copy_file(dir, name, to, uid, gid);
        // Made writable for its owner whatever the source's mode, so that a read-only folder can
        // still be filled; `on_leave` sets the real mode.
        return ::mkdirat(to, name, 0700) == 0 ? 0 : errno;
    };
    auto on_down = [&](int, const char *name) {
        int next = ::openat(to, name, kDirFlags);
        if (next < 0) return errno;
        ::close(to);
        to = next;
        return 0;
    };
    auto on_leave = [&](int parent, const char *name, const std::string &) {
        // Back in the parent on both sides: the folder just done gets its attributes.
        int up = ::openat(to, "..", kDirFlags);
        if (up < 0) return errno;
        // The walk has already closed the folder it left, so both sides are opened again by name
        // from their parents.
        int done = ::openat(parent, name, kDirFlags);
        int err = done < 0 ? errno : 0;
        int child = ::openat(up, name, kDirFlags);
        if (!err && child < 0) err = errno;
        if (!err) err = copy_folder_attributes(done, child, uid, gid);
        if (done >= 0) ::close(done);
        if (child >= 0) ::close(child);
        ::close(to);
        // Done on failure too, so that `to` is an open descriptor for the final close.
        to = up;
        return err;
    };
    Failure f = walk_tree(root, false, on_entry, on_leave, on_down, source);
    if (!f) {
        // After a full walk `to` is back at the top of the destination, which now takes the root's
        // attributes.
        int top = source >= 0 ? ::openat(source, ".", kDirFlags) : ::open(root.c_str(), kDirFlags);
        int err = top < 0 ? errno : copy_folder_attributes(top, to, uid, gid);
        if (top >= 0) ::close(top);
        if (err) f = {err, root};
    }
    ::close(to);
    return f;
}

}  // namespace kesmo::fs_tree
