// The names a snapshot write stages its files under, and the leftovers of writers that ended (see staging.hpp).
#include "utils/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/files.hpp"
#include "core/fs_tree.hpp"
#include "core/process.hpp"

namespace kesmo::utils {

namespace {

constexpr std::string_view kLockSuffix = ".lock";

enum class Kind { kOther, kLock, kStaged };

// Which of a writer's names `name` is, exactly; `stem` gets its ".kesmo-new-<token>".
Kind kind_of(std::string_view name, std::string_view &stem) {
    const size_t stem_size = kNewPrefix.size() + kTokenDigits;
    if (name.size() <= stem_size || !name.starts_with(kNewPrefix)) return Kind::kOther;
    for (char c : name.substr(kNewPrefix.size(), kTokenDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Kind::kOther;
    stem = name.substr(0, stem_size);
    std::string_view rest = name.substr(stem_size);
    if (rest == kLockSuffix) return Kind::kLock;
    // "-" and a count as `std::to_string` writes it: digits alone, no leading zero, within 64 bits.
    std::string_view count = rest.substr(1);
    if (rest[0] != '-' || count.empty() || count.size() > 20 || (count[0] == '0' && count.size() > 1))
        return Kind::kOther;
    for (char c : count)
        if (c < '0' || c > '9') return Kind::kOther;
    if (count.size() == 20 && count > "18446744073709551615") return Kind::kOther;
    return Kind::kStaged;
}

// Whether `name` in `dir` is what a writer makes as its lock: an empty regular file.
bool is_lock_file(int dir, const char *name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool same_file(int dir, const char *name, int fd) {
    struct stat a {}, b {};
    return ::fstatat(dir, name, &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Takes the lock on the new file `fd`. Where the file system has no locks, the writer still goes on: no one
// else can take the lock either, and its names are left alone. Readable by every writer that may remove its
// leftovers, whatever the umask (as is the lock made under a name of its own below).
void hold(int fd) {
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    (void)::fchmod(fd, 0444);
}

// Links the open file `fd` as `name` in `dir` through its descriptor, whatever names it has: 0 or an errno
// (ENOENT where neither way is open to the process: no CAP_DAC_READ_SEARCH on an older kernel, and no /proc).
int link_open_file(int fd, int dir, const char *name) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// `from` renamed to `to` in `dir` unless `to` exists: 0 or an errno (EEXIST).
int rename_new(int dir, const char *from, const char *to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: `to` is a name of this call's token, which no one else draws.
    struct stat st {};
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

// A new lock file `name` in the open folder `dir`, held before it has that name, so that no one's clean-up can
// take it while its writer lives: its descriptor, or -1 with errno set (EEXIST: the name is taken).
int new_lock(int dir, const char *name) {
    // A file without a name, held, then linked.
    int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0444);
    if (fd >= 0) {
        hold(fd);
        int err = link_open_file(fd, dir, name);
        if (!err) return fd;
        ::close(fd);
        if (err == EEXIST) {
            errno = err;
            return -1;
        }
    }
    // Where the file system has no such files, or they cannot be linked: made under a lock name of its own,
    // held, then renamed. Until it is held it is an empty lock no one holds, which another writer's clean-up may
    // take and remove: this call then sees it gone, or taken, and makes another.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string own = new_name(process::random_word(), kLockSuffix);
        fd = ::openat(dir, own.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (taken || !same_file(dir, own.c_str(), fd)) {
            ::close(fd);
            continue;
        }
        (void)::fchmod(fd, 0444);
        int err = rename_new(dir, own.c_str(), name);
        if (!err) return fd;
        ::unlinkat(dir, own.c_str(), 0);
        ::close(fd);
        errno = err;
        return -1;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

bool is_writers_own(int dir, const char *name) {
    std::string_view stem;
    switch (kind_of(name, stem)) {
    case Kind::kLock:
        return is_lock_file(dir, name);
    case Kind::kStaged:
        return is_lock_file(dir, (std::string(stem) += kLockSuffix).c_str());
    default:
        return false;
    }
}

Staging::Staging() : token_(process::random_word()) {}

Staging::~Staging() {
    for (const Lock &l : locks_) ::close(l.fd);
}

std::string Staging::lock_name() const {
    return new_name(token_, kLockSuffix);
}

int Staging::name_in(Tree &tree, const std::string &key, std::string &name) {
    if (int err = mark(tree, key)) {
        errno = err;
        return -1;
    }
    name = new_name(token_, "-" + std::to_string(next_++));
    return tree.open_folder(key);
}

int Staging::mark(Tree &tree, const std::string &key) {
    if (marked_set_.count(key)) return 0;
    int dir = tree.open_folder(key);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0) return errno;
    std::string lock = lock_name();
    auto marked = [&] {
        marked_.push_back(key);
        marked_set_.insert(key);
        return 0;
    };
    // A link to the lock this call holds on the folder's file system, the newest first.
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) {
        if (it->dev != st.st_dev) continue;
        int to = tree.open_folder(key);
        if (to < 0) return errno;
        int err = link_open_file(it->fd, to, lock.c_str());
        if (err == ENOENT) {
            // Through the name of its first link, which stays while it is held.
            int from = tree.open_folder(it->key);
            to = from >= 0 ? tree.open_folder(key) : -1;  // both stay open: the tree keeps more than two
            if (to < 0) return errno;
            err = ::linkat(from, lock.c_str(), to, lock.c_str(), 0) == 0 ? 0 : errno;
        }
        if (!err) return marked();
        // The folder was reached before by another way (a bind mount inside the tree).
        if (err == EEXIST && same_file(to, lock.c_str(), it->fd)) return marked();
        // A file with all the links it may have, or a file system without links: a lock of its own here.
        if (err != EMLINK && err != EXDEV && err != EPERM && err != EOPNOTSUPP) return err;
        break;
    }
    for (int attempt = 0;; ++attempt) {
        dir = tree.open_folder(key);
        if (dir < 0) return errno;
        int fd = new_lock(dir, lock.c_str());
        if (fd >= 0) {
            locks_.push_back({st.st_dev, fd, key});
            return marked();
        }
        // Another call's token, drawn alike: a new one while this call has named nothing yet.
        if (errno != EEXIST || !marked_.empty() || attempt >= 8) return errno;
        token_ = process::random_word();
        lock = lock_name();
    }
}

void Staging::end(Tree &tree) {
    std::string lock = lock_name();
    for (const std::string &key : marked_) {
        if (kept_.count(key)) continue;
        int dir = tree.open_folder(key);
        if (dir >= 0) ::unlinkat(dir, lock.c_str(), 0);
    }
    marked_.clear();
    marked_set_.clear();
    for (const Lock &l : locks_) ::close(l.fd);
    locks_.clear();
}

void remove_leftovers(Tree &tree, const std::function<bool(const std::string &)> &spared) {
    struct Found {
        std::string dir, name;
        Kind kind;
        size_t stem;  // the length of ".kesmo-new-<token>"
    };
    std::vector<Found> found;
    auto visit = [&](int dir, const char *name, const std::string &rel, unsigned char type) {
        if (type == DT_DIR) return ::faccessat(dir, name, R_OK | X_OK, AT_EACCESS) == 0 ? 0 : fs_tree::kLeaveOut;
        std::string_view stem;
        Kind kind = type == DT_REG ? kind_of(name, stem) : Kind::kOther;
        if (kind != Kind::kOther && !spared(rel)) {
            size_t slash = rel.rfind('/');
            found.push_back({slash == std::string::npos ? "" : rel.substr(0, slash), name, kind, stem.size()});
        }
        return 0;
    };
    tree.close_folders();
    int root = tree.root_fd();
    if (root < 0) return;
    // A folder the walk cannot read ends it: what it found so far is still handled.
    (void)fs_tree::walk(tree.root().native(), visit, root);
    if (found.empty()) return;
    std::sort(found.begin(), found.end(),
              [](const Found &a, const Found &b) { return a.dir != b.dir ? a.dir < b.dir : a.name < b.name; });
    for (const Found &lock : found) {
        if (lock.kind != Kind::kLock) continue;
        int dir = tree.open_folder(lock.dir);
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = dir < 0 ? -1 : ::openat(dir, lock.name.c_str(), kFlags);
        if (fd < 0) continue;
        // Taken, and still the empty file at that name: its writer is gone, and no other call draws its token.
        struct stat st {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == 0 && same_file(dir, lock.name.c_str(), fd)) {
            std::string_view stem = std::string_view(lock.name).substr(0, lock.stem);
            for (const Found &f : found)
                if (f.kind == Kind::kStaged && f.dir == lock.dir && f.name.starts_with(stem))
                    ::unlinkat(dir, f.name.c_str(), 0);
            ::unlinkat(dir, lock.name.c_str(), 0);
        }
        ::close(fd);
    }
}

}  // namespace kesmo::utils
