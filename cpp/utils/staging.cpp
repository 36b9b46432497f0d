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
#include <random>

#include "core/fs_tree.hpp"

namespace kesmo::utils {

namespace {

constexpr std::string_view kPrefix = ".kesmo-new-";
constexpr size_t kTokenDigits = 16;
constexpr std::string_view kLockSuffix = ".lock";

uint64_t fresh_token() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return random();
}

// ".kesmo-new-<token>" and `rest`.
std::string named(uint64_t token, std::string_view rest) {
    char digits[kTokenDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(token));
    std::string name(kPrefix);
    name.append(digits, kTokenDigits);
    name += rest;
    return name;
}

bool same_file(int dir, const char *name, int fd) {
    struct stat a {}, b {};
    return ::fstatat(dir, name, &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

bool is_staging_name(std::string_view name) {
    if (name.size() < kPrefix.size() + kTokenDigits || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : name.substr(kPrefix.size(), kTokenDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Staging::Staging() : token_(fresh_token()) {}

Staging::~Staging() {
    for (const Lock &l : locks_) ::close(l.fd);
}

std::string Staging::lock_name() const {
    return named(token_, kLockSuffix);
}

int Staging::name_in(Tree &tree, const std::string &key, std::string &name) {
    if (int err = mark(tree, key)) {
        errno = err;
        return -1;
    }
    name = named(token_, "-" + std::to_string(next_++));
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
        int from = tree.open_folder(it->key);
        int to = from >= 0 ? tree.open_folder(key) : -1;  // both stay open: the tree keeps more than two
        if (to < 0) return errno;
        if (::linkat(from, lock.c_str(), to, lock.c_str(), 0) == 0) return marked();
        int err = errno;
        // The folder was reached before by another way (a bind mount inside the tree).
        if (err == EEXIST && same_file(to, lock.c_str(), it->fd)) return marked();
        // A file with all the links it may have, or a file system without links: a lock of its own here.
        if (err != EMLINK && err != EXDEV && err != EPERM && err != EOPNOTSUPP) return err;
        break;
    }
    for (int attempt = 0;; ++attempt) {
        dir = tree.open_folder(key);
        if (dir < 0) return errno;
        int fd = ::openat(dir, lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
        if (fd >= 0) {
            // Taken before anyone else may open it. Where the file system has no locks, the writer still goes
            // on: no one else can take the lock either, and its names are left alone.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            // Readable by every writer that may remove its leftovers, whatever the umask.
            (void)::fchmod(fd, 0444);
            locks_.push_back({st.st_dev, fd, key});
            return marked();
        }
        // Another call's token, drawn alike: a new one while this call has named nothing yet.
        if (errno != EEXIST || !marked_.empty() || attempt >= 8) return errno;
        token_ = fresh_token();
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

void remove_leftovers(Tree &tree) {
    struct Found {
        std::string dir, name;
    };
    std::vector<Found> found;
    auto visit = [&](int dir, const char *name, const std::string &rel, unsigned char type) {
        if (type == DT_DIR) return ::faccessat(dir, name, R_OK | X_OK, AT_EACCESS) == 0 ? 0 : fs_tree::kLeaveOut;
        if (type == DT_REG && is_staging_name(name)) {
            size_t slash = rel.rfind('/');
            found.push_back({slash == std::string::npos ? "" : rel.substr(0, slash), name});
        }
        return 0;
    };
    tree.close_folders();
    int root = tree.root_fd();
    if (root < 0) return;
    // A folder the walk cannot read ends it: what it found so far is still handled.
    (void)fs_tree::walk(tree.root().native(), visit, root);
    std::sort(found.begin(), found.end(),
              [](const Found &a, const Found &b) { return a.dir != b.dir ? a.dir < b.dir : a.name < b.name; });
    const size_t lock_size = kPrefix.size() + kTokenDigits + kLockSuffix.size();
    for (const Found &lock : found) {
        if (lock.name.size() != lock_size || !lock.name.ends_with(kLockSuffix)) continue;
        int dir = tree.open_folder(lock.dir);
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = dir < 0 ? -1 : ::openat(dir, lock.name.c_str(), kFlags);
        struct stat st {};
        if (fd < 0) continue;
        // Taken: its writer is gone, and no other call draws its token.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::string own = lock.name.substr(0, kPrefix.size() + kTokenDigits) + "-";
            for (const Found &f : found)
                if (f.dir == lock.dir && f.name.starts_with(own)) ::unlinkat(dir, f.name.c_str(), 0);
            ::unlinkat(dir, lock.name.c_str(), 0);
        }
        ::close(fd);
    }
}

}  // namespace kesmo::utils
