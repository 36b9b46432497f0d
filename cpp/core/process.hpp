// Starting and supervising one child process: a prepared argv/environment/working directory, standard input
// from /dev/null (or a pipe fed with given bytes), capped collection of its two output streams, a deadline,
// and the end of every process the child started.
//
// The child starts without a copy of the host's page tables: a small supervisor is cloned with the host's
// memory (CLONE_VM, on a stack of its own), in a new PID namespace where the kernel allows it, else as a child
// subreaper; without root, in a user namespace that maps the host's own uid and gid. The supervisor starts the command with vfork semantics and waits for it; when the command ends,
// times out or is stopped, the supervisor's end takes every descendant with it (the namespace's end, or a
// kill of every process it has reaped as a subreaper). Code that runs in the supervisor or in the command
// before exec shares the host's memory and the calling thread's TLS while the host runs on: it makes only raw
// system calls (`sys`, which leaves errno alone), allocates nothing and takes no lock. Nothing here touches
// Python: callers release the GIL around `run`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// Code that runs in the supervisor or in the command before exec: no sanitizer instrumentation (it runs on a
// stack of its own, beside a host thread that shares its memory).
#define KESMO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

namespace kesmo::process {

// A system call that returns -errno on failure and never writes errno (the caller's thread-local errno
// belongs to a host thread while a child shares the host's memory).
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) noexcept;

// Runs in a child before exec, with raw system calls only (see above). Returns 0, or an errno value that stops
// the start.
using PreExec = int (*)(const void *context);

struct Spec {
    const char *path = nullptr;  // the executable, and everything below: built by the caller before `run`
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *cwd = nullptr;
    const std::string *stdin_data = nullptr;  // fed through a pipe when given, else stdin is /dev/null
    PreExec pre_exec = nullptr;               // in the command, just before exec
    const void *pre_exec_context = nullptr;
    // Isolation of the command's processes: a new PID namespace (every descendant ends with the command);
    // false or refused by the kernel: a subreaper that kills every descendant at the end.
    bool pid_namespace = true;
    // Also a new mount namespace, set up by `in_mount_namespace` in the supervisor before the command starts.
    bool mount_namespace = false;
    // Also new IPC, UTS and network namespaces (no host SysV objects, host name, sockets or interfaces).
    bool isolate = false;
    // ... joined rather than made for each child: descriptors of a network, an IPC and a UTS namespace (made once
    // per process for children that need not be kept apart from each other), or null.
    const int *isolation_fds = nullptr;
    PreExec in_mount_namespace = nullptr;
    const void *in_mount_namespace_context = nullptr;
    int pid_max = 0;  // the namespace's highest process id plus one (the kernel's least is 301); 0: as is
    // Called in the parent right after the supervisor started (its id is what `stop` takes).
    std::function<void(pid_t)> on_start;

    double deadline = 0;  // monotonic seconds; 0: `timeout_seconds` from the moment the child started
    double timeout_seconds = 0;
    std::size_t out_cap = 0, err_cap = 0;  // bytes of each stream kept; the rest is read and dropped
    // After the command has exited, how long streams still held open are read on. Below 0: until the
    // deadline, which then counts as a time-out.
    double exit_grace_seconds = -1;
    std::function<bool()> interrupted;  // asked while waiting: true stops everything and returns
};

struct Result {
    std::string out, err;                           // the first bytes of each stream, up to its cap
    long out_extra_chars = 0, err_extra_chars = 0;  // UTF-8 characters in the bytes dropped past the cap
    int status = 0;                                 // exit status, or minus the signal number
    bool timed_out = false;
    bool interrupted = false;
    int spawn_errno = 0;        // the child could not start
    bool spawn_in_cwd = false;  // ... because the working directory could not be entered
    bool in_pid_namespace = false, in_mount_namespace = false, isolated = false;  // what was in effect
};

// Blocks until every process of the command has ended and its streams are closed, or the bounds above end
// the wait (then everything is killed before `run` returns).
Result run(const Spec &spec);

// Ends the command that `run` started under the supervisor `pid` and everything it started (from any thread,
// while that `run` has not returned).
void stop(pid_t pid) noexcept;

// What the kernel refused, once tried (for the caller's one warning per process).
bool pid_namespace_refused() noexcept;
bool mount_namespace_refused() noexcept;

double monotonic_seconds();

}  // namespace kesmo::process
