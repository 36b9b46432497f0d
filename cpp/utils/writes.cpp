// Writing a checked snapshot's files into place, all or nothing, keeping what a write in place kept.
//
// Each file is written beside its place under a name of this call's own (staging.hpp) and renamed in only once
// all are written: a failure found while writing (a full file system, a size limit) removes what was made, and
// one found while renaming also puts back what was renamed. A file that replaces another is made open to its
// writer alone, filled, then given the old file's owner, group, extended attributes, ACL and mode, and its data
// is on the disk before the swap, so that after a power loss the place holds the old or the new content whole.
// A file that already holds its content is left untouched. In a folder that this call made, where nothing
// stood before, a file is written at its place at once (a rename is as dear as the write itself).
//
// An old file is swapped out whole (RENAME_EXCHANGE), to be put back or removed; where the file system has no
// such exchange, the new file is renamed over it, and a failure of a later rename can then not put it back: the
// caller is told which places keep their new content. A folder that exists, whoever made it, is no obstacle:
// writers into one directory at once all succeed, the last rename of a file winning; and one writer never
// removes or renames away what another placed: each step back first checks (or moves aside and checks) that
// the file at the place is the one this call made.
//
// The folders are not synced after the renames: a swap and the removal of the old file reach the disk in their
// order, so after a power loss a place holds the old content or the new one, whole, and at worst a staged name
// of this call's is left, which the next write removes.
#include "utils/writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/gil.hpp"
#include "utils/staging.hpp"

namespace kesmo::utils {
namespace {

void identify(int fd, Pending &p) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        p.dev = st.st_dev;
        p.ino = st.st_ino;
    }
}

// Whether `name` in the open folder `dir` is the file this call made for `p`.
bool is_ours(int dir, const char *name, const Pending &p) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == p.dev && st.st_ino == p.ino;
}

// Writes the file new at its place in the open folder `dir`, which this call made: 0, or an errno value
// (EEXIST: another writer put a file there meanwhile), with nothing left behind.
int write_at_place(int dir, Pending &p) {
    const char *name = p.target.name.c_str();
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    identify(fd, p);
    int err = write_all(fd, p.data);
    if (::close(fd) != 0 && !err) err = errno;
    if (err && is_ours(dir, name, p)) ::unlinkat(dir, name, 0);
    if (!err) p.state = Pending::kDirect;
    return err;
}

// Whether the open file `fd` holds exactly `data`, read a piece at a time into `buffer` (up to the first
// difference).
bool holds(int fd, std::string_view data, std::string &buffer) {
    buffer.resize(1 << 16);
    for (size_t done = 0;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 && done == data.size();
        size_t got = static_cast<size_t>(n);
        if (got > data.size() - done || std::memcmp(buffer.data(), data.data() + done, got) != 0) return false;
        done += got;
    }
}

// Looks at the file the place holds now, in the open folder `dir`: what it has, to be kept, and whether it
// already holds the content (then it is left as it is). A file gone since, or swapped for something else, is
// left to the renames. 0, or the errno of a read that failed.
int look_at_old(int dir, Pending &p, std::string &buffer) {
    p.like.st = p.obstacle.st;
    bool readable;
    int fd = open_to_look_at(dir, p.target.name.c_str(), readable);
    if (fd < 0) {
        if (errno == ENOENT) p.existing = false;
        return 0;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (!err && S_ISREG(st.st_mode)) {
        p.like.st = st;
        if (readable && static_cast<size_t>(st.st_size) == p.data.size() && holds(fd, p.data, buffer))
            p.state = Pending::kSame;
        else
            err = read_xattrs(fd, p.like);
    }
    ::close(fd);
    return err;
}

// Writes the file under a name of this call's beside its place: open to its writer alone when it replaces a
// file (it gets that file's attributes in `settle`), else with the mode a new file gets there. 0 or an errno,
// with nothing left behind.
int stage(Tree &tree, Staging &staging, Pending &p) {
    int dir = staging.name_in(tree, p.target.dir, p.temp);
    if (dir < 0) return errno;
    const char *temp = p.temp.c_str();
    int fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, p.existing ? 0600 : 0666);
    if (fd < 0) return errno;
    identify(fd, p);
    int err = write_all(fd, p.data);
    // The data of a file that replaces another starts for the disk now; `settle` waits for it.
    if (!err && p.existing) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0 && !err) err = errno;
    if (err)
        ::unlinkat(dir, temp, 0);
    else
        p.state = Pending::kStaged;
    return err;
}

// Makes the staged file in the open folder `dir` ready to replace another: the old file's attributes (when it
// was there at the look), and its data on the disk. 0 or an errno.
int settle(int dir, Pending &p) {
    int fd = ::openat(dir, p.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = p.existing ? give_attributes(fd, p.like) : 0;
    if (!err && ::fdatasync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    p.synced = !err;
    return err;
}

// Renames the staged file to its place in the open folder `dir`: a new name as it is, an old file swapped out
// whole (a name that appeared or went meanwhile is taken as it now is). 0 or an errno value.
int rename_into_place(int dir, Pending &p) {
    const char *temp = p.temp.c_str(), *name = p.target.name.c_str();
    bool existing = p.existing;
    int err = 0;
    for (int attempt = 0; attempt < 8; ++attempt, existing = !existing) {
        if (existing && !p.synced && (err = settle(dir, p)) != 0) return err;
        if (::renameat2(dir, temp, dir, name, existing ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
            if (!existing) {
                p.state = Pending::kAdded;
                return 0;
            }
            // Only a regular file is replaced: anything else swapped in since the look goes back.
            struct stat st {};
            err = ::fstatat(dir, temp, &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno
                  : S_ISREG(st.st_mode)                             ? 0
                  : S_ISDIR(st.st_mode)                             ? EISDIR
                  : S_ISLNK(st.st_mode)                             ? ELOOP
                                                                    : Tree::kSpecial;
            if (!err) {
                p.state = Pending::kSwapped;
                return 0;
            }
            ::renameat2(dir, temp, dir, name, RENAME_EXCHANGE);
            return err;
        }
        err = errno;
        if (err == (existing ? ENOENT : EEXIST)) continue;
        if (err != EINVAL && err != ENOSYS) return err;
        // A file system without these renames: the new file goes over whatever stands there.
        if (!p.synced && (err = settle(dir, p)) != 0) return err;
        if (::renameat(dir, temp, dir, name) != 0) return errno;
        p.state = Pending::kReplaced;
        return 0;
    }
    return err;
}

// Puts back what this call changed at the place; false where it could not (the place then keeps this call's
// file). Whatever it moves is checked to be this call's: another writer's file that stands there since is left
// there (or put back there).
bool put_back(Tree &tree, Staging &staging, Pending &p) {
    if (p.state != Pending::kSwapped && p.state != Pending::kAdded && p.state != Pending::kDirect)
        return p.state != Pending::kReplaced;
    int dir = tree.open_folder(p.target.dir);
    if (dir < 0) return false;
    const char *name = p.target.name.c_str();
    if (p.state == Pending::kSwapped) {
        // The old file back; what comes out must be this call's, else it goes back in (and the old file, which
        // that other writer replaced, goes).
        if (::renameat2(dir, p.temp.c_str(), dir, name, RENAME_EXCHANGE) != 0) return false;
        if (!is_ours(dir, p.temp.c_str(), p) && ::renameat2(dir, p.temp.c_str(), dir, name, RENAME_EXCHANGE) != 0)
            return false;
        p.state = Pending::kStaged;
        return true;
    }
    if (p.state == Pending::kDirect) {
        // Removed if it is still this call's file (another writer may have replaced it since).
        p.state = Pending::kNone;
        return !is_ours(dir, name, p) || ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
    }
    // A new name: what stands there moved back to this call's name, and removed if it is this call's file.
    if (::renameat2(dir, name, dir, p.temp.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != ENOENT) return false;
        p.state = Pending::kNone;  // gone already
        return true;
    }
    p.state = Pending::kStaged;
    if (is_ours(dir, p.temp.c_str(), p)) return true;
    // Another writer's file: back to its place.
    p.state = Pending::kNone;
    if (::renameat2(dir, p.temp.c_str(), dir, name, RENAME_NOREPLACE) == 0) return true;
    staging.keep(p.target.dir);
    return false;
}

}  // namespace

Outcome write_files(Tree &tree, std::vector<Pending> &pending, const std::vector<size_t> &order, bool clean) {
    Outcome out;
    if (clean) {
        // The snapshot's own files are no leftovers, whatever their names.
        std::unordered_set<std::string> places;
        auto spared = [&](const std::string &rel) {
            if (places.empty())
                for (const Pending &p : pending)
                    if (p.placed) places.insert(p.target.rel());
            return places.count(rel) > 0;
        };
        remove_leftovers(tree, spared);
    }
    Staging staging;
    std::vector<Tree::Made> made;
    auto fail = [&](int err, size_t index) {
        out.err = err;
        out.index = index;
    };
    auto fail_at_folder = [&](size_t index) {
        out = {errno, index, true, std::move(out.folder), {}};
    };

    // Every file written, in a folder made here at its place, else beside it.
    const std::string *last_dir = nullptr;
    bool made_here = false;  // whether this call made the folder of the files in turn (they come by folder)
    std::string buffer;
    for (size_t i : order) {
        Pending &p = pending[i];
        if (interpreter_gone()) {  // stopped and put back (the process's end waits for that)
            fail(ECANCELED, i);
            break;
        }
        p.existing = p.obstacle.existing;
        size_t had = made.size();
        int dir = tree.open_folder(p.target.dir, &made, &out.folder);
        if (dir < 0) {
            fail_at_folder(i);
            break;
        }
        if (!last_dir || *last_dir != p.target.dir) {
            const std::string &d = p.target.dir;
            made_here = d.empty() ? tree.root_made() : made.size() > had && made.back().dir == d;
        }
        last_dir = &p.target.dir;
        int err = EEXIST;
        if (made_here && (err = write_at_place(dir, p)) == 0) continue;
        // A file another writer put there meanwhile is replaced like any other.
        if (err == EEXIST) err = p.existing ? look_at_old(dir, p, buffer) : 0;
        if (!err && p.state != Pending::kSame) err = stage(tree, staging, p);
        if (err) {
            fail(err, i);
            break;
        }
    }
    // The files that replace others made ready, all before the first swap (their data went for the disk while
    // the others were written); then every file renamed in.
    for (size_t k = 0; !out.err && k < order.size(); ++k) {
        Pending &p = pending[order[k]];
        if (p.state != Pending::kStaged || !p.existing) continue;
        if (interpreter_gone()) {
            fail(ECANCELED, order[k]);
            break;
        }
        int dir = tree.open_folder(p.target.dir, nullptr, &out.folder);
        if (dir < 0)
            fail_at_folder(order[k]);
        else if (int err = settle(dir, p))
            fail(err, order[k]);
    }
    for (size_t k = 0; !out.err && k < order.size(); ++k) {
        Pending &p = pending[order[k]];
        if (p.state != Pending::kStaged) continue;
        int dir = tree.open_folder(p.target.dir, nullptr, &out.folder);
        if (dir < 0)
            fail_at_folder(order[k]);
        else if (int err = rename_into_place(dir, p))
            fail(err, order[k]);
    }

    // On failure, everything changed is put back in the reverse order; what was made, or swapped out on
    // success, is removed. A failure may have been the descriptor limit: the folders open are let go first.
    if (out.err) {
        tree.close_folders();
        for (size_t k = order.size(); k-- > 0;)
            if (!put_back(tree, staging, pending[order[k]])) out.left_changed.push_back(order[k]);
    }
    for (size_t i : order) {
        Pending &p = pending[i];
        bool remove = p.state == Pending::kSwapped || (out.err && p.state == Pending::kStaged);
        int dir = remove ? tree.open_folder(p.target.dir) : -1;
        if (remove && (dir < 0 || ::unlinkat(dir, p.temp.c_str(), 0) != 0)) staging.keep(p.target.dir);
    }
    staging.end(tree);
    if (out.err) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) tree.remove_made(*it);
        tree.unmake_root();
    }
    return out;
}

}  // namespace kesmo::utils
