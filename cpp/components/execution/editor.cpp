// The workspace apply-patch editor: the object that the SDK's apply-patch tool hands every file operation of
// the editing agent to. It confines each path to the workspace root and applies the operation's diff with
// the SDK's `apply_diff`.
//
// Confinement resolves paths exactly like the host's `Path.resolve()` (non-strict, following symbolic links
// whether or not they dangle), so a link inside the workspace that points outside is refused even when its
// target does not exist yet. The file operations then walk from the root one directory at a time without
// following any symbolic link: what was confined is what gets written or removed, even if the tree changes
// between the check and the write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/frame.hpp"
#include "core/files.hpp"
#include "core/gil.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::components {
namespace {

namespace nb = nanobind;

// ---- path resolution, as the host's posixpath.realpath and Path.resolve do it ---------------------------
// Paths are handled as file-system bytes; "/" and "." are ASCII, so splitting bytes splits the text alike.

std::string join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

// posixpath.split: the head loses its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split(const std::string &path) {
    size_t i = path.rfind('/');
    i = (i == std::string::npos) ? 0 : i + 1;
    std::string head = path.substr(0, i), tail = path.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return {head, tail};
}

// posixpath.normpath.
std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    std::string_view initial = slashes == 0 ? "" : (slashes == 2 ? "//" : "/");
    std::vector<std::string_view> comps;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view comp = path.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp != ".." || (initial.empty() && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
            comps.push_back(comp);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
    }
    std::string out(initial);
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) out += '/';
        out += comps[i];
    }
    return out.empty() ? "." : out;
}

[[noreturn]] void raise_symlink_loop(const std::string &path) {
    nb::str text = py_repr(path_to_str(path));
    raise(PyExc_RuntimeError, "Symlink loop from " + std::string(utf8(text)));
}

class Resolver {
  public:
    // posixpath._joinrealpath (non-strict). Returns the path and whether it resolved without a loop.
    std::pair<std::string, bool> join_realpath(std::string path, std::string_view rest, int depth) {
        // The host would hit its recursion limit on a chain this long; never overflow the C stack.
        if (depth > 1000) raise(PyExc_RecursionError, "maximum recursion depth exceeded");
        if (!rest.empty() && rest.front() == '/') {
            rest.remove_prefix(1);
            path = "/";
        }
        while (!rest.empty()) {
            size_t cut = rest.find('/');
            std::string_view name = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                if (!path.empty()) {
                    auto [head, tail] = split(path);
                    path = tail == ".." ? join(join(head, ".."), "..") : head;
                } else {
                    path = "..";
                }
                continue;
            }
            std::string newpath = join(path, name);
            struct stat st;
            bool is_link = ::lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            if (!is_link) {
                path = std::move(newpath);
                continue;
            }
            auto seen_it = seen_.find(newpath);
            if (seen_it != seen_.end()) {
                if (seen_it->second) {
                    path = *seen_it->second;
                    continue;
                }
                return {join(newpath, rest), false};  // a loop: the rest stays as it is
            }
            seen_[newpath] = std::nullopt;
            auto [resolved, ok] = join_realpath(std::move(path), read_link(newpath), depth + 1);
            if (!ok) return {join(resolved, rest), false};
            seen_[newpath] = resolved;
            path = std::move(resolved);
        }
        return {path, true};
    }

  private:
    static std::string read_link(const std::string &path) {
        std::string buf(256, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) {
                int err = errno;
                if (err == ELOOP) raise_symlink_loop(path);
                raise_os_error(err, path);
            }
            if (static_cast<size_t>(n) < buf.size()) {
                buf.resize(static_cast<size_t>(n));
                return buf;
            }
            buf.resize(buf.size() * 2);
        }
    }

    std::map<std::string, std::optional<std::string>, std::less<>> seen_;
};

std::string current_dir() {
    nb::object cwd = import("os").attr("getcwd")();
    return str_to_path(cwd).native();
}

// `Path(path).resolve()` without strictness: absolute, normalized, every existing symbolic link followed
// (dangling ones too); a symbolic-link loop raises RuntimeError like the host's.
std::string resolve(const std::string &path) {
    refuse_embedded_null(path);
    Resolver resolver;
    std::string s = resolver.join_realpath("", path, 0).first;
    if (s.empty() || s.front() != '/') s = join(current_dir(), s);
    s = normpath(s);
    struct stat st;
    if (::stat(s.c_str(), &st) != 0 && errno == ELOOP) raise_symlink_loop(s);
    return s;
}

// The components of an absolute normalized path ("/" has none).
std::vector<std::string> parts_of(const std::string &path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// ---- file operations that never follow a symbolic link --------------------------------------------------

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What the editor makes gets modes of its own, whatever the host's umask: the agents' read-only commands may run
// as an identity of their own that reads only what every user may (the workspace's top folder, closed to other
// users, is what keeps them out).
constexpr mode_t kNewFolderMode = 0755, kNewFileMode = 0644;

// Opens the directory `name` under `dir` without following a link. On failure returns an invalid Fd and
// sets `err`: ELOOP for a symbolic link, ENOTDIR for anything else that is no directory, ENOENT, ...
Fd open_subdir(const Fd &dir, const std::string &name, int &err) {
    for (;;) {
        int fd = ::openat(dir.get(), name.c_str(), kDirFlags);
        if (fd >= 0) return Fd(fd);
        err = errno;
        if (err == EINTR) continue;
        if (err == ENOTDIR) {
            struct stat st;
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
        }
        return Fd();
    }
}

Fd open_root(const std::string &root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, root);
    return Fd(fd);
}

// A symbolic link met on the way to the target, or as the target itself: the host's resolution gave up on a
// link that leads back to itself through a missing directory and kept it. The host would then follow it and
// fail with what following it gives (no such file, mostly); we never follow it, but report that same error.
// 0 when the link does lead somewhere (one swapped in after the check): it is refused as a link.
int error_of_final_link(const Fd &dir, const std::string &name) {
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, 0) != 0) return errno;
    return 0;
}

int error_opening_link(const Fd &dir, const std::string &name) {
    int err = error_of_final_link(dir, name);
    return err ? err : ELOOP;
}

// A resolved target beneath the root: the root, the directories between and the file name.
struct Target {
    std::string root;
    std::string path;                // absolute, resolved
    std::vector<std::string> steps;  // components below the root; empty for the root itself

    std::string parent_path() const { return split(path).first; }
    std::string path_through(size_t count) const {
        std::string out = root;
        for (size_t i = 0; i < count; ++i) out = join(out, steps[i]);
        return out;
    }
};

// Walks to the directory that holds the target's file, one component at a time, never through a link.
// `create_missing` makes missing directories (`mkdir(parents=True, exist_ok=True)` of the parent); the
// errors then name the parent as the host's mkdir would. Without it, a missing or non-directory step
// returns an invalid Fd with `err` set.
Fd walk_to_parent(const Target &t, bool create_missing, int &err) {
    Fd dir;
    if (create_missing) {
        struct stat st;
        if (::stat(t.root.c_str(), &st) != 0 && errno == ENOENT) {
            // The host creates a missing root along with the other parents.
            std::error_code ec;
            std::filesystem::create_directories(t.root, ec);
        }
    }
    dir = open_root(t.root);
    for (size_t i = 0; i + 1 < t.steps.size(); ++i) {
        Fd next = open_subdir(dir, t.steps[i], err);
        if (!next && err == ENOENT && create_missing) {
            const char *name = t.steps[i].c_str();
            const bool made = ::mkdirat(dir.get(), name, kNewFolderMode) == 0;
            if (!made && errno != EEXIST) raise_os_error(errno, t.path_through(i + 1));
            // Made here (one another made meanwhile is left as it is): its mode whatever the umask, where the file
            // system lets it.
            if (made) {
                Fd folder(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!folder || (::fchmod(folder.get(), kNewFolderMode) != 0 && !not_permitted(errno)))
                    raise_os_error(errno, t.path_through(i + 1));
            }
            next = open_subdir(dir, t.steps[i], err);
        }
        if (!next && err == ELOOP) {
            int followed = error_of_final_link(dir, t.steps[i]);
            if (followed == 0) raise_os_error(ELOOP, t.path_through(i + 1));
            if (!create_missing) {
                err = followed;
                return Fd();
            }
            // The host's mkdir of the parent: "exists" at the link when it is the parent or when following
            // it finds no directory, else what following it gives.
            if (i + 2 == t.steps.size()) raise_os_error(EEXIST, t.parent_path());
            if (followed == ENOENT) raise_os_error(EEXIST, t.path_through(i + 1));
            raise_os_error(followed, t.parent_path());
        }
        if (!next) {
            if (!create_missing) return Fd();
            // A file in the way: the host's mkdir of the parent fails with "exists" when the file is the
            // parent itself, "not a directory" when it is further up.
            if (err == ENOTDIR) raise_os_error(i + 2 == t.steps.size() ? EEXIST : ENOTDIR, t.parent_path());
            raise_os_error(err, t.parent_path());
        }
        dir = std::move(next);
    }
    return dir;
}

// `target.write_text(text, encoding="utf-8")` on the file `name` in `dir`, except that the old content is
// never lost: the text goes into a new file in the same folder, which then replaces the old one whole (with
// what a write in place keeps: its permission bits, extended attributes and ACL and, where the process may give
// them, its owner and group). A write that fails part-way (a full disk, a size limit) leaves the old file as it
// was. The text is encoded before anything is touched.
void write_text(const Fd &dir, const Target &t, nb::handle text) {
    if (!is_str(text)) {
        nb::str type_name = nb::borrow<nb::str>(text.type().attr("__name__"));
        raise(PyExc_TypeError, "data must be str, not " + std::string(utf8(type_name)));
    }
    std::string_view data = utf8(text);
    const char *target = t.steps.back().c_str();
    bool exists = false;
    struct stat st;
    if (::fstatat(dir.get(), target, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) raise_os_error(error_opening_link(dir, t.steps.back()), t.path);
        if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, t.path);
        if (!S_ISREG(st.st_mode)) raise_special_file(t.path);
        // A file the host could not open for writing stays as it is.
        if (::faccessat(dir.get(), target, W_OK, AT_EACCESS) != 0) raise_os_error(errno, t.path);
        exists = true;
    } else if (errno != ENOENT) {
        raise_os_error(errno, t.path);
    }

    // What the old file has (its owner, group, mode, extended attributes and ACL) goes to the new one, as a
    // write in place would have kept it.
    FileAttributes like;
    if (exists) {
        if (int err = read_attributes_at(dir.get(), target, like)) raise_os_error(err, t.path);
    }
    std::string temp;
    int err = write_new_file(dir.get(), data, exists ? &like : nullptr, kNewFileMode, temp);
    if (!err && ::renameat(dir.get(), temp.c_str(), dir.get(), target) != 0) {
        err = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
    }
    if (err) raise_os_error(err, t.path);
}

// `target.read_text(encoding="utf-8")`: strict UTF-8, universal newlines.
// A FIFO, a device or a socket is refused without being opened.
nb::str read_text(const Fd &dir, const Target &t) {
    struct stat st;
    int fd = open_regular_at(dir.get(), t.steps.back().c_str(), st);
    if (fd < 0 && errno) raise_os_error(errno, t.path);
    if (fd < 0 && S_ISLNK(st.st_mode)) raise_os_error(error_opening_link(dir, t.steps.back()), t.path);
    if (fd < 0 && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, t.path);
    if (fd < 0) raise_special_file(t.path);
    Fd file(fd);
    std::string data;
    if (int err = read_all(file.get(), static_cast<size_t>(st.st_size), data)) raise_os_error(err, t.path);
    nb::str text = from_utf8(data);
    if (data.find('\r') == std::string::npos) return text;
    nb::object lf = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    return nb::steal<nb::str>(lf.release());
}

// ---- the editor ------------------------------------------------------------------------------------------

constexpr const char *kClassName = "_WorkspaceApplyPatchEditor";

nb::object path_class() {
    return module_attr("pathlib", "Path");
}

// The text of an os.PathLike or str argument (bytes paths are refused, as `Path` refuses them).
nb::str fspath_str(nb::handle obj) {
    PyObject *p = PyOS_FSPath(obj.ptr());
    if (!p) raise_python_error();
    nb::object s = nb::steal(p);
    if (!is_str(s)) {
        raise(PyExc_TypeError,
              "argument should be a str or an os.PathLike object where __fspath__ returns a str, not '" +
                  std::string(Py_TYPE(s.ptr())->tp_name) + "'");
    }
    return nb::borrow<nb::str>(s);
}

// Confines a path text of the model to the root; returns the resolved target.
Target confine(nb::handle self, nb::handle relative_path) {
    nb::object normalize = module_attr(kModuleName, "_normalize_relative_path");
    nb::object normalized = normalize(relative_path);
    nb::object root_obj = self.attr("_workspace_root");
    PyObject *joined = PyNumber_TrueDivide(root_obj.ptr(), normalized.ptr());
    if (!joined) raise_python_error();
    nb::object joined_obj = nb::steal(joined);

    Target t;
    t.root = str_to_path(fspath_str(root_obj)).native();
    t.path = resolve(str_to_path(fspath_str(joined_obj)).native());
    std::vector<std::string> root_parts = parts_of(t.root), target_parts = parts_of(t.path);
    bool inside = root_parts.size() <= target_parts.size() &&
                  std::equal(root_parts.begin(), root_parts.end(), target_parts.begin());
    if (!inside) {
        // The error the host's `relative_to` raises, attached as the cause.
        std::string cause_text = std::string(utf8(py_repr(path_to_str(t.path)))) +
                                 " is not in the subpath of " +
                                 std::string(utf8(py_repr(path_to_str(t.root))));
        nb::object cause = nb::borrow(PyExc_ValueError)(nb::str(cause_text.c_str(), cause_text.size()));
        nb::str text = nb::str("Workspace path escapes root: {}").format(relative_path);
        nb::object error = nb::borrow(PyExc_ValueError)(text);
        PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
        PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        raise_python_error();
    }
    t.steps.assign(target_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), target_parts.end());
    return t;
}

// `from agents import apply_diff`, when the operation runs.
nb::object load_apply_diff() {
    nb::object fromlist = nb::make_tuple("apply_diff");
    PyObject *mod = PyImport_ImportModuleLevel("agents", nullptr, nullptr, fromlist.ptr(), 0);
    if (!mod) raise_python_error();
    nb::object agents = nb::steal(mod);
    PyObject *fn = PyObject_GetAttrString(agents.ptr(), "apply_diff");
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_python_error();
        PyErr_Clear();
        raise(PyExc_ImportError, "cannot import name 'apply_diff' from 'agents'");
    }
    return nb::steal(fn);
}

// `operation.diff or ""`.
nb::object diff_of(nb::handle operation) {
    nb::object diff = operation.attr("diff");
    return truthy(diff) ? diff : nb::object(nb::str(""));
}

nb::str reply(const char *verb, nb::handle operation) {
    nb::object path = operation.attr("path");
    PyObject *formatted = PyObject_Format(path.ptr(), nullptr);
    if (!formatted) raise_python_error();
    nb::object text = nb::steal(formatted);
    return nb::str("{}{}").format(verb, text);
}

void editor_init(nb::handle self, nb::handle workspace_root) {
    std::string root = resolve(str_to_path(fspath_str(workspace_root)).native());
    self.attr("_workspace_root") = path_class()(path_to_str(root));
}

nb::object editor_resolve_path(nb::handle self, nb::handle relative_path) {
    Target t = confine(self, relative_path);
    return path_class()(path_to_str(t.path));
}

nb::str editor_create_file(nb::handle self, nb::handle operation) {
    nb::object apply_diff = load_apply_diff();
    Target t = confine(self, operation.attr("path"));
    int err = 0;
    Fd dir = walk_to_parent(t, /*create_missing=*/true, err);
    nb::object content = apply_diff("", diff_of(operation), nb::arg("mode") = "create");
    if (t.steps.empty()) raise_os_error(EISDIR, t.path);
    write_text(dir, t, content);
    return reply("Created ", operation);
}

nb::str editor_update_file(nb::handle self, nb::handle operation) {
    nb::object apply_diff = load_apply_diff();
    Target t = confine(self, operation.attr("path"));
    if (t.steps.empty()) raise_os_error(EISDIR, t.path);
    int err = 0;
    Fd dir = walk_to_parent(t, /*create_missing=*/false, err);
    if (!dir) raise_os_error(err, t.path);
    nb::str current = read_text(dir, t);
    nb::object content = apply_diff(current, diff_of(operation));
    write_text(dir, t, content);
    return reply("Updated ", operation);
}

nb::str editor_delete_file(nb::handle self, nb::handle operation) {
    Target t = confine(self, operation.attr("path"));
    if (t.steps.empty()) raise_os_error(EISDIR, t.path);
    int err = 0;
    Fd dir = walk_to_parent(t, /*create_missing=*/false, err);
    if (!dir) {
        if (err == ENOENT || err == ENOTDIR || err == ELOOP)
            return reply("Deleted ", operation);  // nothing there
        raise_os_error(err, t.path);
    }
    const char *name = t.steps.back().c_str();
    struct stat st;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return reply("Deleted ", operation);
        raise_os_error(errno, t.path);
    }
    if (S_ISLNK(st.st_mode)) {
        // Never removed or acted through. Where following it finds nothing, the host's exists() is false
        // and nothing is removed: reply as it does.
        int err = error_of_final_link(dir, t.steps.back());
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return reply("Deleted ", operation);
        raise_os_error(err ? err : ELOOP, t.path);
    }
    if (::unlinkat(dir.get(), name, 0) != 0) raise_os_error(errno, t.path);
    return reply("Deleted ", operation);
}

// Adds a function to the class as a method, the way a `def` in a class body would bind.
template <typename Fn, typename... Extra>
void add_method(nb::handle cls, const char *name, Fn fn, const Extra &...extra) {
    nb::object func = nb::cpp_function(fn, nb::name(name), nb::scope(cls), extra...);
    PyObject *method = PyInstanceMethod_New(func.ptr());
    if (!method) raise_python_error();
    nb::object bound = nb::steal(method);
    if (PyObject_SetAttrString(cls.ptr(), name, bound.ptr()) != 0) raise_python_error();
}

void add_editor(nb::module_ &m) {
    // A plain class made by the host's `type`, so that instances carry `_workspace_root` in their
    // `__dict__` like any class written in Python.
    nb::dict ns;
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = kClassName;
    ns["__doc__"] = nb::none();
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type))(kClassName, nb::tuple(), ns);

    add_method(cls, "__init__", &editor_init, nb::arg("self"), nb::arg("workspace_root").none());
    add_method(cls, "_resolve_path", &editor_resolve_path, nb::arg("self"), nb::arg("relative_path").none());
    add_method(cls, "create_file", &editor_create_file, nb::arg("self"), nb::arg("operation").none());
    add_method(cls, "update_file", &editor_update_file, nb::arg("self"), nb::arg("operation").none());
    add_method(cls, "delete_file", &editor_delete_file, nb::arg("self"), nb::arg("operation").none());
    m.attr(kClassName) = cls;
}

kesmo::Registration reg(kOrderEditor, &add_editor);

}  // namespace
}  // namespace kesmo::components
