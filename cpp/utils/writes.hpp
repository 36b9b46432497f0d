// Writing a checked snapshot's files into place, all or nothing (see writes.cpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "utils/snapshot.hpp"

namespace kesmo::utils {

// One file entry of the snapshot being written: what the checks found, then what the write did at its place.
struct Pending {
    nb::object path, content;
    std::string rel;  // the path's lexically confined bytes
    Tree::Target target;
    bool deleted = false, placed = true;  // a deleted entry that can name no file has no place
    std::string_view data;
    Tree::Obstacle obstacle;

    // Filled by `write_files`, without the interpreter.
    bool existing = false;  // a regular file stands at the place: it is replaced, and `like` is what it had
    FileAttributes like;
    std::string temp;  // this call's own name beside the place, while it holds a file
    dev_t dev = 0;     // the file this call made
    ino_t ino = 0;
    bool synced = false;  // its data is on the disk
    enum State {
        kNone,
        kSame,      // the place already holds the content: left untouched
        kDirect,    // written at its place, in a folder this call made
        kStaged,    // a file of this call's stands at `temp` (to be renamed in, or removed)
        kAdded,     // renamed to a free place
        kSwapped,   // exchanged with the old file, which stands at `temp`
        kReplaced,  // renamed over the old file, which is gone (no exchange on this file system)
    } state = kNone;
};

// How a write ended: 0, or an errno value (or `Tree::kSpecial`) at an entry or at a folder that could not be
// opened or made; and the entries whose place could not be put back as it was (they hold their new content).
struct Outcome {
    int err = 0;
    size_t index = 0;
    bool at_folder = false;
    std::string folder;
    std::vector<size_t> left_changed;
};

// Writes the entries `order` (sorted by folder) of `pending` beneath the tree's open root; with `clean`, first
// removes the leftovers of ended writers there. All or nothing: on failure, what was changed is put back (but
// `left_changed`) and nothing of this call's is left. Any thread, without the interpreter.
Outcome write_files(Tree &tree, std::vector<Pending> &pending, const std::vector<size_t> &order, bool clean);

}  // namespace kesmo::utils
