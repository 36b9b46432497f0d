// Running the simulator check script of a workspace as a child process (through `kesmo::process`):
// "/bin/sh <script>" in the workspace, with a minimal environment and standard input from /dev/null, holding
// nothing of the host: as root, a uid of its own for each check, the root of a user namespace of its own, so
// that its budgets (processes, inotify instances, keys) are its own and no file of the host changes hands; a
// root of its own (`MountPlan::own_root`: the system read-only, the workspace seen through an idmapped mount
// under an overlay, or as a bounded copy, a private HOME/TMPDIR and /tmp, all it writes in bounded tmpfs);
// its own PID (with its own /proc), IPC, UTS and network namespaces; bounds on memory of every kind, processes
// and scheduling; then Landlock and seccomp; a time limit and a cap on each captured stream. Every process it
// started ends on time-out, once the script has exited, and when the awaiting operation is cancelled (see
// `Scope`). Where the kernel refuses it a view of its own, the check does not run (it would write the host's
// folder), nor without a PID namespace of its own (it could stop or end its supervisor). Without root, it is the
// root of a user namespace of its own mapped onto the host's uid. Nothing here touches Python: callers release
// the GIL around `run`.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/confine.hpp"
#include "core/fs_tree.hpp"

namespace kesmo::apis::check {

inline constexpr double kTimeoutSeconds = 600.0;
inline constexpr std::size_t kStreamByteCap = 1 << 20;
inline constexpr int kPidMax = 1024;  // process ids in the check's PID namespace (where the kernel keeps it per namespace)
inline constexpr rlim_t kProcesses = 256;                   // RLIMIT_NPROC of the check's own uid
// Memory: what each process writes to itself (RLIMIT_DATA: its heap, its threads' stacks, every private
// writable mapping, counted once writable whether touched or not), so that address space reserved and not used
// (a thread's malloc arena, a JVM's heap and class space) costs nothing; and its whole address space
// (RLIMIT_AS), the bound of what RLIMIT_DATA does not count: the main stack, mappings of files, and, where the
// filter or Landlock is missing, shared anonymous memory and mappings that grow down (the filter refuses both,
// and vmsplice). Reservations that write nothing count against it too: it holds where another layer does not.
// Each thread's stack is RLIMIT_STACK's size, whatever the host's.
inline constexpr rlim_t kMemory = rlim_t{2} << 30;
inline constexpr rlim_t kAddressSpace = rlim_t{32} << 30;
inline constexpr rlim_t kStack = rlim_t{8} << 20;
inline constexpr uint64_t kWriteBytes = 512ULL << 20;      // all it writes: workspace changes, HOME, /tmp, /dev/shm
inline constexpr uint64_t kWriteInodes = 65536;
inline constexpr uint64_t kSharedMemoryBytes = 512ULL << 20;  // SysV shared memory in its IPC namespace
// What each of its processes may take of the pools the machine shares: open files, locked memory; and what its
// uid may hold in all: queued signals (POSIX timers among them), POSIX message queue bytes (the kernel counts
// both per uid, up to the limit of the process that adds one).
inline constexpr rlim_t kOpenFiles = 1024;
inline constexpr rlim_t kLockedBytes = 64 << 10;
inline constexpr rlim_t kQueuedSignals = 1024;
inline constexpr rlim_t kQueueBytes = 256 << 10;

struct Request {
    std::string workspace;  // native bytes; the working directory and the key of the cancellation scope
    std::string script;     // the script's path, passed to /bin/sh as its one argument
    double timeout_seconds = kTimeoutSeconds;
    std::size_t stream_cap = kStreamByteCap;
};

struct Outcome {
    std::string out, err;  // the first `stream_cap` bytes of each stream
    int status = 0;        // exit status, or minus the signal number
    bool timed_out = false;
    bool cancelled = false;     // the scope was cancelled (the child was killed, or never started)
    int spawn_errno = 0;        // the child could not start
    bool spawn_in_cwd = false;  // ... because the working directory could not be entered
    std::string spawn_failure;  // ... or this step (not the exec of /bin/sh): the error's text
    confine::Missing missing;  // layers the kernel refused
    fs_tree::Failure cleanup;  // the private folder could not be removed
    // The check could not be given a view of its own (it did not run): why, with the errno that tells it.
    std::string refusal;
    int refusal_errno = 0;
};

// Blocks until the child has exited and both streams are closed (or the time limit has passed).
Outcome run(const Request &request);

// Ties the checks run for one workspace to the lifetime of the operation that awaits them: while a scope
// is open for a workspace, a check started for it registers its child there; `cancel()` (and the destructor
// of a scope that was not `finish()`ed) ends that child and everything it started and waits until it is reaped, and
// a check that had not started yet will not start. Scopes are used with the GIL held or released alike.
class Scope {
  public:
    explicit Scope(std::string workspace);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    void finish() noexcept;  // the awaited check completed: nothing to kill
    void cancel() noexcept;

  private:
    std::string workspace_;
    bool done_ = false;
};

}  // namespace kesmo::apis::check
