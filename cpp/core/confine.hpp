// The kernel layers that confine a child of the agents' tools (the read-only shell's commands and the simulator
// check script), beside the process isolation of `kesmo::process`:
// - its identity: every capability dropped (and, for the check run by root, a uid and gid of its own, the root
//   of a user namespace of its own; for a shell command of a root host that gets neither its view nor Landlock,
//   such a uid and gid too, `own_id.hpp`);
// - Landlock: which paths the child may read, write or execute, no TCP (but a check's in its own network
//   namespace), no signals or abstract sockets outside;
// - a seccomp filter: no sockets (socketpair stays; a check in a network namespace of its own makes UNIX, IPv4
//   and IPv6 sockets there), none of the calls that reach other processes, the kernel or the mounts, no new
//   namespaces, no memory outside the per-process bound (grow-down mappings, vmsplice), nothing newer than the
//   filter knows; for the shell also nothing that changes a file's metadata, truncates a file it may only read
//   or opens one for neither reading nor writing, or holds IPC objects, no socket pair that reaches past its
//   pair, and, without a PID namespace of its own, no signal to another process;
// - resource limits (and the bounds of the check's own IPC namespace);
// - a mount plan (`mount_plan.hpp`) run in a mount namespace of its own (for the shell, `shell_view.hpp`);
// - a private folder outside the workspace, removed afterwards.
// The costly parts are prepared once per process (path descriptors, the seccomp programs); what runs in the
// child (`restrict_self`, `apply_mounts`) makes raw system calls only.
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_tree.hpp"
#include "core/gil.hpp"
#include "core/kernel_abi.hpp"
#include "core/mount_plan.hpp"
#include "core/process.hpp"

namespace kesmo::confine {

// Landlock's file-system rights, named here as the kernel's (confine::kExecute, ...).
using namespace kernel::landlock;
inline constexpr uint64_t kRead = kReadFile | kReadDir;
inline constexpr uint64_t kReadExecute = kRead | kExecute;
// Everything a private or writable folder grants, devices and sockets aside.
inline constexpr uint64_t kWrite = kRead | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg |
                                   kMakeFifo | kMakeSym | kRefer | kTruncate;

struct Grant {
    std::string path;  // a folder (the rights hold beneath it) or a single file
    uint64_t rights;
    // The workspace or a private folder: it must exist, and it is opened afresh for each ruleset (it may be
    // removed and its name used again). Other paths are system paths: kept open while they name the same file and
    // lie on the root's own mount (one replaced on disk is opened again; one on another mount is opened for each
    // ruleset, so that the host may unmount it), and skipped where this system lacks them.
    bool per_call = false;
    // Only where the child has its own root (`MountPlan::own_root`): a path of that root, not of the host.
    bool own_root_only = false;
};

// The kernel's Landlock version (0: none).
int landlock_abi();

// A ruleset that allows exactly `grants` (paths this system lacks are skipped) and no TCP; -1 when the
// kernel has no Landlock, -2 (errno set) when it refuses a rule or a workspace or private folder cannot be opened.
// The descriptors of system paths on the root's own mount are kept while the paths name the same files.
int build_ruleset(const std::vector<Grant> &grants);

// The seccomp programs, built once per process; null when the kernel has no seccomp or the program could not
// be built. The shell's also refuses what no read-only tool needs: changing a file's mode, owner, times or
// extended attributes, and the ioctls of file systems and block devices.
// The check's strict program also refuses SysV IPC: for a check whose IPC namespace is not its own or could not
// be bounded. Every child also loads `newer_calls_program()`: any call newer than the filter knows answers
// ENOSYS, so that a newer kernel's calls are refused until they are judged.
enum class Filter { check, check_strict, shell };
// With `sockets` (a check's filters only): UNIX, IPv4 and IPv6 sockets, for a check in a network namespace and a
// root of its own.
const sock_fprog *seccomp_program(Filter filter, bool sockets = false);
const sock_fprog *newer_calls_program();
// For a shell command that shares the host's PID namespace without Landlock's signal scoping: no signal reaches
// another process. kill() only to its own process group (the command's session, which nothing of the host is
// in); tkill() and tgkill() only to test for a thread (signal 0), so that raise() and abort() fail too (abort()
// still ends the process); no queued signals, none through a process descriptor; no file or socket set to
// signal a process when it is ready (F_SETOWN, FIOSETOWN, SIOCSPGRP).
const sock_fprog *signals_program();
inline constexpr int kNewestKnownCall = kernel::nr::file_setattr;  // Linux 6.17

// A Landlock ruleset that the child builds itself once its own root is in place (raw system calls only).
struct ChildRules {
    std::vector<Grant> grants;
    const MountPlan *view = nullptr;  // grants `own_root_only` hold when this plan was built
    int abi = 0;  // the kernel's Landlock version: what the ruleset handles
    // TCP left to the network namespace where the child has one of its own (a check: its loopback is all there is).
    bool tcp_in_own_network = false;
};

struct Limit {
    int resource;
    rlim_t value;
};

// What `restrict_self` applies in the child, last step before exec.
struct Restrictions {
    std::vector<Limit> limits;
    bool drop_capabilities = false;  // every set empty, the bounding set too, securebits locked
    // As root, where the child got no user namespace of its own for it: become uid/gid, no supplementary groups.
    bool change_identity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // As root, where the child has neither its own mount namespace nor Landlock: the uid and gid it takes (an
    // identity that owns nothing on the host), its private folder `fallback_home` made that identity's own, or
    // `Options::kNoIdentity`: it does not start. -1: it keeps its uid.
    long fallback_id = -1;
    const char *fallback_home = nullptr;
    std::vector<Limit> fallback_limits;  // that identity's own bounds (its uid is its own: RLIMIT_NPROC is exact)
    // Written by the child that did not start for it: EPERM (no identity), or the errno of that identity's access
    // to its working folder.
    mutable volatile int fallback_refused = 0;
    mutable volatile int fallback_taken = 0;  // written by the child that took that identity
    int ruleset = -1;                    // a Landlock ruleset built by the parent, or -1
    const ChildRules *rules = nullptr;   // or one the child builds
    const sock_fprog *seccomp = nullptr;
    const sock_fprog *seccomp_strict = nullptr;  // where the IPC namespace is not its own or not bounded
    // The same two with sockets, for a check in a network namespace of its own (whose loopback it brings up
    // first); null: sockets stay refused.
    const sock_fprog *seccomp_sockets = nullptr;
    const sock_fprog *seccomp_strict_sockets = nullptr;
    const sock_fprog *newer_calls = nullptr;
    const sock_fprog *signals = nullptr;  // loaded where the child has no PID namespace of its own ...
    bool signals_scoped = false;          // ... and its Landlock ruleset does not scope signals (ABI 6)
    const MountPlan *view = nullptr;  // its own root, with its own /proc
    uint64_t ipc_bytes = 0;           // the bound of SysV shared memory in its own IPC namespace (0: none)
    uint64_t ipc_pages = 0;           // ... in pages of this machine
    // Written by the child where the bound could not be set: the errno the kernel gave, or -1 where the IPC
    // namespace (or its /proc) is not its own.
    mutable volatile int ipc_unbounded = 0;
    mutable const char *volatile failed_call = nullptr;  // written by the child: the call that failed, where one did
};
int restrict_self(const void *restrictions, unsigned effects);  // a process::PreExec

// A private empty folder outside the workspace for one command (its HOME and TMPDIR), in the host's temporary
// folder ($TMPDIR, else /tmp); removed, with all the command left in it, by `remove()` or when the object goes.
class PrivateDir {
  public:
    explicit PrivateDir(const char *tag);
    ~PrivateDir();
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;
    const std::string &path() const { return path_; }  // empty when it could not be made (errno kept)
    int error() const { return error_; }
    fs_tree::Failure remove();  // what could not be removed, if anything
    // A name such a folder could have, made nowhere: for a child whose own mounts put a folder there.
    static std::string unmade(const char *tag);

  private:
    HeldToTheEnd held_;  // the process's end waits for its removal
    std::string path_;
    int error_ = 0;
};

// The layers the kernel refused for one child (not those switched off for a test), with what it said where
// that tells the cause (errno values).
struct Missing {
    bool landlock = false, seccomp = false, pid_namespace = false, mount_namespace = false, isolation = false;
    int pid_namespace_errno = 0, namespace_errno = 0;  // why the kernel refused them (mount and isolation alike)
    // Why the kernel refused Landlock's version query (landlock_create_ruleset), or seccomp's (prctl); 0 for the
    // latter: the filter could not be built.
    int landlock_errno = 0, seccomp_errno = 0;
    bool landlock_refer = false;   // Landlock without the right to rename or link across folders (ABI 1)
    bool subreaper = false;        // neither a PID namespace nor a subreaper: orphans may outlive the command
    // Without a PID namespace, what keeps its signals from other processes: Landlock's scoping, the filter, or
    // nothing (no filter).
    enum class Signals { scoped, filtered, open } signals = Signals::open;
    int proc = 0;                  // the check's own /proc
    int pid_max = 0;               // the process bound's pid_max write
    int pid_max_value = 0;
    int user_namespace = 0;        // the check's identity without a user namespace of its own
    int copy = 0;                  // the check runs on a copy: the idmapping or the overlay refused (errno)
    bool copy_for_idmap = false;   // ... because of the idmapping (else the overlay)
    bool copy_again = false;       // ... a refusal that may pass: the next check tries the view again
    int sysv = 0;                  // the check's SysV IPC refused: the errno of the refused bound, or -1 where
                                   // its IPC namespace is not its own
    int init = 0;                  // its small first process refused (errno): the command is that process itself
    int mount_setattr = 0;         // a policy refused mount_setattr (errno): the mounts beneath are not shown
    int setns = 0;                 // the kernel refused to join the shared namespaces (errno): made instead
    // The mount namespace given up because a call of the view in it was refused (by a policy of this system, or,
    // for this command only, for now).
    const char *view_call = nullptr;
    int view_errno = 0;
    // Neither its own view nor Landlock held (for a test's switch or the kernel's refusal); ... and it ran as an
    // identity of its own (`Options::fallback_id`), else as the host's uid.
    bool bare = false;
    bool bare_identity = false;
};

// The test-only switches: KESMO_SHELL_TEST_NO_<LAYER>=1 turns a layer off for the shell and the check alike
// (the last two only the check's: its workspace is then refused an idmapped view, or an overlay).
enum class Layer { landlock, seccomp, pid_namespace, mount_namespace, isolation, identity, idmap, overlay };
bool switched_off(Layer layer);

struct Options {
    std::vector<Grant> grants;
    bool landlock = true;
    // Grants the child adds itself after its mounts (paths as they show them), to the ruleset of `grants`.
    std::vector<Grant> child_grants;
    Filter filter = Filter::shell;
    std::vector<Limit> limits;
    // As root: a uid and gid of its own for the child (>= 0), with `own_processes` processes at most.
    long own_id = -1;
    rlim_t own_processes = 0;
    // As root: the identity a child takes where neither its own view nor Landlock holds (`own_id.hpp`), its private
    // folder `fallback_home` made its own; kNoIdentity where none is mapped here: such a child does not start.
    long fallback_id = -1;
    std::string fallback_home;
    std::vector<Limit> fallback_limits;
    static constexpr long kNoIdentity = -2;
    uint64_t ipc_bytes = 0;  // the bound of SysV shared memory, in an IPC namespace of its own
    // New IPC, UTS and network namespaces for every child; these made once per process and joined, for
    // children that need not be kept apart from each other, where their filter (the shell's) refuses every IPC
    // object (without it, each child makes its own).
    bool isolation_shared = false;
    MountPlan mounts;
};

// Every layer for one child, as far as the kernel has it and no test switched it off.
// Raises the OSError of a child that could not start (`err`): about its working folder `cwd` where that could
// not be entered, else about the step that `failure` (`Confinement::start_failure`) tells, else about the exec
// of /bin/sh.
[[noreturn]] void raise_start_failure(int err, bool in_cwd, const std::filesystem::path &cwd,
                                      const std::string &failure);

class Confinement {
  public:
    explicit Confinement(Options options);
    ~Confinement();
    Confinement(const Confinement &) = delete;
    Confinement &operator=(const Confinement &) = delete;
    int error() const { return error_; }  // an errno when Landlock refused a rule: the child must not start
    // `pid_max` is what the command's PID namespace should hold, where the kernel keeps it per namespace (raised
    // to the kernel's least); the object must outlive `process::run`.
    void apply(process::Spec &spec, int pid_max) const;
    // The kernel layers refused before the start; with a run of `spec` (as applied), its namespaces too.
    Missing missing() const { return missing_; }
    Missing missing(const process::Spec &spec, const process::Result &run) const;
    // Why a run of `spec` could not start, for an error about `child` ("the command"): the errno's text and the
    // step (with the call that failed); empty where it is about the program or the working directory itself.
    // `view_lost`: how the child came to be without its view (`view_refusal`), where it did.
    std::string start_failure(const process::Result &run, const std::string &child,
                              const std::string &view_lost = {}) const;
    // Whether the child took the identity of `Options::fallback_id` (it ran, or failed after that).
    bool took_fallback() const { return limits_.fallback_taken != 0; }
    const MountPlan &mount_plan() const { return options_.mounts; }

  private:
    Options options_;
    ChildRules rules_;
    Restrictions limits_;
    int error_ = 0;
    Missing missing_;  // Landlock and seccomp, known once built
};

// The kernel's refusal of `call` (or of "it") with `err`, and whether it may pass: "the kernel refuses mount:
// [Errno 1] Operation not permitted", "the kernel refused clone for now: [Errno 28] ...; tried again each time".
std::string refusal_text(int err, const char *call);

// One RuntimeWarning per process, tool and layer when the kernel refused it for `tool` (needs the GIL).
void warn_unavailable(const char *tool, const Missing &refused);

}  // namespace kesmo::confine
