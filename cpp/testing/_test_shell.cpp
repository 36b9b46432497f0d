// Internal module for the shell tests: drives the sandboxed runner with a raw script, so that the tests can
// show what the kernel sandbox refuses on its own, without the grammar in front of it.
#include <cstring>

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "components/execution/shell_sandbox.cpp"  // the same implementation, compiled into this module

namespace nb = nanobind;

NB_MODULE(_test_shell, m) {
    m.def("landlock_abi", &kesmo::shell::landlock_abi);
    m.def(
        "run_script",
        [](const std::string &root, const std::string &script, bool sandbox, double timeout) {
            kesmo::shell::RunRequest req;
            req.workspace_root = root;
            req.script = script;
            req.sandbox = sandbox;
            req.timeout_seconds = timeout;
            kesmo::shell::RunOutput out;
            {
                nb::gil_scoped_release release;
                out = kesmo::shell::run(req);
            }
            // The layers the command lacked, told as the shell tool tells them.
            kesmo::confine::warn_unavailable("the agents' shell", out.missing);
            // A child that never started has no output and no status: never an empty, successful-looking
            // result, or a test that checks that nothing got out would pass having run nothing.
            if (out.spawn_errno) {
                const std::string why = std::string("the script did not start: ") + std::strerror(out.spawn_errno);
                nb::object args = out.spawn_in_cwd ? nb::make_tuple(out.spawn_errno, why, root)
                                                   : nb::make_tuple(out.spawn_errno, why);
                PyErr_SetObject(PyExc_OSError, args.ptr());
                throw nb::python_error();
            }
            return std::make_tuple(nb::bytes(out.out.data(), out.out.size()),
                                   nb::bytes(out.err.data(), out.err.size()), out.status, out.timed_out);
        },
        nb::arg("root"), nb::arg("script"), nb::arg("sandbox") = true, nb::arg("timeout") = 10.0);
}
