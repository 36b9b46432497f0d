// Turns the table of records.cpp into the module's classes: string enumerations through the functional
// `StrEnum` form and records through Pydantic's model metaclass, each given the namespace a class statement
// would have produced (`__module__`, `__qualname__`, annotation texts, defaults and validators).
//
// Annotation texts resolve against the module's namespace. The module is in `sys.modules` while it executes
// (multi-phase init), and each class is added to it as soon as it exists, so a later class can name an
// earlier one. A class that names a later one stays incomplete until the end, where it is completed against
// the module alone: left to Pydantic's lazy rebuild, the first caller's local names would take part in
// resolving the annotations.
#include <cstring>

#include "core/py.hpp"
#include "core/registry.hpp"
#include "schemas/table.hpp"

namespace kesmo::schemas {
namespace {

namespace nb = nanobind;
using namespace nb::literals;

struct Pydantic {
    nb::object base_model;
    nb::object field;
    nb::object model_validator;
};

nb::object bound_field(const FieldRow &f, const Pydantic &pd, nb::handle default_value) {
    nb::dict kwargs;
    if (default_value.is_valid()) kwargs["default"] = default_value;
    switch (f.bound) {
        case Bound::kGe0:
            kwargs["ge"] = 0;
            break;
        case Bound::kGe1:
            kwargs["ge"] = 1;
            break;
        case Bound::kGt0:
            kwargs["gt"] = 0;
            break;
        case Bound::kNone:
            break;
    }
    PyObject *r = PyObject_Call(pd.field.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) raise_python_error();
    return nb::steal(r);
}

nb::object factory_field(const Pydantic &pd, nb::handle factory) {
    return pd.field("default_factory"_a = factory);
}

// The class-namespace value of a field: the plain default, a `Field(...)` for factories and bounds, or
// nothing (an invalid object) for a required field without bound.
nb::object field_value(const FieldRow &f, nb::module_ &m, const Pydantic &pd) {
    nb::object value;
    switch (f.def) {
        case Default::kRequired:
            break;
        case Default::kText:
            value = nb::str(f.arg ? f.arg : "");
            break;
        case Default::kInt:
            value = nb::int_(f.number);
            break;
        case Default::kTrue:
            value = nb::bool_(true);
            break;
        case Default::kFalse:
            value = nb::bool_(false);
            break;
        case Default::kNone:
            value = nb::none();
            break;
        case Default::kMember:
            value = m.attr(f.annotation).attr(f.arg);
            break;
        case Default::kNewList:
            return factory_field(pd, nb::handle(reinterpret_cast<PyObject *>(&PyList_Type)));
        case Default::kNewDict:
            return factory_field(pd, nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)));
        case Default::kNewRecord:
            return factory_field(pd, m.attr(f.annotation));
        case Default::kFactory:
            return factory_field(pd, make_factory(f.arg, m));
    }
    if (f.bound != Bound::kNone) return bound_field(f, pd, value);
    return value;
}

nb::object build_enum(const ClassRow &row, nb::handle str_enum, nb::handle module_name) {
    nb::list members;
    for (const MemberRow &mr : row.members) members.append(nb::make_tuple(mr.name, mr.value));
    // The functional form would otherwise take its module from the caller's frame (the import machinery).
    return str_enum(row.name, members, "module"_a = module_name, "qualname"_a = row.name);
}

nb::object build_model(const ClassRow &row, nb::module_ &m, const Pydantic &pd, nb::handle module_name) {
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = row.name;
    if (!row.fields.empty()) {
        nb::dict annotations;
        for (const FieldRow &f : row.fields) annotations[f.name] = f.annotation;
        ns["__annotations__"] = annotations;
    }
    for (const FieldRow &f : row.fields) {
        nb::object value = field_value(f, m, pd);
        if (value.is_valid()) ns[f.name] = value;
    }
    if (row.validator != Validator::kNone) {
        nb::object after = pd.model_validator("mode"_a = "after");
        ns[validator_name(row.validator)] = after(make_validator(row.validator, m));
    }

    nb::object base = std::strcmp(row.base, "BaseModel") == 0 ? pd.base_model : m.attr(row.base);
    nb::handle metaclass(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    // Pydantic would capture the locals of the calling Python frame as the class's parent namespace; here
    // that frame is the import machinery's. A class statement at module level records none.
    nb::object cls =
        metaclass(row.name, nb::make_tuple(base), ns, "__pydantic_reset_parent_namespace__"_a = false);
    nb::setattr(cls, "__pydantic_parent_namespace__", nb::none());
    return cls;
}

void ensure_registered(nb::module_ &m) {
    nb::object name = m.attr("__name__");
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (!modules) raise(PyExc_RuntimeError, "sys.modules is missing");
    PyObject *current = PyDict_GetItemWithError(modules, name.ptr());  // borrowed
    if (!current && PyErr_Occurred()) raise_python_error();
    if (current != m.ptr() && PyDict_SetItem(modules, name.ptr(), m.ptr()) < 0) raise_python_error();
}

}  // namespace

void build_classes(nb::module_ &m) {
    ensure_registered(m);

    nb::object str_enum = import("enum").attr("StrEnum");
    nb::object any = import("typing").attr("Any");
    nb::object pydantic = import("pydantic");
    Pydantic pd{pydantic.attr("BaseModel"), pydantic.attr("Field"), pydantic.attr("model_validator")};

    // The names the annotation texts use, as the module's imports.
    m.attr("StrEnum") = str_enum;
    m.attr("Any") = any;
    m.attr("BaseModel") = pd.base_model;
    m.attr("Field") = pd.field;
    m.attr("model_validator") = pd.model_validator;

    nb::object module_name = m.attr("__name__");
    for (const ClassRow &row : class_table()) {
        bool is_enum = std::strcmp(row.base, "StrEnum") == 0;
        m.attr(row.name) =
            is_enum ? build_enum(row, str_enum, module_name) : build_model(row, m, pd, module_name);
    }

    for (const ClassRow &row : class_table()) {
        if (std::strcmp(row.base, "StrEnum") == 0) continue;
        nb::object cls = m.attr(row.name);
        if (!nb::cast<bool>(cls.attr("__pydantic_complete__")))
            cls.attr("model_rebuild")("_types_namespace"_a = nb::dict());
    }
}

static Registration registration(0, [](nb::module_ &m) { build_classes(m); });

}  // namespace kesmo::schemas
