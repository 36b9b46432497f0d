#include "core/shell_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core/confine.hpp"
#include "core/files.hpp"
#include "core/kernel_abi.hpp"
#include "core/mount_watch.hpp"
#include "core/process.hpp"
#include "core/static_lock.hpp"

namespace kesmo::confine {

// The part of the view every command shares: a mount namespace of its own, kept open.
struct PreparedView {
    ShellBase base;
    std::vector<std::string> top_names;  // the host's top-level entries when it was made
    struct Stamp {
        std::string path;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Stamp> files;   // the host files it shows alone, as they were
    std::vector<std::string> shown;  // the paths it shows of the host
    std::string mounts;         // the host's mounts at, beneath or above them, as they were (`mounts_of`)
    int setattr_refused = 0;    // a policy refused mount_setattr as it was made: the mounts beneath are not shown
    ~PreparedView() {
        if (base.ns >= 0) ::close(base.ns);
    }
};

namespace {

bool same_file(const PreparedView::Stamp &was) {
    struct stat st;
    return ::lstat(was.path.c_str(), &st) == 0 && st.st_dev == was.dev && st.st_ino == was.ino;
}

// Built by a thread that leaves the namespace at once; null where the kernel refuses any step of it (`err` says
// why), or where the host's mounts cannot be read (a view that could not follow them is not kept).
std::shared_ptr<const PreparedView> prepare(int &err) {
    err = 0;
    PrivateDir at("view");
    if (at.path().empty()) {
        err = at.error();
        return nullptr;
    }
    auto view = std::make_shared<PreparedView>();
    if (DIR *top = ::opendir("/")) {
        while (const dirent *e = ::readdir(top))
            if (std::string name = e->d_name; name != "." && name != "..") view->top_names.push_back(name);
        ::closedir(top);
    }
    for (const char *entry : kShellEtcEntries) {
        struct stat st;
        if (::lstat(entry, &st) == 0 && !S_ISDIR(st.st_mode)) view->files.push_back({entry, st.st_dev, st.st_ino});
    }
    const MountPlan base = MountPlan::shell_base(at.path(), view->top_names, view->base);
    view->shown = view->base.folders;
    view->shown.insert(view->shown.end(), std::begin(kShellEtcEntries), std::end(kShellEtcEntries));
    view->shown.push_back(kShellDevice);
    // Read before the copy is made: a mount of the host's made meanwhile makes it stale at the next command.
    view->mounts = mounts_of(view->shown);
    if (view->mounts.empty()) return nullptr;
    int ns = -1;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            err = errno;
            return;
        }
        int fd = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            return;
        }
        if ((err = apply_mounts(&base, 0)) == 0 && (::setns(fd, CLONE_NEWNS) != 0 || ::unshare(CLONE_NEWNS) != 0))
            err = errno;
        if (err == 0)
            ns = fd;
        else
            ::close(fd);
    });
    maker.join();
    view->setattr_refused = base.setattr_refused;
    if ((view->base.ns = process::above_streams(ns)) < 0) {
        if (!err) err = errno;
        return nullptr;
    }
    return view;
}

// The prepared view of this process, or none: a lasting refusal of its calls retires it (each command then
// builds its own); one that may pass is tried again by the next command. The host's mount table is watched with
// it; the view itself (a namespace, held by a descriptor) serves a process the host forks as it serves its parent.
struct Kept {
    StaticLock mutex{[](void *k) { static_cast<Kept *>(k)->watch.forked(); }, this};
    std::shared_ptr<const PreparedView> view;
    int retired = 0;  // the errno of that lasting refusal
    MountWatch watch;
};
Kept &kept() {
    static auto *k = new Kept;
    return *k;
}

void retire(int err) {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.retired = err;
    k.view.reset();
}

// The prepared view, made again where it went stale or where `renew`; null without root, without a watch on the
// host's mounts, or where the kernel refuses it. An old one is let go here (its namespace ends once no command
// starting from it holds it).
std::shared_ptr<const PreparedView> prepared(bool renew) {
    if (::geteuid() != 0) return nullptr;
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!k.watch.open()) return nullptr;
    if (k.retired) return nullptr;
    bool stale = renew || !k.view;
    if (k.watch.moved() && k.view && mounts_of(k.view->shown) != k.view->mounts) stale = true;
    if (k.view)
        for (const auto &file : k.view->files) stale = stale || !same_file(file);
    if (stale) {
        k.view.reset();
        int err = 0;
        k.view = prepare(err);
        if (!k.view && process::lasting_refusal(err)) k.retired = err;
    }
    return k.view;
}

// A policy's refusal of mount_setattr on a workspace's detached copy (its errno): the mounts beneath it are
// then not shown.
std::atomic<int> g_detach_setattr_errno{0};

// A call of the view that a policy of this system refused: every later command runs without the view.
std::atomic<const char *> g_refused_call{nullptr};
std::atomic<int> g_refused_errno{0};

// Where a path lies in the prepared view: beneath one of its stand-ins (or one itself), in a system folder it
// shows, elsewhere (what it shows of /etc and /dev: no place for a command's own paths), or under a top-level
// name it did not know.
enum class Place { stand_in, system, elsewhere, unknown };

Place place_of(const PreparedView &view, const std::string &path) {
    if (path.size() < 2 || path[0] != '/') return Place::elsewhere;
    const std::string top = path.substr(1, path.find('/', 1) - 1);
    for (const auto &name : view.base.stand_ins)
        if (name == top) return Place::stand_in;
    for (const auto &folder : view.base.folders)
        if (path == folder || beneath(path, folder))
            return path == kMaskedFolder || beneath(path, kMaskedFolder) ? Place::elsewhere : Place::system;
    for (const auto &name : view.top_names)
        if (name == top) return Place::elsewhere;
    return Place::unknown;
}

// Whether the prepared view has a place for each of the command's paths; `unknown`: one goes through a
// top-level name the view did not know.
bool fits(const PreparedView &view, const ShellPaths &paths, bool &unknown) {
    std::vector<const std::string *> all = {&paths.home};
    for (const auto &path : paths.workspace) all.push_back(&path);
    unknown = false;
    for (const auto *path : all) {
        const Place place = place_of(view, *path);
        unknown = unknown || place == Place::unknown;
        if (place != Place::stand_in && place != Place::system) return false;
    }
    return true;
}

// The workspace as a detached mount, read-only, noexec, nosuid and nodev with every mount beneath it; where
// the kernel cannot set that on the mounts beneath (mount_setattr, 5.12), the folder alone (the command sets
// its flags once attached). -errno where the kernel refuses it (the mounts beneath are given up only for a
// refusal that lasts).
int detach(const std::string &path) {
    static std::atomic<bool> recursive{true};
    constexpr long kClone = kernel::kOpenTreeClone | O_CLOEXEC;
    auto lifted = [](int fd) { return (fd = process::above_streams(fd)) < 0 ? -errno : fd; };
    if (recursive.load()) {
        int fd = static_cast<int>(::syscall(kernel::nr::open_tree, AT_FDCWD, path.c_str(), kClone | kernel::kAtRecursive));
        if (fd < 0) return -errno;
        const kernel::MountAttr attr{kernel::kMountAttrRdonly | kernel::kMountAttrNosuid | kernel::kMountAttrNodev |
                                         kernel::kMountAttrNoexec,
                                     0, 0, 0};
        if (::syscall(kernel::nr::mount_setattr, fd, "", AT_EMPTY_PATH | kernel::kAtRecursive, &attr, sizeof attr) == 0)
            return lifted(fd);
        const int err = errno;
        ::close(fd);
        if (!process::lasting_refusal(err)) return -err;
        if (err != ENOSYS) g_detach_setattr_errno.store(err);
        recursive.store(false);
    }
    return lifted(static_cast<int>(::syscall(kernel::nr::open_tree, AT_FDCWD, path.c_str(), kClone)));
}

// Whether the kernel detaches a tree of the host at all: the root's, which every process may reach, with the mounts
// beneath it as the workspace's is taken (a mount namespace of a user namespace refuses a tree without the mounts
// locked beneath it): 0, or why it does not.
int trees_detach() {
    const int fd = static_cast<int>(
        ::syscall(kernel::nr::open_tree, AT_FDCWD, "/", kernel::kOpenTreeClone | O_CLOEXEC | kernel::kAtRecursive));
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace

ShellView::ShellView(const std::string &workspace, uint64_t bytes, uint64_t inodes, Build build,
                     const char *refused_call, int refused_errno)
    : build_(build), refused_call_(refused_call), refused_errno_(refused_errno) {
    ShellPaths paths;
    // The workspace where the command reaches it, and where the grammar may have resolved a folder of it.
    const std::string real = real_path(workspace);
    paths.workspace.push_back(real.empty() ? workspace : real);
    if (!real.empty() && real != workspace) paths.workspace.push_back(workspace);
    paths.bytes = bytes;
    paths.inodes = inodes;
    // A private folder of the host, where something must stand there: where the command builds its whole view
    // (its root is mounted over it), where it has no view (it is HOME itself), and where HOME lies in the
    // workspace, whose copy the command sees there.
    auto private_folder = [&] {
        if (!dir_) dir_ = std::make_unique<PrivateDir>("sh");
        error_ = dir_->error();
        return dir_->path();
    };
    if (build == Build::prepared && !switched_off(Layer::mount_namespace) && usable() &&
        (prepared_ = prepared(false))) {
        // HOME in a stand-in: made by the command in its own scaffold, nothing of it on the host's disk.
        paths.home = PrivateDir::unmade("sh");
        bool in_workspace = false;
        for (const auto &path : paths.workspace) in_workspace = in_workspace || beneath(paths.home, path);
        if (in_workspace || place_of(*prepared_, paths.home) != Place::stand_in) paths.home = private_folder();
        bool unknown = false;
        bool shown = !error_ && fits(*prepared_, paths, unknown);
        // A top-level folder made since: the view is made again to know it.
        if (unknown && (prepared_ = prepared(true))) shown = fits(*prepared_, paths, unknown);
        if (shown && (tree_ = detach(paths.workspace[0])) >= 0) {
            home_ = paths.home;
            plan_ = MountPlan::shell_in_base(prepared_->base, paths, tree_);
            return;
        }
        // Not detached: the workspace's own failure (a folder the process cannot enter, which this command's own
        // view then meets), unless the kernel refuses the call itself.
        if (shown && process::lasting_refusal(-tree_))
            if (const int err = trees_detach(); process::lasting_refusal(err)) retire(err);
        tree_ = -1;
        prepared_.reset();
    }
    home_ = paths.home = private_folder();
    if (!error_ && usable()) plan_ = MountPlan::shell_view(paths);
}

fs_tree::Failure ShellView::remove() {
    return dir_ ? dir_->remove() : fs_tree::Failure{};
}

ShellView::~ShellView() {
    if (tree_ >= 0) ::close(tree_);
}

bool ShellView::usable() const {
    return build_ != Build::none && g_refused_call.load() == nullptr;
}

bool ShellView::again(const MountPlan &plan, Build &next) {
    const char *call = plan.failed_call;
    const int err = plan.failed_errno;
    if (!call) return false;
    const bool lasting = process::lasting_refusal(err);
    // A copy of the prepared view: what the kernel refused there (joining it, attaching the workspace) may be
    // only the prepared view's; the command's own view is the judge.
    if (plan.joins() >= 0) {
        if (lasting) retire(err);
        next = Build::own;
        return true;
    }
    // A workspace the process cannot enter, or one gone: the command's own failure.
    if (plan.failed_step >= 0 && plan.steps()[static_cast<size_t>(plan.failed_step)].workspace) return false;
    if (lasting) {
        g_refused_errno.store(err);
        g_refused_call.store(call);
    }
    next = Build::none;
    return true;
}

void ShellView::missing(Missing &m) const {
    if (!m.mount_setattr && prepared_) m.mount_setattr = prepared_->setattr_refused ? prepared_->setattr_refused
                                                                                  : g_detach_setattr_errno.load();
    const char *call = refused_call_ ? refused_call_ : g_refused_call.load();
    if (call) {
        m.mount_namespace = true;
        m.view_call = call;
        m.view_errno = refused_call_ ? refused_errno_ : g_refused_errno.load();
    }
}

}  // namespace kesmo::confine
