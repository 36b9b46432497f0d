// The callables that the data model hands to Pydantic: the after-model validators and two default factories.
//
// Pydantic inspects a validator's signature, so each one is a C function whose docstring carries a text
// signature ("name($self, /)"), wrapped as an instance method so that it also binds like a method when read
// from a class or record. Errors pass to Pydantic unchanged: a ValueError raised here becomes part of the
// validation error.
#include <Python.h>

#include <cstring>
#include <stdexcept>

#include "core/py.hpp"
#include "schemas/table.hpp"

namespace kesmo::schemas {
namespace {

namespace nb = nanobind;

template <nb::object (*Fn)(nb::handle)>
PyObject *guarded(PyObject * /*module*/, PyObject *arg) {
    try {
        return Fn(arg).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// True when two entries of `entries` (any iterable of records) have equal `path` values. Equality is the
// interpreter's: exact text, case counts, nothing normalised.
bool has_duplicate_paths(nb::handle entries) {
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen) raise_python_error();
    Py_ssize_t count = 0;
    for (nb::handle entry : entries) {
        nb::object path = entry.attr("path");
        if (PySet_Add(seen.ptr(), path.ptr()) < 0) raise_python_error();
        ++count;
    }
    return PySet_GET_SIZE(seen.ptr()) < count;
}

nb::object validate_unique_paths(nb::handle self) {
    if (has_duplicate_paths(self.attr("files")))
        raise(PyExc_ValueError, "CodeSnapshot contains duplicate file paths.");
    if (has_duplicate_paths(self.attr("skipped_files")))
        raise(PyExc_ValueError, "CodeSnapshot contains duplicate skipped file paths.");
    return nb::borrow(self);
}

// An empty status becomes the failure word when there is a failure reason (any text, blanks included), the
// success word otherwise; a status that holds any text stays. The assignment goes through the record's own
// attribute assignment, so the field counts as set, as it would for `self.status = ...`.
template <const char *Success, const char *Failure>
nb::object populate_status(nb::handle self) {
    if (truthy(self.attr("status"))) return nb::borrow(self);
    const char *word = truthy(self.attr("failure_reason")) ? Failure : Success;
    if (PyObject_SetAttrString(self.ptr(), "status", nb::str(word).ptr()) < 0) raise_python_error();
    return nb::borrow(self);
}

constexpr char kCompacted[] = "compacted";
constexpr char kCompactionFailed[] = "compaction_failed";
constexpr char kSelected[] = "selected";
constexpr char kSelectionFailed[] = "selection_failed";
constexpr char kReviewed[] = "reviewed";
constexpr char kReviewFailed[] = "review_failed";

PyMethodDef kValidateUniquePaths = {"validate_unique_paths", &guarded<&validate_unique_paths>, METH_O,
                                    "validate_unique_paths($self, /)\n--\n\n"};
constexpr char kPopulateStatusDoc[] = "populate_status($self, /)\n--\n\n";
PyMethodDef kPopulateCompaction = {"populate_status",
                                   &guarded<&populate_status<kCompacted, kCompactionFailed>>, METH_O,
                                   kPopulateStatusDoc};
PyMethodDef kPopulateSelection = {"populate_status", &guarded<&populate_status<kSelected, kSelectionFailed>>,
                                  METH_O, kPopulateStatusDoc};
PyMethodDef kPopulateReview = {"populate_status", &guarded<&populate_status<kReviewed, kReviewFailed>>,
                               METH_O, kPopulateStatusDoc};

// ---- default factories -----------------------------------------------------------------------------------

// The path parts that capture leaves out unless told otherwise, a new list for every record.
PyObject *default_excluded_path_parts(PyObject * /*module*/, PyObject * /*unused*/) {
    static constexpr const char *kParts[] = {".venv",        "venv",        "node_modules",  "dist",
                                             "build",        "target",      ".pytest_cache", ".mypy_cache",
                                             ".ruff_cache",  ".cache",      ".tox",          "site-packages"};
    PyObject *list = PyList_New(std::size(kParts));
    if (!list) return nullptr;
    for (size_t i = 0; i < std::size(kParts); ++i) {
        PyObject *s = PyUnicode_FromString(kParts[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

// A summary with all three counts 0; the summary class has no defaults of its own. The class is looked up in
// the module when called, as a module-level function would.
PyObject *default_snapshot_summary(PyObject *module, PyObject * /*unused*/) {
    try {
        nb::object cls = nb::borrow(module).attr("CodeSnapshotSummary");
        nb::object zero = nb::int_(0);
        nb::dict kwargs;
        kwargs["captured_file_count"] = zero;
        kwargs["skipped_file_count"] = zero;
        kwargs["captured_total_bytes"] = zero;
        PyObject *r = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
        return r;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyMethodDef kExcludedPathParts = {"_default_excluded_path_parts", &default_excluded_path_parts, METH_NOARGS,
                                  "_default_excluded_path_parts($module, /)\n--\n\n"};
PyMethodDef kSnapshotSummary = {"_default_snapshot_summary", &default_snapshot_summary, METH_NOARGS,
                                "_default_snapshot_summary($module, /)\n--\n\n"};

nb::object new_function(PyMethodDef *def, nb::handle self, nb::handle module) {
    nb::object module_name = module.attr("__name__");
    PyObject *fn = PyCFunction_NewEx(def, self.ptr(), module_name.ptr());
    if (!fn) raise_python_error();
    return nb::steal(fn);
}

}  // namespace

const char *validator_name(Validator v) {
    switch (v) {
        case Validator::kValidateUniquePaths:
            return "validate_unique_paths";
        case Validator::kPopulateStatusCompaction:
        case Validator::kPopulateStatusSelection:
        case Validator::kPopulateStatusReview:
            return "populate_status";
        case Validator::kNone:
            break;
    }
    return nullptr;
}

nb::object make_validator(Validator v, nb::handle module) {
    PyMethodDef *def = nullptr;
    switch (v) {
        case Validator::kValidateUniquePaths:
            def = &kValidateUniquePaths;
            break;
        case Validator::kPopulateStatusCompaction:
            def = &kPopulateCompaction;
            break;
        case Validator::kPopulateStatusSelection:
            def = &kPopulateSelection;
            break;
        case Validator::kPopulateStatusReview:
            def = &kPopulateReview;
            break;
        case Validator::kNone:
            throw std::logic_error("no validator");
    }
    nb::object fn = new_function(def, nb::handle(), module);
    PyObject *method = PyInstanceMethod_New(fn.ptr());
    if (!method) raise_python_error();
    return nb::steal(method);
}

nb::object make_factory(const char *name, nb::handle module) {
    if (std::strcmp(name, "excluded_path_parts") == 0)
        return new_function(&kExcludedPathParts, module, module);
    if (std::strcmp(name, "zero_snapshot_summary") == 0)
        return new_function(&kSnapshotSummary, module, module);
    throw std::logic_error(std::string("unknown default factory: ") + name);
}

}  // namespace kesmo::schemas
