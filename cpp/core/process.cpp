#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace kesmo::process {

KESMO_CHILD_CODE long sys(long nr, long a, long b, long c, long d, long e, long f) noexcept {
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#else
    // Elsewhere the C library's wrapper, which also sets errno (a race with the host thread on failure only).
    long r = ::syscall(nr, a, b, c, d, e, f);
    return r < 0 ? -errno : r;
#endif
}

namespace {

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps the descriptors the child rearranges off 0, 1 and 2 (a host may have closed its standard streams).
bool lift(int &fd) {
    if (fd < 0 || fd > 2) return true;
    int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (up < 0) return false;
    ::close(fd);
    fd = up;
    return true;
}

// Counts the characters that a UTF-8 decoder will make of bytes that are dropped past the cap.
long count_chars(const char *p, size_t n) {
    long c = 0;
    for (size_t k = 0; k < n; ++k)
        if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) ++c;
    return c;
}

// The supervisor has ended; WNOWAIT leaves it a zombie, so that its id stays ours.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

int reap(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

int decode(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
    return 0;
}

// What a child writes to the status pipe when the command cannot start (a successful exec closes the pipe
// unwritten).
enum Stage : int { kStageOther = 0, kStageCwd = 1 };

constexpr size_t kStackBytes = 128 * 1024;  // each of the two stacks (supervisor, command before exec)
constexpr unsigned long kKernelSigsetBytes = 8;

// Shared between the parent and the two children (all in the host's memory). The children read what the
// parent prepared; the supervisor writes the command's wait status before it exits.
struct Shared {
    const Spec *spec = nullptr;
    int child_stdin = -1, out_w = -1, err_w = -1, status_w = -1;
    char *command_stack_top = nullptr;
    bool pid_ns = false, mount_ns = false, user_ns = false, isolated = false, join_isolation = false;
    unsigned long outer_uid = 0, outer_gid = 0;  // the host's ids, mapped as themselves in a user namespace
    volatile int wstatus = 0;
    volatile int command_done = 0;
};

KESMO_CHILD_CODE void report(const Shared &s, int stage, int err) {
    int msg[2] = {stage, err};
    sys(SYS_write, s.status_w, reinterpret_cast<long>(msg), sizeof msg);
}

KESMO_CHILD_CODE int fd_to(int from, int to) {
    if (from == to) return static_cast<int>(sys(SYS_fcntl, to, F_SETFD, 0));  // keep it across exec
    return static_cast<int>(sys(SYS_dup3, from, to, 0));
}

// The command: its own session, the three streams, the working directory, the caller's restrictions, then
// exec with every signal unblocked (the supervisor has reset their dispositions).
KESMO_CHILD_CODE int command_main(void *arg) {
    const Shared &s = *static_cast<const Shared *>(arg);
    const Spec &spec = *s.spec;
    sys(SYS_setsid);
    long r;
    if ((r = fd_to(s.child_stdin, 0)) < 0 || (r = fd_to(s.out_w, 1)) < 0 || (r = fd_to(s.err_w, 2)) < 0) {
        report(s, kStageOther, static_cast<int>(-r));
        sys(SYS_exit_group, 127);
    }
    // Every other descriptor of the host closes at exec.
    sys(SYS_close_range, 3, ~0L, 4 /* CLOSE_RANGE_CLOEXEC */);
    if ((r = sys(SYS_chdir, reinterpret_cast<long>(spec.cwd))) < 0) {
        report(s, kStageCwd, static_cast<int>(-r));
        sys(SYS_exit_group, 127);
    }
    if (spec.pre_exec) {
        int err = spec.pre_exec(spec.pre_exec_context);
        if (err != 0) {
            report(s, kStageOther, err);
            sys(SYS_exit_group, 127);
        }
    }
    unsigned long none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
    r = sys(SYS_execve, reinterpret_cast<long>(spec.path), reinterpret_cast<long>(spec.argv),
            reinterpret_cast<long>(spec.envp));
    report(s, kStageOther, static_cast<int>(-r));
    sys(SYS_exit_group, 127);
    return 127;
}

// Writes `v` in decimal at `at` (room for 20 characters); returns how many it wrote.
KESMO_CHILD_CODE int put_decimal(char *at, unsigned long v) {
    char rev[20];
    int n = 0;
    do rev[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0);
    for (int k = 0; k < n; ++k) at[k] = rev[n - 1 - k];
    return n;
}

KESMO_CHILD_CODE int write_text(const char *path, const char *text, int len) {
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return static_cast<int>(-fd);
    long r = sys(SYS_write, fd, reinterpret_cast<long>(text), len);
    sys(SYS_close, fd);
    return r < 0 ? static_cast<int>(-r) : 0;
}

// "id id 1": the id maps to itself. setgroups is denied first, as the kernel requires of an unprivileged map.
KESMO_CHILD_CODE int map_own_ids(unsigned long uid, unsigned long gid) {
    char line[48];
    int err = write_text("/proc/self/setgroups", "deny", 4);
    if (err != 0 && err != ENOENT) return err;
    for (int k = 0; k < 2; ++k) {
        const unsigned long id = k == 0 ? uid : gid;
        int n = put_decimal(line, id);
        line[n++] = ' ';
        n += put_decimal(line + n, id);
        line[n++] = ' ';
        line[n++] = '1';
        if ((err = write_text(k == 0 ? "/proc/self/uid_map" : "/proc/self/gid_map", line, n)) != 0) return err;
    }
    return 0;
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

// The supervisor: resets the host's signal dispositions, sets up the namespace, starts the command and waits
// for it (reaping orphans as they come); its end ends everything the command started.
KESMO_CHILD_CODE int supervisor_main(void *arg) {
    Shared &s = *static_cast<Shared *>(arg);
    const Spec &spec = *s.spec;
    // Every signal arrives blocked (the parent blocked them around clone); none may run a host handler here.
    struct KernelSigaction {
        void *handler;
        unsigned long flags;
        void *restorer;
        unsigned long mask;
    } dfl{reinterpret_cast<void *>(SIG_DFL), 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kKernelSigsetBytes);
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (s.join_isolation) {
        for (int k = 0; k < 3; ++k) {
            static constexpr int kTypes[3] = {CLONE_NEWNET, CLONE_NEWIPC, CLONE_NEWUTS};
            long e = sys(SYS_setns, spec.isolation_fds[k], kTypes[k]);
            if (e < 0) {
                report(s, kStageOther, static_cast<int>(-e));
                return 0;
            }
        }
    }
    if (s.user_ns) {
        // The host's own ids, and only those, mean something here: files keep their owners, and the capabilities
        // of this namespace reach nothing of the host.
        int err = map_own_ids(s.outer_uid, s.outer_gid);
        if (err != 0) {
            report(s, kStageOther, err);
            return 0;
        }
    }
    long children = -1;
    if (!s.pid_ns) {
        sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
        children = open_children_list();
    }
    // Before the mount plan, which may hide /proc.
    if (s.pid_ns && spec.pid_max > 0) {
        char text[24];
        const int len = put_decimal(text, static_cast<unsigned long>(spec.pid_max));
        write_text("/proc/sys/kernel/pid_max", text, len);
    }
    if (s.mount_ns && spec.in_mount_namespace) {
        int err = spec.in_mount_namespace(spec.in_mount_namespace_context);
        if (err != 0) {
            report(s, kStageOther, err);
            return 0;
        }
    }
    // Returns once the command has exec'd or failed (the vfork semantics keep this thread waiting till then).
    long command =
        ::clone(command_main, s.command_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, static_cast<void *>(&s));
    if (command < 0) {
        report(s, kStageOther, EAGAIN);
        return 0;
    }
    // Nothing of the host stays open here: the streams close when the command's processes are gone.
    if (children >= 0) {
        sys(SYS_close_range, 0, children - 1, 0);
        sys(SYS_close_range, children + 1, ~0L, 0);
    } else {
        sys(SYS_close_range, 0, ~0L, 0);
    }
    unsigned long wanted = (1UL << (SIGCHLD - 1)) | (1UL << (SIGTERM - 1));
    long sfd = sys(SYS_signalfd4, -1, reinterpret_cast<long>(&wanted), kKernelSigsetBytes, SFD_CLOEXEC);
    bool done = false;
    while (!done) {
        if (sfd >= 0) {
            signalfd_siginfo info;
            long got = sys(SYS_read, sfd, reinterpret_cast<long>(&info), sizeof info);
            if (got == -EINTR) continue;
            if (got == static_cast<long>(sizeof info) && info.ssi_signo == SIGTERM) break;  // stop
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
    if (!s.pid_ns) kill_descendants(static_cast<pid_t>(command), children);
    return 0;  // in a PID namespace, the end of its first process ends all others
}

std::atomic<bool> g_pid_refused{false}, g_mount_refused{false}, g_isolation_refused{false};

bool refusal(int err) {
    return err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS || err == EACCES;
}

}  // namespace

bool pid_namespace_refused() noexcept {
    return g_pid_refused.load();
}
bool mount_namespace_refused() noexcept {
    return g_mount_refused.load();
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void stop(pid_t pid) noexcept {
    if (pid > 0) ::kill(pid, SIGTERM);  // the supervisor takes it as the order to end everything
}

Result run(const Spec &spec) {
    Result result;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    int devnull = -1;
    auto close_all = [&] {
        for (int *p : {out_pipe, err_pipe, status_pipe, in_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        close_fd(devnull);
    };
    auto fail = [&](int err) {
        result.spawn_errno = err;
        close_all();
        return result;
    };
    if ((spec.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0)
        return fail(errno);
    if (!spec.stdin_data) {
        devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull < 0) return fail(errno);
    }
    for (int *fd : {&in_pipe[0], &devnull, &out_pipe[1], &err_pipe[1], &status_pipe[1]})
        if (!lift(*fd)) return fail(errno);

    void *stacks = ::mmap(nullptr, 2 * kStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stacks == MAP_FAILED) return fail(errno);
    Shared shared;
    shared.spec = &spec;
    shared.child_stdin = spec.stdin_data ? in_pipe[0] : devnull;
    shared.out_w = out_pipe[1];
    shared.err_w = err_pipe[1];
    shared.status_w = status_pipe[1];
    shared.command_stack_top = static_cast<char *>(stacks) + kStackBytes;
    char *supervisor_stack_top = static_cast<char *>(stacks) + 2 * kStackBytes;

    // The namespaces asked for, as many as the kernel allows (tried from all of them down to none; what the
    // first accepted set lacks is remembered as refused, so that a refusal costs its tries once per process).
    // Without root, a user namespace makes them possible.
    constexpr int kIsolation = CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;
    const int user = ::geteuid() == 0 ? 0 : CLONE_NEWUSER;
    // Joining namespaces made once costs less than making them; it needs the privilege of the host itself.
    shared.join_isolation = spec.isolate && spec.isolation_fds && !user;
    const int wanted = (spec.pid_namespace && !g_pid_refused.load() ? CLONE_NEWPID : 0) |
                       (spec.mount_namespace && !g_mount_refused.load() ? CLONE_NEWNS : 0) |
                       (spec.isolate && !shared.join_isolation && !g_isolation_refused.load() ? kIsolation : 0);
    constexpr int P = CLONE_NEWPID, M = CLONE_NEWNS, I = kIsolation;
    shared.outer_uid = ::geteuid();
    shared.outer_gid = ::getegid();

    sigset_t all, old;
    sigfillset(&all);
    pid_t pid = -1;
    int clone_errno = 0;
    for (int set : {P | M | I, P | M, P | I, M | I, P, M, I, 0}) {
        if ((set & wanted) != set) continue;
        const int flags = set | (set ? user : 0);
        shared.pid_ns = flags & CLONE_NEWPID;
        shared.mount_ns = flags & CLONE_NEWNS;
        shared.user_ns = flags & CLONE_NEWUSER;
        shared.isolated = (flags & CLONE_NEWNET) || shared.join_isolation;
        // As the interpreter does around vfork: no host signal handler may run in the child.
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid = ::clone(supervisor_main, supervisor_stack_top, CLONE_VM | SIGCHLD | flags, &shared);
        clone_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid >= 0) {
            const int refused = wanted & ~set;
            if (refused & I) g_isolation_refused.store(true);
            if (refused & M) g_mount_refused.store(true);
            if (refused & P) g_pid_refused.store(true);
            break;
        }
        if (!refusal(clone_errno)) break;
    }
    if (pid < 0) {
        ::munmap(stacks, 2 * kStackBytes);
        return fail(clone_errno);
    }
    result.in_pid_namespace = shared.pid_ns;
    result.in_mount_namespace = shared.mount_ns;
    result.isolated = shared.isolated;
    if (spec.on_start) spec.on_start(pid);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(status_pipe[1]);
    close_fd(in_pipe[0]);
    close_fd(devnull);

    // Ends everything: in a namespace the supervisor's death is enough, else it kills what it reaped.
    auto end_all = [&] { ::kill(pid, shared.pid_ns ? SIGKILL : SIGTERM); };
    auto finish = [&] {
        int wstatus = reap(pid);
        if (shared.command_done)
            result.status = decode(shared.wstatus);
        else
            result.status = WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : -SIGKILL;
        ::munmap(stacks, 2 * kStackBytes);
        close_all();
        return result;
    };

    int msg[2] = {0, 0};
    ssize_t got;
    do got = ::read(status_pipe[0], msg, sizeof msg);
    while (got < 0 && errno == EINTR);
    close_fd(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof msg)) {
        result.spawn_errno = msg[1] ? msg[1] : EPERM;
        result.spawn_in_cwd = msg[0] == kStageCwd;
        end_all();
        return finish();
    }

    const double deadline = spec.deadline > 0 ? spec.deadline : monotonic_seconds() + spec.timeout_seconds;
    const double grace = spec.exit_grace_seconds;
    size_t written = 0;
    if (in_pipe[1] >= 0) {
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        if (spec.stdin_data->empty()) close_fd(in_pipe[1]);
    }
    // The supervisor's end wakes the wait below (no polling for it where the kernel has process descriptors).
    int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int *streams[2] = {&out_pipe[0], &err_pipe[0]};
    std::string *bufs[2] = {&result.out, &result.err};
    long *extra[2] = {&result.out_extra_chars, &result.err_extra_chars};
    const size_t caps[2] = {spec.out_cap, spec.err_cap};
    char chunk[65536];
    bool exited = false, stopped = false;
    double ended_at = 0;
    // The caller's check may have to wait for the interpreter's lock: asked every 20 ms, not at every wake.
    double next_interrupt_check = 0;
    while (true) {
        double now = monotonic_seconds();
        if (!stopped && spec.interrupted && now >= next_interrupt_check) {
            next_interrupt_check = now + 0.02;
            if (spec.interrupted()) {
                result.interrupted = stopped = true;  // the caller raises what interrupted it
                end_all();
            }
        }
        if (!exited && has_exited(pid)) {
            exited = true;
            ended_at = now;
        }
        const bool open_streams = out_pipe[0] >= 0 || err_pipe[0] >= 0;
        if (exited && !open_streams) break;
        if (!stopped && now >= deadline && (!exited || grace < 0)) {
            result.timed_out = stopped = true;
            end_all();
        }
        if (exited && (grace >= 0 ? now - ended_at > grace : stopped)) break;

        pollfd fds[4];
        nfds_t n = 0;
        for (int *fd : streams)
            if (*fd >= 0) fds[n++] = {*fd, POLLIN, 0};
        if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
        if (exit_fd >= 0 && !exited) fds[n++] = {exit_fd, POLLIN, 0};
        if (n == 0) {
            timespec nap{0, 1000000};
            ::nanosleep(&nap, nullptr);
            continue;
        }
        const double left = deadline - now;
        int wait_ms = stopped ? 2 : left > 0.05 ? 50 : static_cast<int>(left * 1000.0) + 1;
        if (wait_ms < 1) wait_ms = 1;
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            result.timed_out = true;
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            const pollfd &p = fds[k];
            if (p.fd == exit_fd) continue;  // seen by has_exited on the next round
            if (p.fd == in_pipe[1]) {
                if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
                const std::string &data = *spec.stdin_data;
                ssize_t w = ::write(p.fd, data.data() + written, data.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == data.size())
                    close_fd(in_pipe[1]);  // all fed, or the reader is gone
                continue;
            }
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int s = p.fd == out_pipe[0] ? 0 : 1;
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
    end_all();  // nothing of the command outlives the call
    close_fd(exit_fd);
    return finish();
}

}  // namespace kesmo::process
