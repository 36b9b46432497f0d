// What a cache kept for the host's life (the shell's prepared view, the check's links into /etc) needs to follow the
// host's mounts: the mounts it mirrors, as a text to compare, and a watch that tells, at no cost, when to compare.
#pragma once

#include <string>
#include <vector>

namespace kesmo::confine {

// The host's mounts at, beneath or above one of `paths` (the root's too), each as its id, device, root and mount
// point: a mount made, replaced or removed there changes the text. "" where the mount table cannot be read.
std::string mounts_of(const std::vector<std::string> &paths);

// The host's mount table, kept open: a poll of it tells that a mount was made, moved or removed in the host's mount
// namespace since the last poll (the kernel's own mark: no read, no cost). The kernel keeps that mark per open file,
// so each cache keeps a watch of its own, used under the cache's lock; and a forked child shares its parent's open
// file, whichever of them polled first would take the change from the other: the child (told by its owner's lock,
// `forked`) opens its own at its next use and takes a change as possible once, for one its parent had not yet taken.
class MountWatch {
  public:
    // The table open in this process; false where it cannot be opened.
    bool open();
    // Whether a mount may have changed since the last call (`open` first).
    bool moved();
    void forked() { forked_ = true; }

  private:
    int table_ = -1;
    bool forked_ = false;
    bool unseen_ = false;  // a change may have come before this process opened its own
};

}  // namespace kesmo::confine
