// What the read-only shell's commands see of the host's file system (the plans are `MountPlan::shell_*`): the
// system folders, the loader's cache and /dev/null, the workspace read-only and noexec, HOME a small tmpfs of
// their own, nothing else; read-only, nosuid and nodev everywhere but HOME. It holds without Landlock: no file of
// the host outside HOME can be written, no device but /dev/null opened, nothing in /proc, /sys, /etc, the home
// folders or the temporary folders reached.
//
// As root, the part that every command shares is built once per process, in a mount namespace of its own kept
// open here: each command joins a copy of it and adds its workspace and HOME, which costs the same however many
// mounts the host has, and makes nothing on the host's disk. It is a cache of the host's tree, made again when
// what it mirrors changes: the host's mounts at or beneath the folders it shows (the host's mount table is
// watched for a change before each command, and the old namespace let go, so that it holds no file system the
// host unmounted), a file it shows alone (the loader's cache) replaced on disk, or a top-level folder it did not
// know. Elsewhere (a host that is not root, whose commands start in a user namespace of their own, a path the
// prepared view cannot show, a kernel or policy that refuses the calls only the prepared view makes) each command
// builds the whole view itself, in the copy of the host's tree its new namespace starts from.
//
// Only a refusal of the view's own steps is remembered, and only where it lasts (`process::lasting_refusal`): a
// policy of the system against a call of the view (its tmpfs, pivot_root, the mount namespace) turns the view off
// for the process (the warning names the call); one that may pass (ENOSPC, ENOMEM, ...) leaves this command
// without it and the next tries again. A step that shows the workspace is the command's own: a workspace the
// process cannot enter fails that command, with the kernel's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/confine.hpp"
#include "core/mount_plan.hpp"

namespace kesmo::confine {

struct PreparedView;

class ShellView {
  public:
    // How the command gets its view: in a copy of the prepared one where there is one, built by itself, or
    // (its steps refused, `refused_call` and `refused_errno` tell how) none.
    enum class Build { prepared, own, none };
    // `workspace` as the command reaches it; its HOME a tmpfs of `bytes` and `inodes`.
    ShellView(const std::string &workspace, uint64_t bytes, uint64_t inodes, Build build = Build::prepared,
              const char *refused_call = nullptr, int refused_errno = 0);
    ~ShellView();
    ShellView(const ShellView &) = delete;
    ShellView &operator=(const ShellView &) = delete;
    // HOME = TMPDIR: a path in the host's temporary folder. In a copy of the prepared view nothing of the host
    // stands there (nothing to make or remove on the host's disk); elsewhere an empty private folder of the host
    // (the command's own mounts cover it, or it is HOME itself where the command has no mount namespace), or ""
    // where it could not be made (`error()`).
    const std::string &home() const { return home_; }
    int error() const { return error_; }
    fs_tree::Failure remove();  // the private folder, with all the command left in it
    // The steps, for the command's new mount namespace (or, where `joins()`, for a copy of the prepared one).
    const MountPlan &plan() const { return plan_; }
    // False where the command gets no mount namespace: a call of the view refused for good in this process, or
    // `Build::none`.
    bool usable() const;
    // After a start that failed as the command ran `plan` (a copy of this one's): true where the command never
    // started for a cause of the view's and may start again as `next` (its own view where the prepared one's
    // calls failed, none where the view's own steps did); false where the failure is the command's own (its
    // workspace). A refusal that lasts is remembered.
    static bool again(const MountPlan &plan, Build &next);
    // The refusal, into the layers the kernel refused for the command.
    void missing(Missing &m) const;

  private:
    std::shared_ptr<const PreparedView> prepared_;  // kept open while the command starts
    int tree_ = -1;                                  // the workspace, detached, for the command to attach
    std::unique_ptr<PrivateDir> dir_;
    std::string home_;
    int error_ = 0;
    MountPlan plan_;
    Build build_;
    const char *refused_call_;  // with `Build::none`: why, for this command only (a refusal that may pass)
    int refused_errno_;
};

}  // namespace kesmo::confine
