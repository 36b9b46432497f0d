// Internal module for the tests of the interop core.
#include "core/fs_tree.hpp"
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
    // The removal the operations run on their workspaces and private folders, without the interpreter's lock
    // as they run it: for the benchmarks, against shutil.rmtree on the same tree.
    m.def("remove_tree", [](nb::handle root, bool keep_root) {
        const std::string path = kesmo::fspath_to_path(root).native();
        kesmo::fs_tree::Failure failure;
        {
            nb::gil_scoped_release unlocked;
            failure = kesmo::fs_tree::remove(path, keep_root);
        }
        if (failure) kesmo::raise_os_error(failure.err, std::filesystem::path(failure.path));
    }, nb::arg("root"), nb::arg("keep_root") = false);
}
