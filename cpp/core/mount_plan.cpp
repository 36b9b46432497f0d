#include "core/mount_plan.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/confine.hpp"
#include "core/files.hpp"
#include "core/kernel_abi.hpp"
#include "core/linked_etc.hpp"
#include "core/process.hpp"

namespace kesmo::confine {

using process::sys;

namespace {

// Flags a mount already has that a remount must repeat (a user namespace may not drop them).
KESMO_CHILD_CODE unsigned long kept_flags(long path) {
    struct statfs st;
    if (sys(SYS_statfs, path, reinterpret_cast<long>(&st)) != 0) return 0;
    return static_cast<unsigned long>(st.f_flags) &
           (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME);
}

KESMO_CHILD_CODE long add_flags(long path, unsigned long flags) {
    return sys(SYS_mount, 0, path, 0, MS_BIND | MS_REMOUNT | kept_flags(path) | flags, 0);
}

// A bind with `flags` added to it, and with `recursive` to every mount beneath it too: a remount changes one
// mount only, so the mounts beneath get them through mount_setattr (5.12); a kernel without it, or a policy that
// refuses it (noted in `plan`, if any), shows the folder without the mounts beneath. `call`: the call that failed.
KESMO_CHILD_CODE long bind(const MountPlan *plan, long source, long path, unsigned long flags, bool recursive,
                           const char *&call) {
    call = "mount";
    long e = sys(SYS_mount, source, path, 0, MS_BIND | (recursive ? MS_REC : 0), 0);
    if (e < 0 || !flags) return e;
    if (recursive) {
        call = "mount_setattr";
        kernel::MountAttr attr{(flags & MS_RDONLY ? kernel::kMountAttrRdonly : 0) |
                                   (flags & MS_NOSUID ? kernel::kMountAttrNosuid : 0) |
                                   (flags & MS_NODEV ? kernel::kMountAttrNodev : 0) |
                                   (flags & MS_NOEXEC ? kernel::kMountAttrNoexec : 0),
                               0, 0, 0};
        e = sys(kernel::nr::mount_setattr, AT_FDCWD, path, kernel::kAtRecursive, reinterpret_cast<long>(&attr),
                sizeof attr);
        if (e == 0) return 0;
        if (!process::lasting_refusal(static_cast<int>(-e))) return e;
        if (e != -ENOSYS && plan) plan->setattr_refused = static_cast<int>(-e);
        call = "umount2";
        if ((e = sys(SYS_umount2, path, MNT_DETACH)) < 0) return e;
        call = "mount";
        if ((e = sys(SYS_mount, source, path, 0, MS_BIND, 0)) < 0) return e;
    }
    return add_flags(path, flags);
}

// Whether the host name `name` (at most 64 bytes) is a plain one: letters, digits, '-', '_' and '.', and not
// "localhost", which the hosts file names already.
KESMO_CHILD_CODE bool plain_host_name(const char *name) {
    int n = 0;
    for (; name[n]; ++n) {
        const char c = name[n];
        if (n == 64 || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.'))
            return false;
    }
    static constexpr char kLocal[] = "localhost";
    bool local = n == sizeof kLocal - 1;
    for (int k = 0; local && k < n; ++k) local = name[k] == kLocal[k];
    return n > 0 && !local;
}

// One step; `call` names the system call a failure comes from.
KESMO_CHILD_CODE long run_step(const MountPlan &plan, const MountStep &s, unsigned effects, const char *&call) {
    const long path = reinterpret_cast<long>(s.path.c_str());
    const long source = reinterpret_cast<long>(s.source.c_str());
    const long options = reinterpret_cast<long>(s.options.c_str());
    long e = 0;
    call = "mount";  // but where a step below names another
    switch (s.kind) {
        case MountStep::kBind:
            return bind(&plan, source, path, s.flags, s.recursive, call);
        case MountStep::kProc:
            // Its own PID namespace only (hidepid: a process of another uid, were there one, stays out of view
            // too); without one, /proc stays empty. A refusal leaves it empty and is reported, not fatal.
            e = (effects & process::kOwnPidNamespace)
                    ? sys(SYS_mount, reinterpret_cast<long>("proc"), path, reinterpret_cast<long>("proc"),
                          MS_NOSUID | MS_NODEV | MS_NOEXEC, reinterpret_cast<long>("hidepid=2"))
                    : -EPERM;
            if (e < 0) plan.proc_refused = static_cast<int>(-e);
            return 0;
        case MountStep::kPts:
            // Pseudo-terminals of its own (a new instance: none of the host's), at most 64 of the machine's
            // (kernel.pty.max counts every instance's); without them, none.
            sys(SYS_mount, reinterpret_cast<long>("devpts"), path, reinterpret_cast<long>("devpts"),
                MS_NOSUID | MS_NOEXEC, reinterpret_cast<long>("newinstance,ptmxmode=0666,mode=0620,max=64"));
            return 0;
        case MountStep::kTmpfs:
            return sys(SYS_mount, reinterpret_cast<long>("kesmo"), path, reinterpret_cast<long>("tmpfs"), s.flags,
                       options);
        case MountStep::kMkdir: {
            call = "mkdirat";
            e = sys(SYS_mkdirat, AT_FDCWD, path, s.mode);
            if (e < 0 && e != -EEXIST) return e;
            // The check's own identity: the root of its user namespace, or (where the kernel refused one) its uid.
            long uid = s.uid, gid = s.gid;
            if (uid == MountStep::kIdentity) uid = gid = (effects & process::kOwnUserNamespace) ? 0 : plan.identity_id();
            call = "fchownat";
            if (uid >= 0 && (e = sys(SYS_fchownat, AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW)) < 0) return e;
            call = "fchmodat";
            if ((e = sys(SYS_fchmodat, AT_FDCWD, path, s.mode)) < 0) return e;
            if (s.times[0].tv_nsec == UTIME_OMIT && s.times[1].tv_nsec == UTIME_OMIT) return 0;
            call = "utimensat";
            return sys(SYS_utimensat, AT_FDCWD, path, reinterpret_cast<long>(s.times), AT_SYMLINK_NOFOLLOW);
        }
        case MountStep::kFile:
            call = "openat";
            e = sys(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (e < 0) return e;
            return sys(SYS_close, e);
        case MountStep::kHosts: {
            // Its loopback by name, as a plain system's file has it, and the host name of the UTS namespace the
            // step runs in (the check's own) on an address of that loopback, where it is a plain name (a line of
            // the file then says nothing else).
            static constexpr char kLoopback[] = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
            char text[sizeof kLoopback + 80];
            int n = 0;
            for (const char *c = kLoopback; *c; ++c) text[n++] = *c;
            struct utsname u;
            if (sys(SYS_uname, reinterpret_cast<long>(&u)) == 0 && plain_host_name(u.nodename)) {
                for (const char *c = "127.0.1.1\t"; *c; ++c) text[n++] = *c;
                for (const char *c = u.nodename; *c; ++c) text[n++] = *c;
                text[n++] = '\n';
            }
            call = "openat";
            const long fd = sys(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) return fd;
            call = "write";
            e = sys(SYS_write, fd, reinterpret_cast<long>(text), n);
            sys(SYS_close, fd);
            return e < 0 ? e : e == n ? 0 : -EIO;
        }
        case MountStep::kSymlink:
            call = "symlinkat";
            e = sys(SYS_symlinkat, source, AT_FDCWD, path);
            return e == -EEXIST ? 0 : e;
        case MountStep::kOverlay:
            // Its layers named from their folder (the options text takes them as they are, whatever the path
            // of the host's temporary folder holds: ',', '=', ':').
            if (!s.refused && (e = sys(SYS_chdir, source)) < 0) return e;
            e = s.refused ? -EINVAL
                          : sys(SYS_mount, reinterpret_cast<long>("overlay"), path, reinterpret_cast<long>("overlay"),
                                s.flags, options);
            // Never the host's folder in its place: the caller decides what the check gets instead.
            if (e < 0) plan.overlay_refused = static_cast<int>(-e);
            return e;
        case MountStep::kAttach:
            // A copy of a mount of the host is still in its peer group: private, so that no mount made on it
            // here reaches the host (and none of the host's reaches in).
            call = "move_mount";
            if ((e = sys(kernel::nr::move_mount, s.fd, reinterpret_cast<long>(""), AT_FDCWD, path,
                         kernel::kMoveMountFEmptyPath)) < 0)
                return e;
            call = "mount";
            return sys(SYS_mount, 0, path, 0, MS_REC | MS_PRIVATE, 0);
        case MountStep::kReadOnly:
            return add_flags(path, MS_RDONLY | s.flags);
        case MountStep::kPivot:
            // pivot_root(".", "."): the old root ends up on top of the new one, and is detached at once.
            call = "pivot_root";
            if ((e = sys(SYS_chdir, path)) < 0) return e;
            e = sys(SYS_pivot_root, reinterpret_cast<long>("."), reinterpret_cast<long>("."));
            if (e == -EINVAL && s.chroot_fallback) {
                // Nothing below the new root stays in reach: the command may neither mount nor chroot again.
                call = "mount";
                if ((e = sys(SYS_mount, reinterpret_cast<long>("."), reinterpret_cast<long>("/"), 0, MS_MOVE, 0)) < 0)
                    return e;
                call = "chroot";
                if ((e = sys(SYS_chroot, reinterpret_cast<long>("."))) < 0) return e;
                return sys(SYS_chdir, reinterpret_cast<long>("/"));
            }
            if (e < 0) return e;
            if ((e = sys(SYS_umount2, reinterpret_cast<long>("."), MNT_DETACH)) < 0) return e;
            return sys(SYS_chdir, reinterpret_cast<long>("/"));
    }
    return -EINVAL;
}

std::string tmpfs_options(uint64_t bytes, uint64_t inodes, const char *mode) {
    return "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes) + ",mode=" + mode;
}

// Steps that build a root at `root` (a folder of the namespace the plan runs in) out of the host's entries.
class RootBuilder {
  public:
    RootBuilder(std::vector<MountStep> &steps, std::string root) : s_(steps), root_(std::move(root)) {}

    // The folders leading to `inside` (a path of the new root) and, with `itself`, it too, made as plain folders
    // where they are not there already (beneath a host folder shown, everything is).
    void folders_to(const std::string &inside, bool itself) {
        for (size_t at = 1; at <= inside.size(); ++at) {
            if (at < inside.size() && inside[at] != '/') continue;
            if (at == inside.size() && !itself) break;
            std::string prefix = inside.substr(0, at);
            if (beneath_shown(prefix)) return;
            if (prefix.size() > 1 && made_.insert(prefix).second)
                s_.push_back({MountStep::kMkdir, root_ + prefix, "", "", 0, 0755});
        }
    }

    // A host entry shown at the same place: a link as the same link, a folder or file bound with `flags`.
    void show(const std::string &host, unsigned long flags) {
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) return;
        folders_to(host, false);
        if (S_ISDIR(st.st_mode))
            folders_to(host, true);
        else
            made_.insert(host);
        if (S_ISLNK(st.st_mode)) {
            s_.push_back({MountStep::kSymlink, root_ + host, link_text(host)});
            return;
        }
        if (!S_ISDIR(st.st_mode)) s_.push_back({MountStep::kFile, root_ + host});
        s_.push_back({MountStep::kBind, root_ + host, host, "", flags});
        if (S_ISDIR(st.st_mode)) shown_.push_back(host);
    }

    // The system folders, read-only all the way down, with the package managers' settings masked.
    void show_system_folders() {
        for (const char *folder : kSystemFolders) show(folder, kReadOnly);
        struct stat st;
        if (::lstat(kMaskedFolder, &st) == 0 && S_ISDIR(st.st_mode))
            s_.push_back({MountStep::kTmpfs, root_ + kMaskedFolder, "", "size=4k,mode=0555", kReadOnly | MS_NOEXEC});
    }

    // The plan runs in a copy of a root built before by `shell_base`: its system folders and stand-ins are there.
    void assume(const ShellBase &base) {
        shown_ = base.folders;
        for (const auto &name : base.stand_ins) made_.insert("/" + name);
    }
    bool made(const std::string &inside) const { return made_.count(inside) > 0; }
    // A file the plan makes itself at `inside` (its folders made already): nothing of the host goes there.
    void made_here(const std::string &inside) { made_.insert(inside); }
    // Whether `host` is in view already: made, or beneath a folder shown.
    bool shows(const std::string &host) const { return made(host) || beneath_shown(host); }
    const std::vector<std::string> &shown() const { return shown_; }

    static constexpr unsigned long kReadOnly = MS_RDONLY | MS_NOSUID | MS_NODEV;

  private:
    bool beneath_shown(const std::string &path) const {
        return std::any_of(shown_.begin(), shown_.end(), [&](const std::string &f) { return beneath(path, f); });
    }

    std::vector<MountStep> &s_;
    std::string root_;
    std::set<std::string> made_;
    std::vector<std::string> shown_;
};

// The shell's view as far as every command shares it, at `root`: a tmpfs becomes the root, holding the system
// folders, the few entries of /etc and /dev it needs, and nothing else.
void shell_common(RootBuilder &view, std::vector<MountStep> &s, const std::string &root) {
    s.push_back({MountStep::kTmpfs, root, "", tmpfs_options(64 << 10, 1024, "0755"), MS_NOSUID | MS_NODEV | MS_NOEXEC});
    view.show_system_folders();
    for (const char *entry : kShellEtcEntries) view.show(entry, RootBuilder::kReadOnly);
    // A device on a read-only mount can still be written: `2>/dev/null` works, and its node cannot be changed.
    view.show(kShellDevice, MS_RDONLY | MS_NOSUID | MS_NOEXEC);
}

// A command's own part at `root`: the folders its paths need, the workspace read-only and noexec (from the
// host's tree, or attached from `tree`), HOME a tmpfs of its own.
void shell_command(RootBuilder &view, std::vector<MountStep> &s, const std::string &root, const ShellPaths &paths,
                   int tree) {
    for (const auto &path : paths.workspace) view.folders_to(path, true);
    view.folders_to(paths.home, true);
    // Nothing of the workspace can be executed or loaded as code, and nothing there is a device or setuid.
    const unsigned long read_only = MS_RDONLY | MS_NOEXEC | MS_NOSUID | MS_NODEV;
    for (size_t k = 0; k < paths.workspace.size(); ++k) {
        const std::string at = root + paths.workspace[k];
        const size_t first = s.size();
        if (k == 0 && tree >= 0) {
            MountStep attach{MountStep::kAttach, at};
            attach.fd = tree;
            s.push_back(attach);
            s.push_back({MountStep::kReadOnly, at, "", "", read_only});  // where it could not be set detached
        } else {
            s.push_back({MountStep::kBind, at, tree >= 0 ? root + paths.workspace[0] : paths.workspace[k], "", read_only});
        }
        for (size_t n = first; n < s.size(); ++n) s[n].workspace = true;
    }
    // HOME and TMPDIR: a small tmpfs of the command's own, gone with its namespace (a tool that spills temporary
    // files fills it, never the host's disk).
    s.push_back({MountStep::kTmpfs, root + paths.home, "", tmpfs_options(paths.bytes, paths.inodes, "0700"),
                 MS_NOSUID | MS_NODEV | MS_NOEXEC});
}

}  // namespace

MountPlan MountPlan::shell_view(const ShellPaths &paths) {
    MountPlan p;
    auto &s = p.steps_;
    const std::string &root = paths.home;  // the tmpfs over the private folder, until pivot_root
    RootBuilder view(s, root);
    shell_common(view, s, root);
    shell_command(view, s, root, paths, -1);
    s.push_back({MountStep::kReadOnly, root, "", "", MS_NOSUID | MS_NODEV | MS_NOEXEC});
    s.push_back({MountStep::kPivot, root});
    s.back().chroot_fallback = true;
    return p;
}

MountPlan MountPlan::shell_base(const std::string &at, const std::vector<std::string> &top_names, ShellBase &base) {
    MountPlan p;
    auto &s = p.steps_;
    RootBuilder view(s, at);
    shell_common(view, s, at);
    base.folders = view.shown();
    // The host's other top-level folders, as empty folders: a command covers the one its paths go through.
    for (const auto &name : top_names) {
        struct stat st;
        if (view.made("/" + name) || ::stat(("/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        s.push_back({MountStep::kMkdir, at + "/" + name, "", "", 0, 0755});
        base.stand_ins.push_back(name);
    }
    s.push_back({MountStep::kReadOnly, at, "", "", MS_NOSUID | MS_NODEV | MS_NOEXEC});
    s.push_back({MountStep::kPivot, at});
    return p;
}

MountPlan MountPlan::shell_in_base(const ShellBase &base, const ShellPaths &paths, int workspace_tree) {
    MountPlan p;
    p.join_ = base.ns;
    auto &s = p.steps_;
    RootBuilder view(s, "");
    view.assume(base);
    // A small tmpfs over each stand-in that a path goes through, for the folders on the way; read-only once they
    // are made (the command could otherwise write there).
    std::vector<std::string> covered;
    for (const auto &name : base.stand_ins) {
        const std::string top = "/" + name;
        bool through = beneath(paths.home, top);
        for (const auto &path : paths.workspace) through = through || beneath(path, top);
        if (!through) continue;
        covered.push_back(top);
        s.push_back({MountStep::kTmpfs, top, "", "size=4k,nr_inodes=256,mode=0755", MS_NOSUID | MS_NODEV | MS_NOEXEC});
    }
    shell_command(view, s, "", paths, workspace_tree);
    for (const auto &top : covered) s.push_back({MountStep::kReadOnly, top, "", "", MS_NOSUID | MS_NODEV | MS_NOEXEC});
    return p;
}

MountPlan MountPlan::own_root(const std::string &scratch, const std::string &workspace, const Lower &lower,
                              long owner_uid, long owner_gid, long identity_id, uint64_t scratch_bytes,
                              uint64_t scratch_inodes, bool user_namespace) {
    MountPlan p;
    p.own_proc_ = true;
    p.identity_id_ = identity_id;
    auto &s = p.steps_;
    const std::string root = scratch + "/root", upper = scratch + "/upper", work = scratch + "/work",
                      lower_dir = scratch + "/lower";
    const long u = owner_uid, g = owner_gid;
    auto attach = [&](const std::string &at) {
        MountStep step{MountStep::kAttach, at};
        step.fd = lower.fd;
        s.push_back(step);
    };
    // Everything the check can write lands in this one tmpfs (its root tree, HOME, /dev/shm, the overlay's
    // upper layer, or the copy of the workspace with the check's changes), and goes with the namespace. (A copy
    // without a detached tmpfs is mounted there already, in the namespace this one copies.)
    if (lower.kind == Lower::kCopy) {
        if (lower.fd >= 0) attach(scratch);
    } else
        s.push_back({MountStep::kTmpfs, scratch, "", tmpfs_options(scratch_bytes, scratch_inodes, "0755"),
                     MS_NOSUID | MS_NODEV});
    s.push_back({MountStep::kMkdir, root, "", "", 0, 0755});
    // The workspace's root as the host has it: its mode and times are the upper layer's root's.
    MountStep top{MountStep::kMkdir, upper, "", "", 0, 0755, u, g};
    struct stat host;
    if (::stat(workspace.c_str(), &host) == 0) {
        top.mode = host.st_mode & 07777;
        top.times[0] = host.st_atim;
        top.times[1] = host.st_mtim;
    }
    s.push_back(top);
    s.push_back({MountStep::kMkdir, work, "", "", 0, 0700});
    s.push_back({MountStep::kMkdir, lower_dir, "", "", 0, 0755});
    s.push_back({MountStep::kMkdir, scratch + "/home", "", "", 0, 0700, u, g});
    s.push_back({MountStep::kMkdir, scratch + "/shm", "", "", 0, 01777});
    s.push_back({MountStep::kMkdir, scratch + "/tmp", "", "", 0, 01777});
    s.push_back({MountStep::kBind, root, root, "", 0, 0, -1, -1, false});  // a mount point, for pivot_root

    RootBuilder view(s, root);
    const unsigned long read_only = RootBuilder::kReadOnly;
    view.show_system_folders();
    for (const char *entry : kEtcEntries) view.show(entry, read_only);
    // A hosts file of its own: its loopback by name, and the host name its UTS namespace has (nothing of the host's
    // network; other names find no server to ask).
    view.folders_to(kHostsFile, false);
    view.made_here(kHostsFile);
    s.push_back({MountStep::kHosts, root + kHostsFile});
    // The settings the programs in the system folders link to (a JDK's, Maven's, in /etc), each where it is and as
    // it is: the links on the way as the same links, the entries they end at read-only, while every user may read
    // them. Never one that holds an entry shown above: only what the links name comes into view.
    const std::shared_ptr<const LinkedEtc> linked = system_links_into_etc();
    for (const auto &link : linked->links)
        if (!view.shows(link)) view.show(link, read_only);
    for (const auto &target : linked->targets) {
        const bool holds_shown = std::any_of(std::begin(kEtcEntries), std::end(kEtcEntries),
                                             [&](const char *entry) { return beneath(entry, target); });
        if (holds_shown || view.shows(target) || !every_user_reads(target)) continue;
        view.show(target, read_only);
        p.linked_etc_.push_back(target);
    }
    for (const char *device : kDevices) view.show(device, MS_NOSUID | MS_NOEXEC);
    for (const auto &link : kStreamLinks) s.push_back({MountStep::kSymlink, root + link[0], link[1]});
    view.folders_to("/dev/pts", true);
    s.push_back({MountStep::kPts, root + "/dev/pts"});
    view.folders_to("/dev/shm", true);
    s.push_back({MountStep::kBind, root + "/dev/shm", scratch + "/shm", "", MS_NOSUID | MS_NODEV | MS_NOEXEC});
    view.folders_to("/proc", true);
    s.push_back({MountStep::kProc, root + "/proc"});
    view.folders_to("/tmp", true);
    s.push_back({MountStep::kBind, root + "/tmp", scratch + "/tmp", "", MS_NOSUID | MS_NODEV, 0, -1, -1, false});
    view.folders_to(scratch, true);  // HOME, at the private folder's own path
    s.push_back({MountStep::kBind, root + scratch, scratch + "/home", "", MS_NOSUID | MS_NODEV, 0, -1, -1, false});
    // ... and at the home the user database names for its root (programs that ask it rather than $HOME: a JVM's
    // user.home, where jshell keeps its history), where that is a folder of its own.
    struct passwd entry, *found = nullptr;
    char text[4096];
    if (::getpwuid_r(0, &entry, text, sizeof text, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/') {
        const std::string home = lexical_path("/", found->pw_dir);
        const bool apart = home != "/" && !view.shows(home) && home != scratch && !beneath(home, scratch) &&
                           !beneath(scratch, home) && !beneath(workspace, home) && !beneath(home, workspace) &&
                           home != workspace && home.compare(0, 5, "/dev/") != 0 && home.compare(0, 6, "/proc/") != 0 &&
                           home != "/tmp" && !beneath(home, "/tmp") && home != "/dev" && home != "/proc";
        if (apart) {
            view.folders_to(home, true);
            s.push_back({MountStep::kBind, root + home, scratch + "/home", "", MS_NOSUID | MS_NODEV, 0, -1, -1, false});
            p.root_home_ = home;
        }
    }
    view.folders_to(workspace, true);
    if (lower.kind == Lower::kCopy) {
        // The copy is the check's own: written directly, within its own bound.
        s.push_back(
            {MountStep::kBind, root + workspace, scratch + "/copy", "", MS_NOSUID | MS_NODEV, 0, -1, -1, false});
    } else {
        if (lower.kind == Lower::kIdmap) {
            attach(lower_dir);
        } else {
            s.push_back({MountStep::kBind, lower_dir, workspace, "", 0, 0, -1, -1, false});
        }
        std::string overlay = "lowerdir=lower,upperdir=upper,workdir=work";
        if (user_namespace) overlay += ",userxattr";
        MountStep step{MountStep::kOverlay, root + workspace, scratch, overlay, MS_NOSUID | MS_NODEV};
        step.refused = switched_off(Layer::overlay);
        s.push_back(step);
    }
    s.push_back({MountStep::kReadOnly, root, "", "", MS_NOSUID | MS_NODEV});
    s.push_back({MountStep::kPivot, root});
    return p;
}

KESMO_CHILD_CODE int apply_mounts(const void *context, unsigned effects) {
    const auto &plan = *static_cast<const MountPlan *>(context);
    auto refused = [&](const char *call, long e, const MountStep *step = nullptr) {
        plan.failed_call = call;
        plan.failed_errno = static_cast<int>(-e);
        plan.failed_step = step ? static_cast<int>(step - plan.steps().data()) : -1;
        return static_cast<int>(-e);
    };
    long e;
    // A namespace prepared before: a copy of it of the command's own (the command's root and folder become its
    // root).
    if (plan.joins() >= 0) {
        if ((e = sys(SYS_setns, plan.joins(), CLONE_NEWNS)) < 0) return refused("setns", e);
        if ((e = sys(SYS_unshare, CLONE_NEWNS)) < 0) return refused("unshare", e);
    }
    // Nothing done here may reach the host's mount tree.
    e = sys(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_PRIVATE, 0);
    if (e < 0) return refused("mount", e);
    // Folders are made with exactly the modes asked for; the command gets the host's mask back.
    const long mask = sys(SYS_umask, 0);
    const char *call = "mount";
    const MountStep *failed = nullptr;
    for (const auto &step : plan.steps()) {
        if ((e = run_step(plan, step, effects, call)) < 0) {
            failed = &step;
            break;
        }
    }
    sys(SYS_umask, mask);
    if (e < 0) return refused(call, e, failed);
    plan.built = 1;
    return 0;
}

KESMO_CHILD_CODE long seal_read_only(long path) {
    const char *call = nullptr;
    return bind(nullptr, path, path, MS_RDONLY, false, call);
}

}  // namespace kesmo::confine
