// An identity that owns nothing on the host, for a child of a root host: a uid and gid of its own drawn at random
// from a range no account or file of the host uses, never one that a child of this process holds already. The
// simulator check runs as one (the root of a user namespace of its own); a shell command takes one where neither
// its own view nor Landlock bounds what it may write.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/fs_tree.hpp"

namespace kesmo::confine {

// 2^24 ids from 0x70000000.
inline constexpr long kOwnIdBase = 0x70000000;
inline constexpr long kOwnIdCount = 1L << 24;

// Whether the id map `map` (/proc/self/uid_map, gid_map) maps every id of [first, first + count).
bool ids_mapped(const char *map, unsigned long first, unsigned long count);

// Whether this user namespace maps the whole range, uids and gids (a container may map only a few): read once.
bool own_ids_mapped();

// An id of its own while the object lives (where `wanted`; else none).
class OwnId {
  public:
    explicit OwnId(bool wanted);
    ~OwnId();
    OwnId(const OwnId &) = delete;
    OwnId &operator=(const OwnId &) = delete;
    long id() const { return id_; }  // -1: none

  private:
    long id_ = -1;
};

// Read and search on one folder for such an identity while the object lives, where it lacks them: an entry of the
// folder's access ACL (user:<id>:r-x, nothing more: not write, not the files inside, which it reads by their
// mode, not a default for new files), the folder's mode and ACL as they were once no such grant of this process is
// left on it. Made only on a folder of the host's own uid that has no access ACL of another's making; `made()`
// false elsewhere, and where its file system keeps no ACL.
class FolderGrant {
  public:
    FolderGrant(const std::string &folder, long id);
    ~FolderGrant();
    FolderGrant(const FolderGrant &) = delete;
    FolderGrant &operator=(const FolderGrant &) = delete;
    bool made() const { return made_; }

  private:
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    long id_;
    bool made_ = false;
};

// The folders every user may write on common hosts, that such an identity may write where it has neither a view
// of its own nor Landlock: the host's temporary folder, /tmp, /var/tmp, /dev/shm, /run/lock, /dev/mqueue.
// Removes what `id` left in them once none of its processes is left: each entry it owns, there or in a folder
// beneath reached through such folders only: a folder of its own, or one that every user may write and none may
// empty of another's entries (sticky). A folder of its own goes once emptied of its entries; one that holds an
// entry of another uid stays. Links are removed, never followed; nothing another uid owns is touched. (A sticky
// folder beneath a folder not open to all is not reached: finding it would mean walking every folder every user
// may search, of any owner.) What could not be removed, if anything.
fs_tree::Failure remove_left(long id);

}  // namespace kesmo::confine
