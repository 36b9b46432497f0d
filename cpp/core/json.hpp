// The JSON writer: the text that `json.dumps(value, indent=N, ensure_ascii=True)` gives, byte for byte.
//
// With an indent, Python's encoder runs in pure Python; this one walks the same values with the same rules:
// keys in the map's own order (a dict subclass through its own `items()`), the short escapes of RFC 8259 and
// lowercase `\uXXXX` for everything else outside space..tilde (surrogate pairs beyond the BMP), ints through
// `int.__repr__` (its digit limit included), floats through `float.__repr__` with NaN/Infinity/-Infinity,
// str/int/float/bool/None keys, and the same TypeError/ValueError texts for what JSON cannot hold and for
// cycles. The output is pure ASCII.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace kesmo::json {

// Appends the JSON text of `value` to `out`. On a Python error (raised as nb::python_error), `out` holds a
// partial text that the caller should drop.
void dump(nanobind::handle value, std::string &out, int indent = 2);

// The JSON text of `value`.
std::string dumps(nanobind::handle value, int indent = 2);

// Appends `s` (a Python str) as a JSON string with ASCII escaping, quotes included.
void append_string(nanobind::handle s, std::string &out);

}  // namespace kesmo::json
