// What a child sees of the file system: steps run by its supervisor in a mount namespace of its own, before
// the command starts (raw system calls only, see `kesmo::process`). Two plans are built here:
// - the shell's: the host's tree with a few folders remounted with extra flags and /proc hidden;
// - the check script's own root: an empty tmpfs of bounded size holding read-only binds of the system
//   folders, a few files of /etc, a minimal /dev, the private folder and the workspace seen through an
//   overlay whose writes land in that tmpfs; `pivot_root` into it, nothing else of the host left in view.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kesmo::confine {

// What the check's own root shows of the host, read-only: the system folders; the files of /etc that programs
// need to start and to name users, time zones and certificates (nothing that holds a secret: no shadow, no
// private keys, no package managers' settings); a few devices.
inline constexpr const char *kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"};
inline constexpr const char *kEtcEntries[] = {
    "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime", "/etc/timezone",
    "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/os-release", "/etc/mime.types",
    "/etc/alternatives", "/etc/ssl/certs", "/etc/ssl/openssl.cnf"};
inline constexpr const char *kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};
// Where package managers keep their settings and registry tokens: masked inside /usr.
inline constexpr const char *kMaskedFolder = "/usr/local/etc";

struct MountStep {
    enum Kind { kBind, kHideProc, kTmpfs, kMkdir, kFile, kSymlink, kOverlay, kReadOnly, kPivot } kind;
    std::string path;         // the mount point, folder, file or link made
    std::string source;       // kBind: what is bound (also kOverlay's fallback); kSymlink: the link's text
    std::string options;      // kTmpfs, kOverlay: the file system's options
    unsigned long flags = 0;  // mount flags (for a bind: remounted onto it, keeping those it has)
    unsigned mode = 0;        // kMkdir: permission bits
    long uid = -1, gid = -1;  // kMkdir: the owner (-1: left as made)
    bool recursive = true;    // kBind: with the mounts beneath
};

class MountPlan {
  public:
    // `path` bound onto itself and remounted with `flags` added (MS_RDONLY, MS_NOEXEC, ...).
    void remount(const std::string &path, unsigned long flags);
    // An empty read-only tmpfs over /proc: no other process's /proc.
    void hide_proc();

    // The check's own root, built in its private folder `scratch` (which the new tmpfs covers, up to
    // `scratch_bytes`), where the same path is its HOME: that and the workspace (overlay) writable by uid/gid.
    // With `user_namespace`, the overlay keeps its bookkeeping in user extended attributes (what an
    // unprivileged mount may write).
    static MountPlan own_root(const std::string &scratch, const std::string &workspace, uid_t uid, gid_t gid,
                              uint64_t scratch_bytes, bool user_namespace);

    const std::vector<MountStep> &steps() const { return steps_; }

    // Written by the supervisor: every step done (with the overlay in place, or its fallback bind).
    mutable volatile int built = 0;
    mutable volatile int overlay_refused = 0;

  private:
    std::vector<MountStep> steps_;
};

// Runs a plan's steps (a process::PreExec, run in the supervisor of a new mount namespace).
int apply_mounts(const void *plan);

}  // namespace kesmo::confine
