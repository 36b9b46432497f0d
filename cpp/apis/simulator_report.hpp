// What the host is told of a simulator check beside its result (needs the GIL): the layers the kernel refused it,
// one warning each per process, and the OSError of the platform where it did not run (it was refused a view of
// its own, or could not start) or its private folder could not be removed.
#pragma once

#include <Python.h>

#include <filesystem>

#include "apis/simulator_process.hpp"
#include "core/confine.hpp"
#include "core/process.hpp"
#include "core/py.hpp"

namespace kesmo::apis::check {

inline void report(Outcome &outcome, const std::filesystem::path &workspace) {
    confine::warn_unavailable("the simulator check", outcome.missing);
    if (!outcome.refusal.empty()) {
        // It did not run: an error of the platform, with the reason (OSError's subclass for the errno).
        nb::str filename = path_to_str(workspace);
        PyObject *error =
            PyObject_CallFunction(PyExc_OSError, "isO", outcome.refusal_errno, outcome.refusal.c_str(), filename.ptr());
        if (error) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
            Py_DECREF(error);
        }
        raise_python_error();
    }
    // (A check that was cancelled before it started has nothing to report but that.)
    if (outcome.spawn_errno && !outcome.cancelled)
        confine::raise_start_failure(outcome.spawn_errno, outcome.spawn_in_cwd, workspace, outcome.spawn_failure);
    if (outcome.cleanup) raise_os_error(outcome.cleanup.err, std::filesystem::path(outcome.cleanup.path));
}

}  // namespace kesmo::apis::check
