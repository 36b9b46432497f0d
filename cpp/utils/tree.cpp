// The tree beneath a snapshot root, walked through folder descriptors (see snapshot.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/files.hpp"
#include "utils/snapshot.hpp"

namespace kesmo::utils {

namespace fs = std::filesystem;

namespace {

constexpr const char *kNamesRoot = "Snapshot file path names the target directory itself: {!r}";

bool lies_within(const fs::path &root, const fs::path &p) {
    const std::string &r = root.native(), &s = p.native();
    if (s == r) return true;
    if (r == "/") return !s.empty() && s[0] == '/';
    return beneath(s, r);
}

// The bytes of a spelled path, "" being the working folder as for pathlib.
std::string spelled(const nb::str &given) {
    fs::path p = str_to_path(given);
    return p.empty() ? std::string(".") : p.native();
}

}  // namespace

Tree::Tree(const nb::str &given) : root_(real_path(given)), given_(spelled(given)) {
    struct stat st {};
    root_folder_.state = ::stat(given_.c_str(), &st) == 0 ? kPresent : kAbsent;
    if (root_folder_.state == kAbsent) root_err_ = errno;
}

Tree::~Tree() {
    close_folders();
    if (root_fd_ >= 0) ::close(root_fd_);
}

std::string Tree::full(std::string_view rel) const {
    std::string out = root_.native();
    if (rel.empty()) return out;
    if (out != "/") out += '/';
    out += rel;
    return out;
}

bool Tree::too_long(std::string_view rel) const {
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (end - start > NAME_MAX) return true;
        start = end + 1;
    }
    return false;
}

Tree::Obstacle Tree::obstacle(const Target &t) {
    Obstacle o;
    int dir = open_folder(t.dir);
    if (dir < 0) {
        Missing absent = t.dir.empty() ? Missing{0, root_name_max()} : missing(t.dir);
        o.err = absent.err ? absent.err : fits(t.name, absent.name_max) ? 0 : ENAMETOOLONG;
        o.folder = absent.err != 0;
        return o;
    }
    const char *name = t.name.c_str();
    if (::fstatat(dir, name, &o.st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(o.st.st_mode)) {
            // Opened for writing and closed again, which changes nothing; O_NONBLOCK as a FIFO may have been
            // swapped in since.
            int fd = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            o.err = fd >= 0 ? 0 : errno == ENXIO ? kSpecial : errno == ELOOP ? kLink : errno;
            o.existing = true;
        } else {
            o.err = S_ISDIR(o.st.st_mode) ? EISDIR : S_ISLNK(o.st.st_mode) ? kLink : kSpecial;
        }
    } else if (errno != ENOENT) {
        o.err = errno;
    }
    if (o.err) return o;
    // Consecutive files of one folder ask about it once. An append-only folder takes new names but lets
    // none go, as a rename from the new file's own name would.
    if (!checked_.valid || checked_.dir != t.dir) {
        struct statx sx {};
        checked_.err = ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
        if (!checked_.err && ::statx(dir, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 &&
            (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_APPEND))
            checked_.err = EPERM;
        checked_.name_max = ::fpathconf(dir, _PC_NAME_MAX);
        checked_.dir = t.dir;
        checked_.valid = true;
    }
    o.err = checked_.err ? checked_.err : o.existing || fits(t.name, checked_.name_max) ? 0 : ENAMETOOLONG;
    return o;
}

// Whether every part of `names` (from `start` on) is a name of at most `name_max` bytes (-1: no limit).
bool Tree::fits(std::string_view names, long name_max, size_t start) {
    if (name_max < 0) return true;
    for (size_t end; start <= names.size(); start = end + 1) {
        end = names.find('/', start);
        if (end == std::string_view::npos) end = names.size();
        if (static_cast<long>(end - start) > name_max) return false;
    }
    return true;
}

Tree::Missing Tree::missing(const std::string &dir) {
    if (auto it = missing_.find(dir); it != missing_.end()) return it->second;
    Missing result;
    // Below a folder already known to be missing, only the names remain to be judged.
    size_t slash = dir.rfind('/');
    for (; slash != std::string::npos && slash > 0; slash = dir.rfind('/', slash - 1))
        if (missing_.count(dir.substr(0, slash))) break;
    if (slash != std::string::npos && slash > 0) {
        result = missing_[dir.substr(0, slash)];
        if (!result.err && !fits(dir, result.name_max, slash + 1)) result = {ENAMETOOLONG, 0};
    } else if (root_fd() < 0) {
        result = {0, root_name_max()};
        if (!fits(dir, result.name_max)) result = {ENAMETOOLONG, 0};
    } else {
        // Down from the root to the first part that is not a folder of its own.
        int cur = root_fd();
        bool cur_owned = false;
        size_t start = 0;
        while (start <= dir.size()) {
            size_t end = dir.find('/', start);
            if (end == std::string::npos) end = dir.size();
            std::string name = dir.substr(start, end - start);
            struct stat st {};
            if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT || ::faccessat(cur, ".", W_OK | X_OK, AT_EACCESS) != 0) {
                    result = {errno, 0};
                } else {
                    // The first missing folder is remembered too, for the other folders to be made below it.
                    long name_max = ::fpathconf(cur, _PC_NAME_MAX);
                    missing_.emplace(dir.substr(0, end), Missing{fits(name, name_max) ? 0 : ENAMETOOLONG, name_max});
                    result = {fits(dir, name_max, start) ? 0 : ENAMETOOLONG, name_max};
                }
                break;
            }
            // A link left on the way by the resolution is a loop; anything else but a folder blocks the way.
            if (!S_ISDIR(st.st_mode)) {
                result = {S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR, 0};
                break;
            }
            int fd = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                result = {errno, 0};
                break;
            }
            if (cur_owned) ::close(cur);
            cur = fd;
            cur_owned = true;
            start = end + 1;
        }
        // Every part a folder: another writer made what was missing a moment ago.
        if (start > dir.size()) result = {0, ::fpathconf(cur, _PC_NAME_MAX)};
        if (cur_owned) ::close(cur);
    }
    if (result.err) result.name_max = 0;
    missing_.emplace(dir, result);
    return result;
}

// The longest name the file system that will hold the root takes: that of its nearest existing ancestor.
long Tree::root_name_max() {
    if (root_name_max_ == 0) {
        fs::path p = root_;
        struct stat st {};
        while (::lstat(p.c_str(), &st) != 0 && p.has_relative_path()) p = p.parent_path();
        root_name_max_ = ::pathconf(p.c_str(), _PC_NAME_MAX);
        root_existing_ = p.native() == "/" ? 0 : p.native().size();
    }
    return root_name_max_;
}

int Tree::root_obstacle() {
    if (root_folder_.state == kPresent) return 0;
    if (given_.size() >= PATH_MAX) return ENAMETOOLONG;
    long name_max = root_name_max();
    return fits(root_.native(), name_max, root_existing_ + 1) ? 0 : ENAMETOOLONG;
}

int Tree::make_root(std::string &failed) {
    if (root_fd() >= 0) return 0;
    // The end of each part of the spelling; the parts are made as pathlib makes them: up from the root to
    // the first that exists (or is made), then down again.
    std::vector<size_t> ends;
    for (size_t i = 0; i < given_.size(); ++i)
        if (given_[i] != '/' && (i + 1 == given_.size() || given_[i + 1] == '/')) ends.push_back(i + 1);
    auto make = [&](size_t k) {
        std::string part = given_.substr(0, ends[k]);
        if (::mkdir(part.c_str(), 0777) == 0) {
            struct stat st {};
            ::lstat(part.c_str(), &st);
            made_root_.push_back({std::move(part), st.st_dev, st.st_ino});
            return 0;
        }
        int err = errno;
        struct stat st {};
        if (err != ENOENT && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        failed = std::move(part);
        return err;
    };
    int err = 0;
    size_t k = ends.size();
    while (k > 0 && (err = make(k - 1)) == ENOENT && k > 1) --k;
    for (; !err && k < ends.size(); ++k) err = make(k);
    if (err) return err;
    root_made_ = !made_root_.empty() && made_root_.back().dir.size() == ends.back();
    root_err_ = 0;
    if (root_fd() < 0) {
        failed = given_;
        return errno;
    }
    root_folder_.state = kPresent;
    return 0;
}

void Tree::unmake_root() {
    close_folders();
    if (root_fd_ >= 0) ::close(root_fd_);
    root_fd_ = -1;
    for (auto it = made_root_.rbegin(); it != made_root_.rend(); ++it) {
        struct stat st {};
        const char *dir = it->dir.c_str();
        if (::lstat(dir, &st) == 0 && st.st_dev == it->dev && st.st_ino == it->ino) ::rmdir(dir);
    }
    made_root_.clear();
    root_made_ = false;
}

int Tree::root_fd() {
    if (root_fd_ < 0 && !root_err_) {
        root_fd_ = ::open(given_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) root_err_ = errno;
    }
    if (root_fd_ < 0) errno = root_err_;
    return root_fd_;
}

void Tree::close_folders() {
    for (const Open &o : open_) ::close(o.fd);
    open_.clear();
    checked_.valid = false;
}

int Tree::open_folder(const std::string &dir, std::vector<Made> *made, std::string *failed) {
    int cur = root_fd();
    if (cur < 0 || dir.empty()) {
        if (cur < 0 && failed) failed->clear();
        return cur;
    }
    // Down from the nearest folder already open.
    const Open *from = nullptr;
    for (Open &o : open_) {
        if (o.dir == dir) {
            o.used = ++clock_;
            return o.fd;
        }
        bool above = o.dir.size() < dir.size() && dir[o.dir.size()] == '/' && dir.starts_with(o.dir);
        if (above && (!from || o.dir.size() > from->dir.size())) from = &o;
    }
    size_t start = 0;
    if (from) {
        cur = from->fd;
        start = from->dir.size() + 1;
    }
    bool cur_owned = false;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        std::string name = dir.substr(start, end - start);
        start = end + 1;
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(cur, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT && made) {
            // A folder that another writer makes meanwhile is as good as one made here.
            if (::mkdirat(cur, name.c_str(), 0777) == 0) {
                fd = ::openat(cur, name.c_str(), kFlags);
                int err = errno;
                struct stat st {};
                if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    made->push_back({dir.substr(0, end), st.st_dev, st.st_ino});
                errno = err;
            } else if (errno == EEXIST) {
                fd = ::openat(cur, name.c_str(), kFlags);
            }
        }
        int err = errno;
        if (cur_owned) ::close(cur);
        if (fd < 0) {
            if (failed) *failed = dir.substr(0, end);
            errno = err;
            return -1;
        }
        cur = fd;
        cur_owned = true;
    }
    // Kept open in place of the one asked for least recently.
    if (open_.size() < kMaxOpen) {
        open_.push_back({dir, cur, ++clock_});
    } else {
        Open *oldest = &open_[0];
        for (Open &o : open_)
            if (o.used < oldest->used) oldest = &o;
        ::close(oldest->fd);
        *oldest = {dir, cur, ++clock_};
    }
    return cur;
}

void Tree::remove_made(const Made &m) {
    size_t slash = m.dir.rfind('/');
    bool top = slash == std::string::npos;
    int parent = open_folder(top ? "" : m.dir.substr(0, slash));
    const char *name = m.dir.c_str() + (top ? 0 : slash + 1);
    struct stat st {};
    if (parent >= 0 && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m.dev &&
        st.st_ino == m.ino)
        ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The folder `key` (canonical, relative), walked down from the nearest one already known.
const Tree::Folder &Tree::folder(const std::string &key) {
    if (key.empty()) return root_folder_;
    if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    size_t known = 0;  // length of the longest known prefix
    const Folder *parent = &root_folder_;
    for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0;
         slash = key.rfind('/', slash - 1)) {
        if (auto it = folders_.find(key.substr(0, slash)); it != folders_.end()) {
            known = slash + 1;
            parent = &it->second;
            break;
        }
    }
    for (size_t start = known; start <= key.size();) {
        size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        std::string name = key.substr(start, end - start);
        Folder child;
        child.state = parent->state;
        if (child.state != kLinked) {
            child.real = parent->real.empty() ? name : parent->real + '/' + name;
            if (child.state == kPresent) {
                // As realpath: whatever lstat refuses is no link, and nothing lies below it.
                int dir = open_folder(parent->real);
                struct stat st {};
                if (dir < 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    child.state = kAbsent;
                else if (S_ISLNK(st.st_mode))
                    child.state = kLinked;
            }
        }
        parent = &folders_.insert_or_assign(key.substr(0, end), std::move(child)).first->second;
        start = end + 1;
    }
    return *parent;
}

Tree::Target Tree::place(nb::handle path, const std::string &rel, bool check_file) {
    std::string canonical = canonical_relative(rel);
    if (canonical.empty()) refuse_path(path, kNamesRoot);
    size_t slash = canonical.rfind('/');
    std::string key = slash == std::string::npos ? "" : canonical.substr(0, slash);  // the folder part
    const Folder &f = folder(key);
    if (f.state == kLinked) return resolve(path, rel);
    std::string dir = f.real;
    std::string file = canonical.substr(slash + 1);
    if (f.state == kPresent && check_file) {
        int fd = open_folder(dir);
        struct stat st {};
        bool link = fd >= 0 && ::fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (link) return resolve(path, rel);
    }
    return {std::move(dir), std::move(file)};
}

namespace {

Tree::Target split(const std::string &rel) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

std::optional<Tree::Target> Tree::deleted_place(nb::handle path) {
    std::string canonical;
    try {
        canonical = canonical_relative(lexically_confined(path));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    if (canonical.empty() || too_long(canonical)) return std::nullopt;
    return split(canonical);
}

std::optional<Tree::Target> Tree::locate(nb::handle path) {
    try {
        std::string rel = path_bytes(path);
        if (rel.empty() || rel[0] == '/') return std::nullopt;
        return has_parent_part(rel) ? resolve(path, rel) : place(path, rel);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

Tree::Target Tree::resolve(nb::handle path, const std::string &rel) const {
    fs::path resolved = real_path(path_to_str(root_ / fs::path(rel)));
    if (!lies_within(root_, resolved)) refuse_path(path, kEscapes);
    if (resolved == root_) refuse_path(path, kNamesRoot);
    const std::string &s = resolved.native();
    return split(s.substr(root_.native() == "/" ? 1 : root_.native().size() + 1));
}

}  // namespace kesmo::utils
