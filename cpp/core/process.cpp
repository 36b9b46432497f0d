#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kesmo::process {

namespace {

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Counts the characters that a UTF-8 decoder will make of bytes that are dropped past the cap.
long count_chars(const char *p, size_t n) {
    long c = 0;
    for (size_t k = 0; k < n; ++k)
        if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) ++c;
    return c;
}

// The child has ended; WNOWAIT leaves it a zombie, so that its id (and so its group's) stays ours to signal.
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

// What the child writes to the status pipe when it cannot start (a successful exec closes the pipe
// unwritten).
enum Stage : int { kStageOther = 0, kStageCwd = 1 };

}  // namespace

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void kill_group(pid_t pid) noexcept {
    if (pid > 0) ::kill(-pid, SIGKILL);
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
    if ((spec.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
        result.spawn_errno = errno;
        close_all();
        return result;
    }
    if (!spec.stdin_data) {
        devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull < 0) {
            result.spawn_errno = errno;
            close_all();
            return result;
        }
    }
    const int child_stdin = spec.stdin_data ? in_pipe[0] : devnull;
    // Everything the child uses is ready before fork: after it, the child makes only async-signal-safe calls.
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = ::fork();
    if (pid == 0) {
        auto fail = [&](int stage, int err) {
            int msg[2] = {stage, err};
            ssize_t w = ::write(status_pipe[1], msg, sizeof msg);
            (void)w;
            ::_exit(127);
        };
        if (spec.new_session)
            ::setsid();
        else
            ::setpgid(0, 0);
        // The interpreter ignores SIGPIPE; the tools expect the default (a closed pipe ends them quietly).
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(child_stdin, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            fail(kStageOther, errno);
        if (::chdir(spec.cwd) != 0) fail(kStageCwd, errno);
        if (spec.pre_exec) {
            int err = spec.pre_exec(spec.pre_exec_context);
            if (err != 0) fail(kStageOther, err);
        }
        ::execve(spec.path, spec.argv, spec.envp);
        fail(kStageOther, errno);
    }
    const int fork_errno = errno;
    if (pid > 0) {
        // Also from here, so that the group exists before anyone signals it (a new session makes its own).
        if (!spec.new_session) ::setpgid(pid, pid);
        if (spec.on_fork) spec.on_fork(pid);
    }
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(status_pipe[1]);
    close_fd(in_pipe[0]);
    close_fd(devnull);
    if (pid < 0) {
        result.spawn_errno = fork_errno;
        close_all();
        return result;
    }

    int msg[2] = {0, 0};
    ssize_t got;
    do got = ::read(status_pipe[0], msg, sizeof msg);
    while (got < 0 && errno == EINTR);
    close_fd(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof msg)) {
        result.status = decode(reap(pid));
        result.spawn_errno = msg[1];
        result.spawn_in_cwd = msg[0] == kStageCwd;
        close_all();
        return result;
    }

    const double deadline = spec.deadline > 0 ? spec.deadline : monotonic_seconds() + spec.timeout_seconds;
    const double grace = spec.exit_grace_seconds;
    size_t written = 0;
    if (in_pipe[1] >= 0) {
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        if (spec.stdin_data->empty()) close_fd(in_pipe[1]);
    }
    int *streams[2] = {&out_pipe[0], &err_pipe[0]};
    std::string *bufs[2] = {&result.out, &result.err};
    long *extra[2] = {&result.out_extra_chars, &result.err_extra_chars};
    const size_t caps[2] = {spec.out_cap, spec.err_cap};
    char chunk[65536];
    bool exited = false, stopped = false;
    double ended_at = 0;
    while (true) {
        if (!stopped && spec.interrupted && spec.interrupted()) {
            result.interrupted = stopped = true;  // the caller raises what interrupted it
            kill_group(pid);
        }
        double now = monotonic_seconds();
        if (!exited && has_exited(pid)) {
            // The child is done; whatever of its group still holds the streams open goes now.
            exited = true;
            ended_at = now;
            kill_group(pid);
        }
        const bool open_streams = out_pipe[0] >= 0 || err_pipe[0] >= 0;
        if (exited && !open_streams) break;
        if (!stopped && now >= deadline && (!exited || grace < 0)) {
            result.timed_out = stopped = true;
            kill_group(pid);
        }
        // Streams held open past the end by a process outside the group.
        if (exited && (grace >= 0 ? now - ended_at > grace : stopped)) break;

        pollfd fds[3];
        nfds_t n = 0;
        for (int *fd : streams)
            if (*fd >= 0) fds[n++] = {*fd, POLLIN, 0};
        if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
        if (n == 0) {
            timespec nap{0, 2000000};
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
    // The whole group goes, stragglers included, while the child (a zombie at worst) still holds its id.
    kill_group(pid);
    result.status = decode(reap(pid));
    close_all();
    return result;
}

}  // namespace kesmo::process
