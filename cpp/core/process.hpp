// Starting and supervising one child process: a prepared argv/environment/working directory, its own process
// group, standard input from /dev/null (or a pipe fed with given bytes), capped collection of its two output
// streams, a deadline after which the whole group is killed, and the reaping. What the child may do (a
// sandbox, limits) and how a caller cancels it stay with the caller: the first through a hook run in the
// child just before exec, the second through `kill_group` from another thread. Nothing here touches Python:
// callers release the GIL around `run`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace kesmo::process {

// Runs in the child between fork and exec, so only async-signal-safe calls (no allocation, no locks). Returns
// 0, or an errno value that stops the start.
using PreExec = int (*)(const void *context);

struct Spec {
    const char *path = nullptr;  // the executable, and everything below: built by the caller before `run`
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *cwd = nullptr;
    bool new_session = false;                 // setsid() (a new session and group) rather than setpgid(0, 0)
    const std::string *stdin_data = nullptr;  // fed through a pipe when given, else stdin is /dev/null
    PreExec pre_exec = nullptr;
    const void *pre_exec_context = nullptr;
    // Called in the parent right after fork, before the child has necessarily exec'd (its group exists).
    std::function<void(pid_t)> on_fork;

    double deadline = 0;  // monotonic seconds; 0: `timeout_seconds` from the moment the child started
    double timeout_seconds = 0;
    std::size_t out_cap = 0, err_cap = 0;  // bytes of each stream kept; the rest is read and dropped
    // After the child has exited (its group is killed then), how long streams still held open by someone else
    // are read on. Below 0: until the deadline, which then counts as a time-out.
    double exit_grace_seconds = -1;
    std::function<bool()> interrupted;  // asked while waiting: true kills the group and stops
};

struct Result {
    std::string out, err;                           // the first bytes of each stream, up to its cap
    long out_extra_chars = 0, err_extra_chars = 0;  // UTF-8 characters in the bytes dropped past the cap
    int status = 0;                                 // exit status, or minus the signal number
    bool timed_out = false;
    bool interrupted = false;
    int spawn_errno = 0;        // the child could not start
    bool spawn_in_cwd = false;  // ... because the working directory could not be entered
};

// Blocks until the child has been reaped and its streams are closed, or the bounds above end the wait.
Result run(const Spec &spec);

// Kills the whole process group of a child `run` started (from any thread, while `run` has not returned).
void kill_group(pid_t pid) noexcept;

double monotonic_seconds();

}  // namespace kesmo::process
