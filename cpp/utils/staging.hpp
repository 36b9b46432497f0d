// The names a snapshot write stages its files under, beside the places they go to, and how a live writer's
// names are told from the leftovers of one that was killed, and both from a user's files.
//
// A call draws a token (16 lowercase hex digits). Its files are ".kesmo-new-<token>-<n>" (n: 0, 1, 2, ...);
// before it stages the first one in a folder, the folder gets ".kesmo-new-<token>.lock", a link to one empty
// file that the call holds an exclusive flock on for its whole length. The lock is taken before the file has any
// name (O_TMPFILE, or a name of its own that no one else's clean-up removes while it is held, renamed once
// held), so a lock that exists is held as long as its writer lives. So wherever a call's files stand, its lock
// stands beside them, and taking that lock tells whether the writer is gone (the kernel lets a killed process's
// locks go) on any file system and from any process, namespace or machine that sees the folder. A call removes
// its links only once its files are gone from the folder.
//
// Nothing else is a writer's: only names of exactly these forms, and only an empty regular lock file and the
// files of its exact token beside it. The next write into a tree removes them once their lock is free, and the
// read-back never takes them for code; a file of any other name or kind (a lock file with something in it, a
// name with more after the number) is the user's, kept and read back like any file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "utils/snapshot.hpp"

namespace kesmo::utils {

// Whether the regular file `name` in the open folder `dir` is a writer's own: an empty lock of the exact form,
// or a staged file of the exact form with its lock beside it (held: a write under way; free: one that ended).
bool is_writers_own(int dir, const char *name);

// The names one call stages files under. Not thread-safe; no interpreter needed.
class Staging {
  public:
    Staging();
    ~Staging();
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;

    // A name for a new file of this call in the tree's folder `key`, the folder marked first as holding this
    // call's files: the folder's descriptor (see `Tree::open_folder`), or -1 with errno set.
    int name_in(Tree &tree, const std::string &key, std::string &name);
    // The folder `key` keeps its mark: a file of this call could not be removed from it.
    void keep(const std::string &key) { kept_.insert(key); }
    // Removes the marks of the folders (but those kept), then lets the lock go.
    void end(Tree &tree);

  private:
    int mark(Tree &tree, const std::string &key);
    std::string lock_name() const;

    uint64_t token_;
    uint64_t next_ = 0;
    // One lock file per file system (and another where one file has as many links as it may take): its
    // descriptor, and the folder its first link stands in.
    struct Lock {
        dev_t dev;
        int fd;
        std::string key;
    };
    std::vector<Lock> locks_;
    std::vector<std::string> marked_;
    std::unordered_set<std::string> marked_set_, kept_;
};

// Removes beneath the tree's root what ended writers left: in each folder holding an empty lock of a writer that
// no one holds any more, its staged files, then its lock; but a place `spared` answers true for (a path relative
// to the root: a file of the snapshot being written, whatever its name). A live writer's files, a name of
// another form, a lock with something in it, a staged name without its lock beside it and a folder this process
// may not read are left alone. Closes the tree's folders first.
void remove_leftovers(Tree &tree, const std::function<bool(const std::string &)> &spared);

}  // namespace kesmo::utils
