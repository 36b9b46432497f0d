// Whole folder trees handled through descriptors: visited, removed, or copied.
// The walk never follows a symbolic link, keeps one folder open at a time (however deep the tree: a path
// longer than PATH_MAX or thousands of levels costs no recursion and no descriptor per level) and climbs back
// through "..", checking that it lands in the folder it came from. Nothing here touches Python.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kesmo::fs_tree {

// Where a walk stopped: an errno value and the path it could not handle (empty when all went well).
struct Failure {
    int err = 0;
    std::string path;
    explicit operator bool() const { return err != 0; }
};

// Called for each entry beneath the root of `walk`, a folder before its contents: the open folder that holds
// it, its name, its path relative to the root and its kind as a `d_type` (DT_DIR, DT_REG, DT_LNK, ...; never
// DT_UNKNOWN). Returns 0 to go on (into a folder too), `kLeaveOut` to pass over a folder's contents, or an
// errno value that ends the walk.
using Visit = std::function<int(int dir, const char *name, const std::string &rel, unsigned char type)>;
inline constexpr int kLeaveOut = -1;
// Called for each folder the walk went into, once its contents are done, from the open folder that holds it:
// its name and its path relative to the root. Returns 0, or an errno value that ends the walk.
using Leave = std::function<int(int parent, const char *name, const std::string &rel)>;

// Visits everything beneath `root` (a folder gone before it is entered is passed over), and leaves each folder
// through `leave` where one is given. Given `root_fd` (the root already open, O_PATH will do), the walk starts
// there and `root` only names it in failures.
Failure walk(const std::string &root, const Visit &visit, int root_fd = -1, const Leave &leave = nullptr);

// Removes everything beneath `root`, and `root` itself unless `keep_root`. A missing root is no failure.
Failure remove(const std::string &root, bool keep_root = false);

// Gives every folder beneath `root` mode 0755 and every regular file 0644, or 0755 where its owner may run it,
// whatever the umask they were made under, where the file system keeps modes (`root` itself, links and other kinds
// are left as they are): for a private tree that another uid is to read beneath its closed top. Nothing else may
// change the tree meanwhile.
Failure give_reader_modes(const std::string &root);

// Copies `root` and everything beneath it into the open folder `dest` (whose own mode and times become the
// root's): folders, regular files and symbolic links (as links), each owned by uid/gid with its mode and
// times; FIFOs, devices and sockets are left out. Returns where it stopped (ENOSPC: the destination is full).
// With `source` (the root already open, O_PATH will do: e.g. seen through a mount that updates no access
// time), that is read, and `root` only names it.
Failure copy(const std::string &root, int dest, uid_t uid, gid_t gid, int source = -1);

}  // namespace kesmo::fs_tree
