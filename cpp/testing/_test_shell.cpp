// Internal module for the shell tests: drives the sandboxed runner with a raw script, so that the tests can
// show what the kernel sandbox refuses on its own, without the grammar in front of it.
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
            return std::make_tuple(nb::bytes(out.out.data(), out.out.size()),
                                   nb::bytes(out.err.data(), out.err.size()), out.status, out.timed_out);
        },
        nb::arg("root"), nb::arg("script"), nb::arg("sandbox") = true, nb::arg("timeout") = 10.0);
}
