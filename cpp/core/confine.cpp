#include "core/confine.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/process.hpp"
#include "core/py.hpp"

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

namespace kesmo::confine {

using process::sys;

namespace {

// The kernel interface, spelled out here so that the build does not depend on the headers' version.
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kIoctlDev = 1ULL << 15;
constexpr uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr uint64_t kDirOnly = kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                              kMakeFifo | kMakeBlock | kMakeSym | kRefer;

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

int create_ruleset(const RulesetAttr *attr, size_t size, uint32_t flags) {
    return static_cast<int>(syscall(__NR_landlock_create_ruleset, attr, size, flags));
}

// Descriptors of the system paths, opened once per process: a command's ruleset then costs no path walk.
struct Opened {
    int fd;  // -1: the path does not exist here
    bool dir;
};
std::mutex &opened_mutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::map<std::string, Opened> &opened() {
    static auto *m = new std::map<std::string, Opened>;
    return *m;
}

Opened open_path(const std::string &path) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return {-1, false};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return {-1, false};
    }
    return {fd, S_ISDIR(st.st_mode)};
}

}  // namespace

int landlock_abi() {
    static int abi = [] {
        int v = create_ruleset(nullptr, 0, kCreateRulesetVersion);
        return v < 0 ? 0 : v;
    }();
    return abi;
}

int build_ruleset(const std::vector<Grant> &grants) {
    const int abi = landlock_abi();
    if (abi < 1) return -1;
    uint64_t fs = kFsAbi1;
    if (abi >= 2) fs |= kRefer;
    if (abi >= 3) fs |= kTruncate;
    if (abi >= 5) fs |= kIoctlDev;
    RulesetAttr attr{fs, 0, 0};
    size_t size = sizeof(uint64_t);
    if (abi >= 4) {
        attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
        size = 2 * sizeof(uint64_t);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnix | kScopeSignal;
        size = sizeof(RulesetAttr);
    }
    int rs = create_ruleset(&attr, size, 0);
    if (rs < 0) return -2;
    for (const auto &g : grants) {
        Opened o{-1, false};
        const bool own = g.per_call;
        if (own) {
            o = open_path(g.path);
        } else {
            std::lock_guard<std::mutex> lock(opened_mutex());
            auto it = opened().find(g.path);
            if (it == opened().end()) it = opened().emplace(g.path, open_path(g.path)).first;
            o = it->second;
        }
        if (o.fd < 0) {
            if (own) {  // the workspace or a private folder must exist
                ::close(rs);
                errno = ENOENT;
                return -2;
            }
            continue;  // a folder this system does not have
        }
        // A file takes no folder rights (the kernel refuses them).
        PathBeneathAttr pb{(o.dir ? g.rights : g.rights & ~kDirOnly) & fs, o.fd};
        int r = static_cast<int>(syscall(__NR_landlock_add_rule, rs, kRulePathBeneath, &pb, 0));
        int err = errno;
        if (own) ::close(o.fd);
        if (r != 0) {
            ::close(rs);
            errno = err;
            return -2;
        }
    }
    return rs;
}

namespace {

bool add(scmp_filter_ctx ctx, uint32_t action, const char *name, unsigned count = 0,
         const scmp_arg_cmp *cmp = nullptr) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return true;  // a call this architecture does not have
    return seccomp_rule_add_array(ctx, action, nr, count, cmp) == 0;
}

struct Program {
    std::vector<sock_filter> code;
    sock_fprog prog{};
    bool ok = false;
};

Program build_program() {
    Program p;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return p;
    const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
    bool ok = true;
    // Calls that reach other processes, the kernel, the keyrings or the mounts, or that would open a way
    // around this filter or Landlock (io_uring runs operations the filter never sees).
    for (const char *name :
         {"ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "mount", "umount2", "pivot_root",
          "chroot", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
          "keyctl", "add_key", "request_key", "bpf", "perf_event_open", "unshare", "setns", "userfaultfd",
          "io_uring_setup", "io_uring_enter", "io_uring_register", "kexec_load", "kexec_file_load",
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
    // connect() to a path-name UNIX socket of the host.
    ok = ok && add(ctx, SCMP_ACT_ERRNO(EACCES), "socket");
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

}  // namespace

const sock_fprog *seccomp_program() {
    static const bool kernel_has_it = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
    static const Program program = build_program();
    return kernel_has_it && program.ok ? &program.prog : nullptr;
}

// Without it, a filter turns on the kernel's speculative-store-bypass mitigation for the child, which on
// virtual machines costs milliseconds of every context switch; the mitigation guards a process against
// itself (sandboxed code in its own address space), which these children do not hold.
constexpr long kSpecAllow = 1L << 2;  // SECCOMP_FILTER_FLAG_SPEC_ALLOW

KESMO_CHILD_CODE int restrict_self(const void *context) {
    const auto &r = *static_cast<const Restrictions *>(context);
    long e;
    if (r.data_bytes) {
        const rlimit data{r.data_bytes, r.data_bytes};
        if ((e = sys(SYS_setrlimit, RLIMIT_DATA, reinterpret_cast<long>(&data))) < 0) return static_cast<int>(-e);
    }
    if ((e = sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) < 0) return static_cast<int>(-e);
    if (r.ruleset >= 0 && (e = sys(__NR_landlock_restrict_self, r.ruleset, 0)) < 0) return static_cast<int>(-e);
    // Last: the filter refuses what the steps above needed.
    if (r.seccomp && (e = sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, kSpecAllow, reinterpret_cast<long>(r.seccomp))) < 0)
        return static_cast<int>(-e);
    return 0;
}

KESMO_CHILD_CODE int remount(const void *context) {
    const auto &plan = *static_cast<const MountPlan *>(context);
    long e;
    // Nothing done here may reach the host's mount tree.
    if ((e = sys(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_PRIVATE, 0)) < 0)
        return static_cast<int>(-e);
    for (const auto &m : plan.remounts) {
        const long path = reinterpret_cast<long>(m.path.c_str());
        if ((e = sys(SYS_mount, path, path, 0, MS_BIND | MS_REC, 0)) < 0) return static_cast<int>(-e);
        // A remount sets all flags at once: keep those the mount already has (a user namespace may not drop
        // them).
        struct statfs st;
        unsigned long keep = 0;
        if (sys(SYS_statfs, path, reinterpret_cast<long>(&st)) == 0)
            keep = static_cast<unsigned long>(st.f_flags) &
                   (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME);
        if ((e = sys(SYS_mount, 0, path, 0, MS_BIND | MS_REMOUNT | keep | m.flags, 0)) < 0)
            return static_cast<int>(-e);
    }
    // No other process's /proc: an empty read-only folder in its place.
    if (plan.hide_proc &&
        (e = sys(SYS_mount, reinterpret_cast<long>("none"), reinterpret_cast<long>("/proc"),
                 reinterpret_cast<long>("tmpfs"), MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                 reinterpret_cast<long>("size=4k,mode=555"))) < 0)
        return static_cast<int>(-e);
    return 0;
}

PrivateDir::PrivateDir(const char *tag) {
    const char *base = "/tmp";
    std::string pattern = std::string(base) + "/kesmo-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()))
        path_ = std::move(pattern);
    else
        error_ = errno;
}

PrivateDir::~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Links inside are removed, never followed; everything that wrote here has ended.
    std::filesystem::remove_all(path_, ec);
}

Confinement::Confinement(const std::vector<Grant> &grants, bool landlock, rlim_t data_bytes, MountPlan mounts)
    : mounts_(std::move(mounts)) {
    limits_.data_bytes = data_bytes;
    if (landlock && !switched_off(Layer::landlock)) {
        limits_.ruleset = build_ruleset(grants);
        if (limits_.ruleset == -2) {
            error_ = errno ? errno : EPERM;
            limits_.ruleset = -1;
        }
        missing_.landlock = limits_.ruleset == -1 && !error_;
    }
    if (!switched_off(Layer::seccomp)) {
        limits_.seccomp = seccomp_program();
        missing_.seccomp = limits_.seccomp == nullptr;
    }
}

Confinement::~Confinement() {
    if (limits_.ruleset >= 0) ::close(limits_.ruleset);
}

void Confinement::apply(process::Spec &spec, int pid_max) const {
    spec.pre_exec = restrict_self;
    spec.pre_exec_context = &limits_;
    spec.pid_namespace = !switched_off(Layer::pid_namespace);
    spec.mount_namespace = !switched_off(Layer::mount_namespace);
    spec.in_mount_namespace = remount;
    spec.in_mount_namespace_context = &mounts_;
    spec.pid_max = pid_max;
}

Missing Confinement::missing(const process::Spec &spec, const process::Result &run) const {
    Missing m = missing();
    m.pid_namespace = spec.pid_namespace && !run.in_pid_namespace && !run.spawn_errno;
    m.mount_namespace = spec.mount_namespace && !run.in_mount_namespace && !run.spawn_errno;
    return m;
}

bool switched_off(Layer layer) {
    const char *name = layer == Layer::landlock          ? "KESMO_SHELL_TEST_NO_LANDLOCK"
                       : layer == Layer::seccomp         ? "KESMO_SHELL_TEST_NO_SECCOMP"
                       : layer == Layer::pid_namespace   ? "KESMO_SHELL_TEST_NO_PID_NAMESPACE"
                                                         : "KESMO_SHELL_TEST_NO_MOUNT_NAMESPACE";
    const char *v = std::getenv(name);
    return v && v[0] == '1';
}

void warn_unavailable(const char *tool, const Missing &refused) {
    static std::atomic<unsigned> warned{0};
    struct {
        bool missing;
        unsigned bit;
        const char *text;
    } layers[] = {
        {refused.landlock, 1, "without Landlock (the kernel has none or refuses it): paths and TCP are not confined by "
                      "the kernel"},
        {refused.seccomp, 2, "without a seccomp filter (the kernel has none or the filter could not be built)"},
        {refused.pid_namespace, 4, "without a PID namespace (the kernel refuses it): a subreaper ends its processes"},
        {refused.mount_namespace, 8, "without a mount namespace (the kernel refuses it): no read-only, noexec remount"},
    };
    for (const auto &l : layers) {
        if (!l.missing || (warned.fetch_or(l.bit) & l.bit)) continue;
        std::string text = std::string(tool) + " runs " + l.text;
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) raise_python_error();
    }
}

}  // namespace kesmo::confine
