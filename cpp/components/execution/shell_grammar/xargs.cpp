// xargs's own options: where the command it runs begins, how it reads its items, and the xargs check.
#include "components/execution/shell_grammar/internal.hpp"

#include <cstdlib>

#include "components/frame.hpp"

namespace kesmo::shell {

using namespace detail;

// The position of the command that xargs runs, read the way xargs reads its options: -i, -l and -e take no
// separate value; -I, -L, -n, -P, -d, -E, -s and -a (and the long options that require a value) do.
size_t xargs_command_start(const std::vector<Word> &seg) {
    static const char *required_longs[] = {"arg-file",  "delimiter", "max-args",
                                           "max-chars", "max-procs", "process-slot-var"};
    static const char *other_longs[] = {
        "null",    "eof",         "replace", "max-lines", "open-tty", "interactive", "no-run-if-empty",
        "verbose", "show-limits", "exit",    "help",      "version"};
    size_t k = 1;
    while (k < seg.size()) {
        string_view w = seg[k].text;
        // A lone - is no option: like a word without a dash, it is the command.
        if (w.size() < 2 || w[0] != '-') break;
        ++k;
        if (w == "--") break;
        if (starts_with(w, "--")) {
            string_view name = w.substr(2);
            if (name.find('=') != string_view::npos) continue;
            // A long option may be cut short while it stays unique: --max-p can only be max-procs
            // and takes the next word, while --max fits several names and takes none.
            int req = 0, other = 0;
            bool exact_req = false, exact_other = false;
            for (auto l : required_longs)
                if (starts_with(l, name)) ++req, exact_req |= (name == l);
            for (auto l : other_longs)
                if (starts_with(l, name)) ++other, exact_other |= (name == l);
            if (exact_req || (req == 1 && other == 0 && !exact_other)) ++k;
            continue;
        }
        // Letters can share a dash: -0n 5 reaches n at the end of the word and skips the 5, while
        // in -n5 the value is attached.
        for (size_t c = 1; c < w.size(); ++c) {
            char ch = w[c];
            // The rest of the word is the optional value, not more letters.
            if (has("eil", ch)) break;
            if (has("aEILnPsd", ch)) {
                if (c + 1 == w.size()) ++k;
                break;
            }
        }
    }
    // Lies past the end when the last option lacks its value: xargs -n gives 3 for two words, so
    // callers must compare with >=.
    return k;
}

namespace {

// Takes the first character or one escape: \t gives a tab, \054 (octal) and \x2c both a comma, an
// empty value a newline. An unlisted escape such as \q gives the backslash itself.
char delimiter_of(string_view v) {
    if (v.size() >= 2 && v[0] == '\\') {
        switch (v[1]) {
            case 'n':
                return '\n';
            case 't':
                return '\t';
            case 'r':
                return '\r';
            case 'f':
                return '\f';
            case 'v':
                return '\v';
            case 'a':
                return '\a';
            case 'b':
                return '\b';
            case '\\':
                return '\\';
            case 'x':
                return static_cast<char>(std::strtol(string(v.substr(2)).c_str(), nullptr, 16));
            default:
                if (v[1] >= '0' && v[1] <= '7')
                    return static_cast<char>(std::strtol(string(v.substr(1)).c_str(), nullptr, 8));
        }
    }
    return v.empty() ? '\n' : v[0];
}

}  // namespace

namespace detail {

// Goes over the same option words as `xargs_command_start`, this time for their meaning. `start`
// must be that function's result and not exceed seg.size(), as the words before it are read by
// index. Options apply in order, so a later one overrides: -d , -0 ends with a NUL delimiter.
XargsMode xargs_mode(const std::vector<Word> &seg, size_t start) {
    XargsMode m;
    for (size_t k = 1; k < start; ++k) {
        string_view w = seg[k].text;
        // Never reaches into the command: an option with no word left before `start` gets an empty
        // value.
        string_view next = k + 1 < start ? string_view(seg[k + 1].text) : string_view();
        if (w == "--") break;
        if (starts_with(w, "--")) {
            string_view name = w.substr(2), value;
            size_t eq = name.find('=');
            bool attached = eq != string_view::npos;
            // `value` is cut first, since shortening `name` would lose it.
            if (attached) value = name.substr(eq + 1), name = name.substr(0, eq);
            // `min` is the shortest abbreviation accepted: with 5, --max-l is max-lines and --max
            // matches nothing.
            auto is = [&](string_view full, size_t min) {
                return name.size() >= min && starts_with(full, name);
            };
            if (is("null", 1))
                m.delimited = true, m.delim = '\0';
            else if (is("delimiter", 1))
                m.delimited = true, m.delim = delimiter_of(attached ? value : next);
            else if (is("replace", 1))
                m.replace = true, m.replace_str = attached ? string(value) : "{}";
            else if (is("eof", 2))
                m.has_eof = attached && !value.empty(), m.eof = string(value);
            else if (is("max-lines", 5))
                m.replace = false;  // xargs: a later -l/-L cancels an earlier -I (and the reverse)
            // Steps over the separate value, which would otherwise be read as an option: in
            // --arg-file -0 the -0 is a file name.
            if (!attached && (is("delimiter", 1) || is("arg-file", 1) || is("max-args", 5) ||
                              is("max-chars", 5) || is("max-procs", 5) || is("process-slot-var", 2)))
                ++k;
            continue;
        }
        for (size_t c = 1; c < w.size(); ++c) {
            char ch = w[c];
            string_view rest = w.substr(c + 1);
            bool separate = rest.empty();
            string_view value = separate ? next : rest;
            if (ch == '0') {
                m.delimited = true, m.delim = '\0';
                continue;
            }
            if (ch == 'd')
                m.delimited = true, m.delim = delimiter_of(value);
            else if (ch == 'I')
                m.replace = true, m.replace_str = string(value);
            else if (ch == 'i')
                m.replace = true, m.replace_str = rest.empty() ? "{}" : string(rest);
            else if (ch == 'E')
                m.has_eof = !value.empty(), m.eof = string(value);
            else if (ch == 'e')
                m.has_eof = !rest.empty(), m.eof = string(rest);
            else if (ch == 'L' || ch == 'l')
                m.replace = false;
            // These take only an attached value, so the next word is left alone: in -i cat the
            // replacement text is {} and cat is the command.
            if (has("eil", ch)) break;
            if (has("aEILnPsd", ch)) {
                if (separate) ++k;
                break;
            }
        }
    }
    return m;
}

}  // namespace detail

// Returns an empty string when the command's name is accepted, else the message to show. Only the
// name is judged here, not its arguments.
string validate_xargs(const std::vector<Word> &segment) {
    size_t start = xargs_command_start(segment);
    if (start >= segment.size())
        return string(kPrefix) +
               "'xargs' requires an allowed read-only command. Allowed form: <producer> | xargs <allowed "
               "read-only "
               "command>.";
    // The directory does not count: /usr/bin/cat is judged as cat.
    string_view nested = base_name(segment[start].text);
    // An xargs that xargs runs would run a command that no check has seen (and without the flags that the
    // runner adds to sed and rg).
    if (!components::is_allowed_shell_command(nested) || nested == "cd" || nested == "xargs")
        return string(kPrefix) + "xargs target '" + string(nested) +
               "' is not allowed. Use xargs only with allowed read-only commands such as cat, grep, sed, "
               "head, tail, "
               "wc, or rg.";
    return {};
}

}  // namespace kesmo::shell
