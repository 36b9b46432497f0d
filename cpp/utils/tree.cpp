// The tree beneath a snapshot root, walked through folder descriptors (see snapshot.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/snapshot.hpp"

namespace kesmo::utils {

namespace fs = std::filesystem;

namespace {

constexpr const char *kNamesRoot = "Snapshot file path names the target directory itself: {!r}";

bool lies_within(const fs::path &root, const fs::path &p) {
    const std::string &r = root.native(), &s = p.native();
    if (s == r) return true;
    if (r == "/") return !s.empty() && s[0] == '/';
    return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

}  // namespace

Tree::Tree(fs::path root) : root_(std::move(root)) {
    struct stat st {};
    root_folder_.state = ::lstat(root_.c_str(), &st) == 0 ? kPresent : kAbsent;
}

Tree::~Tree() {
    clear_fds();
    if (root_fd_ >= 0) ::close(root_fd_);
}

std::string Tree::full(std::string_view rel) const {
    std::string out = root_.native();
    if (rel.empty()) return out;
    if (out != "/") out += '/';
    out += rel;
    return out;
}

mode_t Tree::mode_at(const Target &t) {
    bool owned = false;
    int fd = open_folder(t.dir, /*create=*/false, owned);
    if (fd < 0) return 0;
    struct stat st {};
    int r = ::fstatat(fd, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (owned) ::close(fd);
    return r == 0 ? st.st_mode : 0;
}

void Tree::create_root() {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) raise_os_error(ec.value(), root_);
    if (root_fd() < 0) raise_os_error(errno, root_);
}

int Tree::root_fd() {
    if (root_fd_ < 0) root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return root_fd_;
}

void Tree::clear_fds() {
    for (auto &[name, fd] : fds_) ::close(fd);
    fds_.clear();
}

int Tree::open_folder(const std::string &dir, bool create, bool &owned) {
    owned = false;
    int cur = root_fd();
    if (cur < 0 || dir.empty()) return cur;
    if (auto it = fds_.find(dir); it != fds_.end()) return it->second;
    if (fds_.size() >= kMaxOpen) clear_fds();
    // Down from the nearest folder already open.
    size_t known = 0;
    for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
         slash = dir.rfind('/', slash - 1)) {
        if (auto it = fds_.find(dir.substr(0, slash)); it != fds_.end()) {
            known = slash + 1;
            cur = it->second;
            break;
        }
    }
    bool cur_owned = false;
    for (size_t start = known; start <= dir.size();) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        std::string name = dir.substr(start, end - start);
        start = end + 1;
        int fd = -1;
        if (!create || ::mkdirat(cur, name.c_str(), 0777) == 0 || errno == EEXIST)
            fd = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        if (cur_owned) ::close(cur);
        if (fd < 0) {
            errno = err;
            return -1;
        }
        cur = fd;
        cur_owned = fds_.size() >= kMaxOpen;
        if (!cur_owned) fds_.emplace(dir.substr(0, end), fd);
    }
    owned = cur_owned;
    return cur;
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
                bool owned = false;
                int dir = open_folder(parent->real, false, owned);
                struct stat st {};
                if (dir < 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    child.state = kAbsent;
                else if (S_ISLNK(st.st_mode))
                    child.state = kLinked;
                if (owned) ::close(dir);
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
        bool owned = false;
        int fd = open_folder(dir, false, owned);
        struct stat st {};
        bool link = fd >= 0 && ::fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (owned) ::close(fd);
        if (link) return resolve(path, rel);
    }
    return {std::move(dir), std::move(file)};
}

std::optional<Tree::Target> Tree::try_place(nb::handle path) {
    try {
        return place(path, lexically_confined(path));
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
    std::string inside = s.substr(root_.native() == "/" ? 1 : root_.native().size() + 1);
    size_t slash = inside.rfind('/');
    if (slash == std::string::npos) return {"", inside};
    return {inside.substr(0, slash), inside.substr(slash + 1)};
}

}  // namespace kesmo::utils
