// Writing a snapshot into a directory. Every path is checked and every content encoded before the first
// write, so a refused snapshot leaves the directory as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

#include "core/coro.hpp"
#include "core/files.hpp"
#include "core/registry.hpp"
#include "utils/snapshot.hpp"

namespace kesmo::utils {
namespace {

// Writes `data` into a new or truncated `name` under `dir_fd`, never through a link; 0 or an errno.
int write_at(int dir_fd, const char *name, std::string_view data) {
    int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    if (int err = write_all(fd, data)) {
        ::close(fd);
        return err;
    }
    return ::close(fd) < 0 ? errno : 0;
}

[[noreturn]] void refuse_pair(const char *why, nb::handle first, nb::handle second) {
    nb::str message = nb::str(why).format(first, second);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    raise_python_error();
}

// Two entries that land on one file ("a.py" and "./a.py"), or a file that another entry needs as a folder
// ("a" and "a/b"), cannot both be written: the snapshot is refused, naming both paths.
class Clashes {
  public:
    void add(const std::string &rel, nb::handle path) {
        if (auto it = files_.find(rel); it != files_.end())
            refuse_pair("Snapshot file paths {!r} and {!r} name the same file", it->second, path);
        if (auto it = folders_.find(rel); it != folders_.end())
            refuse_pair("Snapshot file path {!r} is a folder of snapshot file path {!r}", path, it->second);
        for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            std::string folder = rel.substr(0, slash);
            if (auto it = files_.find(folder); it != files_.end())
                refuse_pair("Snapshot file path {!r} is a folder of snapshot file path {!r}", it->second, path);
            folders_.emplace(std::move(folder), path);
        }
        files_.emplace(rel, path);
    }

  private:
    std::unordered_map<std::string, nb::handle> files_, folders_;
};

void materialize_code_snapshot(nb::handle snapshot, nb::handle directory) {
    nb::str dir_text = fspath_text(directory);
    nb::object deleted = schema("CodeFileStatus").attr("DELETED");
    nb::str status_name("status"), path_name("path"), content_name("content");
    struct Pending {
        Tree::Target target;
        nb::object path, content;
        std::string_view data;
    };
    std::vector<Pending> pending;
    Tree tree(real_path(dir_text));
    Clashes clashes;
    for (nb::handle entry : snapshot.attr("files")) {
        if (is_deleted(entry.attr(status_name), deleted)) continue;  // the code no longer has that file
        nb::object path = entry.attr(path_name);
        std::string rel = lexically_confined(path);
        Tree::Target target = tree.place(path, rel);
        nb::object content = entry.attr(content_name);
        if (!is_str(content)) raise(PyExc_TypeError, "snapshot file content must be str");
        std::string_view data = utf8(content);
        pending.push_back({std::move(target), std::move(path), std::move(content), data});
        clashes.add(pending.back().target.rel(), pending.back().path);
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
    raise_os_error(failure.err, str_to_path(dir_text) / str_to_path(p.path));
}

void add_materialize(nb::module_ &m) {
    def_function(m, "materialize_code_snapshot", &materialize_code_snapshot, nb::arg("snapshot"),
                 nb::arg("directory"));
}

Registration reg(0, &add_materialize);

}  // namespace
}  // namespace kesmo::utils
