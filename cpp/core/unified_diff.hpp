// Unified diffs in the output format of `difflib.unified_diff(a, b, fromfile, tofile, lineterm="")`:
// "--- from" / "+++ to" headers without dates, "@@ -l,s +l,s @@" hunk ranges, three lines of context, and
// within a change all removed lines before the added ones.
//
// Pairing: difflib's own matcher (longest matching block first, recursing left and right, with its "popular
// line" rule for files of 200 lines or more), so that ordinary diffs come out exactly as difflib gives
// them. That matcher is quadratic on large, very different files; once a fixed amount of work is spent, the
// regions still open are paired by unique common lines (longest increasing run of them, then recursing into
// the gaps), and a region with no such line and too much work left is written as removed-then-added. The
// result is always a valid diff that turns `a` into `b`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesmo::diff {

// Splits UTF-8 text at the line boundaries of Python's `str.splitlines()` (\n, \r, \r\n, \v, \f, \x1c,
// \x1d, \x1e, U+0085, U+2028, U+2029), dropping the terminators; no empty last line after a final break.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends the unified diff of `a` and `b` to `out`, each diff line followed by "\n". Returns false (and
// appends nothing) when the two line lists are equal.
bool unified_diff(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b,
                  std::string_view from_label, std::string_view to_label, std::string &out, int context = 3);

}  // namespace kesmo::diff
