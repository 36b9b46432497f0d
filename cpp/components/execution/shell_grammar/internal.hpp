// What the parts of the shell grammar share among themselves: the rejection texts, small text tests, the
// option tables of the allowed tools, sed script reading and xargs's own options.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "components/execution/shell_grammar.hpp"

namespace kesmo::shell::detail {

using std::string;
using std::string_view;

constexpr string_view kPrefix = "Rejected shell command: ";

inline string unsafe_text(string_view word) {
    return string(kPrefix) + "unsafe token '" + string(word) + "'.";
}
inline string escapes_text(string_view word) {
    return string(kPrefix) + "path '" + string(word) + "' escapes the workspace.";
}

inline bool starts_with(string_view s, string_view p) {
    return s.substr(0, p.size()) == p;
}
inline bool ends_with(string_view s, string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline bool contains(string_view s, string_view p) {
    return s.find(p) != string_view::npos;
}

inline bool is_glob_char(char c) {
    return c == '*' || c == '?' || c == '[';
}

inline bool has(const char *set, char c) {
    return c && std::strchr(set, c) != nullptr;
}

// ---- options (options.cpp)

// What an option does, as far as the grammar cares.
// NoPattern: a flag after which every plain word is a path (rg --files lists files and takes no pattern).
enum class Kind : char { Plain, Deny, PathValue, Pattern, Script, Value /* names no path */, NoPattern };

struct LongOpt {
    const char *name;
    Kind kind;
};

struct Tool {
    string_view name;
    const char *short_required = "";  // take a value (attached, or the next word)
    const char *short_optional = "";  // take an attached value only
    const char *short_deny = "";
    const char *short_path = "";     // the value names a file that is read
    const char *short_pattern = "";  // the value is a pattern or script
    std::vector<LongOpt> longs;      // the long options that matter (the rest are plain)
};

const Tool *tool_for(string_view name);

// What one option word means to a tool.
struct OptionInfo {
    bool deny = false;
    bool pattern = false;     // names the pattern or script explicitly (grep -e/-f, sed -e)
    bool value_next = false;  // its value is the next word
    Kind value_kind = Kind::Plain;
    string_view attached;  // an attached value
};

OptionInfo examine_option(const Tool *tool, string_view word);

// find's primaries whose value is a name pattern, a number, a type or a format: never a path.
bool find_value_primary(string_view w);
bool find_word_denied(string_view w);
bool tail_follow_word(string_view w);

// ---- sed scripts (sed_scripts.cpp)

// True when a sed script holds a command that runs a program or reads or writes a file.
bool sed_script_acts(string_view s);

// ---- xargs (xargs.cpp)

struct XargsMode {
    bool delimited = false;  // -0 or -d: items end at `delim`, no quoting
    char delim = '\0';
    bool replace = false;  // -I / -i: one item per line, put in place of `replace_str`
    string replace_str = "{}";
    bool has_eof = false;
    string eof;
};

XargsMode xargs_mode(const std::vector<Word> &seg, size_t start);

// The flags a program is always run with, right after its name, so that it cannot run a program, read a
// configuration file or follow an ignore file out of the workspace. Some depend on the workspace (`res`);
// without one, every flag the program may be given (xargs's replacement text must not occur in any of them).
std::vector<string_view> runner_flags(string_view program, Resolver *res);

}  // namespace kesmo::shell::detail
