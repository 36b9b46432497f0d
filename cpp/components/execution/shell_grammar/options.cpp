// The option tables of the allowed tools, and what one option word means to its tool.
#include "components/execution/shell_grammar/internal.hpp"

namespace kesmo::shell::detail {

namespace {

const std::vector<Tool> &tools() {
    static const std::vector<Tool> t = {
        {"ls", "ITw", "", "L", "", "", {{"dereference", Kind::Deny}}},
        {"rg",
         "ABCEMTefgjmrt",
         "",
         "zL",
         "f",
         "e",
         {{"pre", Kind::Deny},
          {"pre-glob", Kind::Deny},
          {"hostname-bin", Kind::Deny},
          {"search-zip", Kind::Deny},
          {"follow", Kind::Deny},
          {"file", Kind::PathValue},
          {"files", Kind::NoPattern},
          {"ignore-file", Kind::PathValue},
          // The negations of the --no-ignore flags the runner may add (see runner_flags).
          {"ignore", Kind::Deny},
          {"ignore-dot", Kind::Deny},
          {"ignore-exclude", Kind::Deny},
          {"ignore-files", Kind::Deny},
          {"ignore-global", Kind::Deny},
          {"ignore-parent", Kind::Deny},
          {"ignore-vcs", Kind::Deny},
          {"regexp", Kind::Pattern}}},
        {"grep",
         "ABCDdefm",
         "",
         "R",
         "f",
         "e",
         {{"file", Kind::PathValue},
          {"exclude-from", Kind::Deny},
          {"dereference-recursive", Kind::Deny},
          {"regexp", Kind::Pattern}}},
        {"sort",
         "koStT",
         "",
         "oT",
         "",
         "",
         {{"output", Kind::Deny},
          {"compress-program", Kind::Deny},
          {"files0-from", Kind::Deny},
          {"temporary-directory", Kind::Deny},
          {"random-source", Kind::Deny}}},
        {"sed",
         "efl",
         "i",
         "if",
         "",
         "e",
         {{"in-place", Kind::Deny}, {"file", Kind::Deny}, {"expression", Kind::Script}}},
        {"head", "cn", "", "", "", "", {}},
        // Following a file waits for more input until the time-out, holding the caller meanwhile.
        {"tail", "cns", "", "fF", "", "", {{"follow", Kind::Deny}}},
        {"wc", "", "", "", "", "", {{"files0-from", Kind::Deny}}},
        // xargs must not set variables for the command it runs (the dynamic loader reads them), run several
        // at once, read its items from a file, or give the command the terminal (and wait on it).
        {"xargs",
         "aEILnPsd",
         "eil",
         "aPop",
         "",
         "",
         {{"arg-file", Kind::Deny},
          {"max-procs", Kind::Deny},
          {"process-slot-var", Kind::Deny},
          {"open-tty", Kind::Deny},
          {"interactive", Kind::Deny}}},
    };
    return t;
}

}  // namespace

const Tool *tool_for(string_view name) {
    for (const auto &t : tools())
        if (t.name == name) return &t;
    return nullptr;
}

OptionInfo examine_option(const Tool *tool, string_view word) {
    OptionInfo info;
    if (!tool || word.size() < 2) return info;
    if (starts_with(word, "--")) {
        string_view name = word.substr(2), value;
        size_t eq = name.find('=');
        bool has_value = eq != string_view::npos;
        if (has_value) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name.empty()) return info;
        // GNU tools accept any unambiguous prefix of a long option: a prefix of a refused option is refused.
        const LongOpt *match = nullptr;
        int matches = 0;
        for (const auto &l : tool->longs) {
            string_view full(l.name);
            if (!starts_with(full, name)) continue;
            if (l.kind == Kind::Deny) info.deny = true;
            if (l.kind == Kind::Pattern || l.kind == Kind::Script) info.pattern = true;
            // A pattern file (grep's and rg's --file) or rg's --files: the plain words are all paths.
            if ((l.kind == Kind::PathValue && full == "file") || l.kind == Kind::NoPattern)
                info.pattern = true;
            if (full == name) {
                match = &l;
                matches = 1;
                break;
            }
            match = &l;
            ++matches;
        }
        if (matches == 1 && match) {
            info.value_kind = match->kind;
            if (has_value)
                info.attached = value;
            else if (match->kind != Kind::Plain && match->kind != Kind::NoPattern)
                info.value_next = true;
        }
        return info;
    }
    for (size_t k = 1; k < word.size(); ++k) {
        char c = word[k];
        if (has(tool->short_deny, c)) {
            info.deny = true;
            return info;
        }
        bool required = has(tool->short_required, c), optional = has(tool->short_optional, c);
        if (!required && !optional) continue;
        if (has(tool->short_pattern, c) || ((tool->name == "grep" || tool->name == "rg") && c == 'f'))
            info.pattern = true;
        info.value_kind = Kind::Value;
        if (has(tool->short_pattern, c)) info.value_kind = tool->name == "sed" ? Kind::Script : Kind::Pattern;
        if (has(tool->short_path, c)) info.value_kind = Kind::PathValue;
        if (k + 1 < word.size())
            info.attached = word.substr(k + 1);
        else if (required)
            info.value_next = true;
        return info;
    }
    return info;
}

bool find_value_primary(string_view w) {
    static const string_view primaries[] = {
        "-name",   "-iname",  "-path",      "-ipath", "-wholename", "-iwholename", "-regex",
        "-iregex", "-lname",  "-ilname",    "-type",  "-xtype",     "-maxdepth",   "-mindepth",
        "-size",   "-mtime",  "-mmin",      "-atime", "-amin",      "-ctime",      "-cmin",
        "-perm",   "-user",   "-group",     "-uid",   "-gid",       "-links",      "-inum",
        "-printf", "-fstype", "-regextype", "-used",  "-context"};
    for (auto p : primaries)
        if (w == p) return true;
    return w.size() == 8 && starts_with(w, "-newer") && w[7] == 't';  // -newerXt takes a time
}

bool tail_follow_word(string_view w) {
    // The obsolete form "[+-][count][bcl]f" (one option and at most one file), which tail still reads as
    // "follow": "+f", "-cf", "+5lf". A word of its own, so it is checked wherever it stands.
    if (w.size() < 2 || (w[0] != '+' && w[0] != '-') || w.back() != 'f') return false;
    size_t i = 1;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    if (i < w.size() && (w[i] == 'b' || w[i] == 'c' || w[i] == 'l')) ++i;
    return i + 1 == w.size();
}

bool find_word_denied(string_view w) {
    static const string_view denied[] = {"-exec",   "-execdir",     "-ok",      "-okdir",
                                         "-delete", "-fprint",      "-fprint0", "-fprintf",
                                         "-fls",    "-files0-from", "-L",       "-follow"};
    for (auto d : denied)
        if (w == d) return true;
    return false;
}

}  // namespace kesmo::shell::detail
