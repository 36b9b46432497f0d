// The kernel layers that confine a child of the agents' tools (the read-only shell's commands and the simulator
// check script), beside the process isolation of `kesmo::process`:
// - Landlock: which paths the child may read, write or execute, no TCP, no signals or abstract sockets outside;
// - a seccomp filter: no sockets (socketpair stays), none of the calls that reach other processes, the
//   kernel or the mounts, no new namespaces;
// - resource limits;
// - a mount namespace plan: folders remounted with extra flags (read-only, noexec, nosuid, nodev), /proc
//   hidden;
// - a private folder per command, outside the workspace, removed afterwards.
// The costly parts are prepared once per process (path descriptors, the seccomp programs); what runs in the
// child (`restrict_self`, `remount`) makes raw system calls only.
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace kesmo::confine {

// Landlock's file-system rights (the kernel's bit values).
inline constexpr uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2,
                          kReadDir = 1ULL << 3, kRemoveDir = 1ULL << 4, kRemoveFile = 1ULL << 5,
                          kMakeChar = 1ULL << 6, kMakeDir = 1ULL << 7, kMakeReg = 1ULL << 8,
                          kMakeSock = 1ULL << 9, kMakeFifo = 1ULL << 10, kMakeBlock = 1ULL << 11,
                          kMakeSym = 1ULL << 12, kRefer = 1ULL << 13, kTruncate = 1ULL << 14;
inline constexpr uint64_t kRead = kReadFile | kReadDir;
inline constexpr uint64_t kReadExecute = kRead | kExecute;
// Everything a private or writable folder grants, devices and sockets aside.
inline constexpr uint64_t kWrite = kRead | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg |
                                   kMakeFifo | kMakeSym | kRefer | kTruncate;

struct Grant {
    std::string path;  // a folder (the rights hold beneath it) or a single file
    uint64_t rights;
    // The workspace or a private folder: it must exist, and it is opened afresh for each ruleset (it may be
    // removed and its name used again). Other paths are system paths that stay put for the life of the process:
    // opened once and kept, and skipped where this system lacks them.
    bool per_call = false;
};

// The kernel's Landlock version (0: none).
int landlock_abi();

// A ruleset that allows exactly `grants` (paths this system lacks are skipped) and no TCP; -1 when the
// kernel has no Landlock, -2 (errno set) when it refuses a rule. The descriptors of paths are opened once
// per process; a workspace or private folder is opened per call.
int build_ruleset(const std::vector<Grant> &grants);

// The seccomp program, built once per process; null when the kernel has no seccomp or the program could not
// be built.
const sock_fprog *seccomp_program();

// What `restrict_self` applies in the child, last step before exec.
struct Restrictions {
    rlim_t data_bytes = 0;  // RLIMIT_DATA; 0: unchanged
    int ruleset = -1;       // a Landlock ruleset, or -1
    const sock_fprog *seccomp = nullptr;
};
int restrict_self(const void *restrictions);  // a process::PreExec

// Folders remounted in the child's own mount namespace with extra flags (MS_RDONLY, MS_NOEXEC, ...).
struct Remount {
    std::string path;
    unsigned long flags;
};
struct MountPlan {
    std::vector<Remount> remounts;
    bool hide_proc = true;  // an empty read-only folder over /proc
};
int remount(const void *plan);  // a process::PreExec, run in the supervisor of a new mount namespace

// A private empty folder outside the workspace for one command (its HOME and TMPDIR); removed, with all the
// command left in it, when the object goes.
class PrivateDir {
  public:
    explicit PrivateDir(const char *tag);
    ~PrivateDir();
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;
    const std::string &path() const { return path_; }  // empty when it could not be made (errno kept)
    int error() const { return error_; }

  private:
    std::string path_;
    int error_ = 0;
};

// The layers the kernel refused for one child (not those switched off for a test).
struct Missing {
    bool landlock = false, seccomp = false, pid_namespace = false, mount_namespace = false;
};

// Every layer for one child, as far as the kernel has it and no test switched it off: Landlock with `grants`
// (when `landlock`), the seccomp filter, a data limit, the mount plan in a mount namespace, a PID namespace.
class Confinement {
  public:
    Confinement(const std::vector<Grant> &grants, bool landlock, rlim_t data_bytes, MountPlan mounts);
    ~Confinement();
    Confinement(const Confinement &) = delete;
    Confinement &operator=(const Confinement &) = delete;
    int error() const { return error_; }  // an errno when Landlock refused a rule: the child must not start
    void apply(process::Spec &spec, int pid_max) const;  // the object must outlive `process::run`
    // The kernel layers refused before the start; with a run of `spec` (as applied), its namespaces too.
    Missing missing() const { return missing_; }
    Missing missing(const process::Spec &spec, const process::Result &run) const;

  private:
    Restrictions limits_;
    MountPlan mounts_;
    int error_ = 0;
    Missing missing_;  // Landlock and seccomp, known once built
};

// Test-only switches: KESMO_SHELL_TEST_NO_<LAYER>=1 turns a layer off for the shell and the check alike.
enum class Layer { landlock, seccomp, pid_namespace, mount_namespace };
bool switched_off(Layer layer);

// One RuntimeWarning per process and layer when the kernel refused it for `tool` (needs the GIL).
void warn_unavailable(const char *tool, const Missing &refused);

}  // namespace kesmo::confine
