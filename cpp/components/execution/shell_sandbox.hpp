// Running one validated command: the shell's own policy for the child (a new session, a minimal environment,
// standard input from /dev/null or the relayed bytes, a memory bound and a kernel file-system sandbox where
// the kernel has one); starting it, the time-out and the capped collection of its output are
// `kesmo::process`. Nothing here touches Python; the caller releases the GIL around `run`.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace kesmo::shell {

struct RunRequest {
    std::string workspace_root;      // native bytes; the only readable tree, and HOME
    std::string cwd;                 // the working directory (the workspace root when empty)
    std::string script;              // the /bin/sh script, built only from fixed text and "$N" references
    std::vector<std::string> words;  // the positional parameters the script refers to
    double timeout_seconds = 10.0;
    bool sandbox = true;     // false only in tests that check the grammar alone
    bool has_stdin = false;  // feed `stdin_data` (else standard input is /dev/null)
    std::string stdin_data;
    size_t out_cap = 1 << 20;           // bytes of standard output kept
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
};

inline constexpr size_t kStreamByteCap = 1 << 20;
inline constexpr size_t kRelayByteCap = 16 << 20;  // what a producer may hand to xargs
inline constexpr double kMaxTimeoutSeconds = 120.0;
inline constexpr rlim_t kChildDataBytes = rlim_t{1} << 30;  // heap and private memory of each process

RunOutput run(const RunRequest &request);
using process::monotonic_seconds;

// The kernel sandbox's version on this machine (0: none).
int landlock_abi();

}  // namespace kesmo::shell
