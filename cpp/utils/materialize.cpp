// Writing a snapshot into a directory, all or nothing. Every path is checked, every content encoded and every
// place looked at before anything is made (what stands in the way, what cannot be made, a file that would not
// open for writing, a name too long), so that a refused snapshot leaves the directory as it was; the writes
// themselves are writes.cpp's. The host's end waits for a write that has begun (one still writing its files is
// put back, one renaming them in finishes), so that a host leaving while a thread of its writes leaves the
// target with one whole snapshot.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/coro.hpp"
#include "core/files.hpp"
#include "core/gil.hpp"
#include "core/registry.hpp"
#include "utils/snapshot.hpp"
#include "utils/writes.hpp"

namespace kesmo::utils {
namespace {

// The error of a write that stopped at `path` and could not put every place back: it names the places left
// with their new content (a few, and how many more).
[[noreturn]] void raise_left_changed(int err, const std::filesystem::path &path, const std::vector<std::string> &left) {
    std::string text = err == Tree::kSpecial ? "Not a regular file" : std::strerror(err);
    text += " (and the target was left changed: putting it back failed, so ";
    const size_t kNamed = 10;
    for (size_t k = 0; k < left.size() && k < kNamed; ++k) {
        if (k) text += ", ";
        text += utf8(py_repr(path_to_str(left[k])));
    }
    if (left.size() > kNamed) text += " and " + std::to_string(left.size() - kNamed) + " more";
    text += left.size() == 1 ? " holds the snapshot's content)" : " hold the snapshot's content)";
    if (err == Tree::kSpecial) err = EINVAL;
    PyObject *error = PyObject_CallFunction(PyExc_OSError, "isO", err, text.c_str(), path_to_str(path).ptr());
    if (error) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
    raise_python_error();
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
    // Only bytes already taken out of the (immutable) strings are touched here, so other threads may run. On a
    // thread that the interpreter ends meanwhile, the write still finishes, or is put back, before the process ends.
    Outcome out;
    {
        HeldToTheEnd held;
        GilReleased unlocked;
        out = write_files(tree, pending, order, !tree.root_made());
    }
    if (!out.err) return;
    const Pending &p = pending[out.index];
    std::filesystem::path at = out.at_folder ? std::filesystem::path(tree.full(out.folder))
                               : out.err == Tree::kSpecial ? std::filesystem::path(tree.full(p.target.rel()))
                                                          : given_path(p);
    if (!out.left_changed.empty()) {
        std::vector<std::string> left;
        std::sort(out.left_changed.begin(), out.left_changed.end());  // in snapshot order
        for (size_t i : out.left_changed) left.push_back(tree.full(pending[i].target.rel()));
        raise_left_changed(out.err, at, left);
    }
    if (out.err == Tree::kSpecial) raise_special_file(at);
    raise_os_error(out.err, at);
}

void add_materialize(nb::module_ &m) {
    def_function(m, "materialize_code_snapshot", &materialize_code_snapshot, nb::arg("snapshot"),
                 nb::arg("directory"));
}

Registration reg(0, &add_materialize);

}  // namespace
}  // namespace kesmo::utils
