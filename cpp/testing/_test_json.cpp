// Internal module for the tests of the JSON writer.
#include "core/json.hpp"
#include "core/py.hpp"

namespace nb = nanobind;

NB_MODULE(_test_json, m) {
    kesmo::install_error_translators();
    m.def(
        "dumps",
        [](nb::handle value, int indent) {
            std::string text = kesmo::json::dumps(value, indent);
            return kesmo::from_utf8(text);
        },
        nb::arg("value").none(), nb::arg("indent") = 2);
}
