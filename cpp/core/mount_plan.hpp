// What a child sees of the file system: steps run by the command in a mount namespace of its own, first thing
// after its start (raw system calls only, see `kesmo::process`). Two plans are built here:
// - the shell's view: a root of its own holding the system folders read-only, `/etc/ld.so.cache` and
//   `/dev/null`, the workspace read-only and `noexec` at its own path, its private folder a small tmpfs of its
//   own, and nothing else of the host (no `/proc`, `/sys`, `/dev`, `/etc`, home or temporary folders): what
//   Landlock grants it, held by the mounts alone. The part every command shares may be prepared once per
//   process (`shell_view.hpp`): a command then joins it and adds only its own part;
// - the check script's own root: an empty tmpfs of bounded size holding read-only binds of the system
//   folders (read-only all the way down), a few entries of /etc and a hosts file of its own, a minimal /dev, a
//   writable /tmp, the private folder and the workspace seen through an overlay whose writes land in that tmpfs
//   (or a bounded copy of it); `pivot_root` into it, nothing else of the host left in view. Its /proc shows its own PID namespace
//   only (the plan is run by that namespace's first process, before it becomes the check's small init or,
//   where there is none, the command).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kesmo::confine {

// What the check's own root shows of the host, read-only: the system folders; the files of /etc that programs
// need to start and to name users, services, protocols, time zones and certificates (nothing that holds a
// secret: no shadow, no private keys, no package managers' settings); a few devices. Beside them, the /etc
// entries that links in the system folders name (`linked_etc.hpp`), and a hosts file of its own.
inline constexpr const char *kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"};
inline constexpr const char *kEtcEntries[] = {
    "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime", "/etc/timezone",
    "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/os-release", "/etc/mime.types",
    "/etc/alternatives", "/etc/ssl/certs", "/etc/ssl/openssl.cnf", "/etc/services", "/etc/protocols"};
inline constexpr const char *kHostsFile = "/etc/hosts";
inline constexpr const char *kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};
// The standard streams by name, as scripts expect them (through the check's own /proc).
inline constexpr const char *kStreamLinks[][2] = {
    {"/dev/fd", "/proc/self/fd"}, {"/dev/stdin", "/proc/self/fd/0"}, {"/dev/stdout", "/proc/self/fd/1"},
    {"/dev/stderr", "/proc/self/fd/2"}, {"/dev/ptmx", "pts/ptmx"}};
// Where package managers keep their settings and registry tokens: masked inside /usr.
inline constexpr const char *kMaskedFolder = "/usr/local/etc";
// What the shell's view shows of /etc (the loader's cache; `alternatives` holds only links to programs) and of
// /dev (written by `2>/dev/null`).
inline constexpr const char *kShellEtcEntries[] = {"/etc/ld.so.cache", "/etc/alternatives"};
inline constexpr const char *kShellDevice = "/dev/null";

struct MountStep {
    enum Kind { kBind, kProc, kPts, kTmpfs, kMkdir, kFile, kHosts, kSymlink, kOverlay, kAttach, kReadOnly, kPivot } kind;
    std::string path;         // the mount point, folder, file or link made (kHosts: a hosts file, written)
    std::string source;       // kBind: what is bound; kSymlink: the link's text; kOverlay: the folder of its layers
    std::string options;      // kTmpfs, kOverlay: the file system's options (no path in them: see kOverlay)
    unsigned long flags = 0;  // mount flags (for a bind: remounted onto it, keeping those it has)
    unsigned mode = 0;        // kMkdir: permission bits
    long uid = -1, gid = -1;  // kMkdir: the owner (-1: left as made; kIdentity: the check's own identity)
    static constexpr long kIdentity = -2;
    bool recursive = true;    // kBind: with the mounts beneath (and the flags on them too)
    int fd = -1;              // kAttach: a detached mount (open_tree, fsmount) attached at `path`
    bool refused = false;     // kOverlay: refused as a kernel without it would (a test switch)
    // A step that shows the command's workspace: its failure is the command's own (a workspace the process cannot
    // enter), never a refusal of the view.
    bool workspace = false;
    // kPivot: where the kernel will not pivot this root (EINVAL: the initial ramfs), the new root moved onto / and
    // entered with chroot, the old one beneath it out of reach (for a namespace that ends with its command).
    bool chroot_fallback = false;
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // kMkdir: its access and change times
};

// How the check sees the workspace.
struct Lower {
    enum Kind {
        kBind,     // the host's folder itself, under an overlay (the host's own files: a host that is not root)
        kIdmap,    // a detached, idmapped mount of it (`fd`), under an overlay
        kCopy,     // a detached tmpfs (`fd`) holding a copy in its folder "copy", the check's own, written
                   // directly: the one tmpfs of all the check writes (`fd` -1: that tmpfs is mounted over the
                   // private folder already, in the mount namespace the child's copies)
    } kind = kBind;
    int fd = -1;
};

// What one shell command adds to the view: the workspace at each of its paths (the first its own resolved one),
// read-only and noexec; its private folder `home`, a fresh tmpfs of `bytes` and `inodes`.
struct ShellPaths {
    std::vector<std::string> workspace;
    std::string home;
    uint64_t bytes = 0, inodes = 0;
};

// What a prepared shell base holds, for the commands that join it.
struct ShellBase {
    int ns = -1;                         // its mount namespace (a descriptor)
    std::vector<std::string> stand_ins;  // the host's top-level names it shows as empty folders
    std::vector<std::string> folders;    // the system folders it shows (everything beneath them is there)
};

class MountPlan {
  public:
    // The shell's whole view, built by the command in a new mount namespace: a tmpfs over its private folder
    // becomes its root.
    static MountPlan shell_view(const ShellPaths &paths);
    // The part every command shares, built at the folder `at` (a tmpfs that becomes the root): empty folders
    // stand for the host's other top-level entries (of `top_names`). What it holds goes to `base`.
    static MountPlan shell_base(const std::string &at, const std::vector<std::string> &top_names, ShellBase &base);
    // A command's own part in a copy of that base (`base.ns`): a small read-only tmpfs over each stand-in that its
    // paths go through, holding the folders on the way (a path through no stand-in lies in a system folder the
    // base shows); the workspace arrives detached (`workspace_tree`, open_tree of its resolved path).
    static MountPlan shell_in_base(const ShellBase &base, const ShellPaths &paths, int workspace_tree);
    // The namespace the command joins (and copies) before its steps, or -1: it has one made for it.
    int joins() const { return join_; }

    // The check's own root, built in its private folder `scratch` (which the new tmpfs covers, up to
    // `scratch_bytes` and `scratch_inodes`), where the same path is its HOME: that, /tmp, /dev/shm and the
    // workspace writable by the owner (ids as the supervisor's namespace shows them; MountStep::kIdentity: the
    // check's own identity `identity_id`, which the command may have to take without a user namespace). With
    // `user_namespace`, an overlay keeps its bookkeeping in user extended attributes (what an unprivileged mount
    // may write).
    static MountPlan own_root(const std::string &scratch, const std::string &workspace, const Lower &lower,
                              long owner_uid, long owner_gid, long identity_id, uint64_t scratch_bytes,
                              uint64_t scratch_inodes, bool user_namespace);
    long identity_id() const { return identity_id_; }
    // The /etc entries (files or folders) the check's root shows beyond `kEtcEntries`: those named by links in
    // the system folders, for its read rules.
    const std::vector<std::string> &linked_etc() const { return linked_etc_; }
    // Where it shows its HOME a second time: the home the user database names for root ("" none).
    const std::string &root_home() const { return root_home_; }

    const std::vector<MountStep> &steps() const { return steps_; }
    bool own_proc() const { return own_proc_; }

    // Written by the command: every step done; the overlay refused (its errno); its own /proc refused (its
    // errno, or EPERM where it has no PID namespace of its own: /proc then stays empty).
    mutable volatile int built = 0;
    mutable volatile int overlay_refused = 0;
    mutable volatile int proc_refused = 0;
    // ... the call that failed (a name), at this step (-1: before the first), with its errno; and the errno of a
    // policy's refusal of mount_setattr (the mounts beneath a bind are then not shown).
    mutable const char *volatile failed_call = nullptr;
    mutable volatile int failed_step = -1;
    mutable volatile int failed_errno = 0;
    mutable volatile int setattr_refused = 0;

  private:
    std::vector<MountStep> steps_;
    bool own_proc_ = false;
    long identity_id_ = -1;
    int join_ = -1;
    std::vector<std::string> linked_etc_;
    std::string root_home_;
};

// Runs a plan's steps (a process::PreExec, run by the command in its new mount namespace).
int apply_mounts(const void *plan, unsigned effects);

// The folder `path` (a C string, child-side) bound onto itself read-only, keeping the flags its mount has: 0 or
// -errno.
long seal_read_only(long path);

}  // namespace kesmo::confine
