// Running one validated command: the shell's own policy for the child (a minimal environment with a private
// empty HOME and TMPDIR on a small tmpfs of its own, standard input from /dev/null or the relayed bytes, a memory
// bound, and the kernel layers of `kesmo::confine`: Landlock, seccomp, the workspace remounted read-only and
// noexec); starting it in a PID namespace, the time-out and the capped collection of its output are
// `kesmo::process`. Nothing here
// touches Python; the caller releases the GIL around `run`.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/confine.hpp"
#include "core/process.hpp"

namespace kesmo::shell {

struct RunRequest {
    std::string workspace_root;      // native bytes; the only readable tree
    std::string cwd;                 // the working directory (the workspace root when empty)
    std::string script;              // the /bin/sh script, built only from fixed text and "$N" references
    std::vector<std::string> words;  // the positional parameters the script refers to
    double timeout_seconds = 10.0;
    bool sandbox = true;     // Landlock; false only in tests that check the grammar alone
    bool has_stdin = false;  // feed `stdin_data` (else standard input is /dev/null)
    std::string stdin_data;
    size_t out_cap = 1 << 20;           // bytes of standard output kept
    size_t err_cap = 1 << 20;           // bytes of standard error kept
    double deadline = 0;                // monotonic seconds; 0: now + timeout_seconds
    std::function<bool()> interrupted;  // asked while waiting: true stops the command (and kills it)
};

struct RunOutput {
    std::string out, err;                           // the first bytes of each stream, up to the cap
    long out_extra_chars = 0, err_extra_chars = 0;  // characters past the cap (counted, not kept)
    int status = 0;                                 // exit status, or minus the signal number
    bool timed_out = false;
    bool interrupted = false;
    int spawn_errno = 0;        // the child could not start
    bool spawn_in_cwd = false;  // the failure was changing into the working directory
    std::string spawn_failure;  // ... or this step (not the exec of /bin/sh): the error's text
    confine::Missing missing;  // layers the kernel refused
    fs_tree::Failure cleanup;  // the private folder could not be removed
};

inline constexpr size_t kStreamByteCap = 1 << 20;
inline constexpr size_t kRelayByteCap = 16 << 20;  // what a producer may hand to xargs
inline constexpr double kMaxTimeoutSeconds = 120.0;
inline constexpr rlim_t kChildDataBytes = rlim_t{256} << 20;  // heap and private memory of each process
// The main stack, the one mapping that grows down (the filter refuses any other) and so the one the bound above
// leaves out: the common default, whatever the host's.
inline constexpr rlim_t kChildStackBytes = rlim_t{8} << 20;
// What each process may take of the pools the machine shares (a read-only tool needs few files and none of the
// rest): open files, locked memory, queued signals (and POSIX timers), POSIX message queue bytes.
inline constexpr rlim_t kChildFiles = 256;
inline constexpr rlim_t kChildLockedBytes = 0;
inline constexpr rlim_t kChildQueuedSignals = 64;
inline constexpr rlim_t kChildQueueBytes = 0;
// As root where a command gets neither its view nor Landlock it runs as an identity of its own (a uid no other
// process has): at most this many processes and threads of that uid (the grammar's longest command takes 66),
// each with this many open files, so that it holds at most 1,152 descriptors, and as many pseudo-terminals, of
// the machine's pools.
inline constexpr rlim_t kIdentityProcesses = 72;
inline constexpr rlim_t kIdentityFiles = 16;
// What a command may write (its HOME and TMPDIR, a tmpfs of its own): bytes and files.
inline constexpr uint64_t kPrivateBytes = 128ULL << 20;
inline constexpr uint64_t kPrivateInodes = 4096;
// At most this many process ids in a command's PID namespace (the kernel's least; pids below 300 are used
// once before the allocation wraps to 300 and up), so at most 363 processes at once.
inline constexpr int kPidMax = 364;

RunOutput run(const RunRequest &request);
using process::monotonic_seconds;

// The kernel sandbox's version on this machine (0: none).
int landlock_abi();

}  // namespace kesmo::shell
