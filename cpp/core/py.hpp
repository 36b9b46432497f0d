// Python interop shared by every module.
//
// References are nanobind's: `nb::object` owns a reference, `nb::handle` borrows one. Everything here
// keeps Python's own semantics (the interpreter's string methods, repr, errors) so that a caller cannot
// tell these modules from Python code.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace kesmo {

namespace nb = nanobind;

// ---- module attributes -------------------------------------------------------------------------------

// Imports a module by its dotted name (like `import name`).
nb::object import(const char *name);

// Looks `attr` up on the module `module` at the moment of the call, so that a host or a test that replaced
// the attribute sees its replacement used. The module is found through the import system (imported when
// missing; waited for while another thread imports it).
nb::object module_attr(const char *module, const char *attr);

// `from <module_name> import <name>` on the imported `module`: a missing name raises the interpreter's own
// ImportError ("cannot import name ... from ..."), naming the module and its file.
nb::object import_from(nb::handle module, const char *module_name, const char *name);

// `from <module_name> import <names...>` run in the module `m`: each name bound as an attribute of `m`, in
// order, with `import_from`'s error for a missing one.
void bind_from(nb::module_ &m, const std::string &module_name, std::initializer_list<const char *> names);

// ---- truth values and attributes ------------------------------------------------------------------------

// `bool(value)`.
bool truthy(nb::handle value);

// `getattr(obj, name, dflt)`: the default when the attribute is missing (an AttributeError, also one raised
// inside a property); any other error propagates.
nb::object getattr_or(nb::handle obj, const char *name, nb::handle dflt);

// `list(getattr(obj, name, None) or [])`: a new list, empty for a missing or falsy attribute.
nb::list list_of_attr(nb::handle obj, const char *name);

// `item in container`.
bool contains(nb::handle container, nb::handle item);

// `value == text`, Python's comparison (the value's own `__eq__` included).
bool equals(nb::handle value, const char *text);

// ---- the interpreter's text operations -----------------------------------------------------------------

// `str(obj)` and `repr(obj)`.
nb::str py_str(nb::handle obj);
nb::str py_repr(nb::handle obj);

// The text form of a value: a str (subclasses included) as itself, anything else `str(value)`.
nb::str text_form(nb::handle value);

// `s.strip()`, `s.lower()`, `s.splitlines(keepends)` with Python's notion of white space and line breaks.
nb::str py_strip(nb::handle s);
nb::str py_lower(nb::handle s);
nb::list py_splitlines(nb::handle s, bool keepends = false);

// `sep.join(items)`, with the interpreter's TypeError for an item that is not a str.
nb::str py_join(const char *sep, nb::handle items);

// The text form of a value, stripped: `str(value).strip()` (a text as itself), None as "".
nb::str stripped(nb::handle value);

// Nothing is left of the value's text form after stripping (None included): see `stripped`.
bool is_blank(nb::handle value);

// `text.startswith(prefix)` for a str `text`.
bool starts_with(nb::handle text, const char *prefix);

// Length in code points of a Python str.
Py_ssize_t py_len(nb::handle s);

// True for an object that is a `str` (subclasses included).
inline bool is_str(nb::handle obj) { return PyUnicode_Check(obj.ptr()); }

// UTF-8 view of a Python str. Raises (UnicodeEncodeError) for lone surrogates, as encoding would.
std::string_view utf8(nb::handle s);

// UTF-8 bytes of a Python str with lone surrogates kept as their three-byte forms (surrogatepass).
std::string utf8_surrogatepass(nb::handle s);

// A new Python str from UTF-8 bytes; undecodable bytes raise unless `replace` is set.
nb::str from_utf8(std::string_view text, bool replace = false);

// Captured process output as the host reads a text stream: UTF-8 with undecodable bytes replaced, and
// "\r\n" and a lone "\r" as "\n".
nb::str decode_stream(std::string_view bytes);

// File-system paths to and from Python text, with the interpreter's file-system encoding
// (surrogateescape for undecodable bytes), like `os.fsdecode` / `os.fsencode`.
nb::str path_to_str(const std::filesystem::path &path);
std::filesystem::path str_to_path(nb::handle s);

// `os.fsencode(os.fspath(p))` as a path: a bytes path as it stands, a text one in the file-system encoding.
std::filesystem::path fspath_to_path(nb::handle p);

// What the host's `os` functions do with a path that holds a NUL character: raise
// `ValueError("embedded null byte")` before the system sees the path (which would end it at the NUL).
void refuse_embedded_null(std::string_view path);

// ---- errors ---------------------------------------------------------------------------------------------

// Raises the pending Python error as a C++ exception that nanobind restores unchanged.
[[noreturn]] void raise_python_error();

// Owns the new reference a C API call returned; a null result raises the pending Python error.
inline nb::object take(PyObject *p) {
    if (!p) raise_python_error();
    return nb::steal(p);
}

// Raises the OSError subclass that Python would raise for `err` (FileNotFoundError for ENOENT, ...), with
// errno, strerror and filename set like pathlib's errors.
[[noreturn]] void raise_os_error(int err, const std::filesystem::path &filename);
// `OSError(err, text)`: the subclass for `err` (PermissionError for EPERM, ...), shown as "[Errno N] text".
[[noreturn]] void raise_os_error_text(int err, const std::string &text);
[[noreturn]] void raise_os_error(int err, const std::filesystem::path &filename,
                                 const std::filesystem::path &filename2);

// Raises `type(message)`.
[[noreturn]] void raise(PyObject *type, const std::string &message);

// Registers the translation of C++ exceptions that may escape into Python: std::filesystem_error and
// std::system_error become the matching OSError subclass. Call once from each module's init.
void install_error_translators();

}  // namespace kesmo
