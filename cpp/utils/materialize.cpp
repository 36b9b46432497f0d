// Writing a snapshot into a directory. Every path is checked, every content encoded and every place
// looked at before the first write (what stands in the way, what cannot be made, names and paths too long),
// so a refused snapshot leaves the directory as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/coro.hpp"
#include "core/files.hpp"
#include "core/registry.hpp"
#include "utils/snapshot.hpp"

namespace kesmo::utils {
namespace {

// Writes `data` into a new or truncated `name` under `dir_fd`, never through a link and never into
// anything but a regular file: 0, an errno, or -1 when something else stands there (the look before the
// writes found none, so one was swapped in since; it is neither waited on nor written).
int write_at(int dir_fd, const char *name, std::string_view data) {
    int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return errno == ENXIO ? -1 : errno;  // a FIFO without a reader, or a socket
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? -1 : write_all(fd, data);
    if (err) {
        ::close(fd);
        return err;
    }
    return ::close(fd) < 0 ? errno : 0;
}

void materialize_code_snapshot(nb::handle snapshot, nb::handle directory) {
    nb::str dir_text = fspath_text(directory);
    nb::object deleted = schema("CodeFileStatus").attr("DELETED");
    nb::str status_name("status"), path_name("path"), content_name("content");
    struct Pending {
        Tree::Target target;
        nb::object path, content;
        std::string_view data;
        bool too_long;
    };
    std::vector<Pending> pending;
    Tree tree(real_path(dir_text));
    Clashes clashes;
    for (nb::handle entry : snapshot.attr("files")) {
        nb::object path = entry.attr(path_name);
        if (is_deleted(entry.attr(status_name), deleted)) {
            // The code no longer has that file: nothing is written, but it still names a place (unless it
            // can name none).
            if (std::optional<Tree::Target> target = tree.deleted_place(path))
                clashes.add(target->rel(), path, /*deleted=*/true);
            continue;
        }
        std::string rel = lexically_confined(path);
        Tree::Target target = tree.place(path, rel);
        nb::object content = entry.attr(content_name);
        if (!is_str(content)) raise(PyExc_TypeError, "snapshot file content must be str");
        std::string_view data = utf8(content);
        bool too_long = tree.too_long(canonical_relative(rel));
        pending.push_back({std::move(target), std::move(path), std::move(content), data, too_long});
        clashes.add(pending.back().target.rel(), pending.back().path, /*deleted=*/false);
    }
    // Every reason a write would fail is found first, the errors named as the writes would name them. Opening
    // a FIFO for writing would wait for a reader, and a device or socket is no file of the code.
    if (int err = tree.root_obstacle()) raise_os_error(err, tree.root());
    auto given_path = [&](const Pending &p) { return str_to_path(dir_text) / str_to_path(p.path); };
    for (const Pending &p : pending) {
        Tree::Obstacle o = p.too_long ? Tree::Obstacle{ENAMETOOLONG, false} : tree.obstacle(p.target);
        if (o.err == Tree::kSpecial) raise_special_file(tree.full(p.target.rel()));
        if (o.err && o.folder) raise_os_error(o.err, tree.full(p.target.dir));
        if (o.err) raise_os_error(o.err, given_path(p));
    }
    tree.create_root();

    // Only bytes already taken out of the (immutable) strings are touched here, so other threads may run.
    struct Failure {
        int err = 0;
        size_t index = 0;
        bool folder = false;
    } failure;
    {
        nb::gil_scoped_release unlocked;
        for (size_t i = 0; i < pending.size() && !failure.err; ++i) {
            const Pending &p = pending[i];
            bool owned = false;
            int dir_fd = tree.open_folder(p.target.dir, /*create=*/true, owned);
            if (dir_fd < 0) {
                failure = {errno, i, true};
                break;
            }
            if (int err = write_at(dir_fd, p.target.name.c_str(), p.data)) failure = {err, i, false};
            if (owned) ::close(dir_fd);
        }
    }
    if (!failure.err) return;
    const Pending &p = pending[failure.index];
    if (failure.folder) raise_os_error(failure.err, tree.full(p.target.dir));
    if (failure.err < 0) raise_special_file(tree.full(p.target.rel()));
    raise_os_error(failure.err, given_path(p));
}

void add_materialize(nb::module_ &m) {
    def_function(m, "materialize_code_snapshot", &materialize_code_snapshot, nb::arg("snapshot"),
                 nb::arg("directory"));
}

Registration reg(0, &add_materialize);

}  // namespace
}  // namespace kesmo::utils
