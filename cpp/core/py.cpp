/*
 * Wraps Python C API calls for nanobind code so that failure travels as a C++ exception. A C call
 * that fails leaves an error pending in the interpreter and returns null or -1; raise_python_error
 * then throws that error, while a successful new reference is adopted by an owning nanobind
 * object. On top of this pattern stand imports, attribute look-ups, text tests, and conversions
 * between Python strings, UTF-8 and file system paths. In the other direction, errno values and
 * C++ file system exceptions become Python OSErrors. The calling thread must hold the GIL, since
 * both the objects and the pending error belong to the interpreter.
 */
#include "core/py.hpp"

#include <cerrno>

namespace kesmo {

nb::object import(const char *name) { return nb::module_::import_(name); }

nb::object module_attr(const char *module, const char *attr) {
    // The import system's own look-up in `sys.modules`, which waits for a module that another thread is still
    // importing (never read half made); one missing, or blocked by None, is imported.
    nb::str name(module);
    nb::object m = nb::steal(PyImport_GetModule(name.ptr()));
    // Null alone does not mean failure here: a module that is merely missing leaves no error
    // pending, and only a real error may stop the import below.
    if (!m.is_valid() && PyErr_Occurred()) raise_python_error();
    if (!m.is_valid() || m.is_none()) m = import(module);
    return m.attr(attr);
}

// Does what a Python from-import does: a missing attribute becomes an ImportError that names the
// module and its file, while an error of another kind raised by the look-up passes through
// unchanged.
nb::object import_from(nb::handle module, const char *module_name, const char *name) {
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_python_error();
    PyErr_Clear();
    nb::object file = nb::none();
    if (PyObject *f = PyObject_GetAttrString(module.ptr(), "__file__")) {
        file = nb::steal(f);
    } else {
        // A module without a readable __file__ (a built-in one, for instance) must not replace the
        // ImportError with an error about its location.
        PyErr_Clear();
    }
    nb::str message = file.is_none()
                          ? nb::str("cannot import name {!r} from {!r} (unknown location)").format(name, module_name)
                          : nb::str("cannot import name {!r} from {!r} ({})").format(name, module_name, file);
    nb::str mod_name(module_name);
    PyErr_SetImportError(message.ptr(), mod_name.ptr(), file.is_none() ? nullptr : file.ptr());
    raise_python_error();
}

// Names are bound one by one, so when one is missing, those before it in the list stay bound in
// `m`.
void bind_from(nb::module_ &m, const std::string &module_name, std::initializer_list<const char *> names) {
    nb::object module = import(module_name.c_str());
    for (const char *name : names) m.attr(name) = import_from(module, module_name.c_str(), name);
}

namespace {
nb::object call_method0(nb::handle obj, const char *name) {
    PyObject *r = PyObject_CallMethod(obj.ptr(), name, nullptr);
    if (!r) raise_python_error();
    return nb::steal(r);
}
}  // namespace

nb::str py_str(nb::handle obj) {
    PyObject *r = PyObject_Str(obj.ptr());
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

nb::str py_repr(nb::handle obj) {
    PyObject *r = PyObject_Repr(obj.ptr());
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

nb::str text_form(nb::handle value) {
    return is_str(value) ? nb::borrow<nb::str>(value) : py_str(value);
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_python_error();
    return r == 1;
}

// Only AttributeError selects the default; an error raised inside a property still reaches the
// caller.
nb::object getattr_or(nb::handle obj, const char *name, nb::handle dflt) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_python_error();
    PyErr_Clear();
    return nb::borrow(dflt);
}

// A missing attribute, None and an empty sequence all give a new empty list. Otherwise
// PySequence_List copies, so changing the result leaves the object's own list as it was.
nb::list list_of_attr(nb::handle obj, const char *name) {
    nb::object value = getattr_or(obj, name, nb::none());
    if (!truthy(value)) return nb::list();
    return nb::steal<nb::list>(take(PySequence_List(value.ptr())).release());
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) raise_python_error();
    return r == 1;
}

bool equals(nb::handle value, const char *text) {
    nb::str t(text);
    int r = PyObject_RichCompareBool(value.ptr(), t.ptr(), Py_EQ);
    if (r < 0) raise_python_error();
    return r == 1;
}

// None counts as empty text rather than as "None", so is_blank(None) is true, while the number 0
// becomes "0" and is not blank.
nb::str stripped(nb::handle value) {
    if (value.is_none()) return nb::str("");
    return py_strip(text_form(value));
}

bool is_blank(nb::handle value) { return py_len(stripped(value)) == 0; }

bool starts_with(nb::handle text, const char *prefix) {
    nb::str p(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) raise_python_error();
    return r == 1;
}

nb::str py_strip(nb::handle s) { return nb::steal<nb::str>(call_method0(s, "strip").release()); }

nb::str py_lower(nb::handle s) { return nb::steal<nb::str>(call_method0(s, "lower").release()); }

nb::list py_splitlines(nb::handle s, bool keepends) {
    PyObject *r = PyUnicode_Splitlines(s.ptr(), keepends ? 1 : 0);
    if (!r) raise_python_error();
    return nb::steal<nb::list>(r);
}

nb::str py_join(const char *sep, nb::handle items) {
    nb::str s(sep);
    PyObject *r = PyUnicode_Join(s.ptr(), items.ptr());
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

// Counts code points, not UTF-8 bytes: "é" has length 1 here but takes 2 bytes in utf8().
Py_ssize_t py_len(nb::handle s) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0) raise_python_error();
    return n;
}

// The view points into a buffer that the str object itself keeps, so it must not outlive that
// object. A lone surrogate has no strict UTF-8 form and raises.
std::string_view utf8(nb::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) raise_python_error();
    return {data, static_cast<size_t>(size)};
}

std::string utf8_surrogatepass(nb::handle s) {
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size))
        return std::string(data, static_cast<size_t>(size));
    // The strict encoding failed, so its error is dropped before the second attempt, which writes
    // a lone surrogate as three bytes: U+D800 becomes ED A0 80.
    PyErr_Clear();
    nb::object b = take(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str from_utf8(std::string_view text, bool replace) {
    PyObject *r = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       replace ? "replace" : "strict");
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

// Turns CRLF and a lone CR into LF, so "a\r\nb\rc" becomes "a\nb\nc". Working on bytes before
// decoding is sound because no multi-byte UTF-8 sequence contains the CR byte. The input must be
// the whole stream: a CRLF split over two calls would give two line ends.
nb::str decode_stream(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            text += bytes[i];
        }
    }
    return from_utf8(text, /*replace=*/true);
}

// Uses Python's file system encoding and error handler, as str_to_path does in reverse, so on
// POSIX a name that is not valid UTF-8 survives the round trip.
nb::str path_to_str(const std::filesystem::path &path) {
    const std::string &native = path.native();
    PyObject *r = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!r) raise_python_error();
    return nb::steal<nb::str>(r);
}

std::filesystem::path str_to_path(nb::handle s) {
    PyObject *b = PyUnicode_EncodeFSDefault(s.ptr());
    if (!b) raise_python_error();
    nb::object bytes = nb::steal(b);
    return std::filesystem::path(std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

std::filesystem::path fspath_to_path(nb::handle p) {
    nb::object value = take(PyOS_FSPath(p.ptr()));
    // __fspath__ may return bytes, which are already the native form and are taken without any
    // encoding.
    if (PyBytes_Check(value.ptr()))
        return std::filesystem::path(
            std::string(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))));
    return str_to_path(value);
}

void refuse_embedded_null(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) raise(PyExc_ValueError, "embedded null byte");
}

// An error must already be pending: the nb::python_error constructor takes it over from the
// interpreter.
void raise_python_error() { throw nb::python_error(); }

void raise_os_error(int err, const std::filesystem::path &filename) {
    nb::str name = path_to_str(filename);
    // Set only after the name is converted, because that conversion may itself change errno. The
    // value selects the subclass, so ENOENT raises FileNotFoundError.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    raise_python_error();
}

void raise_os_error_text(int err, const std::string &text) {
    PyObject *error = PyObject_CallFunction(PyExc_OSError, "is", err, text.c_str());
    if (error) {
        // Calling OSError with an errno may yield a subclass instance, so the type is read from
        // the object. If the call failed, its own error is pending and is thrown below instead.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
    raise_python_error();
}

void raise_os_error(int err, const std::filesystem::path &filename, const std::filesystem::path &filename2) {
    nb::str a = path_to_str(filename), b = path_to_str(filename2);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    raise_python_error();
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    raise_python_error();
}

void install_error_translators() {
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const std::filesystem::filesystem_error &e) {
            nb::object a = e.path1().empty() ? nb::none() : nb::object(path_to_str(e.path1()));
            errno = e.code().value();
            if (!e.path2().empty()) {
                nb::str b = path_to_str(e.path2());
                PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
            } else {
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, a.is_none() ? nullptr : a.ptr());
            }
        } catch (const std::system_error &e) {
            errno = e.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
        }
    });
}

}  // namespace kesmo
