// Whole folder trees handled through descriptors: visited, removed, or handed to another owner and given back.
// The walk never follows a symbolic link, keeps one folder open at a time (however deep the tree: a path
// longer than PATH_MAX or thousands of levels costs no recursion and no descriptor per level) and climbs back
// through "..", checking that it lands in the folder it came from. Nothing here touches Python.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <unordered_map>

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

// Visits everything beneath `root` (a folder gone before it is entered is passed over).
Failure walk(const std::string &root, const Visit &visit);

// Removes everything beneath `root`, and `root` itself unless `keep_root`. A missing root is no failure.
Failure remove(const std::string &root, bool keep_root = false);

// The owners a tree had before `hand_over`, by path relative to its root ("" for the root itself).
using Owners = std::unordered_map<std::string, std::pair<uid_t, gid_t>>;

// Gives `root` and everything beneath it to uid/gid (symbolic links themselves, never their targets; a file
// with more than one name not at all), recording in `previous` whom each entry belonged to.
Failure hand_over(const std::string &root, uid_t uid, gid_t gid, Owners &previous);

// Gives every entry recorded in `previous` back to its owner; entries made since keep theirs.
Failure give_back(const std::string &root, const Owners &previous);

}  // namespace kesmo::fs_tree
