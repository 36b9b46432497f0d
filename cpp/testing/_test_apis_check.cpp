// Internal module for the simulator check tests: runs a check script with a given time limit and stream cap,
// so that the bounds can be shown without waiting for the real ones; a check that did not run raises the error
// `apis._run_workspace_simulator_check` raises.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "apis/simulator_process.cpp"  // the same implementation, compiled into this module
#include "apis/simulator_report.hpp"

namespace nb = nanobind;

NB_MODULE(_test_apis_check, m) {
    m.def(
        "run_check",
        [](const std::string &workspace, const std::string &script, double timeout, size_t cap) {
            kesmo::apis::check::Request req;
            req.workspace = workspace;
            req.script = script;
            req.timeout_seconds = timeout;
            req.stream_cap = cap;
            kesmo::apis::check::Outcome out;
            {
                nb::gil_scoped_release release;
                out = kesmo::apis::check::run(req);
            }
            kesmo::apis::check::report(out, workspace);
            return nb::make_tuple(nb::bytes(out.out.data(), out.out.size()),
                                  nb::bytes(out.err.data(), out.err.size()), out.status, out.timed_out);
        },
        nb::arg("workspace"), nb::arg("script"), nb::arg("timeout") = 10.0, nb::arg("cap") = size_t(1) << 20);
}
