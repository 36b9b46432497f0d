// Lets each source file of a module contribute its own functions and constants to the module without a
// central list: a file declares `static kesmo::Registration reg(order, &add_to_module);` and the module's
// init runs every registration in order. Each extension module has its own registry (hidden symbols).
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <vector>

namespace kesmo {

using ModuleInitFn = void (*)(nanobind::module_ &);

struct RegistrationEntry {
    int order;
    ModuleInitFn fn;
};

inline std::vector<RegistrationEntry> &registrations() {
    static std::vector<RegistrationEntry> entries;
    return entries;
}

struct Registration {
    Registration(int order, ModuleInitFn fn) { registrations().push_back({order, fn}); }
};

// Runs the registrations of this module, lowest order first (ties in link order).
inline void run_registrations(nanobind::module_ &m) {
    auto entries = registrations();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RegistrationEntry &a, const RegistrationEntry &b) { return a.order < b.order; });
    for (const auto &e : entries) e.fn(m);
}

}  // namespace kesmo
