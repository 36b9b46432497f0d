// Internal module for the tests of the unified diff.
#include <string>
#include <vector>

#include "core/py.hpp"
#include "core/unified_diff.hpp"

namespace nb = nanobind;

namespace {
std::vector<std::string_view> views(nb::handle lines) {
    std::vector<std::string_view> v;
    for (nb::handle line : lines) v.push_back(kesmo::utf8(line));
    return v;
}
}  // namespace

NB_MODULE(_test_diff, m) {
    kesmo::install_error_translators();
    // The diff of two line lists as one text, each line ended by "\n" ("" when equal).
    m.def("unified_diff", [](nb::list a, nb::list b, nb::str from, nb::str to) {
        std::string out;
        kesmo::diff::unified_diff(views(a), views(b), kesmo::utf8(from), kesmo::utf8(to), out);
        return kesmo::from_utf8(out);
    });
    m.def("splitlines", [](nb::str text) {
        nb::list out;
        for (auto line : kesmo::diff::split_lines(kesmo::utf8(text))) out.append(kesmo::from_utf8(line));
        return out;
    });
}
