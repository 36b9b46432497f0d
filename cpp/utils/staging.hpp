// The names a snapshot write stages its files under, beside the places they go to, and how a live writer's
// names are told from the leftovers of one that was killed.
//
// Every name is ".kesmo-new-" followed by 16 hex digits: the writer's token, drawn for each call (the patch
// editor's new files take the same form). A call's files are ".kesmo-new-<token>-<n>"; before it stages the
// first one in a folder, the folder gets ".kesmo-new-<token>.lock", a link to one empty file that the call holds
// an exclusive flock on for its whole length. So wherever its files stand, the lock stands beside them, and
// taking that lock tells whether the writer is gone (the kernel lets a killed process's locks go) on any file
// system and from any process, namespace or machine that sees the folder. A call removes its links only once
// its files are gone from the folder. The read-back never takes such a name for code, and the next write into
// a tree removes, under the lock, what ended writers left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "utils/snapshot.hpp"

namespace kesmo::utils {

// Whether `name` has the form of a staged name (".kesmo-new-" and 16 hex digits, then anything).
bool is_staging_name(std::string_view name);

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

// Removes beneath the tree's root what ended writers left: in each folder holding the lock of a writer that no
// one holds any more, its staged files, then its lock. What a live writer stages, a name without its lock
// beside it, and a folder this process may not read are left alone. Closes the tree's folders first.
void remove_leftovers(Tree &tree);

}  // namespace kesmo::utils
