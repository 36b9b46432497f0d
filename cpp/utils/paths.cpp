// Snapshot paths without the file system: the checks every snapshot path passes before it is used, and the
// normalization that the patch editor asks of this module.
#include "core/coro.hpp"
#include "core/registry.hpp"
#include "utils/snapshot.hpp"

namespace kesmo::utils {

namespace fs = std::filesystem;

nb::object schema(const char *name) { return module_attr("kesmo_agent_backend.optimizer.schemas", name); }

nb::str fspath_text(nb::handle p) {
    nb::object value = take(PyOS_FSPath(p.ptr()));
    if (!is_str(value)) raise(PyExc_TypeError, "expected str or os.PathLike object returning str");
    return nb::borrow<nb::str>(value);
}

fs::path real_path(const nb::str &path) {
    nb::object resolved = module_attr("os.path", "realpath")(path);
    return str_to_path(resolved);
}

std::string canonical_relative(std::string_view text) {
    std::string out;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool in_artifact_tree(std::string_view rel) {
    return rel.substr(0, kArtifactDir.size()) == kArtifactDir &&
           (rel.size() == kArtifactDir.size() || rel[kArtifactDir.size()] == '/');
}

void refuse_path(nb::handle path, const char *why) {
    nb::str message = nb::str(why).format(path);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    raise_python_error();
}

std::string path_bytes(nb::handle path) {
    if (!is_str(path)) raise(PyExc_TypeError, "snapshot file path must be str");
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t nul = PyUnicode_FindChar(path.ptr(), 0, 0, length, 1);
    if (nul == -2) raise_python_error();
    if (nul >= 0) refuse_path(path, kEscapes);
    std::string rel;
    if (PyUnicode_IS_COMPACT_ASCII(path.ptr())) {
        // ASCII encodes to itself under any file-system encoding: no temporary bytes object.
        rel.assign(static_cast<const char *>(PyUnicode_DATA(path.ptr())), static_cast<size_t>(length));
    } else {
        rel = str_to_path(path).native();
    }
    return rel;
}

bool has_parent_part(std::string_view rel) {
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (rel.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string lexically_confined(nb::handle path) {
    std::string rel = path_bytes(path);
    if (rel.empty() || rel[0] == '/' || has_parent_part(rel)) refuse_path(path, kEscapes);
    return rel;
}

bool is_deleted(nb::handle status, nb::handle deleted) {
    if (status.is(deleted)) return true;
    int eq = PyObject_RichCompareBool(status.ptr(), deleted.ptr(), Py_EQ);
    if (eq < 0) raise_python_error();
    return eq != 0;
}

namespace {

[[noreturn]] void refuse_pair(const char *why, nb::handle first, nb::handle second) {
    nb::str message = nb::str(why).format(first, second);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    raise_python_error();
}

}  // namespace

void Clashes::add(const std::string &rel, nb::handle path, bool deleted) {
    if (auto it = files_.find(rel); it != files_.end())
        refuse_pair("Snapshot file paths {!r} and {!r} name the same file", it->second, path);
    files_.emplace(rel, path);
    if (deleted) return;
    if (auto it = folders_.find(rel); it != folders_.end())
        refuse_pair("Snapshot file path {!r} is a folder of snapshot file path {!r}", path, it->second);
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
        std::string folder = rel.substr(0, slash);
        if (auto it = live_files_.find(folder); it != live_files_.end())
            refuse_pair("Snapshot file path {!r} is a folder of snapshot file path {!r}", it->second, path);
        folders_.emplace(std::move(folder), path);
    }
    live_files_.emplace(rel, path);
}

namespace {

// The patch editor joins this under its root and then confines the resolved result itself, so parent
// steps and absolute paths are kept for that check to refuse; only empty and "." parts are dropped.
nb::str normalize_relative_path(nb::handle path) {
    nb::str text = fspath_text(path);
    std::string_view raw = utf8(text);
    bool absolute = !raw.empty() && raw[0] == '/';
    std::string rel = canonical_relative(raw);
    if (absolute) return from_utf8("/" + rel);
    return from_utf8(rel.empty() ? "." : rel);
}

void add_normalize(nb::module_ &m) {
    def_function(m, "_normalize_relative_path", &normalize_relative_path, nb::arg("path"));
}

Registration reg(2, &add_normalize);

}  // namespace
}  // namespace kesmo::utils
