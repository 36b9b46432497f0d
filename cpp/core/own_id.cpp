#include "core/own_id.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/static_lock.hpp"

namespace kesmo::confine {

bool ids_mapped(const char *map, unsigned long first, unsigned long count) {
    FILE *f = std::fopen(map, "re");
    if (!f) return false;
    unsigned long inside, outside, n;
    bool found = false;
    while (!found && std::fscanf(f, "%lu %lu %lu", &inside, &outside, &n) == 3)
        found = inside <= first && first - inside <= n && count <= n - (first - inside);
    std::fclose(f);
    return found;
}

bool own_ids_mapped() {
    static const bool mapped = ids_mapped("/proc/self/uid_map", kOwnIdBase, kOwnIdCount) &&
                               ids_mapped("/proc/self/gid_map", kOwnIdBase, kOwnIdCount);
    return mapped;
}

namespace {

// The ids the children of this process hold now (drawn at random, so that those of other host processes are
// unlikely to be drawn too).
class OwnIds {
  public:
    long take() {
        std::lock_guard<std::mutex> lock(mutex_);
        long id;
        do id = kOwnIdBase + static_cast<long>(process::random_word() % static_cast<uint64_t>(kOwnIdCount));
        while (!used_.insert(id).second);
        return id;
    }
    void give_back(long id) {
        std::lock_guard<std::mutex> lock(mutex_);
        used_.erase(id);
    }

  private:
    StaticLock mutex_;
    std::set<long> used_;
};

OwnIds &own_ids() {
    static auto *ids = new OwnIds;
    return *ids;
}

}  // namespace

OwnId::OwnId(bool wanted) : id_(wanted ? own_ids().take() : -1) {}

OwnId::~OwnId() {
    if (id_ >= 0) own_ids().give_back(id_);
}

namespace {

constexpr const char *kAccessAcl = "system.posix_acl_access";

// The grants of this process on each folder (by its device and inode): the folder open, its mode before the
// first, the identities granted.
struct Granted {
    int fd;
    mode_t mode;
    std::set<long> ids;
};
struct Grants {
    std::map<std::pair<dev_t, ino_t>, Granted> folders;
    // A process the host forks holds none of its parent's grants: it neither rewrites nor removes them.
    StaticLock mutex{[](void *g) {
                         auto &grants = *static_cast<Grants *>(g);
                         for (auto &[key, folder] : grants.folders) ::close(folder.fd);
                         grants.folders.clear();
                     },
                     this};
};
Grants &grants() {
    static auto *g = new Grants;
    return *g;
}

// The folder's access ACL: its mode's owner, group and others, and read and search for each of `ids` (the mask
// lets them through, so the mode's group bits show read and search too; the owning group keeps its own bits).
int write_acl(int fd, mode_t mode, const std::set<long> &ids) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
    constexpr uint32_t kNone = 0xffffffffU;
    constexpr uint16_t kReadSearch = 4 | 1;
    const auto group = static_cast<uint16_t>((mode >> 3) & 7);
    std::vector<Entry> entries = {{kUserObj, static_cast<uint16_t>((mode >> 6) & 7), kNone}};
    for (long id : ids) entries.push_back({kUser, kReadSearch, static_cast<uint32_t>(id)});
    entries.push_back({kGroupObj, group, kNone});
    entries.push_back({kMask, static_cast<uint16_t>(group | kReadSearch), kNone});
    entries.push_back({kOther, static_cast<uint16_t>(mode & 7), kNone});
    std::vector<char> value(sizeof(uint32_t) + entries.size() * sizeof(Entry));
    const uint32_t version = 2;
    std::memcpy(value.data(), &version, sizeof version);
    std::memcpy(value.data() + sizeof version, entries.data(), entries.size() * sizeof(Entry));
    return ::fsetxattr(fd, kAccessAcl, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace

FolderGrant::FolderGrant(const std::string &folder, long id) : id_(id) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH)) {
        ::close(fd);
        return;
    }
    Grants &g = grants();
    std::lock_guard<std::mutex> lock(g.mutex);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = g.folders.find(key);
    if (it == g.folders.end()) {
        // An ACL of another's making is left as it is.
        if (::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0 || errno != ENODATA) {
            ::close(fd);
            return;
        }
        it = g.folders.emplace(key, Granted{fd, static_cast<mode_t>(st.st_mode & 07777), {}}).first;
    } else {
        ::close(fd);
    }
    Granted &f = it->second;
    f.ids.insert(id);
    if (write_acl(f.fd, f.mode, f.ids) == 0) {
        made_ = true;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return;
    }
    f.ids.erase(id);
    if (f.ids.empty()) {
        ::close(f.fd);
        g.folders.erase(it);
    }
}

FolderGrant::~FolderGrant() {
    if (!made_) return;
    Grants &g = grants();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.folders.find({dev_, ino_});
    if (it == g.folders.end()) return;
    Granted &f = it->second;
    f.ids.erase(id_);
    if (!f.ids.empty()) {
        write_acl(f.fd, f.mode, f.ids);
        return;
    }
    // The mode first (with the ACL still there, its mask takes the group's bits: the grant holds no more), then
    // the ACL itself.
    ::fchmod(f.fd, f.mode);
    ::fremovexattr(f.fd, kAccessAcl);
    ::close(f.fd);
    g.folders.erase(it);
}

fs_tree::Failure remove_left(long id) {
    std::vector<std::string> tops;
    if (const char *env = std::getenv("TMPDIR"); env && env[0] == '/') tops.push_back(env);
    for (const char *p : {"/tmp", "/var/tmp", "/dev/shm", "/run/lock", "/dev/mqueue"}) tops.push_back(p);
    const auto uid = static_cast<uid_t>(id);
    auto open_to_all = [](const struct stat &st) {
        return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) && (st.st_mode & S_ISVTX);
    };
    std::set<std::pair<dev_t, ino_t>> seen;
    fs_tree::Failure failure;
    for (const auto &top : tops) {
        const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !open_to_all(st) || !seen.insert({st.st_dev, st.st_ino}).second) {
            ::close(fd);
            continue;
        }
        auto failed = [&](int err, const std::string &rel) {
            if (err && !failure) failure = {err, top + "/" + rel};
        };
        // Each entry is judged by its own owner, a folder's contents too: a folder of the identity's may hold
        // entries of other uids, which stay. (A user who swaps an entry in between the look and the removal, where
        // a folder lets it, can bring only one it could have removed itself.)
        auto visit = [&](int dir, const char *name, const std::string &rel, unsigned char type) {
            struct stat entry;
            if (::fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
            const bool own = entry.st_uid == uid;
            if (type == DT_DIR) return own || open_to_all(entry) ? 0 : fs_tree::kLeaveOut;
            if (own && ::unlinkat(dir, name, 0) != 0 && errno != ENOENT) failed(errno, rel);
            return 0;
        };
        // A folder of its own goes once emptied; one that still holds another's entry stays.
        auto leave = [&](int parent, const char *name, const std::string &rel) {
            struct stat entry;
            if (::fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
                entry.st_uid != uid)
                return 0;
            if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
                failed(errno, rel);
            return 0;
        };
        const fs_tree::Failure walked = fs_tree::walk(top, visit, fd, leave);
        ::close(fd);
        if (walked && !failure) failure = walked;
    }
    return failure;
}

}  // namespace kesmo::confine
