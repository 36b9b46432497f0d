#include "core/linked_etc.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "core/files.hpp"
#include "core/mount_plan.hpp"
#include "core/mount_watch.hpp"
#include "core/static_lock.hpp"

namespace kesmo::confine {

namespace {

// What a package manager rewrites whenever it installs, upgrades or removes a package: dpkg's status (Debian,
// Ubuntu), rpm's database (RHEL 8: Packages; RHEL 9 on: rpmdb.sqlite, in /var/lib/rpm or /usr/lib/sysimage/rpm).
constexpr const char *kPackageDatabases[] = {"/var/lib/dpkg/status", "/var/lib/rpm/Packages",
                                             "/var/lib/rpm/rpmdb.sqlite", "/usr/lib/sysimage/rpm/rpmdb.sqlite"};

// How deep the walk goes beneath a system folder, and how many entries it reads at most (a system's own packages
// hold a few hundred thousand).
constexpr int kDeepest = 16;
constexpr size_t kMostEntries = 4000000;

// What no check sees even where a system folder links to it: the environment every session of the host gets
// (systemd's environment.d links to it), where hosts keep their proxies and the credentials those take. A check has
// an environment of its own.
constexpr const char *kNeverShown[] = {"/etc/environment"};

bool never_shown(const std::string &path) {
    return std::any_of(std::begin(kNeverShown), std::end(kNeverShown), [&](const char *p) { return path == p; });
}

// A package database as it stands: replaced (another file) or written (its time or size) shows.
struct Stamp {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    long long seconds = 0, nanoseconds = 0, size = 0;
    bool operator==(const Stamp &) const = default;
};

std::vector<Stamp> package_stamps() {
    std::vector<Stamp> out;
    for (const char *path : kPackageDatabases) {
        struct stat st;
        Stamp s;
        if (::stat(path, &st) == 0)
            s = {true, st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long long>(st.st_size)};
        out.push_back(s);
    }
    return out;
}

// Where a link into /etc leads: each link on the way (shown as the same link) into `found.links`, the entry it ends
// at into `found.targets` where every user may read it. A way that leaves /etc ends in a folder shown already, or
// nowhere the check sees.
void follow_into_etc(const std::string &path, LinkedEtc &found, int hops) {
    if (hops <= 0 || !beneath(path, "/etc")) return;
    for (size_t at = 5; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        struct stat st;
        if (::lstat(prefix.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            found.links.push_back(prefix);
            const std::string rest = at < path.size() ? path.substr(at) : std::string();
            follow_into_etc(lexical_path(prefix.substr(0, prefix.rfind('/')), link_text(prefix)) + rest, found,
                            hops - 1);
            return;
        }
        if (at == path.size() && every_user_reads(prefix) && !never_shown(prefix)) found.targets.push_back(prefix);
    }
}

// The links into /etc beneath `folder` (not followed themselves), at most `depth` folders further down, while the
// `budget` of entries lasts; the masked folder of settings left out (the check never sees into it).
void links_into_etc(const std::string &folder, int depth, size_t &budget, LinkedEtc &found) {
    DIR *d = ::opendir(folder.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || budget == 0) continue;
        --budget;
        const std::string path = folder + "/" + name;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR && depth > 0 && path != kMaskedFolder) links_into_etc(path, depth - 1, budget, found);
        if (type == DT_LNK) follow_into_etc(lexical_path(folder, link_text(path)), found, 40);
    }
    ::closedir(d);
}

// The walk of every system folder that is one (a link such as /bin -> usr/bin leads into another).
std::shared_ptr<const LinkedEtc> walk() {
    auto found = std::make_shared<LinkedEtc>();
    size_t budget = kMostEntries;
    for (const char *folder : kSystemFolders) {
        struct stat st;
        if (::lstat(folder, &st) == 0 && S_ISDIR(st.st_mode)) links_into_etc(folder, kDeepest, budget, *found);
    }
    // Each once, a folder before what it holds (which it then shows already).
    for (auto *list : {&found->links, &found->targets}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    return found;
}

struct Kept {
    StaticLock mutex{[](void *k) { static_cast<Kept *>(k)->watch.forked(); }, this};
    std::shared_ptr<const LinkedEtc> found;
    std::vector<Stamp> packages;  // as they were when it was found
    std::string mounts;           // the mounts of the system folders then (`mounts_of`)
    MountWatch watch;
};
Kept &kept() {
    static auto *k = new Kept;
    return *k;
}

}  // namespace

bool every_user_reads(const std::string &path) {
    if (!beneath(path, "/etc")) return false;
    for (size_t at = 5; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        struct stat st;
        if (::lstat(path.substr(0, at).c_str(), &st) != 0) return false;
        const bool dir = S_ISDIR(st.st_mode);
        if (at < path.size() ? !dir || !(st.st_mode & S_IXOTH)
                             : !(st.st_mode & S_IROTH) || (dir ? !(st.st_mode & S_IXOTH) : !S_ISREG(st.st_mode)))
            return false;
    }
    return true;
}

std::shared_ptr<const LinkedEtc> system_links_into_etc() {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    const std::vector<std::string> folders(std::begin(kSystemFolders), std::end(kSystemFolders));
    const std::vector<Stamp> packages = package_stamps();
    const bool moved = k.watch.open() && k.watch.moved();
    const bool stale = !k.found || packages != k.packages || (moved && mounts_of(folders) != k.mounts);
    if (stale) {
        // What it mirrors is read before the walk: a change made meanwhile is seen by the next check.
        k.packages = packages;
        k.mounts = mounts_of(folders);
        k.found = walk();
    }
    return k.found;
}

}  // namespace kesmo::confine
