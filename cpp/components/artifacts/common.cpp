/*
 * Gives the artifact writers their paths, document buffer, file output, JSON text and diffs, with
 * errors raised as Python exceptions. Text from Python goes into a `Doc` as UTF-8 bytes, and the
 * write functions send those bytes to a file descriptor. A flag on the `Doc` records that lone
 * surrogates may be present, which decides how it is decoded and whether it is encoded again on
 * writing. JSON and diffs use native code until the matching Python name is replaced.
 * `capture_standard_names` has to run before `json.dumps` can be replaced, because `json_text`
 * compares against the function captured there.
 */
#include "components/artifacts/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "components/frame.hpp"
#include "components/late_bound.hpp"
#include "core/json.hpp"
#include "core/py.hpp"
#include "core/unified_diff.hpp"

namespace kesmo::artifacts {

namespace {

using components::Name;

// The standard objects, kept for the life of the process (never released: no static nb::object).
PyObject *g_json_dumps = nullptr;
PyObject *g_path_type = nullptr;

// Filled on first use and kept, so a later replacement of `pathlib.Path` doesn't affect the paths
// made here.
PyObject *path_type() {
    if (!g_path_type) g_path_type = nb::object(import("pathlib").attr("Path")).release().ptr();
    return g_path_type;
}

// UTF-8 of a Python str; lone surrogates are kept as their surrogatepass bytes and reported.
std::string_view utf8_keep(nb::handle s, nb::object &holder, bool &surrogates) {
    // The returned view owns nothing. Normally it points into the UTF-8 form cached inside the
    // str, so `s` must outlive it; after the fallback it points into the bytes object in `holder`,
    // which must outlive it instead.
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return {data, static_cast<size_t>(size)};
    // Only an encoding error leads to the fallback; others, such as running out of memory, are
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_python_error();
    PyErr_Clear();
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) raise_python_error();
    holder = nb::steal(b);
    surrogates = true;
    return {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

// `stat` follows symbolic links, so a link to a directory counts as one. Any failure of the call
// reads as "no".
bool is_dir(const fs::path &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For errors on a descriptor that is already open, where Python's exception names no file. `errno`
// is set again because `PyErr_SetFromErrno` reads it from there.
[[noreturn]] void raise_errno_no_filename(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    raise_python_error();
}

}  // namespace

void capture_standard_names() {
    g_json_dumps = nb::object(import("json").attr("dumps")).release().ptr();
    path_type();
}

fs::path workspace_root(nb::handle workspace_path) {
    PyObject *p = PyObject_CallOneArg(path_type(), workspace_path.ptr());
    if (!p) raise_python_error();
    nb::object path = nb::steal(p);
    // `str_to_path` reads from this object, so `keep` holds it until the path is built.
    PyObject *text = PyOS_FSPath(p);
    if (!text) raise_python_error();
    nb::object keep = nb::steal(text);
    return str_to_path(keep);
}

nb::object item(nb::handle map, const char *key) {
    nb::str k(key);
    return take(PyObject_GetItem(map.ptr(), k.ptr()));
}

nb::object path_object(const fs::path &path) {
    nb::str text = path_to_str(path);
    PyObject *p = PyObject_CallOneArg(path_type(), text.ptr());
    if (!p) raise_python_error();
    return nb::steal(p);
}

// Tries the leaf first and climbs only on ENOENT. For `/w/a/b` with only `/w` present, the first
// `mkdir` fails, the recursion makes `/w/a`, and the second `mkdir` makes `b`.
void make_dirs(const fs::path &path) {
    // `c_str()` ends at the first NUL for the system, so without this check a shorter, different
    // path would be created.
    refuse_embedded_null(path.native());
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        // These lines end the recursion. The root is its own parent, a bare name such as "a" has
        // an empty parent that becomes ".", and a path equal to its parent raises instead of
        // calling itself forever.
        fs::path parent = path.has_relative_path() ? path.parent_path() : path;
        if (parent.empty()) parent = ".";
        if (parent == path) raise_os_error(err, path);
        make_dirs(parent);
        if (::mkdir(path.c_str(), 0777) == 0) return;
        // Another process may have made the directory since the first attempt; the fresh error
        // then goes to the `is_dir` check below.
        err = errno;
    }
    // Any other refusal is fine when the directory is there (the system may report EACCES before EEXIST).
    if (!is_dir(path)) raise_os_error(err, path);
}

Doc &Doc::add(nb::handle s) {
    nb::object holder;
    text_.append(utf8_keep(s, holder, surrogates_));
    return *this;
}

Doc &Doc::str(nb::handle obj) {
    // A subclass of str also takes this way, so its characters are used and its own `__str__`
    // isn't called.
    if (PyUnicode_Check(obj.ptr())) return add(obj);
    return add(py_str(obj));
}

void Doc::rstrip() {
    auto ends = [&](std::string_view suffix) {
        return text_.size() >= suffix.size() &&
               std::string_view(text_).substr(text_.size() - suffix.size()) == suffix;
    };
    // The white space of `str.isspace`, as UTF-8.
    static constexpr std::string_view kMulti[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    // Cuts one character per round. For "a", space, U+00A0, line feed it drops the line feed, then
    // the two bytes of U+00A0, then the space, and stops at "a". The one-byte test can't hit the
    // tail of a longer character, since those bytes are 0x80 or above.
    for (;;) {
        if (text_.empty()) return;
        unsigned char c = static_cast<unsigned char>(text_.back());
        if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) {
            text_.pop_back();
            continue;
        }
        bool cut = false;
        for (auto w : kMulti) {
            if (ends(w)) {
                text_.resize(text_.size() - w.size());
                cut = true;
                break;
            }
        }
        if (!cut) return;
    }
}

nb::str Doc::to_str() const {
    // Strict decoding would reject the bytes that `utf8_keep` stores for a lone surrogate.
    PyObject *r = PyUnicode_DecodeUTF8(text_.data(), static_cast<Py_ssize_t>(text_.size()),
                                       surrogates_ ? "surrogatepass" : "strict");
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

namespace {

void write_bytes(const fs::path &path, std::string_view data, const Doc *doc) {
    refuse_embedded_null(path.native());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) raise_os_error(errno, path);
    struct Closer {
        // Closes the descriptor when anything below throws.
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    nb::object encoded;
    if (doc && doc->has_surrogates()) {
        // What `write_text` does with a lone surrogate: the file is already truncated, encoding raises.
        nb::str text = doc->to_str();
        PyObject *b = PyUnicode_AsUTF8String(text.ptr());
        if (!b) raise_python_error();
        // Reached when the flag is set but no surrogate is in the text: a diff is flagged for its
        // whole inputs, even if the surrogate stood in a line it doesn't show. `encoded` keeps the
        // bytes alive for the loop below.
        encoded = nb::steal(b);
        data = {PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))};
    }
    const char *p = data.data();
    size_t left = data.size();
    // One `write` may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno_no_filename(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Disarms the guard before closing, so the descriptor isn't closed twice. The explicit close
    // is there because it can report a write error that a destructor would swallow.
    closer.fd = -1;
    if (::close(fd) != 0) raise_errno_no_filename(errno);
}

}  // namespace

void write_text(const fs::path &path, const Doc &doc) {
    write_bytes(path, doc.text(), &doc);
}

void write_text(const fs::path &path, std::string_view utf8) {
    write_bytes(path, utf8, nullptr);
}

void write_str(const fs::path &path, nb::handle text) {
    // Checked before the file is opened, so a wrong type doesn't truncate what is there.
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "data must be str, not %s", Py_TYPE(text.ptr())->tp_name);
        raise_python_error();
    }
    Doc doc;
    doc.add(text);
    write_text(path, doc);
}

std::string json_text(nb::handle value) {
    // `json.dumps` as the module finds it now: the native writer while it is the standard function.
    nb::object dumps = components::current(Name::Json).attr("dumps");
    // Identity, not equality, decides: any wrapper around `json.dumps` counts as a replacement and
    // is called.
    if (dumps.ptr() == g_json_dumps) return json::dumps(value, 2);
    nb::object text = dumps(value, nb::arg("indent") = 2, nb::arg("ensure_ascii") = true);
    // Copied into a string because the view ends with `text`.
    return std::string(utf8(text));
}

bool unified_diff_lines(nb::handle a_text, nb::handle b_text, nb::handle path, Doc &doc) {
    nb::object replaced = components::substituted(Name::UnifiedDiff);
    nb::str label = py_str(path);
    if (replaced.is_valid()) {
        nb::object from = nb::str("a/{}").format(label), to = nb::str("b/{}").format(label);
        // With an empty `lineterm` the header lines bring no line feed of their own, so the loop
        // adds one to each line alike.
        nb::object lines =
            replaced(py_splitlines(a_text), py_splitlines(b_text), from, to, nb::arg("lineterm") = "");
        bool any = false;
        for (nb::handle line : lines) {
            doc.add(line).add("\n");
            any = true;
        }
        return any;
    }
    // The three holders own any fallback bytes and must live until the diff is written, as the
    // views and the split lines point into them.
    nb::object ha, hb, hl;
    bool sur = false;
    std::string_view ta = utf8_keep(a_text, ha, sur), tb = utf8_keep(b_text, hb, sur);
    std::string_view tl = utf8_keep(label, hl, sur);
    std::string from = "a/" + std::string(tl), to = "b/" + std::string(tl);
    bool any = diff::unified_diff(diff::split_lines(ta), diff::split_lines(tb), from, to, doc.text());
    if (any && sur) doc.mark_surrogates();
    return any;
}

}  // namespace kesmo::artifacts
