#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/kernel_abi.hpp"
#include "core/raw_syscall.hpp"
#include "core/static_lock.hpp"

namespace kesmo::process {

extern const unsigned char kCheckInitImage[];
extern const std::size_t kCheckInitImage_size;

KESMO_CHILD_CODE long sys(long nr, long a, long b, long c, long d, long e, long f) noexcept {
#ifdef KESMO_HAS_RAW_SYSCALL
    return raw::syscall6(nr, a, b, c, d, e, f);
#else
    // Elsewhere the C library's wrapper, which also sets errno (a race with the host thread on failure only).
    long r = ::syscall(nr, a, b, c, d, e, f);
    return r < 0 ? -errno : r;
#endif
}

namespace {

// A process started on a stack of its own from code that shares a host thread's TLS (the supervisor, the first
// step): the kernel's answer, the new process's id or -errno, never the errno slot that thread writes meanwhile.
KESMO_CHILD_CODE long start_on(int (*fn)(void *), char *stack_top, long flags, void *arg) noexcept {
#ifdef KESMO_HAS_RAW_SYSCALL
    return raw::clone(fn, stack_top, static_cast<unsigned long>(flags), arg);
#else
    // Elsewhere the C library's, which writes errno (a race with the host thread on failure only).
    long pid = ::clone(fn, stack_top, static_cast<int>(flags), arg);
    return pid < 0 ? -errno : pid;
#endif
}

}  // namespace

KESMO_CHILD_CODE int put_decimal(char *at, unsigned long v) noexcept {
    char rev[20];
    int n = 0;
    do rev[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0);
    for (int k = 0; k < n; ++k) at[k] = rev[n - 1 - k];
    return n;
}

KESMO_CHILD_CODE int write_text(const char *path, const char *text, int len) noexcept {
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return static_cast<int>(-fd);
    long r = sys(SYS_write, fd, reinterpret_cast<long>(text), len);
    sys(SYS_close, fd);
    if (r < 0) return static_cast<int>(-r);
    return r == len ? 0 : EIO;
}

int above_streams(int fd) noexcept {
    if (fd < 0 || fd > 3) return fd;
    const int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    const int err = errno;
    ::close(fd);
    errno = err;
    return up;
}

namespace {

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// `fd` kept off 0 to 3 in place (a descriptor of the host's that only the children use).
bool lift(int &fd) {
    if (fd < 0) return true;
    return (fd = above_streams(fd)) >= 0;
}

// Counts the characters that a UTF-8 decoder will make of bytes that are dropped past the cap.
long count_chars(const char *p, size_t n) {
    long c = 0;
    for (size_t k = 0; k < n; ++k)
        if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) ++c;
    return c;
}

// The supervisor has ended (for a kernel without process descriptors); WNOWAIT leaves it a zombie. It sends no
// SIGCHLD, so only a wait with __WALL sees it, and nothing of the host reaps it.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 &&
           info.si_pid == pid;
}

// Its wait status; 0 where it is not ours to reap any more.
int reap(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, __WALL) < 0) {
        if (errno != EINTR) return 0;
    }
    return wstatus;
}

int decode(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
    return 0;
}

constexpr size_t kStackBytes = 128 * 1024;  // each of the three stacks (first step, supervisor, command)
using kernel::kSigsetBytes;

// Shared between the parent and the children (all in the host's memory). The children read what the parent
// prepared; they write back what the parent must know.
struct Shared {
    const Spec *spec = nullptr;
    int child_stdin = -1, out_w = -1, err_w = -1, status_w = -1;
    int go_r = -1, go_w = -1;  // the supervisor of an identity of its own waits on it for its id maps
    int init_fd = -1, init_w = -1;     // the first process's image, and where it writes the command's status
    char *const *init_argv = nullptr;  // "init", the command's path, the command's argv
    char *command_stack_top = nullptr, *supervisor_stack_top = nullptr;
    int supervisor_flags = 0;  // namespaces of the supervisor, CLONE_NEWUSER included
    bool mount_ns = false, user_ns = false, self_map = false, isolated = false, join_isolation = false;
    bool self_map_as_root = false;
    bool try_pid_ns = false, prepare_subreaper = false, close_range_works = true;
    unsigned long outer_uid = 0, outer_gid = 0;  // the host's ids, in a user namespace as themselves (or as root)
    long host_pid = 0;
    volatile long supervisor = 0;                // started by the first step: its id, or -errno
    volatile long max_fd = -1;                   // the highest descriptor the supervisor inherited (listed where needed)
    volatile int pid_ns = 0, pid_ns_refused = 0, subreaper_failed = 0, pid_max_errno = 0, init_errno = 0;
    volatile int pid_ns_errno = 0;  // ... why the kernel refused it
    volatile int wstatus = 0;
    volatile int command_done = 0;
    volatile int in_vfork = 0;  // the supervisor waits for the command's exec: the command still runs on its stack
    volatile int join_errno = 0;  // the kernel refused to join the shared namespaces
};

// A child writes to the status pipe the `Step` at which the command could not start, and the errno (a
// successful exec closes the pipe unwritten).
KESMO_CHILD_CODE void report(const Shared &s, Step step, int err) {
    int msg[2] = {static_cast<int>(step), err};
    sys(SYS_write, s.status_w, reinterpret_cast<long>(msg), sizeof msg);
}

// The command's start ends here.
[[noreturn]] KESMO_CHILD_CODE void command_failed(const Shared &s, Step step, int err) {
    report(s, step, err);
    for (;;) sys(SYS_exit_group, 127);
}

// The signal this process gets when its parent thread ends, set again after each change of credentials (which
// clears it); then, where the parent `parent` is known from here (> 0), this process ends at once if that parent
// is already gone.
KESMO_CHILD_CODE void die_with_parent(int sig, long parent) {
    sys(SYS_prctl, PR_SET_PDEATHSIG, sig);
    if (parent > 0 && sys(SYS_getppid) != parent) sys(SYS_exit_group, 127);
}

KESMO_CHILD_CODE int fd_to(int from, int to) {
    if (from == to) return static_cast<int>(sys(SYS_fcntl, to, F_SETFD, 0));  // keep it across exec
    return static_cast<int>(sys(SYS_dup3, from, to, 0));
}

// This process's own ids as themselves ("id id 1"), or as the namespace's root ("0 id 1"), in its uid and gid
// maps, setgroups denied first (as the kernel requires of a map written without privilege).
KESMO_CHILD_CODE int map_own_ids(unsigned long uid, unsigned long gid, bool as_root) {
    char line[48];
    int err = write_text("/proc/self/setgroups", "deny", 4);
    if (err != 0 && err != ENOENT) return err;
    for (int k = 0; k < 2; ++k) {
        const unsigned long id = k == 0 ? uid : gid;
        int n = put_decimal(line, as_root ? 0 : id);
        line[n++] = ' ';
        n += put_decimal(line + n, id);
        line[n++] = ' ';
        line[n++] = '1';
        if ((err = write_text(k == 0 ? "/proc/self/uid_map" : "/proc/self/gid_map", line, n)) != 0) return err;
    }
    return 0;
}

// The highest descriptor number in this process's table, from /proc/self/fd (or -1).
KESMO_CHILD_CODE long highest_fd() {
    long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    long highest = dir;
    char buf[2048];
    long got;
    while ((got = sys(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf)) > 0) {
        for (long at = 0; at < got;) {
            const auto *e = reinterpret_cast<const kernel::Dirent64 *>(buf + at);
            long v = 0;
            bool digits = e->name[0] != '\0';
            for (const char *c = e->name; *c; ++c) {
                if (*c < '0' || *c > '9') digits = false;
                else v = v * 10 + (*c - '0');
            }
            if (digits && v > highest) highest = v;
            at += e->reclen;
        }
    }
    sys(SYS_close, dir);
    return got < 0 ? -1 : highest;
}

// Every descriptor from `from` up closes at exec: close_range where the kernel has it (5.11), else one by one up
// to the highest the supervisor saw (or the process's limit). 0, or the errno that stops the start.
KESMO_CHILD_CODE int close_on_exec_from(const Shared &s, long from) {
    if (s.close_range_works && sys(kernel::nr::close_range, from, ~0L, kernel::kCloseRangeCloexec) == 0) return 0;
    long last = s.max_fd;
    if (last < 0) {
        struct rlimit lim;
        if (sys(SYS_getrlimit, RLIMIT_NOFILE, reinterpret_cast<long>(&lim)) < 0) return EMFILE;
        if (lim.rlim_cur > (1UL << 20)) return EMFILE;  // too many to walk: better not start at all
        last = static_cast<long>(lim.rlim_cur) - 1;
    }
    for (long fd = from; fd <= last; ++fd) {
        long e = sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        if (e < 0 && e != -EBADF) return static_cast<int>(-e);
    }
    return 0;
}

// Closes every descriptor of this process but `keep` (or -1).
KESMO_CHILD_CODE void close_all_but(const Shared &s, long keep) {
    if (s.close_range_works) {
        if (keep >= 0) {
            if (keep > 0) sys(kernel::nr::close_range, 0, keep - 1, 0);
            sys(kernel::nr::close_range, keep + 1, ~0L, 0);
        } else {
            sys(kernel::nr::close_range, 0, ~0L, 0);
        }
        return;
    }
    long last = s.max_fd < 0 ? 1024 : s.max_fd + 64;  // and what the supervisor opened since
    for (long fd = 0; fd <= last; ++fd)
        if (fd != keep) sys(SYS_close, fd);
}

// The command: its own session, the three streams, the working directory, the caller's restrictions, then
// exec with every signal unblocked (the supervisor has reset their dispositions).
KESMO_CHILD_CODE int command_main(void *arg) {
    Shared &s = *static_cast<Shared *>(arg);
    const Spec &spec = *s.spec;
    // In a PID namespace of its own the supervisor is not its ancestor there: this is what ends the command
    // (and so the namespace) when the supervisor is killed. (There its parent shows as 0: not known from here.)
    const long parent = sys(SYS_getppid);
    die_with_parent(SIGKILL, parent);
    sys(SYS_setsid);
    // The OOM killer's first choice from its first instruction on (the kernel keeps the value of a vfork child,
    // as this process is until its exec, its own: the host that shares its memory keeps its own).
    if (spec.oom_first) write_text("/proc/self/oom_score_adj", "1000", 4);
    long r;
    const bool init = s.pid_ns && s.init_fd >= 0;
    if ((r = fd_to(s.child_stdin, 0)) < 0 || (r = fd_to(s.out_w, 1)) < 0 || (r = fd_to(s.err_w, 2)) < 0)
        command_failed(s, Step::streams, static_cast<int>(-r));
    // Every other descriptor of the host closes at exec.
    if (int err = close_on_exec_from(s, 3)) command_failed(s, Step::descriptors, err);
    // From inside the namespace (the host's /proc still in view): the value the kernel keeps for it.
    if (s.pid_ns && spec.pid_max > 0) {
        char text[24];
        const int len = put_decimal(text, static_cast<unsigned long>(spec.pid_max));
        s.pid_max_errno = write_text("/proc/sys/kernel/pid_max", text, len);
    }
    unsigned effects = 0;
    if (s.user_ns) effects |= kOwnUserNamespace;
    if (s.mount_ns) effects |= kOwnMountNamespace;
    if (s.pid_ns) effects |= kOwnPidNamespace;
    if (s.isolated) effects |= kOwnIpcNamespace;
    // The view is set up here, by the first process of the PID namespace: a /proc of that namespace can only be
    // mounted from inside it, and only while a /proc is still in view.
    if (s.mount_ns && spec.in_mount_namespace) {
        if (int err = spec.in_mount_namespace(spec.in_mount_namespace_context, effects))
            command_failed(s, Step::mounts, err);
    }
    if ((r = sys(SYS_chdir, reinterpret_cast<long>(spec.cwd))) < 0) command_failed(s, Step::cwd, static_cast<int>(-r));
    if (spec.pre_exec) {
        if (int err = spec.pre_exec(spec.pre_exec_context, effects)) command_failed(s, Step::restrictions, err);
        die_with_parent(SIGKILL, parent);  // the step may have taken an identity of its own
    }
    unsigned long none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetBytes);
    // The first process hands the command's status on through descriptor 3 (set last: the steps above may use
    // any descriptor).
    if (init && (r = fd_to(s.init_w, 3)) < 0) command_failed(s, Step::streams, static_cast<int>(-r));
    if (init) {
        r = sys(SYS_execveat, s.init_fd, reinterpret_cast<long>(""), reinterpret_cast<long>(s.init_argv),
                reinterpret_cast<long>(spec.envp), AT_EMPTY_PATH);
        // Refused (a policy against running memory as code): the command is the first process itself.
        s.init_errno = static_cast<int>(-r);
        sys(SYS_close, 3);
    }
    r = sys(SYS_execve, reinterpret_cast<long>(spec.path), reinterpret_cast<long>(spec.argv),
            reinterpret_cast<long>(spec.envp));
    command_failed(s, Step::exec, static_cast<int>(-r));
}

// As a subreaper: kill every child (orphans of the command included) until none is left; each one killed
// hands its own children to us before it can be reaped.
KESMO_CHILD_CODE long open_children_list() {
    char path[64] = "/proc/self/task/";
    int at = 16 + put_decimal(path + 16, static_cast<unsigned long>(sys(SYS_gettid)));
    for (const char *t = "/children"; *t; ++t) path[at++] = *t;
    path[at] = '\0';
    return sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
}

// `children` is the list of this process's children (opened before /proc may be hidden), or below 0.
KESMO_CHILD_CODE void kill_descendants(pid_t command, long children) {
    sys(SYS_kill, -command, SIGKILL);  // the command's session group, at least
    const bool listed = children >= 0;
    while (true) {
        if (listed) {
            char buf[4096];
            long got, value = -1, offset = 0;
            while ((got = sys(SYS_pread64, children, reinterpret_cast<long>(buf), sizeof buf, offset)) > 0) {
                offset += got;
                for (long k = 0; k < got; ++k) {
                    if (buf[k] >= '0' && buf[k] <= '9') {
                        value = (value < 0 ? 0 : value * 10) + (buf[k] - '0');
                    } else if (value > 0) {
                        sys(SYS_kill, value, SIGKILL);
                        value = -1;
                    }
                }
            }
            if (value > 0) sys(SYS_kill, value, SIGKILL);
        }
        int st = 0;
        long r = sys(SYS_wait4, -1, reinterpret_cast<long>(&st), listed ? __WALL : __WALL | WNOHANG, 0);
        if (r == -EINTR) continue;
        if (r <= 0) break;  // no child left (or, without /proc, none that has ended)
    }
}

// The supervisor: resets the host's signal dispositions, sets up its namespaces, starts the command and waits
// for it (reaping orphans as they come); a stop kills the command and everything it started before it ends.
KESMO_CHILD_CODE int supervisor_main(void *arg) {
    Shared &s = *static_cast<Shared *>(arg);
    const Spec &spec = *s.spec;
    // Every signal arrives blocked (the parent blocked them around clone); none may run a host handler here.
    const kernel::Sigaction dfl{reinterpret_cast<void *>(SIG_DFL), 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kSigsetBytes);
    // The host's end reaches it as a stop does (read below, once the command has started): it ends everything the
    // command started before it ends, where no PID namespace would (it holds the host's memory meanwhile).
    die_with_parent(SIGTERM, s.host_pid);
    if (s.go_r >= 0) {
        // The host writes this namespace's id maps (and idmaps the workspace for it); nothing goes on before.
        sys(SYS_close, s.go_w);
        char go = 0;
        long got;
        while ((got = sys(SYS_read, s.go_r, reinterpret_cast<long>(&go), 1)) == -EINTR) {
        }
        if (got != 1 || go != 'g') return 0;
    }
    if (s.join_isolation) {
        // Where the kernel refuses to join them, namespaces of its own instead, or none.
        for (int k = 0; k < 3 && !s.join_errno; ++k) {
            static constexpr int kTypes[3] = {CLONE_NEWNET, CLONE_NEWIPC, CLONE_NEWUTS};
            long e = sys(SYS_setns, spec.isolation_fds[k], kTypes[k]);
            if (e < 0) s.join_errno = static_cast<int>(-e);
        }
        if (s.join_errno && sys(SYS_unshare, CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) < 0) s.isolated = 0;
    }
    if (s.self_map) {
        // The host's own ids, and only those, mean something here: files keep their owners, and the capabilities
        // of this namespace reach nothing of the host.
        int err = map_own_ids(s.outer_uid, s.outer_gid, s.self_map_as_root);
        if (err != 0) {
            report(s, Step::user_namespace, err);
            return 0;
        }
    }
    // What needs the host's /proc, before the command's mount plan may hide it (from this process too: it shares
    // the command's mount namespace).
    if (!s.close_range_works) s.max_fd = highest_fd();
    // A subreaper takes the command's orphans where it has no PID namespace (also while that is not yet known).
    long children = -1;
    if (s.prepare_subreaper && sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1) == 0) children = open_children_list();
    // Returns once the command has exec'd or failed (the vfork semantics keep this thread waiting till then).
    long command = -1;
    if (s.try_pid_ns) {
        s.pid_ns = 1;
        s.in_vfork = 1;
        command = start_on(command_main, s.command_stack_top, CLONE_VM | CLONE_VFORK | CLONE_NEWPID | SIGCHLD, &s);
        s.in_vfork = 0;
        // Any refusal (for good or for now: `lasting_refusal`) leaves the command without it; where the kernel
        // refuses the process itself, the start without it fails too.
        if (command < 0) {
            s.pid_ns_refused = 1;
            s.pid_ns_errno = static_cast<int>(-command);
        }
    }
    if (command < 0 && spec.pid_namespace_required) {
        s.pid_ns = 0;
        report(s, Step::pid_namespace, s.pid_ns_errno ? s.pid_ns_errno : EPERM);
        return 0;
    }
    if (command < 0) {
        s.pid_ns = 0;
        s.subreaper_failed = children < 0;
        s.in_vfork = 1;
        command = start_on(command_main, s.command_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
        s.in_vfork = 0;
        if (command < 0) {
            report(s, Step::start, EAGAIN);
            return 0;
        }
    }
    // Nothing of the host stays open here: the streams close when the command's processes are gone.
    close_all_but(s, s.pid_ns ? -1 : children);
    if (s.pid_ns) children = -1;
    unsigned long wanted = (1UL << (SIGCHLD - 1)) | (1UL << (SIGTERM - 1));
    long sfd = sys(SYS_signalfd4, -1, reinterpret_cast<long>(&wanted), kSigsetBytes, SFD_CLOEXEC);
    bool done = false, stopped = false;
    while (!done) {
        if (sfd >= 0) {
            signalfd_siginfo info;
            long got = sys(SYS_read, sfd, reinterpret_cast<long>(&info), sizeof info);
            if (got == -EINTR) continue;
            if (got == static_cast<long>(sizeof info) && info.ssi_signo == SIGTERM) {
                stopped = true;
                break;
            }
            if (got < 0) sfd = -1;  // wait below instead
        }
        int st = 0;
        long r;
        while ((r = sys(SYS_wait4, -1, reinterpret_cast<long>(&st), __WALL | (sfd >= 0 ? WNOHANG : 0), 0)) > 0) {
            if (r == command) {
                s.wstatus = st;
                s.command_done = 1;
                done = true;
                break;
            }
            if (sfd < 0) break;
        }
        if (r == -ECHILD) break;
    }
    if (s.pid_ns) {
        // The end of the namespace's first process ends all others; it is reaped only once they are gone.
        if (stopped) {
            sys(SYS_kill, command, SIGKILL);
            int st = 0;
            while (sys(SYS_wait4, command, reinterpret_cast<long>(&st), __WALL, 0) == -EINTR) {
            }
        }
    } else {
        kill_descendants(static_cast<pid_t>(command), children);
    }
    return 0;
}

// The first step of a child with an identity of its own: the root host's thread, suspended meanwhile, takes
// that uid and gid (keeping only CAP_SYS_ADMIN, which spares the new user namespace the restrictions some
// systems put on unprivileged ones), sets its process limit and starts the supervisor in a user namespace
// whose owner it is, as a child of the host (sending it no signal at its end, as this step sends none).
// Its processes then count against that uid alone.
KESMO_CHILD_CODE int first_step_main(void *arg) {
    Shared &s = *static_cast<Shared *>(arg);
    const Spec &spec = *s.spec;
    const long id = spec.own_id;
    const kernel::CapHeader header{kernel::kCapabilityVersion3, 0};
    constexpr uint32_t admin = 1U << kernel::kCapSysAdmin;
    const kernel::CapData caps[2] = {{admin, admin, 0}, {0, 0, 0}};
    const rlimit nproc{spec.own_processes, spec.own_processes};
    long e;
    if ((e = sys(SYS_prctl, PR_SET_KEEPCAPS, 1, 0, 0, 0)) < 0 || (e = sys(SYS_setgroups, 0, 0)) < 0 ||
        (e = sys(SYS_setresgid, id, id, id)) < 0 || (e = sys(SYS_setresuid, id, id, id)) < 0 ||
        (e = sys(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(caps))) < 0 ||
        (spec.own_processes && (e = sys(SYS_setrlimit, RLIMIT_NPROC, reinterpret_cast<long>(&nproc))) < 0)) {
        s.supervisor = e;
        return 0;
    }
    s.supervisor = start_on(supervisor_main, s.supervisor_stack_top, CLONE_VM | CLONE_PARENT | s.supervisor_flags, &s);
    return 0;
}

std::atomic<bool> g_pid_refused{false}, g_pid_good{false}, g_mount_refused{false}, g_isolation_refused{false},
    g_user_refused{false}, g_join_refused{false};
std::atomic<int> g_user_errno{0}, g_pid_errno{0}, g_mount_errno{0}, g_isolation_errno{0};

// The host's dumpable flag as it was before any child changed it: a change of uid in a child that shares the
// host's memory clears it for the host too, and it is put back as soon as that child has made it.
int original_dumpable() {
    static const int value = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    return value;
}

void restore_dumpable() {
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != original_dumpable()) ::prctl(PR_SET_DUMPABLE, original_dumpable(), 0, 0, 0);
}

// The first process's image, in sealed memory of this process (made once): its descriptor, or -1 with `err` where
// the kernel refuses it (vm.memfd_noexec=2 refuses executable memory files: EACCES), tried again next time.
int init_image(int &err) {
    static auto *mutex = new StaticLock;
    static int image = -1;
    std::lock_guard<std::mutex> lock(*mutex);
    if (image >= 0) return image;
    constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    // MFD_EXEC: executable even where the PID namespace's policy makes memory files not executable by default;
    // a kernel before 6.3 knows no such flag (EINVAL), and its memory files are executable.
    int m = static_cast<int>(::syscall(SYS_memfd_create, "kesmo-check-init", kFlags | kernel::kMfdExec));
    if (m < 0 && errno == EINVAL) m = static_cast<int>(::syscall(SYS_memfd_create, "kesmo-check-init", kFlags));
    if (m < 0) {
        err = errno;
        return -1;
    }
    err = 0;
    if (!lift(m) ||
        (err = write_all(m, std::string_view(reinterpret_cast<const char *>(kCheckInitImage), kCheckInitImage_size))) != 0 ||
        ::fcntl(m, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
        if (!err) err = errno;
        ::close(m);
        return -1;
    }
    image = m;
    return image;
}

bool close_range_works() {
    // Marks nothing (no descriptor is that high): whether the kernel has the call and its flag.
    static const bool works = ::syscall(kernel::nr::close_range, ~0U - 1, ~0U, kernel::kCloseRangeCloexec) == 0;
    return works;
}

// The host's part of an identity of its own: the new user namespace maps `id` as its root, and the host's root
// as its "nobody" (65534, how an id it does not map would show): so that the supervisor, before the command
// drops every capability, may reach the host's folders that it mounts (a private folder under a $TMPDIR that
// only root may enter), while the check's files and processes are `id`'s alone. The workspace's detached
// mount gets that namespace's idmapping.
int map_identity(pid_t supervisor, long id, int idmap_fd, bool &idmap_failed) {
    const std::string proc = "/proc/" + std::to_string(supervisor);
    const std::string line = "0 " + std::to_string(id) + " 1\n65534 0 1\n";
    const int len = static_cast<int>(line.size());
    int err;
    if ((err = write_text((proc + "/setgroups").c_str(), "deny", 4)) != 0 && err != ENOENT) return err;
    if ((err = write_text((proc + "/uid_map").c_str(), line.c_str(), len)) != 0 ||
        (err = write_text((proc + "/gid_map").c_str(), line.c_str(), len)) != 0)
        return err;
    if (idmap_fd < 0) return 0;
    int userns = ::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (userns < 0) return errno;
    const kernel::MountAttr attr{kernel::kMountAttrIdmap, 0, 0, static_cast<uint64_t>(userns)};
    long r = ::syscall(kernel::nr::mount_setattr, idmap_fd, "", AT_EMPTY_PATH, &attr, sizeof attr);
    err = r == 0 ? 0 : errno;
    ::close(userns);
    idmap_failed = err != 0;
    return err;
}

}  // namespace

namespace {

int refusal(const std::atomic<bool> &refused, const std::atomic<int> &err) noexcept {
    if (!refused.load()) return 0;
    const int e = err.load();
    return e ? e : EPERM;
}

}  // namespace

int pid_namespace_refused() noexcept {
    return refusal(g_pid_refused, g_pid_errno);
}
int mount_namespace_refused() noexcept {
    return refusal(g_mount_refused, g_mount_errno);
}
int isolation_refused() noexcept {
    return refusal(g_isolation_refused, g_isolation_errno);
}

namespace {

// A number of decimal digits only (no sign, no space) at `p`, which is moved past it.
bool read_number(const char *&p, unsigned long &value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > 1000000) return false;  // no release is numbered so
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    return true;
}

}  // namespace

bool pid_max_per_namespace(const char *release) {
    if (!release) return false;
    const char *p = release;
    unsigned long major = 0, minor = 0;
    if (!read_number(p, major) || *p++ != '.' || !read_number(p, minor)) return false;
    return major > 6 || (major == 6 && minor >= 14);
}

const char *kernel_release() {
    static const std::string release = [] {
        utsname u{};
        return ::uname(&u) == 0 ? std::string(u.release) : std::string();
    }();
    return release.c_str();
}

int least_pid_max() {
    static const int least = [] {
        // "0-7", "0,2-5": the possible CPUs.
        int cpus = 0;
        if (FILE *f = std::fopen("/sys/devices/system/cpu/possible", "re")) {
            char buf[256] = {};
            if (std::fgets(buf, sizeof buf, f)) {
                for (char *p = buf; *p && *p != '\n';) {
                    char *end;
                    long a = std::strtol(p, &end, 10), b = a;
                    if (end == p) break;
                    if (*end == '-') b = std::strtol(end + 1, &end, 10);
                    cpus += static_cast<int>(b - a + 1);
                    p = *end == ',' ? end + 1 : end;
                    if (*p != '\0' && *p != '\n' && (*p < '0' || *p > '9')) break;
                }
            }
            std::fclose(f);
        }
        if (cpus <= 0) cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF));
        return cpus * 8 > 301 ? cpus * 8 : 301;
    }();
    return least;
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t random_word() noexcept {
    uint64_t value = 0;
    ssize_t n;
    do n = ::getrandom(&value, sizeof value, GRND_NONBLOCK);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    // Refused (a seccomp filter, an old kernel) or not seeded yet: the device, which never waits.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = ::read(fd, &value, sizeof value);
        ::close(fd);
        if (n == static_cast<ssize_t>(sizeof value)) return value;
    }
    // Neither (no descriptor left, no /dev): the time, the process and a count, mixed. A name is made with
    // O_EXCL whatever its token, so this costs at worst another draw.
    static std::atomic<uint64_t> count{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    x ^= static_cast<uint64_t>(::getpid()) << 40 ^ static_cast<uint64_t>(::gettid()) << 20;
    x += count.fetch_add(0x9e3779b97f4a7c15u);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

namespace {

// The runs going on in this process, for `stop` and `end_all_runs`: each by its supervisor's descriptor (or,
// on a kernel without them, its id, which stays ours until the run reaps it).
struct Live {
    RunId id;
    int pidfd;
    pid_t pid;
};
struct Runs {
    std::vector<Live> list;
    // A process the host forks has none of these runs: it starts with none.
    StaticLock mutex{[](void *runs) { static_cast<Runs *>(runs)->list.clear(); }, this};
};
Runs &runs() {
    static auto *r = new Runs;
    return *r;
}
std::vector<Live> &live() {
    return runs().list;
}
std::mutex &live_mutex() {
    return runs().mutex;
}
std::atomic<RunId> g_next_run{1};
// Set by `end_all_runs`, under the runs' lock: no run starts any more.
bool g_closing = false;

bool closing() noexcept {
    std::lock_guard<std::mutex> lock(live_mutex());
    return g_closing;
}

// Through its process descriptor; where the kernel lacks that call or a policy refuses it, by its id, which stays
// the run's until the run reaps it.
void signal_supervisor(int pidfd, pid_t pid, int sig) {
    if (pidfd >= 0 && ::syscall(kernel::nr::pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return;
    ::kill(pid, sig);
}

}  // namespace

void stop(RunId run) noexcept {
    std::lock_guard<std::mutex> lock(live_mutex());
    for (const Live &l : live())
        if (l.id == run) signal_supervisor(l.pidfd, l.pid, SIGTERM);  // the supervisor's order to end everything
}

void end_all_runs() noexcept {
    std::lock_guard<std::mutex> lock(live_mutex());
    g_closing = true;
    for (const Live &l : live()) signal_supervisor(l.pidfd, l.pid, SIGTERM);
}

namespace {

// The descriptors of one run, all close-on-exec in the host; closed when the run ends.
struct Descriptors {
    int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1}, in[2] = {-1, -1};
    int go[2] = {-1, -1};    // the supervisor of an identity of its own waits on it for its id maps
    int init[2] = {-1, -1};  // the command's status as its first process saw it
    int devnull = -1;
    int exit = -1;  // the supervisor's process descriptor, where the kernel has them

    Descriptors() = default;
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;
    ~Descriptors() {
        for (int *p : {out, err, status, in, go, init}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        close_fd(devnull);
        close_fd(exit);
    }
    // The ends that only the children use, once the supervisor has its copies.
    void close_child_ends() {
        for (int *fd : {&out[1], &err[1], &status[1], &in[0], &devnull, &go[0], &init[1]}) close_fd(*fd);
    }
};

// What the children share with the parent and their three stacks, in one mapping. Unmapped when the run ends,
// unless a child that may still use it could not be ended: then it is left to that child.
struct ChildMemory {
    static constexpr size_t kSharedBytes = 4096;
    static_assert(sizeof(Shared) <= kSharedBytes);
    static constexpr size_t kBytes = kSharedBytes + 3 * kStackBytes;
    void *base = MAP_FAILED;
    Shared *shared = nullptr;

    ChildMemory() = default;
    ChildMemory(const ChildMemory &) = delete;
    ChildMemory &operator=(const ChildMemory &) = delete;
    ~ChildMemory() {
        if (base != MAP_FAILED) ::munmap(base, kBytes);
    }
    int map() {
        base = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                      -1, 0);
        if (base == MAP_FAILED) return errno;
        shared = new (base) Shared;
        return 0;
    }
    char *stack_top(int k) const { return static_cast<char *>(base) + kSharedBytes + (k + 1) * kStackBytes; }
    void leave() { base = MAP_FAILED; }
};

constexpr int kIsolation = CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;
// How long a stopped supervisor has to end everything before it is killed, and then to die before it is left.
constexpr double kEndSeconds = 2.0;

// One call of `run`, in the steps it takes.
class Run {
  public:
    explicit Run(const Spec &spec)
        : spec_(spec), as_root_(::geteuid() == 0), own_identity_(as_root_ && spec.own_id >= 0),
          deadline_(spec.deadline > 0 ? spec.deadline : monotonic_seconds() + spec.timeout_seconds) {}

    Result go() {
        if (closing()) return failed(ECANCELED);  // the interpreter is gone (`end_all_runs`)
        if (int err = open_descriptors()) return failed(err);
        if (int err = prepare_children()) return failed(err);
        if (spec_.pid_namespace_required && !memory_.shared->try_pid_ns)
            return failed(g_pid_errno.load() ? g_pid_errno.load() : EPERM, Step::pid_namespace);
        if (!start_supervisor()) return std::move(result_);
        follow_supervisor();
        if (spec_.on_start) spec_.on_start(id_);
        fds_.close_child_ends();
        if (release_supervisor()) pump();
        return collect();
    }

  private:
    Result failed(int err, Step step = Step::start) {
        result_.spawn_errno = err;
        result_.spawn_step = step;
        return std::move(result_);
    }

    int open_descriptors();
    int prepare_children();
    bool start_supervisor();
    void follow_supervisor();
    bool release_supervisor();
    void pump();
    void start_reported();
    bool await_exit(double seconds);
    Result collect();
    void signal(int sig) { signal_supervisor(fds_.exit, pid_, sig); }
    void end_all(double now) {
        if (stopped_at_ >= 0) return;
        stopped_at_ = now;
        signal(SIGTERM);  // the supervisor's order to end everything
    }

    const Spec &spec_;
    const bool as_root_, own_identity_;
    const double deadline_;
    Result result_;
    Descriptors fds_;
    ChildMemory memory_;
    int init_fd_ = -1;  // the first process's image
    int image_errno_ = 0;  // ... refused by the kernel
    std::vector<char *> init_argv_;
    pid_t pid_ = -1;
    int user_for_now_ = 0;  // without root, the user namespace refused for now (its errno): see `start_supervisor`
    RunId id_ = 0;
    bool exited_ = false, killed_ = false;
    double stopped_at_ = -1;
};

// The pipes of the streams, of the start's status, of the identity's go and of the first process's status;
// standard input; every descriptor the children rearrange kept off 0 to 3.
int Run::open_descriptors() {
    Descriptors &d = fds_;
    if ((spec_.stdin_data && ::pipe2(d.in, O_CLOEXEC) != 0) || ::pipe2(d.out, O_CLOEXEC) != 0 ||
        ::pipe2(d.err, O_CLOEXEC) != 0 || ::pipe2(d.status, O_CLOEXEC) != 0 ||
        (own_identity_ && ::pipe2(d.go, O_CLOEXEC) != 0))
        return errno;
    init_fd_ = spec_.under_init && spec_.pid_namespace ? init_image(image_errno_) : -1;
    if (init_fd_ >= 0) {
        if (::pipe2(d.init, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
        init_argv_.push_back(const_cast<char *>("init"));
        init_argv_.push_back(const_cast<char *>(spec_.path));
        for (char *const *a = spec_.argv; *a; ++a) init_argv_.push_back(*a);
        init_argv_.push_back(nullptr);
    }
    if (!spec_.stdin_data) {
        d.devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (d.devnull < 0) return errno;
    }
    for (int *fd : {&d.in[0], &d.devnull, &d.out[1], &d.err[1], &d.status[1], &d.init[1]})
        if (!lift(*fd)) return errno;
    // A child with an identity of its own reopens its streams by name (/dev/stdout) as their owner.
    if (own_identity_)
        for (int fd : {d.in[0], d.out[1], d.err[1]})
            if (fd >= 0 && ::fchown(fd, static_cast<uid_t>(spec_.own_id), static_cast<gid_t>(spec_.own_id)) != 0)
                return errno;
    return 0;
}

// The stacks, and what the children read of the parent's.
int Run::prepare_children() {
    if (int err = memory_.map()) return err;
    Shared &s = *memory_.shared;
    s.spec = &spec_;
    s.child_stdin = spec_.stdin_data ? fds_.in[0] : fds_.devnull;
    s.out_w = fds_.out[1];
    s.err_w = fds_.err[1];
    s.status_w = fds_.status[1];
    s.command_stack_top = memory_.stack_top(0);
    s.supervisor_stack_top = memory_.stack_top(1);
    s.close_range_works = close_range_works();
    s.try_pid_ns = spec_.pid_namespace && !g_pid_refused.load();
    s.prepare_subreaper = !s.try_pid_ns || !g_pid_good.load();
    s.go_w = fds_.go[1];
    s.init_fd = init_fd_;
    s.init_w = fds_.init[1];
    s.init_argv = init_argv_.empty() ? nullptr : init_argv_.data();
    s.host_pid = ::getpid();
    s.outer_uid = ::geteuid();
    s.outer_gid = ::getegid();
    original_dumpable();
    return 0;
}

// The supervisor, in as many of its namespaces as the kernel allows: tried from all of them down to none; what
// the first accepted set lacks is remembered as refused where the refusal lasts, so that it costs its tries once
// per process (one that may pass, a count limit reached, is tried again next time).
// Without root, a user namespace makes them possible; as root with an identity of its own, the identity's.
// False when it could not start (the result says why).
bool Run::start_supervisor() {
    Shared &s = *memory_.shared;
    // Joining namespaces made once costs less than making them; it needs the privilege of the host itself.
    s.join_isolation = spec_.isolate && spec_.isolation_fds && as_root_ && !own_identity_ && !g_join_refused.load();
    const bool joined = spec_.mount_namespace && spec_.mount_namespace_joined;
    const int wanted = (spec_.mount_namespace && !joined && !g_mount_refused.load() ? CLONE_NEWNS : 0) |
                       (spec_.isolate && !s.join_isolation && !g_isolation_refused.load() ? kIsolation : 0);
    constexpr int M = CLONE_NEWNS, I = kIsolation;
    // With an identity of its own the supervisor is tried in its user namespace first; where the kernel refuses
    // that, the command takes the identity itself.
    const bool with_identity = own_identity_ && !g_user_refused.load();
    int user_errno = with_identity ? 0 : g_user_errno.load();  // why the kernel refused that user namespace
    // An idmapping needs that user namespace: without it the caller sees the workspace another way.
    auto without_user_namespace = [&] {
        result_.user_namespace_errno = user_errno;
        result_.spawn_errno = user_errno;
        result_.spawn_step = Step::identity;
        return false;
    };
    if (own_identity_ && spec_.idmap_fd >= 0 && !with_identity) return without_user_namespace();
    // Each try: the supervisor's namespaces, and whether it makes them in a user namespace of its own.
    struct Try {
        int set;
        bool user;
        bool identity;
    };
    std::vector<Try> tries;
    for (int attempt = with_identity ? 0 : 1; attempt < 2; ++attempt) {
        const bool identity = attempt == 0;
        for (int set : {M | I, M, I, 0}) {
            if ((set & wanted) != set || (spec_.mount_namespace_required && !(set & M))) continue;
            // Without root, a user namespace makes any other possible (the command's PID namespace included).
            const bool user = identity || (!as_root_ && (set != 0 || s.try_pid_ns));
            tries.push_back({set, user, identity});
        }
    }
    // Last, a host without root that may make no user namespace: none at all.
    if (!as_root_ && !spec_.mount_namespace_required && (tries.empty() || tries.back().user))
        tries.push_back({0, false, false});
    auto no_mount_namespace = [&](int err) {
        result_.mount_namespace_refused = true;
        if (lasting_refusal(err)) {
            g_mount_errno.store(err);
            g_mount_refused.store(true);
        }
        result_.spawn_errno = err;
        result_.spawn_step = Step::start;
        return false;
    };
    if (tries.empty()) return no_mount_namespace(EPERM);

    sigset_t all, old;
    sigfillset(&all);
    int clone_errno = 0;
    bool identity_refused = false;
    bool last_identity = false;  // the last try was with the identity's user namespace
    int first_refusal = 0;       // why the first set tried was refused
    bool refusals_last = true;  // ... and every other
    int passing = 0;            // a refusal of this start that may pass
    for (const Try &t : tries) {
        if (!t.identity && identity_refused && spec_.idmap_fd >= 0) return without_user_namespace();
        const int flags = t.set | (t.user ? CLONE_NEWUSER : 0);
        last_identity = t.identity;
        s.mount_ns = (flags & CLONE_NEWNS) || joined;
        s.user_ns = t.user;
        s.self_map = t.user && !t.identity;
        s.self_map_as_root = s.self_map && spec_.own_ids_as_root;
        s.isolated = (flags & CLONE_NEWNET) || s.join_isolation;
        s.go_r = t.identity ? fds_.go[0] : -1;
        s.supervisor_flags = flags;
        // As the interpreter does around vfork: no host signal handler may run in the children.
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        if (t.identity) {
            s.supervisor = 0;
            // No exit signal, for the supervisor too (see `has_exited`).
            pid_t first = ::clone(first_step_main, memory_.stack_top(2), CLONE_VM | CLONE_VFORK, &s);
            clone_errno = errno;
            if (first >= 0) {
                reap(first);
                restore_dumpable();
                pid_ = s.supervisor > 0 ? static_cast<pid_t>(s.supervisor) : -1;
                clone_errno = s.supervisor < 0 ? static_cast<int>(-s.supervisor) : EAGAIN;
            }
        } else {
            pid_ = ::clone(supervisor_main, s.supervisor_stack_top, CLONE_VM | flags, &s);
            clone_errno = errno;
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid_ >= 0) {
            const int refused = wanted & ~t.set;
            if (refused) result_.namespace_errno = first_refusal;
            if ((refused & I) && refusals_last) {
                g_isolation_errno.store(first_refusal);
                g_isolation_refused.store(true);
            }
            if ((refused & M) && refusals_last) {
                g_mount_errno.store(first_refusal);
                g_mount_refused.store(true);
            }
            // Without root and, for now, without a user namespace: the command's PID namespace is refused for
            // lack of privilege this time only.
            if (!as_root_ && !t.user && passing) user_for_now_ = passing;
            break;
        }
        // Every refusal is tried without those namespaces, for good or for now alike (memory or a count limit
        // short: ENOMEM, EAGAIN, ENOSPC, ...): where the kernel refuses the process itself, the last try fails too.
        if (!first_refusal) first_refusal = clone_errno;
        refusals_last = refusals_last && lasting_refusal(clone_errno);
        if (!lasting_refusal(clone_errno)) passing = clone_errno;
        if (t.identity && !identity_refused && (&t + 1 == tries.data() + tries.size() || !(&t + 1)->identity)) {
            // Every set refused with the identity's user namespace: the command takes the identity itself.
            identity_refused = true;
            user_errno = clone_errno;
            if (lasting_refusal(clone_errno)) {
                g_user_errno.store(clone_errno);
                g_user_refused.store(true);
            }
        }
    }
    if (pid_ < 0 && identity_refused && spec_.idmap_fd >= 0) return without_user_namespace();
    if (pid_ < 0 && spec_.mount_namespace_required) return no_mount_namespace(clone_errno);
    if (pid_ < 0) {
        result_.spawn_errno = clone_errno;
        result_.spawn_step = last_identity ? Step::identity : Step::start;
        return false;
    }
    result_.in_mount_namespace = s.mount_ns;
    result_.in_user_namespace = own_identity_ && s.user_ns;
    if (own_identity_ && !s.user_ns) result_.user_namespace_errno = user_errno;
    return true;
}

// The supervisor's descriptor (its exit wakes the wait; signals reach it and nothing else), and its place among
// the runs that `stop` and `end_all_runs` reach. No other process reaps it (it sends no SIGCHLD), so its id is
// still ours here.
void Run::follow_supervisor() {
    fds_.exit = static_cast<int>(::syscall(kernel::nr::pidfd_open, pid_, 0));
    id_ = g_next_run.fetch_add(1);
    std::lock_guard<std::mutex> lock(live_mutex());
    live().push_back({id_, fds_.exit, pid_});
    if (g_closing) end_all(monotonic_seconds());
}

// The supervisor of an identity of its own waits for its id maps (and the workspace's idmapping) before
// anything else. False when they could not be written (the supervisor is killed).
bool Run::release_supervisor() {
    bool idmap_failed = false;
    int err = 0;
    if (result_.in_user_namespace) {
        err = map_identity(pid_, spec_.own_id, spec_.idmap_fd, idmap_failed);
        if (err == 0 && ::write(fds_.go[1], "g", 1) != 1) err = errno;
    }
    close_fd(fds_.go[1]);
    if (err == 0) return true;
    signal(SIGKILL);
    killed_ = true;
    result_.spawn_errno = err;
    result_.spawn_step = Step::id_maps;
    result_.spawn_in_idmap = idmap_failed;
    return false;
}

// The status pipe: closed unwritten by the command's exec, else the step that failed and its errno.
void Run::start_reported() {
    int msg[2] = {0, 0};
    const ssize_t got = ::read(fds_.status[0], msg, sizeof msg);
    if (got < 0 && errno == EINTR) return;
    close_fd(fds_.status[0]);
    restore_dumpable();  // the command may have taken its identity itself
    const Shared &s = *memory_.shared;
    if (s.pid_ns) g_pid_good.store(true);
    if (s.pid_ns_refused && lasting_refusal(s.pid_ns_errno) && !user_for_now_) {
        g_pid_errno.store(s.pid_ns_errno);
        g_pid_refused.store(true);
    }
    if (got == static_cast<ssize_t>(sizeof msg)) {
        result_.spawn_errno = msg[1] ? msg[1] : EPERM;
        result_.spawn_step = static_cast<Step>(msg[0]);
        end_all(monotonic_seconds());
    }
}

// Until the command has started and ended: feeds standard input, collects both streams up to their caps, and
// ends everything at the deadline or when the caller is interrupted. Returns once the supervisor has ended and
// the streams are closed (or past the grace after its end), or when a stopped supervisor has not ended in time.
void Run::pump() {
    Descriptors &d = fds_;
    const double grace = spec_.exit_grace_seconds;
    size_t written = 0;
    if (d.in[1] >= 0) {
        ::fcntl(d.in[1], F_SETFL, O_NONBLOCK);
        if (spec_.stdin_data->empty()) close_fd(d.in[1]);
    }
    int *streams[2] = {&d.out[0], &d.err[0]};
    std::string *bufs[2] = {&result_.out, &result_.err};
    long *extra[2] = {&result_.out_extra_chars, &result_.err_extra_chars};
    const size_t caps[2] = {spec_.out_cap, spec_.err_cap};
    char chunk[65536];
    double ended_at = 0;
    // The caller's check may have to wait for the interpreter's lock: asked every 20 ms, not at every wake.
    double next_interrupt_check = 0;
    while (true) {
        double now = monotonic_seconds();
        const bool stopped = stopped_at_ >= 0;
        if (!stopped && spec_.interrupted && now >= next_interrupt_check) {
            next_interrupt_check = now + 0.02;
            if (spec_.interrupted()) {
                result_.interrupted = true;  // the caller raises what interrupted it
                end_all(now);
            }
        }
        if (!exited_ && d.exit < 0 && has_exited(pid_)) {
            exited_ = true;
            ended_at = now;
        }
        const bool open_streams = d.out[0] >= 0 || d.err[0] >= 0;
        if (exited_ && !open_streams) break;
        if (stopped_at_ < 0 && now >= deadline_ && (!exited_ || grace < 0)) {
            result_.timed_out = true;
            end_all(now);
        }
        if (exited_ && (grace >= 0 ? now - ended_at > grace : stopped_at_ >= 0)) break;
        if (!exited_ && stopped_at_ >= 0 && now - stopped_at_ > kEndSeconds) break;  // see `collect`

        pollfd fds[5];
        nfds_t n = 0;
        for (int *fd : streams)
            if (*fd >= 0) fds[n++] = {*fd, POLLIN, 0};
        if (d.in[1] >= 0) fds[n++] = {d.in[1], POLLOUT, 0};
        if (d.status[0] >= 0) fds[n++] = {d.status[0], POLLIN, 0};
        if (d.exit >= 0 && !exited_) fds[n++] = {d.exit, POLLIN, 0};
        if (n == 0) {
            timespec nap{0, 1000000};
            ::nanosleep(&nap, nullptr);
            continue;
        }
        const double left = deadline_ - now;
        int wait_ms = stopped_at_ >= 0 ? 2 : left > 0.05 ? 50 : static_cast<int>(left * 1000.0) + 1;
        if (wait_ms < 1) wait_ms = 1;
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            result_.timed_out = true;
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            const pollfd &p = fds[k];
            if (!p.revents) continue;
            if (p.fd == d.exit) {
                exited_ = true;
                ended_at = monotonic_seconds();
                continue;
            }
            if (p.fd == d.status[0]) {
                start_reported();
                continue;
            }
            if (p.fd == d.in[1]) {
                if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
                const std::string &data = *spec_.stdin_data;
                ssize_t w = ::write(p.fd, data.data() + written, data.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == data.size())
                    close_fd(d.in[1]);  // all fed, or the reader is gone
                continue;
            }
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int s = p.fd == d.out[0] ? 0 : 1;
            ssize_t got_n = ::read(p.fd, chunk, sizeof chunk);
            if (got_n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got_n <= 0) {
                close_fd(*streams[s]);
                continue;
            }
            size_t room = caps[s] > bufs[s]->size() ? caps[s] - bufs[s]->size() : 0;
            size_t keep = static_cast<size_t>(got_n) < room ? static_cast<size_t>(got_n) : room;
            bufs[s]->append(chunk, keep);
            *extra[s] += count_chars(chunk + keep, static_cast<size_t>(got_n) - keep);
        }
    }
}

// Whether the supervisor ends within `seconds`.
bool Run::await_exit(double seconds) {
    const double until = monotonic_seconds() + seconds;
    while (!exited_) {
        const double left = until - monotonic_seconds();
        if (left <= 0) return false;
        if (fds_.exit >= 0) {
            pollfd p{fds_.exit, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left * 1000.0) + 1) > 0) exited_ = true;
        } else if (has_exited(pid_)) {
            exited_ = true;
        } else {
            timespec nap{0, 2000000};
            ::nanosleep(&nap, nullptr);
        }
    }
    return true;
}

// Makes sure the supervisor has ended (ordered to end all, then killed; one that still does not die is left
// behind with the memory it and the command may use), reaps it and tells how the command ended: its own status
// as its first process saw it, else the supervisor's record of it, else the supervisor's own end.
Result Run::collect() {
    {
        std::lock_guard<std::mutex> lock(live_mutex());
        auto &runs = live();
        for (auto it = runs.begin(); it != runs.end(); ++it)
            if (it->id == id_) {
                runs.erase(it);
                break;
            }
    }
    if (!exited_) {
        const double now = monotonic_seconds();
        end_all(now);
        if (!killed_ && !await_exit(kEndSeconds - (now - stopped_at_))) {
            signal(SIGKILL);
            killed_ = true;
        }
        if (!await_exit(kEndSeconds)) result_.timed_out = true;
    }
    const Shared &s = *memory_.shared;
    int wstatus = 0;
    if (!exited_) {
        memory_.leave();
    } else {
        wstatus = reap(pid_);
        // Killed while the command was still starting on its stack, sharing this memory: it is left to it.
        if (killed_ && s.in_vfork) memory_.leave();
    }
    int handed_on = 0;
    const bool from_init = fds_.init[0] >= 0 && s.command_done &&
                           ::read(fds_.init[0], &handed_on, sizeof handed_on) == sizeof handed_on;
    if (from_init)
        result_.status = decode(handed_on);
    else if (s.command_done)
        result_.status = decode(s.wstatus);
    else
        result_.status = WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : -SIGKILL;
    restore_dumpable();
    // Without its image (refused) the command runs as its PID namespace's first process, as where its exec is.
    result_.init_errno = s.pid_ns && image_errno_ ? image_errno_ : s.init_errno;
    result_.in_pid_namespace = s.pid_ns;
    result_.pid_namespace_errno = !s.pid_ns_refused ? 0 : user_for_now_ ? user_for_now_ : s.pid_ns_errno;
    result_.isolated = s.isolated;
    result_.join_errno = s.join_errno;
    if (s.join_errno && lasting_refusal(s.join_errno)) g_join_refused.store(true);
    result_.subreaper_missing = !s.pid_ns && s.subreaper_failed;
    result_.pid_max_errno = s.pid_max_errno;
    return std::move(result_);
}

}  // namespace

Result run(const Spec &spec) {
    return Run(spec).go();
}

}  // namespace kesmo::process
