// Internal module for the tests of the interop core.
#include "core/process.hpp"
#include "core/py.hpp"

#include <filesystem>
#include <fstream>

namespace nb = nanobind;

NB_MODULE(_test_core, m) {
    kesmo::install_error_translators();
    m.def("strip", [](nb::handle s) { return kesmo::py_strip(s); });
    m.def("lower", [](nb::handle s) { return kesmo::py_lower(s); });
    m.def("repr", [](nb::handle s) { return kesmo::py_repr(s); }, nb::arg("obj").none());
    m.def("str", [](nb::handle s) { return kesmo::py_str(s); }, nb::arg("obj").none());
    m.def("splitlines", [](nb::handle s, bool keepends) { return kesmo::py_splitlines(s, keepends); },
          nb::arg("s"), nb::arg("keepends") = false);
    m.def("module_attr", [](const char *mod, const char *attr) { return kesmo::module_attr(mod, attr); });
    m.def("raise_os_error", [](int err, nb::handle name) { kesmo::raise_os_error(err, kesmo::str_to_path(name)); });
    m.def("read_file_std", [](nb::handle name) {
        // A std::filesystem error escaping into Python.
        return std::filesystem::file_size(kesmo::str_to_path(name));
    });
    m.def("call", [](nb::callable f) { return f(); });
    m.def("pid_max_per_namespace", [](const char *release) { return kesmo::process::pid_max_per_namespace(release); });
    m.def("least_pid_max", &kesmo::process::least_pid_max);
}
