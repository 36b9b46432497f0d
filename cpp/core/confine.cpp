#include "core/confine.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/process.hpp"
#include "core/py.hpp"
#include "core/static_lock.hpp"

namespace kesmo::confine {

using process::sys;

namespace {

constexpr uint64_t kDirOnly = kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                              kMakeFifo | kMakeBlock | kMakeSym | kRefer;

int create_ruleset(const RulesetAttr *attr, size_t size, uint32_t flags) {
    return static_cast<int>(syscall(kernel::nr::landlock_create_ruleset, attr, size, flags));
}

// Descriptors of the system paths, kept while each path names the same file: a rule holds the file it was made
// for, so a file replaced on disk (a package upgrade renames a new one into place: another device or inode) is
// opened again for the next ruleset. Only a file on the root's own mount is kept: a descriptor holds its mount,
// and the host must stay free to unmount any other (a file system under /usr, a program bound over a tool); the
// others, and a workspace or private folder, are opened for each ruleset.
struct Opened {
    int fd;  // -1: the path does not exist here (errno set)
    bool dir;
    dev_t dev;
    ino_t ino;
    bool kept;  // ... for the next rulesets too
};
std::mutex &opened_mutex() {
    static auto *m = new StaticLock;
    return *m;
}
std::map<std::string, Opened> &opened() {
    static auto *m = new std::map<std::string, Opened>;
    return *m;
}

Opened open_path(const std::string &path) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return {-1, false, 0, 0, false};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return {-1, false, 0, 0, false};
    }
    return {fd, S_ISDIR(st.st_mode), st.st_dev, st.st_ino, false};
}

// The mount a descriptor lies on, or 0 where the kernel does not tell (before 5.8).
uint64_t mount_of(int fd) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, kernel::kStatxMntId, &sx) != 0 || !(sx.stx_mask & kernel::kStatxMntId)) return 0;
    return sx.stx_mnt_id;
}

uint64_t root_mount() {
    static const uint64_t id = [] {
        const int fd = ::open("/", O_PATH | O_CLOEXEC);
        const uint64_t mount = fd >= 0 ? mount_of(fd) : 0;
        if (fd >= 0) ::close(fd);
        return mount;
    }();
    return id;
}

// The descriptor of `path` for a ruleset (opened_mutex held): the kept one where the path still names its file.
Opened kept(const std::string &path) {
    auto it = opened().find(path);
    if (it != opened().end()) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino)
            return it->second;
        ::close(it->second.fd);
        opened().erase(it);
    }
    Opened o = open_path(path);
    if (o.fd >= 0 && root_mount() != 0 && mount_of(o.fd) == root_mount()) {
        o.kept = true;
        opened().emplace(path, o);
    }
    return o;
}

}  // namespace

namespace {

// The kernel's answer to the version query, asked once: its Landlock version, or the errno of its refusal.
struct LandlockVersion {
    int abi = 0;
    int refused = 0;
};
const LandlockVersion &landlock_version() {
    static const LandlockVersion version = [] {
        const int v = create_ruleset(nullptr, 0, kCreateRulesetVersion);
        return v < 0 ? LandlockVersion{0, errno} : LandlockVersion{v, 0};
    }();
    return version;
}

}  // namespace

int landlock_abi() {
    return landlock_version().abi;
}

namespace {

// The rights and scopes this kernel's Landlock knows: all of them are handled (refused unless granted).
struct Handled {
    RulesetAttr attr{};
    size_t size = 0;
};

KESMO_CHILD_CODE Handled handled(int abi, bool tcp = false) {
    Handled h;
    uint64_t fs = kFsAbi1;
    if (abi >= 2) fs |= kRefer;
    if (abi >= 3) fs |= kTruncate;
    if (abi >= 5) fs |= kIoctlDev;
    h.attr = {fs, 0, 0};
    h.size = sizeof(uint64_t);
    if (abi >= 4) {
        h.attr.handled_access_net = tcp ? 0 : kNetBindTcp | kNetConnectTcp;
        h.size = 2 * sizeof(uint64_t);
    }
    if (abi >= 6) {
        h.attr.scoped = kScopeAbstractUnix | kScopeSignal;
        h.size = sizeof(RulesetAttr);
    }
    return h;
}

// A file takes no folder rights (the kernel refuses them).
uint64_t rights_for(const Grant &g, bool dir, uint64_t fs) {
    return (dir ? g.rights : g.rights & ~kDirOnly) & fs;
}

}  // namespace

int build_ruleset(const std::vector<Grant> &grants) {
    const int abi = landlock_abi();
    if (abi < 1) return -1;
    const Handled h = handled(abi);
    const uint64_t fs = h.attr.handled_access_fs;
    int rs = create_ruleset(&h.attr, h.size, 0);
    if (rs < 0) return -2;
    // (Held throughout: a kept descriptor is closed only when no ruleset is being built from it.)
    std::lock_guard<std::mutex> lock(opened_mutex());
    for (const auto &g : grants) {
        const Opened o = g.per_call ? open_path(g.path) : kept(g.path);
        if (o.fd < 0) {
            if (g.per_call) {  // the workspace or a private folder must exist, and be open to the process
                const int err = errno;
                ::close(rs);
                errno = err;
                return -2;
            }
            continue;  // a folder this system does not have
        }
        PathBeneathAttr pb{rights_for(g, o.dir, fs), o.fd};
        int r = static_cast<int>(syscall(kernel::nr::landlock_add_rule, rs, kRulePathBeneath, &pb, 0));
        int err = errno;
        if (!o.kept) ::close(o.fd);
        if (r != 0) {
            ::close(rs);
            errno = err;
            return -2;
        }
    }
    return rs;
}

namespace {

// The child's rules, from paths as its own mounts show them (a rule names an inode: one on a folder that a mount
// now covers would not reach into that mount), added to `rs` (the parent's ruleset) or to a new ruleset: its
// descriptor, or -errno.
KESMO_CHILD_CODE long build_ruleset_here(const ChildRules &rules, long rs, bool own_network) {
    const Handled h = handled(rules.abi, own_network && rules.tcp_in_own_network);
    const bool own = rs < 0;
    if (own && (rs = sys(kernel::nr::landlock_create_ruleset, reinterpret_cast<long>(&h.attr), static_cast<long>(h.size), 0)) < 0)
        return rs;
    const bool own_root = rules.view && rules.view->built;
    for (const Grant &g : rules.grants) {
        if (g.own_root_only && !own_root) continue;
        long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(g.path.c_str()), O_PATH | O_CLOEXEC);
        if (fd < 0) {
            if (!g.per_call) continue;  // a system path this machine does not have
            if (own) sys(SYS_close, rs);
            return fd;
        }
        struct stat st;
        long e = sys(SYS_fstat, fd, reinterpret_cast<long>(&st));
        if (e == 0) {
            PathBeneathAttr pb{rights_for(g, S_ISDIR(st.st_mode), h.attr.handled_access_fs), static_cast<int32_t>(fd)};
            e = sys(kernel::nr::landlock_add_rule, rs, kRulePathBeneath, reinterpret_cast<long>(&pb), 0);
        }
        sys(SYS_close, fd);
        if (e < 0) {
            if (own) sys(SYS_close, rs);
            return e;
        }
    }
    return rs;
}

bool add(scmp_filter_ctx ctx, uint32_t action, const char *name, unsigned count = 0,
         const scmp_arg_cmp *cmp = nullptr) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return true;  // a call this architecture does not have
    return seccomp_rule_add_array(ctx, action, nr, count, cmp) == 0;
}

// Calls newer than the libseccomp of some systems, by their number (the same on every architecture).
bool add_number(scmp_filter_ctx ctx, uint32_t action, int nr) {
    return seccomp_rule_add_array(ctx, action, nr, 0, nullptr) == 0;
}

// An ioctl request code: the low 32 bits of the second argument.
scmp_arg_cmp ioctl_request(uint64_t mask, uint64_t value) {
    return SCMP_A1_64(SCMP_CMP_MASKED_EQ, mask, value);
}

// ioctls that freeze, shut down, relabel or trim a whole file system: never a check's business.
constexpr uint64_t kFileSystemWideIoctls[] = {
    0xC0045877,  // FIFREEZE
    0xC0045878,  // FITHAW
    0x8004587D,  // EXT4_IOC_SHUTDOWN (also XFS's)
    0x41009432,  // FS_IOC_SETFSLABEL
    0xC0185879,  // FITRIM
};

// The ioctl families of file systems and block devices, by their type byte: the flags and attributes of
// files, freezing, cloning, trimming, encryption, resizing (none of the read-only tools uses one).
constexpr uint64_t kFileSystemIoctlTypes[] = {'f', 'X', 0x94, 'v', 0x12, 0xF5};

struct Program {
    std::vector<sock_filter> code;
    sock_fprog prog{};
    bool ok = false;
};

Program build_program(Filter filter, bool sockets) {
    Program p;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return p;
    // A binary tree over the call numbers: every system call of the child passes this filter.
    seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
    bool ok = true;
    // Calls that reach other processes, the kernel, the keyrings or the mounts, or that would open a way
    // around this filter or Landlock (io_uring runs operations the filter never sees); asynchronous I/O
    // contexts, a pool the whole machine shares (fs.aio-max-nr) that one child could hold entire.
    for (const char *name :
         {"ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "mount", "umount2", "pivot_root",
          "chroot", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
          "keyctl", "add_key", "request_key", "bpf", "perf_event_open", "unshare", "setns", "userfaultfd",
          "io_uring_setup", "io_uring_enter", "io_uring_register", "io_setup", "io_submit", "io_getevents",
          "io_pgetevents", "io_cancel", "io_destroy", "kexec_load", "kexec_file_load",
          "init_module", "finit_module", "delete_module", "open_by_handle_at", "name_to_handle_at",
          "fanotify_init", "quotactl", "swapon", "swapoff", "reboot", "acct", "syslog", "iopl", "ioperm",
          "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "vhangup", "lookup_dcookie"})
        ok = ok && add(ctx, deny, name);
    // New namespaces through clone; clone3 hides its flags in memory, so it is refused as missing and the C
    // library falls back to clone.
    for (uint64_t flag : {uint64_t(CLONE_NEWNS), uint64_t(CLONE_NEWUTS), uint64_t(CLONE_NEWIPC),
                          uint64_t(CLONE_NEWUSER), uint64_t(CLONE_NEWPID), uint64_t(CLONE_NEWNET),
                          uint64_t(CLONE_NEWCGROUP), uint64_t(CLONE_NEWTIME)}) {
        scmp_arg_cmp cmp = SCMP_A0_64(SCMP_CMP_MASKED_EQ, flag, flag);
        ok = ok && add(ctx, deny, "clone", 1, &cmp);
    }
    ok = ok && add(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3");
    // No socket of any family (socketpair stays): no allowed tool needs one, and Landlock cannot confine a
    // connect() to a path-name UNIX socket of the host. A check in a network namespace and a root of its own
    // makes UNIX, IPv4 and IPv6 sockets there: its loopback and its own files are all they reach (abstract names
    // are its namespace's own); any other family is answered as a kernel without it answers.
    if (!sockets) {
        ok = ok && add(ctx, SCMP_ACT_ERRNO(EACCES), "socket");
        // Nor does a socket pair reach anything but its pair, in a network namespace that may be the host's: no
        // name to bind or connect to (connect with AF_UNSPEC would undo the pair), no datagram to an address.
        for (const char *name : {"bind", "connect"}) ok = ok && add(ctx, deny, name);
        const scmp_arg_cmp addressed = SCMP_A4_64(SCMP_CMP_NE, 0);
        ok = ok && add(ctx, deny, "sendto", 1, &addressed);
        if (filter != Filter::shell) {
            // A datagram pair would also send a message to an address (sendmsg, whose address the filter cannot
            // see); a stream or sequential pair ignores one, and carries a check's descriptors between its processes.
            // Only those two types pass, whatever flags ride with them (SOCK_CLOEXEC, SOCK_NONBLOCK: above the
            // type's four bits): SOCK_RAW, say, is a datagram pair to the kernel.
            for (uint64_t type = 0; type <= 0xF; ++type) {
                if (type == SOCK_STREAM || type == SOCK_SEQPACKET) continue;
                const scmp_arg_cmp other = SCMP_A1_64(SCMP_CMP_MASKED_EQ, 0xF, type);
                ok = ok && add(ctx, SCMP_ACT_ERRNO(EACCES), "socketpair", 1, &other);
            }
        }
    } else {
        for (uint64_t family = 0; family < AF_INET6; ++family) {
            if (family == AF_UNIX || family == AF_INET) continue;
            const scmp_arg_cmp cmp = SCMP_A0_64(SCMP_CMP_EQ, family);
            ok = ok && add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", 1, &cmp);
        }
        const scmp_arg_cmp above = SCMP_A0_64(SCMP_CMP_GT, AF_INET6);
        ok = ok && add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", 1, &above);
    }
    // Memory that only the address-space bound would count: a mapping that grows down is the stack's kind, which
    // the heap bound leaves out (answered as the kernel answers a shared one, EINVAL: the C library and the JVM
    // never ask for one); vmsplice, whose pipe slots keep whole pages (a huge page for one 4 KiB piece of it)
    // after the mapping is gone, answered as a kernel without the call.
    const scmp_arg_cmp grows_down = SCMP_A3_64(SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN, MAP_GROWSDOWN);
    ok = ok && add(ctx, SCMP_ACT_ERRNO(EINVAL), "mmap", 1, &grows_down);
    ok = ok && add(ctx, SCMP_ACT_ERRNO(ENOSYS), "vmsplice");
    // The flags and attributes of a file through the newest call, for every child.
    ok = ok && add_number(ctx, deny, kernel::nr::file_setattr);
    // SysV IPC: objects that outlive a process and pass between processes of one IPC namespace.
    auto no_sysv = [&] {
        for (const char *name : {"shmget", "shmat", "shmdt", "shmctl", "semget", "semop", "semtimedop", "semctl",
                                 "msgget", "msgsnd", "msgrcv", "msgctl", "ipc"})
            ok = ok && add(ctx, deny, name);
    };
    // Memory that no address-space or heap limit counts and no file system bounds: answered as a kernel without
    // the calls would, so that programs fall back to shared memory in /dev/shm (the check's own, bounded).
    for (const char *name : {"memfd_create", "memfd_secret"}) ok = ok && add(ctx, SCMP_ACT_ERRNO(ENOSYS), name);
    // Huge pages come from one pool the whole machine shares (vm.nr_hugepages), which no bound of a box counts:
    // a mapping or SysV segment of them is answered as a kernel without huge pages answers (EINVAL), so that
    // programs fall back to normal pages. (mremap only resizes a mapping a process has; memfd_create's
    // MFD_HUGETLB is refused with the call.)
    const uint32_t no_huge_pages = SCMP_ACT_ERRNO(EINVAL);
    const scmp_arg_cmp huge_mapping = SCMP_A3_64(SCMP_CMP_MASKED_EQ, MAP_HUGETLB, MAP_HUGETLB);
    ok = ok && add(ctx, no_huge_pages, "mmap", 1, &huge_mapping);
    const scmp_arg_cmp huge_segment = SCMP_A2_64(SCMP_CMP_MASKED_EQ, SHM_HUGETLB, SHM_HUGETLB);
    if (filter == Filter::check) ok = ok && add(ctx, no_huge_pages, "shmget", 1, &huge_segment);  // else no SysV
    // Shared anonymous memory (MAP_SHARED or MAP_SHARED_VALIDATE with MAP_ANONYMOUS) lives in the kernel's own
    // tmpfs, which neither the heap bound counts nor any file system of the box holds: answered as a spent address
    // space would be (ENOMEM). Processes still share memory through files in the check's /dev/shm and through
    // SysV, both bounded. (A huge mapping is refused above, as a kernel without huge pages does.)
    const scmp_arg_cmp shared_anonymous = SCMP_A3_64(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS | MAP_SHARED | MAP_HUGETLB,
                                                     MAP_ANONYMOUS | MAP_SHARED);
    ok = ok && add(ctx, SCMP_ACT_ERRNO(ENOMEM), "mmap", 1, &shared_anonymous);
    if (filter != Filter::shell) {
        for (uint64_t code : kFileSystemWideIoctls) {
            scmp_arg_cmp cmp = ioctl_request(0xFFFFFFFF, code);
            ok = ok && add(ctx, deny, "ioctl", 1, &cmp);
        }
        if (filter == Filter::check_strict) no_sysv();
    } else {
        // A read-only tool changes no file's mode, owner, times or extended attributes.
        for (const char *name : {"chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "utime",
                                 "utimes", "futimesat", "utimensat", "setxattr", "lsetxattr", "fsetxattr",
                                 "removexattr", "lremovexattr", "fremovexattr"})
            ok = ok && add(ctx, deny, name);
        for (long nr : {kernel::nr::fchmodat2, kernel::nr::setxattrat, kernel::nr::removexattrat})
            ok = ok && add_number(ctx, deny, static_cast<int>(nr));
        for (uint64_t type : kFileSystemIoctlTypes) {
            scmp_arg_cmp cmp = ioctl_request(0xFF00, type << 8);
            ok = ok && add(ctx, deny, "ioctl", 1, &cmp);
        }
        // Nor does it truncate a file: Landlock before ABI 3 lets a file opened for reading be truncated on the
        // way (O_TRUNC) and does not see truncate(); a write opened with O_TRUNC still meets its write rights.
        // openat2 hides its flags in memory: answered as missing, so the C library keeps to openat.
        ok = ok && add(ctx, deny, "truncate");
        const scmp_arg_cmp read_trunc1 = SCMP_A1_64(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_TRUNC, O_RDONLY | O_TRUNC);
        const scmp_arg_cmp read_trunc2 = SCMP_A2_64(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_TRUNC, O_RDONLY | O_TRUNC);
        ok = ok && add(ctx, deny, "open", 1, &read_trunc1) && add(ctx, deny, "openat", 1, &read_trunc2);
        // Nor opens one with access mode 3 (neither read nor write: for ioctls, and O_TRUNC on the way), for which
        // Landlock before ABI 3 asks no right at all.
        const scmp_arg_cmp no_access1 = SCMP_A1_64(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_ACCMODE);
        const scmp_arg_cmp no_access2 = SCMP_A2_64(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_ACCMODE);
        ok = ok && add(ctx, deny, "open", 1, &no_access1) && add(ctx, deny, "openat", 1, &no_access2);
        ok = ok && add(ctx, SCMP_ACT_ERRNO(ENOSYS), "openat2");
        // Its socket pairs reach nothing but each other (above), and carry no message with an address or
        // descriptors in it (sendmsg and sendmmsg carry both where the filter cannot see them; no tool sends one).
        for (const char *name : {"listen", "accept", "accept4", "sendmsg", "sendmmsg"}) ok = ok && add(ctx, deny, name);
        // IPC of both kinds: nothing a command makes may be there for the next one.
        no_sysv();
        for (const char *name : {"mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify",
                                 "mq_getsetattr"})
            ok = ok && add(ctx, deny, name);
        // Nor what the kernel counts per uid, the host's own uid here: inotify instances and watches, epoll
        // watches (no read-only tool uses either).
        for (const char *name : {"inotify_init", "inotify_init1", "inotify_add_watch", "epoll_create",
                                 "epoll_create1", "epoll_ctl"})
            ok = ok && add(ctx, deny, name);
    }
    if (ok) {
        // libseccomp writes the program to a descriptor: read it back once, for the children to load.
        int fd = static_cast<int>(syscall(SYS_memfd_create, "seccomp", MFD_CLOEXEC));
        if (fd >= 0 && seccomp_export_bpf(ctx, fd) == 0) {
            off_t size = ::lseek(fd, 0, SEEK_END);
            if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
                p.code.resize(static_cast<size_t>(size) / sizeof(sock_filter));
                if (::pread(fd, p.code.data(), static_cast<size_t>(size), 0) == size) {
                    p.prog.len = static_cast<unsigned short>(p.code.size());
                    p.prog.filter = p.code.data();
                    p.ok = true;
                }
            }
        }
        if (fd >= 0) ::close(fd);
    }
    seccomp_release(ctx);
    return p;
}

// 0 where the kernel has seccomp, else the errno of its refusal of the query (EINVAL: built without it).
int seccomp_refused() {
    static const int refused = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 ? 0 : errno;
    return refused;
}

}  // namespace

const sock_fprog *seccomp_program(Filter filter, bool sockets) {
    // Each built at its first use, under a lock that a fork waits for: a process forked meanwhile must not
    // inherit a first use that never ends (as it would a static's initialisation under way).
    static auto *mutex = new StaticLock;
    static const Program *programs[3][2] = {};
    sockets = sockets && filter != Filter::shell;
    const Program *&program = programs[static_cast<int>(filter)][sockets];
    std::lock_guard<std::mutex> lock(*mutex);
    if (!program) program = new Program(build_program(filter, sockets));
    return !seccomp_refused() && program->ok ? &program->prog : nullptr;
}

namespace {

// The architecture the programs below are written for (0: none of theirs).
#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

}  // namespace

const sock_fprog *newer_calls_program() {
    // Calls of another architecture are the main filter's (it refuses them); on x86_64 the x32 numbers (bit
    // 30 set) are above the newest known too, and so refused.
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kNewestKnownCall, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return !seccomp_refused() && kArch ? &prog : nullptr;
}

const sock_fprog *signals_program() {
    static const std::vector<sock_filter> code = [] {
        std::vector<sock_filter> c;
        constexpr uint32_t kNr = offsetof(seccomp_data, nr);
        // The low word of an argument (little-endian): what the kernel reads of an int.
        auto arg = [](int k) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * k); };
        const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        const sock_filter deny = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
        // Calls of another architecture are the main filter's (it refuses them).
        c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
        c.push_back(allow);
        // Each block: the call `nr`, else on to the next block.
        auto refused = [&](long nr) {
            c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
            c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
            c.push_back(deny);
        };
        auto only_zero = [&](long nr, int k) {  // allowed where argument k is 0
            c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
            c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 4));
            c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(k)));
            c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1));
            c.push_back(allow);
            c.push_back(deny);
        };
        auto refused_with = [&](long nr, uint32_t a, uint32_t b) {  // refused where argument 1 is a or b
            c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
            c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 5));
            c.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(1)));
            c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a, 2, 0));
            c.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, b, 1, 0));
            c.push_back(allow);
            c.push_back(deny);
        };
        only_zero(SYS_kill, 0);
        only_zero(SYS_tkill, 1);
        only_zero(SYS_tgkill, 2);
        refused(SYS_rt_sigqueueinfo);
        refused(SYS_rt_tgsigqueueinfo);
        refused(kernel::nr::pidfd_send_signal);
        refused_with(SYS_fcntl, F_SETOWN, 15 /* F_SETOWN_EX */);
        refused_with(SYS_ioctl, 0x8901 /* FIOSETOWN */, 0x8902 /* SIOCSPGRP */);
        c.push_back(allow);
        return c;
    }();
    static const sock_fprog prog{static_cast<unsigned short>(code.size()), const_cast<sock_filter *>(code.data())};
    return !seccomp_refused() && kArch ? &prog : nullptr;
}

namespace {

// Without it, a filter turns on the kernel's speculative-store-bypass mitigation for the child, which on
// virtual machines costs milliseconds of every context switch; the mitigation guards a process against
// itself (sandboxed code in its own address space), which these children do not hold.
constexpr long kSpecAllow = kernel::kSeccompFilterFlagSpecAllow;

// Securebits: root gains nothing at exec, no capability is kept across a change of uid or raised as
// ambient, each locked so that nothing below can turn it back.
constexpr long kSecureBits = (1 << 0) | (1 << 1)   // SECBIT_NOROOT, locked
                             | (1 << 3)            // SECBIT_NO_SETUID_FIXUP locked off: caps go with uid 0
                             | (1 << 5)            // SECBIT_KEEP_CAPS locked off
                             | (1 << 6) | (1 << 7);  // SECBIT_NO_CAP_AMBIENT_RAISE, locked

KESMO_CHILD_CODE long drop_capabilities(long id) {
    long e;
    // A process without any capability (a host that is not root, with no user namespace of its own) may not
    // change its bounding set or securebits, and has nothing they would take away: no new privileges stops
    // anything it runs from gaining one.
    kernel::CapHeader query{kernel::kCapabilityVersion3, 0};
    kernel::CapData held[2] = {};
    const bool holds_none = sys(SYS_capget, reinterpret_cast<long>(&query), reinterpret_cast<long>(held)) == 0 &&
                            !held[0].permitted && !held[1].permitted && !held[0].inheritable && !held[1].inheritable;
    for (long cap = 0; cap < 64; ++cap) {
        e = sys(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0);
        if (e == -EINVAL) break;  // past the kernel's last capability
        if (e < 0 && !(e == -EPERM && holds_none)) return e;
    }
    if ((e = sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)) < 0 && e != -EINVAL) return e;
    if ((e = sys(SYS_prctl, PR_SET_SECUREBITS, kSecureBits, 0, 0, 0)) < 0 && !(e == -EPERM && holds_none)) return e;
    if (id >= 0) {
        if ((e = sys(SYS_setgroups, 0, 0)) < 0) return e;
        if ((e = sys(SYS_setresgid, id, id, id)) < 0) return e;
        if ((e = sys(SYS_setresuid, id, id, id)) < 0) return e;
    }
    kernel::CapHeader header{kernel::kCapabilityVersion3, 0};
    kernel::CapData none[2] = {};
    return sys(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(none));
}

}  // namespace

KESMO_CHILD_CODE int put_number(const char *path, uint64_t v) {
    char text[24];
    return process::write_text(path, text, process::put_decimal(text, v));
}

namespace {

// The SysV bounds of an IPC namespace of its own, through its own /proc: shared memory in all and per segment,
// segments; semaphores per set, in all, per call, and sets; queues. 0, or the errno of the first write the
// kernel refused (before Linux 6.9 only the machine's root may write them).
KESMO_CHILD_CODE int bound_ipc(uint64_t bytes, uint64_t pages) {
    int err;
    if ((err = put_number("/proc/sys/kernel/shmall", pages)) || (err = put_number("/proc/sys/kernel/shmmax", bytes)) ||
        (err = put_number("/proc/sys/kernel/shmmni", 64)))
        return err;
    static constexpr char kSem[] = "250 32000 32 128";
    if ((err = process::write_text("/proc/sys/kernel/sem", kSem, sizeof kSem - 1))) return err;
    if ((err = put_number("/proc/sys/kernel/msgmni", 64)) || (err = put_number("/proc/sys/kernel/msgmnb", 65536)))
        return err;
    return 0;
}

// What a user namespace of the child's own may hold of the counts the kernel keeps per uid and charges, up the
// chain of namespaces, to the uid that made it (the host's own uid, for a host that is not root): a few inotify
// instances and watches, no fanotify group or mark and no namespace of any kind. Written with that namespace's
// capabilities, before they go (a file this kernel lacks is passed over).
struct UserBound {
    const char *path, *value;
};
constexpr UserBound kUserNamespaceBounds[] = {
    {"/proc/sys/user/max_inotify_instances", "32"}, {"/proc/sys/user/max_inotify_watches", "4096"},
    {"/proc/sys/user/max_fanotify_groups", "0"},    {"/proc/sys/user/max_fanotify_marks", "0"},
    {"/proc/sys/user/max_user_namespaces", "0"},    {"/proc/sys/user/max_mnt_namespaces", "0"},
    {"/proc/sys/user/max_pid_namespaces", "0"},     {"/proc/sys/user/max_ipc_namespaces", "0"},
    {"/proc/sys/user/max_net_namespaces", "0"},     {"/proc/sys/user/max_uts_namespaces", "0"},
    {"/proc/sys/user/max_cgroup_namespaces", "0"},  {"/proc/sys/user/max_time_namespaces", "0"},
};

KESMO_CHILD_CODE void bound_user_namespace() {
    for (const UserBound &b : kUserNamespaceBounds) {
        int len = 0;
        while (b.value[len]) ++len;
        process::write_text(b.path, b.value, len);
    }
}

}  // namespace

namespace {

// Its network namespace's loopback interface up (a new namespace has it down). Where the kernel refuses, it stays
// down: sockets then reach their own files and abstract names only.
KESMO_CHILD_CODE void loopback_up() {
    const long fd = sys(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq req{};
    req.ifr_name[0] = 'l';
    req.ifr_name[1] = 'o';
    if (sys(SYS_ioctl, fd, SIOCGIFFLAGS, reinterpret_cast<long>(&req)) == 0) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        sys(SYS_ioctl, fd, SIOCSIFFLAGS, reinterpret_cast<long>(&req));
    }
    sys(SYS_close, fd);
}

}  // namespace

KESMO_CHILD_CODE int restrict_self(const void *context, unsigned effects) {
    const auto &r = *static_cast<const Restrictions *>(context);
    long e;
    auto failed = [&](const char *call, long err) {
        r.failed_call = call;
        return static_cast<int>(-err);
    };
    // The bounds of its own namespaces are written through its own /proc (never those of a namespace it shares
    // with the host: they would be the whole machine's), which is then read-only, as its Landlock rules have it:
    // the root of those namespaces could otherwise raise them again (and pid_max), and a process its own OOM
    // score back to the host's, Landlock or not.
    const bool own_proc = r.view && r.view->built && !r.view->proc_refused;
    if (own_proc && (effects & process::kOwnUserNamespace)) bound_user_namespace();
    int ipc = -1;
    if (r.ipc_bytes && (effects & process::kOwnIpcNamespace) && own_proc) ipc = bound_ipc(r.ipc_bytes, r.ipc_pages);
    if (own_proc && (e = seal_read_only(reinterpret_cast<long>("/proc"))) < 0 && ipc == 0)
        ipc = static_cast<int>(-e);
    const bool ipc_bounded = r.ipc_bytes && ipc == 0;
    if (r.ipc_bytes && !ipc_bounded) r.ipc_unbounded = ipc;
    long ruleset = r.ruleset;
    // Built while the child may still open every path it grants.
    // Sockets only in a network namespace and a root of its own, its loopback up (with the capabilities of the
    // namespace's owner, before they go): its own address is all a socket reaches.
    const bool own_network = r.seccomp_sockets && (effects & process::kOwnIpcNamespace) && r.view && r.view->built;
    if (own_network) loopback_up();
    if (r.rules && (ruleset = build_ruleset_here(*r.rules, r.ruleset, own_network)) < 0)
        return failed("its Landlock rules", ruleset);
    for (const Limit &l : r.limits) {
        const rlimit value{l.value, l.value};
        if ((e = sys(SYS_setrlimit, l.resource, reinterpret_cast<long>(&value))) < 0) return failed("setrlimit", e);
    }
    long id = r.change_identity && !(effects & process::kOwnUserNamespace) ? static_cast<long>(r.uid) : -1;
    // Neither its own view nor Landlock: a uid 0 without capabilities would still own every file of root's.
    const bool fallback = r.fallback_id != -1 && !(effects & process::kOwnMountNamespace) && ruleset < 0;
    if (fallback) {
        if (r.fallback_id < 0) {
            r.fallback_refused = EPERM;
            return failed("setresuid", -EPERM);
        }
        id = r.fallback_id;
        r.fallback_taken = 1;
        for (const Limit &l : r.fallback_limits) {
            const rlimit value{l.value, l.value};
            if ((e = sys(SYS_setrlimit, l.resource, reinterpret_cast<long>(&value))) < 0) return failed("setrlimit", e);
        }
        if (r.fallback_home && (e = sys(SYS_fchownat, AT_FDCWD, reinterpret_cast<long>(r.fallback_home), id, id,
                                         AT_SYMLINK_NOFOLLOW)) < 0)
            return failed("fchownat", e);
    }
    if (r.drop_capabilities && (e = drop_capabilities(id)) < 0) return failed(id >= 0 ? "setresuid or capset" : "capset", e);
    // That identity reads only what every user may: its working folder too, or it does not start.
    if (fallback && (e = sys(SYS_faccessat, AT_FDCWD, reinterpret_cast<long>("."), R_OK | X_OK)) < 0) {
        r.fallback_refused = static_cast<int>(-e);
        return failed("faccessat", e);
    }
    if ((e = sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) < 0) return failed("prctl", e);
    if (ruleset >= 0 && (e = sys(kernel::nr::landlock_restrict_self, ruleset, 0)) < 0)
        return failed("landlock_restrict_self", e);
    // Last: the filters refuse what the steps above needed.
    const sock_fprog *main = r.ipc_bytes && !ipc_bounded ? (own_network ? r.seccomp_strict_sockets : r.seccomp_strict)
                             : own_network                  ? r.seccomp_sockets
                                                            : r.seccomp;
    // Only its PID namespace, or Landlock's scoping, keeps its signals to its own processes otherwise.
    const sock_fprog *signals = (effects & process::kOwnPidNamespace) || r.signals_scoped ? nullptr : r.signals;
    for (const sock_fprog *prog : {main, r.newer_calls, signals}) {
        if (!prog) continue;
        e = sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, kSpecAllow, reinterpret_cast<long>(prog));
        if (e == -EINVAL) e = sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(prog));  // before 4.17
        if (e < 0) return failed("seccomp", e);
    }
    return 0;
}

namespace {

// Where the host keeps its temporary files, as the interpreter's tempfile picks it first: $TMPDIR when it
// names a folder the host may write, else /tmp.
std::string temp_base() {
    const char *env = std::getenv("TMPDIR");
    if (env && env[0] == '/' && ::access(env, W_OK | X_OK) == 0) {
        struct stat st;
        if (::stat(env, &st) == 0 && S_ISDIR(st.st_mode)) return env;
    }
    return "/tmp";
}

}  // namespace

PrivateDir::PrivateDir(const char *tag) {
    const std::string base = temp_base();
    std::string pattern = base + "/kesmo-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()))
        path_ = std::move(pattern);
    else
        error_ = errno;
}

std::string PrivateDir::unmade(const char *tag) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t bits = process::random_word();
    std::string name = temp_base() + "/kesmo-" + tag + "-";
    for (int k = 0; k < 6; ++k, bits >>= 8) name += kLetters[(bits & 0xff) % (sizeof kLetters - 1)];
    return name;
}

fs_tree::Failure PrivateDir::remove() {
    if (path_.empty()) return {};
    // Links inside are removed, never followed; everything that wrote here has ended.
    fs_tree::Failure failure = fs_tree::remove(path_);
    if (!failure) path_.clear();
    return failure;
}

PrivateDir::~PrivateDir() {
    remove();
}

namespace {

// Network, IPC and UTS namespaces of this process's own, made once by a thread that leaves them at once (null
// where the kernel refuses them, or without root: then each child makes its own). A refusal that may pass (a
// count limit reached) is tried again for the next child.
const int *shared_isolation() {
    static auto *mutex = new StaticLock;
    static int fds[3] = {-1, -1, -1};
    static int state = 0;  // 1 made, -1 refused for good, 0 to be tried
    std::lock_guard<std::mutex> lock(*mutex);
    if (state == 0 && ::geteuid() == 0) {
        int err = 0;
        std::thread maker([&] {
            if (::unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
                err = errno;
                return;
            }
            const char *names[3] = {"/proc/thread-self/ns/net", "/proc/thread-self/ns/ipc", "/proc/thread-self/ns/uts"};
            for (int k = 0; k < 3; ++k)
                if ((fds[k] = ::open(names[k], O_RDONLY | O_CLOEXEC)) < 0 && !err) err = errno;
        });
        maker.join();
        if (err) {
            for (int &fd : fds)
                if (fd >= 0) ::close(std::exchange(fd, -1));
        }
        state = !err ? 1 : process::lasting_refusal(err) ? -1 : 0;
    }
    return state == 1 ? fds : nullptr;
}

}  // namespace

Confinement::Confinement(Options options) : options_(std::move(options)) {
    limits_.limits = std::move(options_.limits);
    limits_.drop_capabilities = !switched_off(Layer::identity);
    limits_.change_identity = limits_.drop_capabilities && options_.own_id >= 0 && ::geteuid() == 0;
    limits_.uid = static_cast<uid_t>(options_.own_id);
    limits_.gid = static_cast<gid_t>(options_.own_id);
    if (limits_.drop_capabilities && ::geteuid() == 0) {
        limits_.fallback_id = options_.fallback_id;
        limits_.fallback_home = options_.fallback_home.empty() ? nullptr : options_.fallback_home.c_str();
        limits_.fallback_limits = options_.fallback_limits;
    }
    limits_.view = options_.mounts.own_proc() ? &options_.mounts : nullptr;
    limits_.ipc_bytes = options_.ipc_bytes;
    limits_.ipc_pages = options_.ipc_bytes / static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const int abi = landlock_abi();
    // Before ABI 2 the kernel refuses every rename and link across folders under a ruleset, whatever it grants:
    // a check that moves its own files would fail. Its own root, identity and overlay bound what it writes.
    const bool renames_refused = abi == 1 && options_.filter != Filter::shell;
    if (options_.landlock && !switched_off(Layer::landlock) && !renames_refused) {
        if (!options_.grants.empty()) {
            limits_.ruleset = build_ruleset(options_.grants);
            if (limits_.ruleset == -2) {
                error_ = errno ? errno : EPERM;
                limits_.ruleset = -1;
            }
            // The child adds to it and applies it after it has set up its standard streams.
            if (limits_.ruleset >= 0 && (limits_.ruleset = process::above_streams(limits_.ruleset)) < 0)
                error_ = errno;
        }
        if (!options_.child_grants.empty() && abi >= 1 && !error_) {
            rules_.grants = std::move(options_.child_grants);
            rules_.view = &options_.mounts;
            rules_.abi = abi;
            rules_.tcp_in_own_network = options_.filter == Filter::check;
            limits_.rules = &rules_;
        }
        missing_.landlock = abi < 1;
        missing_.landlock_errno = landlock_version().refused;
    }
    limits_.signals_scoped = abi >= 6 && (limits_.ruleset >= 0 || limits_.rules);
    missing_.landlock_refer = renames_refused && options_.landlock && !switched_off(Layer::landlock);
    if (!switched_off(Layer::seccomp)) {
        limits_.seccomp = seccomp_program(options_.filter);
        limits_.seccomp_strict = options_.filter == Filter::check ? seccomp_program(Filter::check_strict) : limits_.seccomp;
        if (options_.filter == Filter::check && limits_.seccomp && limits_.seccomp_strict) {
            limits_.seccomp_sockets = seccomp_program(Filter::check, true);
            limits_.seccomp_strict_sockets = seccomp_program(Filter::check_strict, true);
            if (!limits_.seccomp_sockets || !limits_.seccomp_strict_sockets)
                limits_.seccomp_sockets = limits_.seccomp_strict_sockets = nullptr;
        }
        limits_.newer_calls = newer_calls_program();
        missing_.seccomp = limits_.seccomp == nullptr;
        missing_.seccomp_errno = seccomp_refused();
        // A shell command signals nothing but its own processes (a check script may signal any of its own).
        if (options_.filter == Filter::shell && limits_.seccomp) limits_.signals = signals_program();
    }
}

Confinement::~Confinement() {
    if (limits_.ruleset >= 0) ::close(limits_.ruleset);
}

void Confinement::apply(process::Spec &spec, int pid_max) const {
    spec.pre_exec = restrict_self;
    spec.pre_exec_context = &limits_;
    // Where memory runs out, the agents' code goes first, not the host.
    spec.oom_first = true;
    spec.pid_namespace = !switched_off(Layer::pid_namespace);
    spec.mount_namespace = !switched_off(Layer::mount_namespace);
    spec.isolate = !switched_off(Layer::isolation);
    // Shared only where the filter leaves the children no IPC object to share: without it, each makes its own.
    const bool no_ipc_objects = limits_.seccomp && options_.filter == Filter::shell;
    spec.isolation_fds = spec.isolate && options_.isolation_shared && no_ipc_objects ? shared_isolation() : nullptr;
    spec.in_mount_namespace = apply_mounts;
    spec.in_mount_namespace_context = &options_.mounts;
    spec.mount_namespace_joined = options_.mounts.joins() >= 0;
    // Only where the value is the namespace's own: elsewhere it is the whole machine's, never ours to set.
    spec.pid_max = process::pid_max_per_namespace(process::kernel_release())
                       ? std::max(pid_max, process::least_pid_max())
                       : 0;
    if (limits_.change_identity) {
        spec.own_id = options_.own_id;
        spec.own_processes = options_.own_processes;
    }
}

std::string Confinement::start_failure(const process::Result &run, const std::string &child,
                                       const std::string &view_lost) const {
    using process::Step;
    const MountPlan &plan = options_.mounts;
    const char *call = run.spawn_step == Step::mounts ? plan.failed_call : limits_.failed_call;
    // (Before its first step, the plan makes the whole tree private.)
    const std::string where =
        " on " + (plan.failed_step >= 0 ? plan.steps()[static_cast<size_t>(plan.failed_step)].path : std::string("/"));
    if (run.spawn_step == Step::restrictions && limits_.fallback_refused) {
        const int err = limits_.fallback_refused;
        const std::string neither = "the kernel gives it neither a view of its own" +
                                    (view_lost.empty() ? std::string() : " (" + view_lost + ")") + " nor Landlock";
        return std::string(std::strerror(run.spawn_errno)) + " (" + child +
               (err == EPERM ? " would run with the host's files writable: " + neither +
                                   ", and no identity of its own is mapped here"
                             : " runs as an identity of its own where " + neither +
                                   ", and that identity may not read its working folder") +
               ")";
    }
    std::string what;
    switch (run.spawn_step) {
        case Step::exec:
        case Step::cwd:
            return {};
        case Step::streams: what = "setting up " + child + "'s standard streams"; break;
        case Step::descriptors: what = "closing the host's descriptors for " + child; break;
        case Step::user_namespace: what = "mapping the host's ids in " + child + "'s user namespace"; break;
        case Step::identity: what = "giving " + child + " an identity of its own"; break;
        case Step::id_maps: what = "writing the id maps of " + child + "'s identity"; break;
        case Step::start: what = "starting " + child + "'s processes"; break;
        case Step::pid_namespace: what = "giving " + child + " a PID namespace of its own"; break;
        case Step::mounts: what = "setting up " + child + "'s view"; break;
        case Step::restrictions: what = "applying " + child + "'s restrictions"; break;
    }
    if (call && run.spawn_step == Step::mounts) what += ": " + std::string(call) + where;
    if (call && run.spawn_step == Step::restrictions) what += ": " + std::string(call);
    // The kernel's refusal of the processes themselves (clone), or of their namespace, where it may pass.
    const bool started = run.spawn_step == Step::start || run.spawn_step == Step::pid_namespace;
    if (started) what += ": clone";
    if (started && !process::lasting_refusal(run.spawn_errno)) what += ", refused for now: it may pass";
    return std::string(std::strerror(run.spawn_errno)) + " (" + what + ")";
}

void raise_start_failure(int err, bool in_cwd, const std::filesystem::path &cwd, const std::string &failure) {
    if (in_cwd) raise_os_error(err, cwd);
    if (!failure.empty()) raise_os_error_text(err, failure);
    raise_os_error(err, std::filesystem::path("/bin/sh"));
}

Missing Confinement::missing(const process::Spec &spec, const process::Result &run) const {
    Missing m = missing();
    if (run.spawn_errno) return m;
    m.pid_namespace = spec.pid_namespace && !run.in_pid_namespace;
    // A refusal remembered from an earlier child (of either tool) was not tried again: its errno is the one kept.
    m.pid_namespace_errno = run.pid_namespace_errno ? run.pid_namespace_errno
                            : m.pid_namespace       ? process::pid_namespace_refused()
                                                    : 0;
    m.namespace_errno = run.namespace_errno;
    m.setns = run.join_errno;
    m.mount_setattr = options_.mounts.setattr_refused;
    m.signals = limits_.signals_scoped ? Missing::Signals::scoped
                : limits_.signals     ? Missing::Signals::filtered
                                      : Missing::Signals::open;
    m.subreaper = run.subreaper_missing;
    m.mount_namespace = spec.mount_namespace && !run.in_mount_namespace;
    m.bare = options_.filter == Filter::shell && !run.in_mount_namespace && limits_.ruleset < 0 && !limits_.rules;
    m.bare_identity = m.bare && limits_.fallback_id >= 0;
    m.isolation = spec.isolate && !run.isolated;
    if (!m.namespace_errno)
        m.namespace_errno = m.mount_namespace ? process::mount_namespace_refused()
                            : m.isolation     ? process::isolation_refused()
                                              : 0;
    // (Not where a test switched the PID namespace off: /proc then stays empty by design.)
    m.proc = options_.mounts.own_proc() && run.in_mount_namespace && spec.pid_namespace ? options_.mounts.proc_refused : 0;
    m.pid_max = run.pid_max_errno;
    m.pid_max_value = spec.pid_max;
    m.sysv = limits_.ipc_bytes && spec.isolate && spec.pid_namespace ? limits_.ipc_unbounded : 0;
    m.init = run.init_errno;
    return m;
}

bool switched_off(Layer layer) {
    const char *name = layer == Layer::landlock          ? "KESMO_SHELL_TEST_NO_LANDLOCK"
                       : layer == Layer::seccomp         ? "KESMO_SHELL_TEST_NO_SECCOMP"
                       : layer == Layer::pid_namespace   ? "KESMO_SHELL_TEST_NO_PID_NAMESPACE"
                       : layer == Layer::mount_namespace ? "KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE"
                       : layer == Layer::isolation       ? "KESMO_SHELL_TEST_NO_ISOLATION"
                       : layer == Layer::identity        ? "KESMO_SHELL_TEST_NO_IDENTITY"
                       : layer == Layer::idmap           ? "KESMO_SHELL_TEST_NO_IDMAP"
                                                         : "KESMO_SHELL_TEST_NO_OVERLAY";
    const char *v = std::getenv(name);
    return v && v[0] == '1';
}

std::string refusal_text(int err, const char *call) {
    const std::string it = call ? call : "it";
    const std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
    if (process::lasting_refusal(err)) return "the kernel refuses " + it + (call ? ": " + text : std::string());
    return "the kernel refused " + it + " for now: " + text + "; tried again each time";
}

void warn_unavailable(const char *tool, const Missing &refused) {
    // Layers already reported, per tool (the GIL is held: no other thread is here).
    static auto *warned_by_tool = new std::map<std::string, unsigned>;
    unsigned &warned = (*warned_by_tool)[tool];
    auto errno_text = [](int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); };
    auto because = [&](int err) { return " (" + errno_text(err) + ")"; };
    // A refusal that may pass (a count limit reached) is tried again each time, and told apart once.
    auto passing = [](int err) { return err != 0 && !process::lasting_refusal(err); };
    // The call refused, its errno and whether the next child tries again, as the tools' errors say it.
    auto refuses = [&](int err, const char *call) {
        return err ? " (" + refusal_text(err, call) + ")" : " (the kernel refuses " + std::string(call) + ")";
    };
    const unsigned kForNow = 16;  // the warned bit of such a refusal: the layer's, this far up
    // The namespaces are asked for with clone; the view's own calls name themselves.
    const int view_errno = refused.view_call ? refused.view_errno : refused.namespace_errno;
    const char *view_call = refused.view_call ? refused.view_call : "clone";
    const std::string no_landlock = refused.landlock ? refuses(refused.landlock_errno, "landlock_create_ruleset") : "";
    struct {
        bool missing;
        unsigned bit;
        std::string text;
    } layers[] = {
        {refused.landlock && !refused.bare, 1, "without Landlock" + no_landlock + ": its own view of the host alone "
                                               "bounds its paths, and its filter (no sockets) its network"},
        {refused.bare && refused.bare_identity && (refused.landlock || refused.mount_namespace), 1U << 27,
         "without its own view of the host or Landlock" + no_landlock + ": as an identity of its own (a uid that "
         "owns nothing on the host), which reads and writes only what every user may"},
        {refused.bare && !refused.bare_identity && (refused.landlock || refused.mount_namespace), 1U << 28,
         "without its own view of the host or Landlock" + no_landlock + ": nothing but the grammar bounds its paths "
         "(it may read and write what the host's uid may)"},
        {refused.seccomp, 2,
         "without a seccomp filter" + (refused.seccomp_errno ? refuses(refused.seccomp_errno, "prctl")
                                                             : std::string(" (the filter could not be built)"))},
        {refused.pid_namespace, 4U << (passing(refused.pid_namespace_errno) ? kForNow : 0),
         "without a PID namespace" + refuses(refused.pid_namespace_errno, "clone") +
             ": a subreaper ends its processes, and " +
             (refused.signals == Missing::Signals::scoped     ? "Landlock keeps its signals to them"
              : refused.signals == Missing::Signals::filtered ? "its filter lets it signal only its own process group"
                                                              : "nothing keeps its signals from other processes of its uid")},
        {refused.mount_namespace, 8U << (passing(view_errno) ? kForNow : 0),
         "without a mount namespace" + refuses(view_errno, view_call) +
             ": no view of its own, no read-only, noexec remount, and its private folder is a plain folder of the "
             "host with no bound on what it holds"},
        {refused.isolation, 16U << (passing(refused.namespace_errno) ? kForNow : 0),
         "without IPC, UTS and network namespaces of its own" + refuses(refused.namespace_errno, "clone")},
        {refused.landlock_refer, 32, "without Landlock: this kernel's Landlock (ABI 1) refuses every rename and link "
                                     "across folders; its own root, identity and overlay still bound what it writes"},
        {refused.subreaper, 64, "without a PID namespace or a subreaper (the kernel refuses both): a process that "
                                "leaves the command's process group may outlive it"},
        {refused.proc != 0, 128, "without a /proc of its own" + refuses(refused.proc, "mount") +
                                     ": /dev/fd, /dev/stdin, /dev/stdout, /dev/stderr and ps do not work"},
        {refused.pid_max != 0, 256, "without its bound on processes: the kernel refused pid_max " +
                                        std::to_string(refused.pid_max_value) + because(refused.pid_max)},
        {refused.copy != 0 && !refused.copy_again, 512,
         std::string("on a copy of the workspace (its writes bounded with the copy): the kernel refuses ") +
             (refused.copy_for_idmap ? "an idmapped mount of it" : "an overlay over it") + because(refused.copy) +
             "; every later check of this process gets a copy too"},
        {refused.copy != 0 && refused.copy_again, 8192,
         std::string("on a copy of the workspace (its writes bounded with the copy): the kernel refused ") +
             (refused.copy_for_idmap ? "an idmapped mount of it" : "an overlay over it") + " this time" +
             because(refused.copy) + "; the next check tries again"},
        {refused.user_namespace != 0, 1024U << (passing(refused.user_namespace) ? kForNow : 0),
         "without a user namespace of its own" + refuses(refused.user_namespace, "clone") +
             ": as its own uid, on a copy of the workspace"},
        {refused.sysv != 0, 2048,
         refused.sysv > 0 ? "without SysV IPC: the kernel does not let the root of its own IPC namespace set that "
                            "namespace's bounds" + because(refused.sysv) +
                                " (Linux 6.9 and later do, and some updates of older series)"
                          : std::string("without SysV IPC: its IPC namespace, or the /proc to bound it through, is "
                                        "not its own")},
        {refused.mount_setattr != 0, 32768, "without the mounts beneath its read-only folders (the kernel refuses "
                                            "mount_setattr: " + errno_text(refused.mount_setattr) + "): they are not "
                                            "shown"},
        {refused.setns != 0, 16384, "in IPC, UTS and network namespaces made for each command, not joined (the "
                                    "kernel refuses setns: " + errno_text(refused.setns) + ")"},
        {refused.init != 0, 4096, "as the first process of its PID namespace (the kernel refuses to run its small init "
                                  "from memory" + because(refused.init) + "): the signals a script sends itself are "
                                  "dropped"},
    };
    for (const auto &l : layers) {
        if (!l.missing || (warned & l.bit)) continue;
        warned |= l.bit;
        std::string text = std::string(tool) + " runs " + l.text;
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) raise_python_error();
    }
}

}  // namespace kesmo::confine
