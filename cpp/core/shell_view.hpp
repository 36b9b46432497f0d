// What the read-only shell's commands see of the host's file system (the plans are `MountPlan::shell_*`): the
// system folders, the loader's cache and /dev/null, the workspace read-only and noexec, HOME a small tmpfs of
// their own, nothing else; read-only, nosuid and nodev everywhere but HOME. It holds without Landlock: no file of
// the host outside HOME can be written, no device but /dev/null opened, nothing in /proc, /sys, /etc, the home
// folders or the temporary folders reached.
//
// As root, the part that every command shares is built once per process, in a mount namespace of its own kept
// open here (made again when a file it shows alone, the loader's cache, was replaced on disk, or when a command's
// path goes through a top-level folder it did not know): each command joins a copy of it and adds its workspace
// and HOME, which costs the same however many mounts the host has, and makes nothing on the host's disk. Elsewhere (a host that is not root, whose
// commands start in a user namespace of their own, or a path the prepared view cannot show) each command builds
// the whole view itself, in the copy of the host's tree its new namespace starts from. Where a policy of the
// system refuses a call of the view, commands run without it (the warning names the call).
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
    // `workspace` as the command reaches it; its HOME a tmpfs of `bytes` and `inodes`.
    ShellView(const std::string &workspace, uint64_t bytes, uint64_t inodes);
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
    // False where a call of the view was refused before in this process (a policy of this system against it):
    // the command then runs without a mount namespace, and `missing` says why.
    bool usable() const;
    // After a start that failed: whether a call of the view was refused as the command ran `plan` (a copy of
    // this one): the command never started, and can start again without it; it is not tried again in this
    // process.
    static bool refused(const MountPlan &plan);
    // The refusal, into the layers the kernel refused for the command.
    void missing(Missing &m) const;

  private:
    std::shared_ptr<const PreparedView> prepared_;  // kept open while the command starts
    int tree_ = -1;                                  // the workspace, detached, for the command to attach
    std::unique_ptr<PrivateDir> dir_;
    std::string home_;
    int error_ = 0;
    MountPlan plan_;
};

}  // namespace kesmo::confine
