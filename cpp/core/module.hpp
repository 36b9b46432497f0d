// Defines a product extension module whose parts register themselves (core/registry.hpp).
//
// Like nanobind's NB_MODULE (multi-phase initialisation, so the module is in `sys.modules` while its parts
// run), except that an error raised while loading reaches the importer unchanged: a missing sibling module
// is the interpreter's own ModuleNotFoundError, as it would be for a module written in Python, not an
// ImportError wrapped around it. `KESMO_MODULE_DOC(name, doc)` gives the module its docstring. The modules load
// in the main interpreter only: a sub-interpreter's import fails with ImportError, and nothing of the package (its
// per-process state, its part of the host's end) is ever shared with another interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include "core/gil.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

#define KESMO_MODULE(name) KESMO_MODULE_DOC(name, nullptr)

#define KESMO_MODULE_DOC(name, doc)                                                                 \
    static int kesmo_##name##_exec(PyObject *m) {                                                   \
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                                \
            PyErr_SetString(PyExc_ImportError, "kesmo_agent_backend.optimizer." #name                 \
                                               " cannot be imported in a sub-interpreter");          \
            return -1;                                                                              \
        }                                                                                           \
        nanobind::detail::init(NB_DOMAIN_STR);                                                      \
        try {                                                                                       \
            kesmo::install_exit_hooks();                                                            \
            nanobind::module_ mod = nanobind::borrow<nanobind::module_>(m);                         \
            kesmo::install_error_translators();                                                     \
            kesmo::run_registrations(mod);                                                          \
            return 0;                                                                               \
        } catch (nanobind::python_error &e) {                                                       \
            e.restore();                                                                            \
        } catch (const std::exception &e) {                                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                                           \
        }                                                                                           \
        return -1;                                                                                  \
    }                                                                                               \
    static PyModuleDef_Slot kesmo_##name##_slots[] = {{Py_mod_exec, (void *)kesmo_##name##_exec},  \
                                                      NB_MODULE_SLOTS_2};                           \
    static struct PyModuleDef kesmo_##name##_module = {                                             \
        PyModuleDef_HEAD_INIT, #name, doc, 0, nullptr, kesmo_##name##_slots, nullptr, nullptr,     \
        nullptr};                                                                                   \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                           \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&kesmo_##name##_module); }
