#include "apis/simulator_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kesmo::apis::check {

namespace {

// ---- cancellation scopes --------------------------------------------------------------------------------

struct ScopeState {
    bool cancelled = false;
    int running = 0;            // checks between their start and the reaping of their child
    bool completed = false;     // a check has run to its end
    std::vector<pid_t> groups;  // process groups of the children alive now
};

std::mutex &scopes_mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::condition_variable &scopes_cv() {
    static std::condition_variable *cv = new std::condition_variable;
    return *cv;
}
std::map<std::string, ScopeState> &scopes() {
    static auto *s = new std::map<std::string, ScopeState>;
    return *s;
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads what is available from `fd` into `into` up to `cap` (the rest is read and dropped so the writer never
// blocks); closes the descriptor at end of file.
void drain(int &fd, std::string &into, std::size_t cap) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            std::size_t room = into.size() < cap ? cap - into.size() : 0;
            into.append(buf, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
            continue;
        }
        if (n == 0)
            close_fd(fd);
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            close_fd(fd);
        return;
    }
}

}  // namespace

Scope::Scope(std::string workspace) : workspace_(std::move(workspace)) {
    std::lock_guard<std::mutex> lock(scopes_mutex());
    scopes()[workspace_] = ScopeState{};
}

void Scope::finish() noexcept {
    if (done_) return;
    done_ = true;
    std::lock_guard<std::mutex> lock(scopes_mutex());
    scopes().erase(workspace_);
}

void Scope::cancel() noexcept {
    if (done_) return;
    done_ = true;
    std::unique_lock<std::mutex> lock(scopes_mutex());
    auto it = scopes().find(workspace_);
    if (it == scopes().end()) return;
    it->second.cancelled = true;
    for (pid_t group : it->second.groups) killpg(group, SIGKILL);
    // Wait (briefly: SIGKILL cannot be refused) until the check has reaped its child, so that nothing of the
    // script still runs when the caller goes on to remove the workspace.
    scopes_cv().wait_for(lock, std::chrono::seconds(5), [&] {
        auto found = scopes().find(workspace_);
        return found == scopes().end() || found->second.groups.empty();
    });
    // A check that has not started yet finds the cancelled entry and does not start (it removes the entry);
    // when the check has come and gone, nothing will come for the entry any more.
    auto found = scopes().find(workspace_);
    if (found != scopes().end() && found->second.completed && found->second.running == 0)
        scopes().erase(found);
}

Scope::~Scope() {
    cancel();
}

Outcome run(const Request &request) {
    Outcome outcome;
    // Everything the child needs is prepared before fork: after it, the child only makes system calls.
    const char *argv[] = {"/bin/sh", request.script.c_str(), nullptr};
    const char *envp[] = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", nullptr};

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int *p : {out_pipe, err_pipe, status_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0 ||
        pipe2(status_pipe, O_CLOEXEC) < 0) {
        outcome.spawn_errno = errno;
        close_all();
        return outcome;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        outcome.spawn_errno = errno;
        close_all();
        return outcome;
    }

    pid_t pid;
    bool in_scope = false;
    {
        // The scope's lock is held across fork so that a cancellation cannot fall between the start of the
        // child and its registration (the child never touches the lock: it only execs).
        std::lock_guard<std::mutex> lock(scopes_mutex());
        auto it = scopes().find(request.workspace);
        if (it != scopes().end()) {
            if (it->second.cancelled) {
                scopes().erase(it);
                close(devnull);
                close_all();
                outcome.cancelled = true;
                outcome.status = -SIGKILL;
                return outcome;
            }
            in_scope = true;
        }
        pid = fork();
        if (pid == 0) {
            // Child: own process group, default signal handling, stdin from /dev/null.
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            signal(SIGXFSZ, SIG_DFL);
            dup2(devnull, 0);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            int report[2] = {0, 0};
            if (chdir(request.workspace.c_str()) < 0) {
                report[0] = errno;
                report[1] = 1;
            } else {
                execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(envp));
                report[0] = errno;
            }
            ssize_t ignored = write(status_pipe[1], report, sizeof report);
            (void)ignored;
            _exit(127);
        }
        if (pid > 0) {
            setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
            if (in_scope) {
                auto &state = scopes()[request.workspace];
                state.running += 1;
                state.groups.push_back(pid);
            }
        }
    }
    close(devnull);
    if (pid < 0) {
        outcome.spawn_errno = errno;
        close_all();
        return outcome;
    }
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(status_pipe[1]);

    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = read(status_pipe[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    close_fd(status_pipe[0]);

    int wait_status = 0;
    bool reaped = false;
    if (got == static_cast<ssize_t>(sizeof report)) {
        // exec failed: the child reports why and exits.
        outcome.spawn_errno = report[0];
        outcome.spawn_in_cwd = report[1] != 0;
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
    } else {
        fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
        fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
        const double deadline = now_seconds() + request.timeout_seconds;
        double ended_at = 0;
        while (true) {
            if (!reaped) {
                pid_t r = waitpid(pid, &wait_status, WNOHANG);
                if (r == pid) {
                    reaped = true;
                    ended_at = now_seconds();
                    killpg(pid, SIGKILL);  // background jobs the script left behind
                }
            }
            bool open_streams = out_pipe[0] >= 0 || err_pipe[0] >= 0;
            if (reaped && !open_streams) break;
            double now = now_seconds();
            if (!reaped && !outcome.timed_out && now >= deadline) {
                outcome.timed_out = true;
                killpg(pid, SIGKILL);
            }
            // A stream still held open by a process outside the group: stop reading shortly after the end.
            if (reaped && now - ended_at > 1.0) break;
            pollfd fds[2];
            nfds_t n = 0;
            if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
            if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
            if (n > 0) {
                poll(fds, n, 50);
            } else {
                timespec pause = {0, 20 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            if (out_pipe[0] >= 0) drain(out_pipe[0], outcome.out, request.stream_cap);
            if (err_pipe[0] >= 0) drain(err_pipe[0], outcome.err, request.stream_cap);
        }
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
    }

    if (WIFEXITED(wait_status))
        outcome.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        outcome.status = -WTERMSIG(wait_status);

    if (in_scope) {
        std::lock_guard<std::mutex> lock(scopes_mutex());
        auto it = scopes().find(request.workspace);
        if (it != scopes().end()) {
            auto &groups = it->second.groups;
            for (auto g = groups.begin(); g != groups.end(); ++g)
                if (*g == pid) {
                    groups.erase(g);
                    break;
                }
            it->second.running -= 1;
            it->second.completed = true;
            outcome.cancelled = it->second.cancelled;
            if (it->second.cancelled && it->second.running == 0) scopes().erase(it);
        }
        scopes_cv().notify_all();
    }
    return outcome;
}

}  // namespace kesmo::apis::check
