// Starting and supervising one child process: a prepared argv/environment/working directory, standard input
// from /dev/null (or a pipe fed with given bytes), capped collection of its two output streams, a deadline,
// and the end of every process the child started.
//
// The child starts without a copy of the host's page tables: a small supervisor is cloned with the host's
// memory (CLONE_VM, on a stack of its own), in new mount, IPC, UTS and network namespaces where asked and
// allowed; without root, in a user namespace that maps the host's own uid and gid; as root with an identity of
// its own (`own_id`), through a first step that takes that uid and makes a user namespace whose root it is. The
// supervisor starts the command with vfork semantics as the first process of a PID namespace of its own (so
// that nothing the command starts can see or reach the supervisor, which holds the host's memory), or, where
// the kernel refuses that, as a child subreaper. The command's end ends its namespace; a time-out or a stop
// makes the supervisor kill the command (or every descendant it reaped) and wait for it.
//
// The host's own handling of its children never reaches the supervisor: it sends no SIGCHLD (so a host that
// ignores SIGCHLD does not have it reaped by the kernel, and a thread that reaps every child with waitpid(-1)
// does not see it), and the parent follows it through its process descriptor (pidfd): its end wakes the wait,
// signals reach it and no other process, and no process id is reused while it is ours. Code that runs in the
// supervisor or in the command before exec shares the host's memory and the calling thread's TLS while the host
// runs on: it allocates nothing, takes no lock and makes raw system calls (`sys`, which leaves errno alone; the
// clone that starts a process on a stack of its own too), so that it never reads or writes the errno of the host
// thread whose TLS it shares. Nothing here touches Python: callers release the GIL around `run`.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Code that runs in the supervisor or in the command before exec: no sanitizer instrumentation (it runs on a
// stack of its own, beside a host thread that shares its memory).
#define KESMO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

namespace kesmo::process {

// A system call that returns -errno on failure and never writes errno (the caller's thread-local errno
// belongs to a host thread while a child shares the host's memory).
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) noexcept;

// What a child has of its own, as `PreExec` steps are told (bits).
enum Effect : unsigned {
    kOwnUserNamespace = 1,   // a user namespace (the host's ids mapped, or the `own_id` as its root)
    kOwnMountNamespace = 2,
    kOwnPidNamespace = 4,    // the command is the first process of it
    kOwnIpcNamespace = 8,    // with UTS and network: made for it, or joined (`isolation_fds`)
};

// A descriptor that a child will use, kept off 0 to 3, which the child rearranges before it uses it (a host may
// have closed its standard streams; the check's first process takes 3): `fd` itself, or a copy above 3 (the
// original closed), or -1 with errno set (`fd` closed too). -1 stays -1.
int above_streams(int fd) noexcept;

// Child-safe helpers (raw system calls, no allocation): `v` in decimal at `at` (room for 20 characters), its
// length; the text written to an existing file, 0 or the errno.
int put_decimal(char *at, unsigned long v) noexcept;
int write_text(const char *path, const char *text, int len) noexcept;

// Runs in a child before exec, with raw system calls only (see above). Returns 0, or an errno value that stops
// the start.
using PreExec = int (*)(const void *context, unsigned effects);

// The step of a child's start that failed (`Result::spawn_step`).
enum class Step : int {
    exec,            // the exec of `path`
    cwd,             // entering the working directory
    streams,         // the standard streams
    descriptors,     // closing the host's descriptors
    user_namespace,  // its own ids in its user namespace
    identity,        // taking an identity of its own (`own_id`)
    id_maps,         // that identity's id maps, or the workspace's idmapping (`idmap_fd`), written by the host
    start,           // a process of it (clone)
    pid_namespace,   // its required PID namespace (`pid_namespace_required`)
    mounts,          // its mount plan (`in_mount_namespace`)
    restrictions,    // its `pre_exec` step
};

// One call of `run` while it lasts (never used again in this process).
using RunId = unsigned long long;

struct Spec {
    const char *path = nullptr;  // the executable, and everything below: built by the caller before `run`
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *cwd = nullptr;
    const std::string *stdin_data = nullptr;  // fed through a pipe when given, else stdin is /dev/null
    PreExec pre_exec = nullptr;               // in the command, just before exec
    const void *pre_exec_context = nullptr;
    // Isolation of the command's processes: the command is the first process of a new PID namespace (every
    // descendant ends with it); false or refused by the kernel: a subreaper that kills every descendant.
    bool pid_namespace = true;
    // ... without which the command must not start (`Step::pid_namespace`): a command that shares the
    // supervisor's PID namespace and uid could stop it, or end it and outlive its time limit.
    bool pid_namespace_required = false;
    // Also a new mount namespace, set up by `in_mount_namespace` in the command before anything else of its own.
    bool mount_namespace = false;
    // ... without which the command must not start (`Result::mount_namespace_refused`).
    bool mount_namespace_required = false;
    // ... or a copy of one made once per process, which `in_mount_namespace` joins itself (setns): then none is
    // made for the supervisor (a copy of the host's tree costs with every mount the host has).
    bool mount_namespace_joined = false;
    // Also new IPC, UTS and network namespaces (no host SysV objects, host name, sockets or interfaces).
    bool isolate = false;
    // ... joined rather than made for each child: descriptors of a network, an IPC and a UTS namespace (made once
    // per process for children that need not be kept apart from each other), or null.
    const int *isolation_fds = nullptr;
    PreExec in_mount_namespace = nullptr;
    const void *in_mount_namespace_context = nullptr;
    // The command's PID namespace's highest process id plus one, written from inside it; only where the kernel
    // keeps the value per namespace (`pid_max_per_namespace`): elsewhere it is the whole machine's. 0: as is.
    int pid_max = 0;
    // Root only: the child's processes run as this uid and gid (>= 0), in a user namespace of their own whose
    // root it is, so that they count against nothing another process uses; `own_processes` is their
    // RLIMIT_NPROC there. Where the kernel refuses that user namespace, the `PreExec` step takes the ids itself
    // (told by the missing kOwnUserNamespace).
    long own_id = -1;
    rlim_t own_processes = 0;
    // Without root: the user namespace maps the host's uid and gid as its root (0), not as themselves, so that
    // the command is the root of the namespaces made for it (and may set their bounds) before it drops every
    // capability.
    bool own_ids_as_root = false;
    // The command and all it starts are the OOM killer's first choice (oom_score_adj 1000), written by the command
    // itself before its exec: the kernel gives a value written by a process that shares the host's memory to the
    // host too, but for a vfork child's own (the supervisor, which is no such child, never writes it).
    bool oom_first = false;
    // A detached mount (open_tree) that the host gives that user namespace's idmapping before the supervisor
    // goes on (the command's mount plan then attaches it); -1: none.
    int idmap_fd = -1;
    // The command runs under a small first process of its own in its PID namespace (reaping orphans, handing on
    // its exit status), so that it is not that namespace's first process, whose own signals the kernel drops.
    bool under_init = false;
    // Called in the parent right after the supervisor started, with what `stop` takes.
    std::function<void(RunId)> on_start;

    // One deadline for the start, the run and the collection: monotonic seconds; 0: `timeout_seconds` from the
    // call. Past it everything is ended; a child that does not end within a few seconds more is left behind
    // (with the memory it may still use) rather than waited for.
    double deadline = 0;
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
    Step spawn_step = Step::exec;  // ... at this step (`Step::cwd`: the working directory could not be entered)
    bool spawn_in_idmap = false;  // ... because the kernel refused to idmap `idmap_fd`
    bool in_pid_namespace = false, in_mount_namespace = false, isolated = false;  // what was in effect
    int pid_namespace_errno = 0;  // ... why the kernel refused the PID namespace, in this run
    int namespace_errno = 0;      // ... or the mount namespace, or the IPC, UTS and network namespaces
    int join_errno = 0;  // the kernel refused to join `isolation_fds` (setns): the namespaces were made instead
    bool in_user_namespace = false;  // with `own_id`: the identity's own user namespace
    int user_namespace_errno = 0;    // ... refused by the kernel (with `idmap_fd` the child is then not started)
    bool mount_namespace_refused = false;  // a required mount namespace refused: the child was not started
    int pid_max_errno = 0;           // the kernel refused the `pid_max` write
    int init_errno = 0;              // the command's first process could not be started (it ran as that itself)
    bool subreaper_missing = false;  // without a PID namespace, nothing could take the command's orphans
};

// Blocks until every process of the command has ended and its streams are closed, or the bounds above end
// the wait (then everything is killed before `run` returns, but for a supervisor that does not die: see
// `deadline`).
Result run(const Spec &spec);

// Ends the command of the run `run` and everything it started (from any thread; nothing once that run has
// returned).
void stop(RunId run) noexcept;

// The process's end, once the interpreter is gone (core/gil.hpp): every running command is ended and none starts
// any more (a start fails with ECANCELED).
void end_all_runs() noexcept;

// What the kernel refused, once tried (for the caller's one warning per process): only a refusal that lasts (the
// kernel, or a file system, lacks the feature, or a policy refuses it) is kept; any other may pass (a count limit
// reached, ENOSPC or EUSERS; memory, ENOMEM; descriptors, EMFILE; EAGAIN) and is tried again next time. The one
// rule for every layer and step that remembers a refusal (child-side code may ask it too).
inline constexpr bool lasting_refusal(int err) noexcept {
    return err == EPERM || err == EINVAL || err == EACCES || err == ENOSYS || err == EOPNOTSUPP;
}
// The errno of the lasting refusal, for every later child, of a PID namespace (clone with CLONE_NEWPID), of a
// mount namespace (CLONE_NEWNS), of IPC, UTS and network namespaces; or 0.
int pid_namespace_refused() noexcept;
int mount_namespace_refused() noexcept;
int isolation_refused() noexcept;

// Whether a kernel of this release keeps `pid_max` per PID namespace (Linux 6.14 and later): a release text
// it cannot read is taken as an older kernel. `kernel_release()` is this machine's, read once.
bool pid_max_per_namespace(const char *release);
const char *kernel_release();

// The least `pid_max` this machine's kernel accepts: 301, or 8 per possible CPU where that is more.
int least_pid_max();

double monotonic_seconds();

// 64 bits drawn anew for each call from the system's random source (the call, else /dev/urandom; where neither
// can be had, the clock, the process, the thread and a count, mixed): threads and forked processes never share a
// draw, as they would share a generator's state.
uint64_t random_word() noexcept;

}  // namespace kesmo::process
