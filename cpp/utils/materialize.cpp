// Writing a snapshot into a directory, all or nothing. Every path is checked, every content encoded and every
// place looked at before anything is made (what stands in the way, what cannot be made, a file that would not
// open for writing, a name too long). Then each file is written beside its place under a name of its own, and
// only once all are written are they renamed into place: a failure found while writing (a full file system, a
// size limit) removes what was made, and one found while renaming also puts back what was renamed. So no file
// is ever truncated or left part-written, and a refused snapshot leaves the directory as it was. In a folder
// that this call made, where nothing stood before, a file is written at its place at once (and removed with
// the folder on failure): a rename is as dear as the write itself.
//
// An old file is swapped out whole (RENAME_EXCHANGE), to be put back or removed; where the file system has no
// such exchange, the new file is renamed over it, and a failure of a later rename can then not put it back.
// A folder that exists, whoever made it, is no obstacle: writers into one directory at once all succeed, the
// last rename of a file winning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/coro.hpp"
#include "core/files.hpp"
#include "core/registry.hpp"
#include "utils/snapshot.hpp"

namespace kesmo::utils {
namespace {

struct Pending {
    nb::object path, content;
    std::string rel;  // the path's lexically confined bytes
    Tree::Target target;
    bool deleted = false, placed = true;  // a deleted entry that can name no file has no place
    std::string_view data;
    Tree::Obstacle obstacle;
    std::string temp;  // the new file beside its place, once written
    // kDirect: written at its place, in a folder made by this call
    enum { kNone, kDirect, kAdded, kSwapped, kReplaced } renamed = kNone;
};

// What stopped the writes: an errno value (or `Tree::kSpecial`), at an entry or at a folder that could not
// be opened or made.
struct Failure {
    int err = 0;
    size_t index = 0;
    bool at_folder = false;
    std::string folder;
};

// Renames the written file to its place in the open folder `dir`: a new name as it is, an old file swapped
// out whole (a name that appeared or went meanwhile is taken as it now is). 0 or an errno value.
int rename_into_place(int dir, Pending &p) {
    const char *temp = p.temp.c_str(), *name = p.target.name.c_str();
    bool existing = p.obstacle.existing;
    int err = 0;
    for (int attempt = 0; attempt < 8; ++attempt, existing = !existing) {
        if (::renameat2(dir, temp, dir, name, existing ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
            if (!existing) {
                p.renamed = Pending::kAdded;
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
                p.renamed = Pending::kSwapped;
                return 0;
            }
            ::renameat2(dir, temp, dir, name, RENAME_EXCHANGE);
            return err;
        }
        err = errno;
        if (err == (existing ? ENOENT : EEXIST)) continue;
        if (err != EINVAL && err != ENOSYS) return err;
        // A file system without these renames: the new file goes over whatever stands there.
        if (::renameat(dir, temp, dir, name) != 0) return errno;
        p.renamed = Pending::kReplaced;
        return 0;
    }
    return err;
}

// Writes `data` as the new file `name` of the open folder `dir`: 0, or an errno value (EEXIST: a file is
// there), with nothing left behind.
int write_in_place(int dir, const char *name, std::string_view data) {
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, data);
    if (::close(fd) != 0 && !err) err = errno;
    if (err) ::unlinkat(dir, name, 0);
    return err;
}

// Writes every file beside its place (or at it, in a folder made here), making the missing folders (listed
// in `made`), then renames them all into place. On failure, what was renamed is put back where it can be;
// the new files are left to `clean_up`.
Failure write_and_rename(Tree &tree, std::vector<Pending> &pending, const std::vector<size_t> &order,
                         std::vector<std::string> &made) {
    Failure failure;
    const std::string *last_dir = nullptr;
    bool made_here = false;  // whether this call made the folder of the files in turn (they come by folder)
    for (size_t i : order) {
        Pending &p = pending[i];
        size_t had = made.size();
        int dir = tree.open_folder(p.target.dir, &made, &failure.folder);
        if (dir < 0) return {errno, i, true, std::move(failure.folder)};
        if (!last_dir || *last_dir != p.target.dir) {
            const std::string &d = p.target.dir;
            made_here = d.empty() ? tree.root_made() : made.size() > had && made.back() == d;
        }
        last_dir = &p.target.dir;
        int err = EEXIST;
        if (made_here && (err = write_in_place(dir, p.target.name.c_str(), p.data)) == 0) {
            p.renamed = Pending::kDirect;
            continue;
        }
        // A file another writer put there meanwhile is replaced like any other.
        if (err == EEXIST)
            err = write_new_file(dir, p.data, p.obstacle.existing ? &p.obstacle.st : nullptr, p.temp);
        if (err) {
            p.temp.clear();
            return {err, i};
        }
    }
    size_t done = 0;
    for (; done < order.size() && !failure.err; ++done) {
        Pending &p = pending[order[done]];
        if (p.renamed == Pending::kDirect) continue;
        int dir = tree.open_folder(p.target.dir, nullptr, &failure.folder);
        if (dir < 0)
            failure = {errno, order[done], true, std::move(failure.folder)};
        else if (int err = rename_into_place(dir, p))
            failure = {err, order[done]};
    }
    if (!failure.err) return failure;
    // Back out in the reverse order: each old file swapped back, each new name given back its own.
    while (done-- > 0) {
        Pending &p = pending[order[done]];
        bool back = p.renamed == Pending::kSwapped || p.renamed == Pending::kAdded;
        int dir = back ? tree.open_folder(p.target.dir) : -1;
        if (dir < 0) continue;
        const char *temp = p.temp.c_str(), *name = p.target.name.c_str();
        if (p.renamed == Pending::kSwapped && ::renameat2(dir, temp, dir, name, RENAME_EXCHANGE) == 0)
            p.renamed = Pending::kNone;
        else if (p.renamed == Pending::kAdded && ::renameat2(dir, name, dir, temp, RENAME_NOREPLACE) == 0)
            p.renamed = Pending::kNone;
    }
    return failure;
}

// Removes what is left beside the files: after success the old files swapped out; after a failure the new
// files, then the folders made (those still empty: another writer may have put files there) and the root's.
void clean_up(Tree &tree, std::vector<Pending> &pending, const std::vector<size_t> &order,
              const std::vector<std::string> &made, bool failed) {
    // A failure may have been the descriptor limit: the folders open are let go to make room.
    if (failed) tree.close_folders();
    for (size_t i : order) {
        Pending &p = pending[i];
        const char *left = nullptr;
        if (failed && p.renamed == Pending::kDirect)
            left = p.target.name.c_str();
        else if (failed ? p.renamed == Pending::kNone : p.renamed == Pending::kSwapped)
            left = p.temp.empty() ? nullptr : p.temp.c_str();
        int dir = left ? tree.open_folder(p.target.dir) : -1;
        if (dir >= 0) ::unlinkat(dir, left, 0);
    }
    if (!failed) return;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        size_t slash = it->rfind('/');
        bool top = slash == std::string::npos;
        int dir = tree.open_folder(top ? "" : it->substr(0, slash));
        if (dir >= 0) ::unlinkat(dir, it->c_str() + (top ? 0 : slash + 1), AT_REMOVEDIR);
    }
    tree.unmake_root();
}

void materialize_code_snapshot(nb::handle snapshot, nb::handle directory) {
    nb::str dir_text = fspath_text(directory);
    nb::object deleted = schema("CodeFileStatus").attr("DELETED");
    nb::str status_name("status"), path_name("path"), content_name("content");
    std::vector<Pending> pending;
    Tree tree(dir_text);
    for (nb::handle entry : snapshot.attr("files")) {
        Pending p;
        p.path = entry.attr(path_name);
        if (is_deleted(entry.attr(status_name), deleted)) {
            // The code no longer has that file: nothing is written, but it still names a place (unless it
            // can name none).
            p.deleted = true;
            std::optional<Tree::Target> target = tree.deleted_place(p.path);
            p.placed = target.has_value();
            if (target) p.target = std::move(*target);
            pending.push_back(std::move(p));
            continue;
        }
        p.rel = lexically_confined(p.path);
        // A link at the file's own place is found below, with what else stands there.
        p.target = tree.place(p.path, p.rel, /*check_file=*/false);
        p.content = entry.attr(content_name);
        if (!is_str(p.content)) raise(PyExc_TypeError, "snapshot file content must be str");
        p.data = utf8(p.content);
        if (tree.too_long(canonical_relative(p.rel))) p.obstacle.err = ENAMETOOLONG;
        pending.push_back(std::move(p));
    }

    // Every reason a write would fail is found first, the errors named as the writes would name them. Opening
    // a FIFO for writing would wait for a reader, and a device or socket is no file of the code. The places
    // are looked at folder by folder, so that a few open folders serve them all.
    if (int err = tree.root_obstacle()) raise_os_error(err, tree.root());
    std::vector<size_t> order;
    for (size_t i = 0; i < pending.size(); ++i)
        if (!pending[i].deleted) order.push_back(i);
    auto by_folder = [&] {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return pending[a].target.dir < pending[b].target.dir; });
    };
    by_folder();
    for (size_t i : order)
        if (!pending[i].obstacle.err) pending[i].obstacle = tree.obstacle(pending[i].target);
    // A link at a file's place: where the interpreter's resolution leads it (out of the root: refused); a
    // link still there is a loop.
    bool relinked = false;
    for (Pending &p : pending) {
        if (p.deleted || p.obstacle.err != Tree::kLink) continue;
        p.target = tree.resolve(p.path, p.rel);
        p.obstacle = tree.obstacle(p.target);
        if (p.obstacle.err == Tree::kLink) p.obstacle.err = ELOOP;
        relinked = true;
    }
    if (relinked) by_folder();
    Clashes clashes;
    for (const Pending &p : pending)
        if (p.placed) clashes.add(p.target.rel(), p.path, p.deleted);
    auto given_path = [&](const Pending &p) { return str_to_path(dir_text) / str_to_path(p.path); };
    for (const Pending &p : pending) {
        const Tree::Obstacle &o = p.obstacle;
        if (o.err == Tree::kSpecial) raise_special_file(tree.full(p.target.rel()));
        if (o.err && o.folder) raise_os_error(o.err, tree.full(p.target.dir));
        if (o.err) raise_os_error(o.err, given_path(p));
    }

    std::string root_failed;
    if (int err = tree.make_root(root_failed)) {
        tree.unmake_root();
        raise_os_error(err, root_failed);
    }
    // Only bytes already taken out of the (immutable) strings are touched here, so other threads may run.
    Failure failure;
    {
        GilReleased unlocked;
        std::vector<std::string> made;
        failure = write_and_rename(tree, pending, order, made);
        clean_up(tree, pending, order, made, failure.err != 0);
    }
    if (!failure.err) return;
    const Pending &p = pending[failure.index];
    if (failure.at_folder) raise_os_error(failure.err, tree.full(failure.folder));
    if (failure.err == Tree::kSpecial) raise_special_file(tree.full(p.target.rel()));
    raise_os_error(failure.err, given_path(p));
}

void add_materialize(nb::module_ &m) {
    def_function(m, "materialize_code_snapshot", &materialize_code_snapshot, nb::arg("snapshot"),
                 nb::arg("directory"));
}

Registration reg(0, &add_materialize);

}  // namespace
}  // namespace kesmo::utils
