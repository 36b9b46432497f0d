#include "components/execution/shell_grammar.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "components/frame.hpp"
#include "core/py.hpp"

namespace kesmo::shell {

namespace nb = nanobind;
using std::string;
using std::string_view;

namespace {

constexpr string_view kPrefix = "Rejected shell command: ";

string unsafe_text(string_view word) {
    return string(kPrefix) + "unsafe token '" + string(word) + "'.";
}
string escapes_text(string_view word) {
    return string(kPrefix) + "path '" + string(word) + "' escapes the workspace.";
}

bool starts_with(string_view s, string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(string_view s, string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(string_view s, string_view p) {
    return s.find(p) != string_view::npos;
}

bool is_glob_char(char c) {
    return c == '*' || c == '?' || c == '[';
}

}  // namespace

// ---- words
// --------------------------------------------------------------------------------------------------

std::vector<Word> tokenize(string_view s, bool punct) {
    std::vector<Word> out;
    out.reserve(s.size() / 4 + 2);
    const size_t n = s.size();
    size_t i = 0;
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto is_punct = [punct](char c) { return punct && (c == '|' || c == '&'); };
    for (;;) {
        string tok, act;  // `act` stays empty while every character so far is active
        bool quoted = false, globby = false, all_active = true;
        char state = ' ', escaped_state = 'a';
        auto add = [&](char c, bool active) {
            if (all_active && !active) {
                all_active = false;
                act.assign(tok.size(), '1');
            }
            tok += c;
            if (!all_active) act += active ? '1' : '0';
            if (active && is_glob_char(c)) globby = true;
        };
        for (;;) {
            if (i >= n) {
                if (state == '\'' || state == '"') raise(PyExc_ValueError, "No closing quotation");
                if (state == '\\') raise(PyExc_ValueError, "No escaped character");
                break;
            }
            const char c = s[i];
            if (state == ' ') {
                ++i;
                if (is_ws(c)) continue;
                if (c == '\\') {
                    escaped_state = 'a';
                    state = '\\';
                } else if (is_punct(c)) {
                    add(c, false);
                    state = 'c';
                } else if (c == '\'' || c == '"') {
                    state = c;
                } else {
                    add(c, true);
                    state = 'a';
                }
            } else if (state == 'c') {
                if (is_ws(c)) {
                    ++i;
                    state = ' ';
                    break;
                }
                if (!is_punct(c)) {
                    state = ' ';
                    break;  // the character starts the next token
                }
                add(c, false);
                ++i;
            } else if (state == 'a') {
                if (is_ws(c)) {
                    ++i;
                    state = ' ';
                    break;
                }
                if (is_punct(c)) {
                    state = ' ';
                    break;
                }
                ++i;
                if (c == '\'' || c == '"') {
                    state = c;
                } else if (c == '\\') {
                    escaped_state = 'a';
                    state = '\\';
                } else {
                    add(c, true);
                }
            } else if (state == '\'' || state == '"') {
                quoted = true;
                ++i;
                if (c == state) {
                    state = 'a';
                } else if (c == '\\' && state == '"') {
                    escaped_state = '"';
                    state = '\\';
                } else {
                    add(c, false);
                }
            } else {  // backslash
                ++i;
                if (escaped_state == '"' && c != '\\' && c != '"') add('\\', false);
                add(c, false);
                state = escaped_state;
            }
        }
        if (tok.empty() && !quoted) break;  // the end of the text
        if (!globby)
            act.clear();
        else if (all_active)
            act.assign(tok.size(), '1');
        out.push_back(Word{std::move(tok), std::move(act)});
    }
    return out;
}

bool is_safe_token(string_view w) {
    for (char c : w)
        if (c == ';' || c == '>' || c == '<' || c == '`' || c == '$' || c == '(' || c == ')') return false;
    if (!w.empty() && w[0] == '~') return false;
    if (w == ".." || starts_with(w, "../") || contains(w, "/../") || ends_with(w, "/..")) return false;
    return true;
}

bool is_operator_run(string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c != '|' && c != '&') return false;
    return true;
}

string_view base_name(string_view w) {
    // The last component of the path, "." components and empty ones left out (like a pure path's name).
    string_view last;
    size_t pos = 0;
    while (pos <= w.size()) {
        size_t next = w.find('/', pos);
        if (next == string_view::npos) next = w.size();
        string_view part = w.substr(pos, next - pos);
        if (!part.empty() && part != ".") last = part;
        pos = next + 1;
    }
    return last;
}

std::vector<Word> words_of(const std::vector<string> &texts) {
    std::vector<Word> out;
    out.reserve(texts.size());
    for (const auto &t : texts) out.push_back(Word{t, {}});
    return out;
}

string fs_bytes(string_view text) {
    // Surrogates (kept as three-byte forms) are the only text whose native bytes differ from UTF-8.
    bool plain = true;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            plain = false;
            break;
        }
    if (plain) return string(text);
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) raise_python_error();
    nb::object str = nb::steal(s);
    PyObject *b = PyUnicode_EncodeFSDefault(s);
    if (!b) raise_python_error();
    nb::object bytes = nb::steal(b);
    return string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

string text_from_native(string_view native) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!s) raise_python_error();
    nb::object str = nb::steal(s);
    return utf8_surrogatepass(str);
}

// ---- resolution
// ---------------------------------------------------------------------------------------------

namespace {

string path_join(string_view a, string_view b) {
    if (!b.empty() && b[0] == '/') return string(b);
    if (a.empty() || a.back() == '/') return string(a) + string(b);
    return string(a) + "/" + string(b);
}

std::pair<string, string> path_split(const string &p) {
    size_t i = p.rfind('/');
    i = (i == string::npos) ? 0 : i + 1;
    string head = p.substr(0, i), tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
    return {head, tail};
}

string normpath(const string &path) {
    if (path.empty()) return ".";
    int initial = 0;
    if (path[0] == '/') initial = (starts_with(path, "//") && !starts_with(path, "///")) ? 2 : 1;
    std::vector<string_view> comps;
    string_view v(path);
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t next = v.find('/', pos);
        if (next == string_view::npos) next = v.size();
        string_view c = v.substr(pos, next - pos);
        pos = next + 1;
        if (c.empty() || c == ".") continue;
        if (c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(c);
        else if (!comps.empty())
            comps.pop_back();
    }
    string out(static_cast<size_t>(initial), '/');
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out += '/';
        out += comps[k];
    }
    return out.empty() ? "." : out;
}

using Seen = std::unordered_map<string, std::optional<string>>;
using LinkCache =
    std::unordered_map<string, std::optional<string>>;  // path -> link target (none: not a link)

// The link target of `path`, or none when it is no symbolic link (or does not exist); looked up once per
// validation.
const std::optional<string> &link_target(const string &path, LinkCache &cache) {
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    std::optional<string> target;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        string buf(256, '\0');
        for (;;) {
            ssize_t got = ::readlink(path.c_str(), buf.data(), buf.size());
            if (got < 0) raise_os_error(errno, std::filesystem::path(path));
            if (static_cast<size_t>(got) < buf.size()) {
                buf.resize(static_cast<size_t>(got));
                break;
            }
            buf.resize(buf.size() * 2);
        }
        target = std::move(buf);
    }
    return cache.emplace(path, std::move(target)).first->second;
}

// The interpreter's non-strict realpath walk: `path` is extended by the components of `rest`.
bool join_realpath(string &path, string_view rest, Seen &seen, LinkCache &links) {
    if (!rest.empty() && rest[0] == '/') {
        rest.remove_prefix(1);
        path = "/";
    }
    while (!rest.empty()) {
        size_t cut = rest.find('/');
        string_view name = rest.substr(0, cut);
        rest = cut == string_view::npos ? string_view() : rest.substr(cut + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!path.empty()) {
                auto [head, tail] = path_split(path);
                path = head;
                if (tail == "..") path = path_join(path_join(path, ".."), "..");
            } else {
                path = "..";
            }
            continue;
        }
        const size_t before = path.size();
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
        const std::optional<string> &link = link_target(path, links);
        if (!link) continue;
        string newpath = path;
        path.resize(before);
        auto it = seen.find(newpath);
        if (it != seen.end()) {
            if (it->second) {
                path = *it->second;
                continue;
            }
            path = path_join(newpath, rest);
            return false;
        }
        seen[newpath] = std::nullopt;
        const string target = *link;
        if (!join_realpath(path, target, seen, links)) {
            path = path_join(path, rest);
            return false;
        }
        seen[newpath] = path;
    }
    return true;
}

string current_directory() {
    string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) raise_os_error(errno, std::filesystem::path("."));
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

// True for an absolute path without empty, "." or ".." components (what normpath would leave unchanged).
bool is_normal_absolute(const string &p) {
    if (p.empty() || p[0] != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        size_t j = p.find('/', i + 1);
        size_t len = (j == string::npos ? p.size() : j) - i - 1;
        if (len == 0 || (len == 1 && p[i + 1] == '.') || (len == 2 && p[i + 1] == '.' && p[i + 2] == '.'))
            return false;
    }
    return true;
}

string finish(string walked, bool ok) {
    string out = std::move(walked);
    if (out.empty() || out[0] != '/') out = path_join(current_directory(), out);
    if (!is_normal_absolute(out)) out = normpath(out);
    if (!ok) {
        // A symbolic link loop: the interpreter's resolve turns it into this error.
        struct stat st;
        if (::stat(out.c_str(), &st) != 0 && errno == ELOOP) {
            nb::str r = py_repr(path_to_str(std::filesystem::path(out)));
            raise(PyExc_RuntimeError, "Symlink loop from " + string(utf8(r)));
        }
    }
    return out;
}

string pure_normalize(const string &p) {
    // How a pure path writes itself: no empty or "." components, no trailing slash.
    if (p.empty()) return ".";
    int initial = 0;
    if (p[0] == '/') initial = (starts_with(p, "//") && !starts_with(p, "///")) ? 2 : 1;
    string out(static_cast<size_t>(initial), '/');
    bool first = true;
    string_view v(p);
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t next = v.find('/', pos);
        if (next == string_view::npos) next = v.size();
        string_view c = v.substr(pos, next - pos);
        pos = next + 1;
        if (c.empty() || c == ".") continue;
        if (!first) out += '/';
        out += c;
        first = false;
    }
    return out.empty() ? "." : out;
}

}  // namespace

Resolver::Resolver(string root) : root_(pure_normalize(root)) {
    // The root comes resolved (the tool resolves it once when it is built): no need to walk it again.
    if (!root_.empty() && root_[0] == '/') {
        dirs_.emplace(root, root_);
        dirs_.emplace(root_, root_);
    }
}

void Resolver::note_resolved(const string &dir) {
    if (!dir.empty() && dir[0] == '/') dirs_.emplace(dir, dir);
}

string Resolver::resolve(string_view dir_text, string_view word_text) {
    string word = fs_bytes(word_text);
    if (word.find('\0') != string::npos) raise(PyExc_ValueError, "lstat: embedded null character in path");
    Seen seen;
    if (!word.empty() && word[0] == '/') {
        // Beneath the root, the walk starts at the root: it is resolved, none of its own components is a
        // link.
        if (root_.size() > 1 && starts_with(word, root_) &&
            (word.size() == root_.size() || word[root_.size()] == '/')) {
            string walked = root_;
            string_view rest = string_view(word).substr(root_.size());
            while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);  // else the walk restarts at "/"
            bool ok = join_realpath(walked, rest, seen, links_);
            return finish(std::move(walked), ok);
        }
        string walked;
        bool ok = join_realpath(walked, word, seen, links_);
        return finish(walked, ok);
    }
    if (dir_text == root_ && root_[0] == '/') {
        string walked = root_;
        bool ok = join_realpath(walked, word, seen, links_);
        return finish(std::move(walked), ok);
    }
    string dir(dir_text);
    if (dir.find('\0') != string::npos) raise(PyExc_ValueError, "lstat: embedded null character in path");
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) {
        string walked;
        Seen dseen;
        if (!join_realpath(walked, dir, dseen, links_)) {
            // A loop in the folder itself: walk the whole path the slow way.
            string all;
            bool ok = join_realpath(all, path_join(dir, word), seen, links_);
            return finish(all, ok);
        }
        it = dirs_.emplace(dir, finish(walked, true)).first;
    }
    string walked = it->second;
    bool ok = join_realpath(walked, word, seen, links_);
    return finish(walked, ok);
}

bool Resolver::inside(const string &resolved) const {
    if (root_ == "/") return !resolved.empty() && resolved[0] == '/' && !starts_with(resolved, "//");
    if (resolved == root_) return true;
    return resolved.size() > root_.size() && starts_with(resolved, root_) && resolved[root_.size()] == '/';
}

// ---- options
// ------------------------------------------------------------------------------------------------

namespace {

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
        {"tail", "cns", "", "", "", "", {}},
        {"wc", "", "", "", "", "", {{"files0-from", Kind::Deny}}},
        {"xargs", "aEILnPsd", "eil", "aP", "", "", {{"arg-file", Kind::Deny}, {"max-procs", Kind::Deny}}},
    };
    return t;
}

const Tool *tool_for(string_view name) {
    for (const auto &t : tools())
        if (t.name == name) return &t;
    return nullptr;
}

bool has(const char *set, char c) {
    return c && std::strchr(set, c) != nullptr;
}

// What one option word means to a tool.
struct OptionInfo {
    bool deny = false;
    bool pattern = false;     // names the pattern or script explicitly (grep -e/-f, sed -e)
    bool value_next = false;  // its value is the next word
    Kind value_kind = Kind::Plain;
    string_view attached;  // an attached value
};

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

// find's primaries whose value is a name pattern, a number, a type or a format: never a path.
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

bool find_word_denied(string_view w) {
    static const string_view denied[] = {"-exec",   "-execdir",     "-ok",      "-okdir",
                                         "-delete", "-fprint",      "-fprint0", "-fprintf",
                                         "-fls",    "-files0-from", "-L",       "-follow"};
    for (auto d : denied)
        if (w == d) return true;
    return false;
}

// ---- sed scripts
// --------------------------------------------------------------------------------------------

// True when a sed script holds a command that runs a program or reads or writes a file (e, r, R, w, W, and
// the e and w flags of s). Scripts that do not parse are left to sed, which runs with --sandbox.
// `brackets`: a delimiter inside a bracket expression of a regular expression ("s/[/]/x/w f") does not end
// it, as GNU sed reads it; the script is read both ways, so that neither reading hides a command.
bool sed_script_acts_as(string_view s, bool brackets) {
    size_t i = 0;
    const size_t n = s.size();
    auto ws = [&] {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    auto to_eol = [&] {
        while (i < n && s[i] != '\n') ++i;
    };
    auto bracket_end = [&](size_t j) -> size_t {  // j after "[": the position after its "]", or npos
        if (j < n && s[j] == '^') ++j;
        if (j < n && s[j] == ']') ++j;
        while (j < n && s[j] != '\n') {
            if (s[j] == '[' && j + 1 < n && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
                const char close[] = {s[j + 1], ']', '\0'};
                size_t e = s.find(close, j + 2);
                if (e == string_view::npos) return string_view::npos;
                j = e + 2;
                continue;
            }
            if (s[j] == ']') return j + 1;
            ++j;
        }
        return string_view::npos;
    };
    // Skips to after the closing delimiter; `regex`: the part is a regular expression.
    auto delimited = [&](char delim, bool regex = false) -> bool {
        while (i < n) {
            char c = s[i++];
            if (c == '\\') {
                if (i < n) ++i;
                continue;
            }
            if (c == '[' && regex && brackets) {
                size_t e = bracket_end(i);
                if (e != string_view::npos) {
                    i = e;
                    continue;
                }
            }
            if (c == delim) return true;
            if (c == '\n' && delim != '\n') return false;
        }
        return false;
    };
    auto address = [&]() -> bool {
        if (i >= n) return true;
        char c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            if (i < n && s[i] == '~') {
                ++i;
                while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            }
        } else if (c == '$') {
            ++i;
        } else if (c == '+' || c == '~') {
            // "+N" and "~N" are meant for a second address; sed reads them here too.
            ++i;
            while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        } else if (c == '/' || c == '\\') {
            ++i;
            char delim = '/';
            if (c == '\\') {
                if (i >= n) return false;
                delim = s[i++];
            }
            if (!delimited(delim, true)) return false;
            while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
        }
        return true;
    };
    for (;;) {
        while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
        if (i >= n) return false;
        if (!address()) return false;
        ws();
        if (i < n && s[i] == ',') {
            ++i;
            ws();
            if (i < n && (s[i] == '+' || s[i] == '~')) {
                ++i;
                while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            } else if (!address()) {
                return false;
            }
        }
        ws();
        while (i < n && s[i] == '!') {
            ++i;
            ws();
        }
        if (i >= n) return false;
        char cmd = s[i++];
        switch (cmd) {
            case 'e':
            case 'r':
            case 'R':
            case 'w':
            case 'W':
                return true;
            case '{':
            case '}':
            case '=':
            case 'd':
            case 'D':
            case 'g':
            case 'G':
            case 'h':
            case 'H':
            case 'n':
            case 'N':
            case 'p':
            case 'P':
            case 'x':
            case 'z':
            case 'F':
                break;
            case '#':
            case 'a':
            case 'i':
            case 'c':
                // Text to the end of the line; a backslash at the end of a line continues it.
                while (i < n && s[i] != '\n') {
                    if (s[i] == '\\' && i + 1 < n) ++i;
                    ++i;
                }
                break;
            case ':':
            case 'b':
            case 't':
            case 'T':
            case 'v':
                // A label ends at a blank as well (GNU sed reads "b x w f" as a branch and a w command).
                ws();
                while (i < n && s[i] != '\n' && s[i] != ';' && s[i] != ' ' && s[i] != '\t') ++i;
                break;
            case 'l':
            case 'L':
            case 'q':
            case 'Q':
                ws();
                while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
                break;
            case 's': {
                if (i >= n) return false;
                char delim = s[i++];
                if (delim == '\n' || delim == '\\') return false;
                if (!delimited(delim, true) || !delimited(delim)) return false;
                while (i < n) {
                    char f = s[i];
                    if (f == 'e' || f == 'w') return true;
                    if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
                        std::isdigit(static_cast<unsigned char>(f)))
                        ++i;
                    else
                        break;
                }
                break;
            }
            case 'y': {
                if (i >= n) return false;
                char delim = s[i++];
                if (!delimited(delim) || !delimited(delim)) return false;
                break;
            }
            default:
                return false;  // not a sed command: sed refuses the script itself
        }
        ws();
        if (i < n && s[i] == '#') to_eol();
    }
}

bool sed_script_acts(string_view s) {
    return sed_script_acts_as(s, true) || sed_script_acts_as(s, false);
}

const char *const kGrepPatternChars = ";><`$";

}  // namespace

// ---- xargs
// --------------------------------------------------------------------------------------------------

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
        if (w.size() < 2 || w[0] != '-') break;
        ++k;
        if (w == "--") break;
        if (starts_with(w, "--")) {
            string_view name = w.substr(2);
            if (name.find('=') != string_view::npos) continue;
            int req = 0, other = 0;
            bool exact_req = false, exact_other = false;
            for (auto l : required_longs)
                if (starts_with(l, name)) ++req, exact_req |= (name == l);
            for (auto l : other_longs)
                if (starts_with(l, name)) ++other, exact_other |= (name == l);
            if (exact_req || (req == 1 && other == 0 && !exact_other)) ++k;
            continue;
        }
        for (size_t c = 1; c < w.size(); ++c) {
            char ch = w[c];
            if (has("eil", ch)) break;
            if (has("aEILnPsd", ch)) {
                if (c + 1 == w.size()) ++k;
                break;
            }
        }
    }
    return k;
}

namespace {

struct XargsMode {
    bool delimited = false;  // -0 or -d: items end at `delim`, no quoting
    char delim = '\0';
    bool replace = false;  // -I / -i: one item per line, put in place of `replace_str`
    string replace_str = "{}";
    bool has_eof = false;
    string eof;
};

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

XargsMode xargs_mode(const std::vector<Word> &seg, size_t start) {
    XargsMode m;
    for (size_t k = 1; k < start; ++k) {
        string_view w = seg[k].text;
        string_view next = k + 1 < start ? string_view(seg[k + 1].text) : string_view();
        if (w == "--") break;
        if (starts_with(w, "--")) {
            string_view name = w.substr(2), value;
            size_t eq = name.find('=');
            bool attached = eq != string_view::npos;
            if (attached) value = name.substr(eq + 1), name = name.substr(0, eq);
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
            if (has("eil", ch)) break;
            if (has("aEILnPsd", ch)) {
                if (separate) ++k;
                break;
            }
        }
    }
    return m;
}

// The words the runner adds to the command that xargs runs (so that it cannot run a program or read a
// configuration file).
const char *inserted_flag(string_view program) {
    if (program == "sed") return "--sandbox";
    if (program == "rg") return "--no-config";
    return nullptr;
}

}  // namespace

// ---- validators
// ---------------------------------------------------------------------------------------------

string validate_xargs(const std::vector<Word> &segment) {
    size_t start = xargs_command_start(segment);
    if (start >= segment.size())
        return string(kPrefix) +
               "'xargs' requires an allowed read-only command. Allowed form: <producer> | xargs <allowed "
               "read-only "
               "command>.";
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

Result validate_segment(const std::vector<Word> &seg, const string &current_dir, Resolver &res) {
    if (seg.empty()) return {current_dir, string(kPrefix) + "empty command segment."};
    const string &first = seg[0].text;
    string_view exe = base_name(first);
    if (!components::is_allowed_shell_command(exe))
        return {current_dir, string(kPrefix) + "'" + string(exe) + "' is not allowed."};
    if (!is_safe_token(first)) return {current_dir, unsafe_text(first)};
    if (exe == "cd") {
        if (seg.size() != 2)
            return {current_dir, string(kPrefix) + "'cd' requires exactly one path argument."};
        const string &target = seg[1].text;
        if (!is_safe_token(target)) return {current_dir, unsafe_text(target)};
        string resolved = res.resolve(current_dir, target);
        if (!res.inside(resolved)) return {current_dir, escapes_text(target)};
        res.note_resolved(resolved);
        return {resolved, {}};
    }

    // Which words belong to which program: in an xargs segment, the words from the nested command on are the
    // nested command's.
    size_t nested_at = exe == "xargs" ? xargs_command_start(seg) : seg.size();
    string_view nested = nested_at < seg.size() ? base_name(seg[nested_at].text) : string_view();
    const Tool *own = tool_for(exe);
    const Tool *inner = tool_for(nested);

    // grep's first plain word is its pattern only when no -e/-f names the pattern elsewhere; sed's first
    // plain word is its script only when no -e names it.
    bool own_explicit = false, inner_explicit = false;
    bool own_end = false, inner_end = false;
    bool value_word = false;  // the word is the separate value of the option before it
    for (size_t k = 1; k < seg.size(); ++k) {
        const string &w = seg[k].text;
        bool is_inner = k > nested_at;
        bool &end = is_inner ? inner_end : own_end;
        const bool is_value = value_word && k != nested_at;
        value_word = false;
        if (k == nested_at || end || w.size() < 2 || w[0] != '-') continue;
        if (w == "--" && !is_value) {
            end = true;
            continue;
        }
        OptionInfo o = examine_option(is_inner ? inner : own, w);
        // A value that looks like a pattern option still counts (the stricter reading: all words are paths).
        if (o.pattern) (is_inner ? inner_explicit : own_explicit) = true;
        if (!is_value) value_word = o.value_next;
    }

    bool grep_pattern_consumed = false;
    bool own_script_seen = false, inner_script_seen = false;
    bool own_rg_pattern_seen = false, inner_rg_pattern_seen = false;
    bool own_ended = false, inner_ended = false;
    Kind pending = Kind::Plain;  // what the previous option says about this word
    for (size_t k = 1; k < seg.size(); ++k) {
        const string &w = seg[k].text;
        bool is_inner = k > nested_at;
        const Tool *tool = is_inner ? inner : own;
        string_view prog = is_inner ? nested : exe;
        bool &ended = is_inner ? inner_ended : own_ended;
        Kind value_kind = pending;
        pending = Kind::Plain;
        if (exe == "find" && (w == "(" || w == ")")) continue;
        bool option = !w.empty() && w[0] == '-' && k != nested_at && !(ended && prog != "find");
        if (option && prog != "echo" && prog != "printf") {
            if (prog == "find" ? find_word_denied(w) : false) return {current_dir, unsafe_text(w)};
            OptionInfo o = examine_option(tool, w);
            if (o.deny) return {current_dir, unsafe_text(w)};
            if (value_kind != Kind::Plain && k != nested_at) {
                // The option before takes this word as its value, whatever it begins with ("-e -A" is the
                // pattern "-A"): it neither ends the options nor takes a value of its own.
                if (value_kind == Kind::PathValue && !res.stays(current_dir, w))
                    return {current_dir, escapes_text(w)};
                if (value_kind == Kind::Script && prog == "sed" && sed_script_acts(w))
                    return {current_dir, unsafe_text(w)};
                continue;
            }
            if (w == "--") ended = true;
            if (o.value_next) pending = o.value_kind;
            if (!o.attached.empty()) {
                if (o.value_kind == Kind::PathValue && !res.stays(current_dir, o.attached))
                    return {current_dir, escapes_text(w)};
                if (o.value_kind == Kind::Script && prog == "sed" && sed_script_acts(o.attached))
                    return {current_dir, unsafe_text(w)};
            }
            continue;
        }
        if (option) continue;  // echo and printf print their options
        if (exe == "grep" && !grep_pattern_consumed) {
            grep_pattern_consumed = true;
            if (w.find_first_of(kGrepPatternChars) != string::npos) return {current_dir, unsafe_text(w)};
            // With -e or -f the pattern is given elsewhere, and this word names a file (unless it is the
            // value of that -e).
            if (own_explicit && value_kind != Kind::Pattern && !res.stays(current_dir, w))
                return {current_dir, escapes_text(w)};
            continue;
        }
        bool script = false;
        const bool explicit_pattern = is_inner ? inner_explicit : own_explicit;
        if (prog == "sed") {
            bool &seen = is_inner ? inner_script_seen : own_script_seen;
            if (value_kind == Kind::Script)
                script = true;
            else if (!explicit_pattern && !seen && value_kind == Kind::Plain)
                script = true, seen = true;
        }
        if (!is_safe_token(w) || (script && sed_script_acts(w))) return {current_dir, unsafe_text(w)};
        // Every word that can name a path is confined, relative ones too (resolved from the folder in
        // effect); a pattern, a script, a printed word or the value of an option that takes no path names
        // none.
        // The command that xargs runs is started by its bare name from the fixed PATH: no file is opened.
        bool names_path = !script && value_kind != Kind::Value && value_kind != Kind::Pattern &&
                          k != nested_at && prog != "echo" && prog != "printf" &&
                          !(prog == "find" && k > 1 && find_value_primary(seg[k - 1].text));
        if (prog == "rg" && !explicit_pattern && value_kind == Kind::Plain) {
            bool &seen = is_inner ? inner_rg_pattern_seen : own_rg_pattern_seen;
            if (!seen) seen = true, names_path = false;
        }
        if ((names_path || w[0] == '/') && !res.stays(current_dir, w)) return {current_dir, escapes_text(w)};
    }
    if (exe == "xargs") {
        string err = validate_xargs(seg);
        if (!err.empty()) return {current_dir, err};
        // xargs puts each item in place of the replacement text in every word after the command, the flag
        // the runner adds included: "-I sandbox" would turn sed's "--sandbox" into "--" and the item.
        XargsMode mode = xargs_mode(seg, nested_at);
        const char *flag = inserted_flag(nested);
        if (mode.replace && flag && !mode.replace_str.empty() && contains(flag, mode.replace_str))
            return {current_dir, unsafe_text(mode.replace_str)};
    }
    return {current_dir, {}};
}

Result validate_command(const std::vector<Word> &tokens, const string &start_dir, Resolver &res,
                        bool allow_and, Plan *plan) {
    string current_dir = start_dir;
    if (tokens.empty()) return {current_dir, string(kPrefix) + "empty command."};
    std::vector<Word> segment;
    segment.reserve(tokens.size());
    string previous = "&&";
    for (const auto &tok : tokens) {
        const string &t = tok.text;
        if (t == "|" || t == "&&") {
            if (t == "&&" && !allow_and)
                return {current_dir,
                        string(kPrefix) +
                            "operator '&&' is not allowed here. Allowed form: use at most one read-only "
                            "pipeline per loop iteration."};
            Result r = validate_segment(segment, current_dir, res);
            if (!r.error.empty()) return {current_dir, r.error};
            if (base_name(segment[0].text) == "cd" && t == "|")
                return {current_dir, string(kPrefix) + "'cd' cannot be piped."};
            if (plan) {
                string cd_target = base_name(segment[0].text) == "cd" ? r.dir : string();
                plan->segments.push_back(Segment{std::move(segment), current_dir, std::move(cd_target)});
                plan->joins.push_back(t);
            }
            current_dir = r.dir;
            segment = {};
            previous = t;
            continue;
        }
        if (is_operator_run(t))
            return {current_dir, string(kPrefix) + "operator '" + t + "' is not allowed."};
        if (previous == "|" && t == "cd")
            return {current_dir, string(kPrefix) + "'cd' cannot appear in a pipeline."};
        segment.push_back(tok);
    }
    Result r = validate_segment(segment, current_dir, res);
    if (plan && r.error.empty()) {
        bool cd = base_name(segment[0].text) == "cd";
        plan->segments.push_back(Segment{std::move(segment), current_dir, cd ? r.dir : string()});
    }
    return r;
}

// ---- the loop form
// ------------------------------------------------------------------------------------------

namespace {

constexpr string_view kAllowedForm =
    "Allowed form: for <var> in <path>...; do <single allowed read-only command or one read-only pipeline "
    "using "
    "\"$<var>\">; done";

string loop_text(string_view prefix, string_view suffix) {
    return string(kPrefix) + string(prefix) + string(kAllowedForm) + string(suffix);
}

// Python's str.split() / strip() white space, on UTF-8 text.
size_t space_len(string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c < 0x80) return 0;
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

std::vector<string_view> split_space(string_view s) {
    std::vector<string_view> out;
    size_t i = 0, start = string_view::npos;
    while (i < s.size()) {
        size_t l = space_len(s, i);
        if (l) {
            if (start != string_view::npos) out.push_back(s.substr(start, i - start));
            start = string_view::npos;
            i += l;
        } else {
            if (start == string_view::npos) start = i;
            ++i;
        }
    }
    if (start != string_view::npos) out.push_back(s.substr(start));
    return out;
}

string join_space(const std::vector<string_view> &parts) {
    string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ' ';
        out += parts[k];
    }
    return out;
}

string_view strip_view(string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t l = space_len(s, b);
        if (!l) break;
        b += l;
    }
    size_t e = s.size();
    // Trailing white space: walk back over whole characters.
    while (e > b) {
        size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        if (space_len(s, k) != e - k) break;
        e = k;
    }
    return s.substr(b, e - b);
}

}  // namespace

string validate_loop(string_view command, Resolver &res, std::vector<Plan> *plans) {
    const string norm = join_space(split_space(command));
    const string_view v(norm);
    if (!starts_with(v, "for ") || !contains(v, " do ") || !ends_with(v, " done"))
        return loop_text("unsupported shell syntax. ", ".");
    if (contains(v, "$(") || contains(v, "`") || contains(v, "<") || contains(v, ">"))
        return loop_text("unsafe shell syntax in loop. ",
                         ". Command substitution and redirection are not allowed.");
    size_t at = v.find(" do ");
    string_view header = v.substr(0, at), rest = v.substr(at + 4);
    string_view body = strip_view(rest.substr(0, rest.size() >= 5 ? rest.size() - 5 : 0));
    const string header_text = loop_text("unsupported for-loop header. ", ".");
    if (!ends_with(header, ";")) return header_text;
    header = strip_view(header.substr(0, header.size() - 1));
    size_t in_at = header.find(" in ");
    if (in_at == string_view::npos) return header_text;
    auto prefix_words = split_space(header.substr(0, in_at));
    if (prefix_words.size() != 2 || prefix_words[0] != "for") return header_text;
    const string var(prefix_words[1]);
    std::vector<Word> items = tokenize(header.substr(in_at + 4), false);
    if (items.empty()) return loop_text("for-loop requires at least one item. ", ".");
    const string root = res.root();
    for (const auto &item : items) {
        if (!is_safe_token(item.text)) return unsafe_text(item.text);
        // Every item names a path where the variable stands; relative ones are confined too.
        if (!res.stays(root, item.text)) return escapes_text(item.text);
    }
    const string chained = loop_text(
        "for-loop body must contain exactly one read-only command or one read-only "
        "pipeline. ",
        ". Do not chain multiple commands inside the loop body.");
    if (contains(body, "&&") || contains(body, "||")) return chained;
    string_view one;
    int parts = 0;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t next = body.find(';', pos);
        if (next == string_view::npos) next = body.size();
        string_view part = strip_view(body.substr(pos, next - pos));
        if (!part.empty()) {
            one = part;
            ++parts;
        }
        pos = next + 1;
    }
    if (parts != 1) return chained;
    const string refs[4] = {"$" + var, "\"$" + var + "\"", "${" + var + "}", "\"${" + var + "}\""};
    auto is_ref = [&](const string &t) {
        return t == refs[0] || t == refs[1] || t == refs[2] || t == refs[3];
    };
    std::vector<Word> tokens = tokenize(one, true);
    if (tokens.empty()) return loop_text("empty for-loop body. ", ".");
    for (const auto &t : tokens)
        if (t.text.find('$') != string::npos && !is_ref(t.text)) return unsafe_text(t.text);
    std::vector<Word> substituted = tokens;
    for (auto &t : substituted)
        if (is_ref(t.text)) t = Word{"placeholder.txt", {}};
    Result r = validate_command(substituted, root, res, false);
    if (!r.error.empty()) return r.error;

    // Each item where the variable stands: an item that would be a refused option or sed script word (or that
    // a glob turns into something refused) is refused as the item. Every instance is validated whole.
    std::vector<Word> expanded_items;
    for (const auto &item : items) {
        if (item.active.empty()) {
            expanded_items.push_back(item);
            continue;
        }
        Plan probe;
        probe.segments.push_back(Segment{{Word{"echo", {}}, item}, root, {}});
        string err = expand_plan(probe, res);
        if (!err.empty()) return err;
        for (size_t k = 1; k < probe.segments[0].words.size(); ++k) {
            const Word &name = probe.segments[0].words[k];
            if (!is_safe_token(name.text)) return unsafe_text(name.text);
            if (!res.stays(root, name.text)) return escapes_text(name.text);
            expanded_items.push_back(name);
        }
    }
    string dir = root;
    for (const auto &item : expanded_items) {
        std::vector<Word> instance = tokens;
        for (auto &t : instance)
            if (is_ref(t.text)) t = Word{item.text, {}};
        Plan plan;
        Result ir = validate_command(instance, dir, res, false, plans ? &plan : nullptr);
        if (!ir.error.empty()) return unsafe_text(item.text);
        dir = ir.dir;
        if (plans) plans->push_back(std::move(plan));
    }
    return {};
}

// ---- glob expansion
// -----------------------------------------------------------------------------------------

namespace {

// Matches one path component against a pattern whose active characters are marked; the shell's rules.
bool glob_match(string_view pat, string_view act, string_view name) {
    size_t p = 0, s = 0, star_p = string_view::npos, star_s = 0;
    auto is_active = [&](size_t k) { return k < act.size() && act[k] == '1'; };
    while (s < name.size()) {
        if (p < pat.size() && is_active(p) && pat[p] == '*') {
            star_p = p++;
            star_s = s;
            continue;
        }
        if (p < pat.size()) {
            bool ok = false;
            size_t adv = 1;
            if (is_active(p) && pat[p] == '?') {
                ok = true;
            } else if (is_active(p) && pat[p] == '[') {
                size_t q = p + 1;
                bool negate = false;
                if (q < pat.size() && (pat[q] == '!' || pat[q] == '^')) negate = true, ++q;
                size_t first = q;
                bool matched = false, closed = false;
                while (q < pat.size()) {
                    if (pat[q] == ']' && q > first) {
                        closed = true;
                        break;
                    }
                    unsigned char lo = static_cast<unsigned char>(pat[q]);
                    if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
                        unsigned char hi = static_cast<unsigned char>(pat[q + 2]);
                        unsigned char ch = static_cast<unsigned char>(name[s]);
                        if (ch >= lo && ch <= hi) matched = true;
                        q += 3;
                    } else {
                        if (static_cast<unsigned char>(name[s]) == lo) matched = true;
                        ++q;
                    }
                }
                if (closed) {
                    ok = matched != negate;
                    adv = q + 1 - p;
                } else {
                    ok = name[s] == '[';  // an unclosed bracket is an ordinary character
                }
            } else {
                ok = pat[p] == name[s];
            }
            if (ok) {
                p += adv;
                ++s;
                continue;
            }
        }
        if (star_p == string_view::npos) return false;
        p = star_p + 1;
        s = ++star_s;
    }
    while (p < pat.size() && is_active(p) && pat[p] == '*') ++p;
    return p == pat.size();
}

bool component_has_glob(string_view pat, string_view act) {
    for (size_t k = 0; k < pat.size(); ++k)
        if (k < act.size() && act[k] == '1' && is_glob_char(pat[k])) return true;
    return false;
}

// Expands one word; `unsafe` is set when a glob component could match "." or "..", or when the expansion
// would read more directory entries than `budget` still allows; `escapes` when it would list a folder
// outside the workspace (whose names the rejection would then show).
std::vector<string> expand_word(const Word &w, const string &dir, Resolver &res, bool &unsafe,
                                bool &escapes) {
    size_t &budget = res.glob_budget;
    std::vector<std::pair<string, string>> comps;  // (text, active)
    size_t pos = 0;
    const string &t = w.text;
    while (pos <= t.size()) {
        size_t next = t.find('/', pos);
        if (next == string::npos) next = t.size();
        comps.emplace_back(t.substr(pos, next - pos), w.active.substr(pos, next - pos));
        pos = next + 1;
    }
    std::vector<string> partial = {""};
    bool absolute = !t.empty() && t[0] == '/';
    bool globbed = false;  // a component before this one was a pattern: the paths so far are matches
    for (size_t c = 0; c < comps.size(); ++c) {
        const auto &[pat, act] = comps[c];
        bool last = c + 1 == comps.size();
        if (c == 0 && absolute) {
            partial = {"/"};
            continue;
        }
        if (!component_has_glob(pat, act)) {
            for (auto &p : partial) {
                // The name is looked up in the folder that a pattern matched: that folder must be inside.
                if (globbed && !p.empty() && !res.stays(dir, text_from_native(p))) {
                    escapes = true;
                    return {};
                }
                p += pat + (last ? "" : "/");
            }
            if (last && globbed) {
                // Like the shell, keep only the paths that exist ("*/x" names the folders that hold an x).
                std::vector<string> found;
                for (auto &p : partial) {
                    struct stat st;
                    string check = p[0] == '/' ? p : dir + "/" + p;
                    if (::lstat(check.c_str(), &st) == 0) found.push_back(std::move(p));
                }
                partial = std::move(found);
            }
            continue;
        }
        globbed = true;
        // Only a pattern that begins with a "." reaches hidden names, and the shell lets it match "." and
        // "..".
        if (pat[0] == '.' && (glob_match(pat, act, ".") || glob_match(pat, act, ".."))) {
            unsafe = true;
            return {};
        }
        std::vector<string> next;
        for (const auto &p : partial) {
            string where = p.empty() ? dir : (p[0] == '/' ? p : dir + "/" + p);
            if (!p.empty() && !res.stays(dir, text_from_native(p))) {
                escapes = true;
                return {};
            }
            DIR *d = ::opendir(where.c_str());
            if (!d) continue;
            std::vector<string> names;
            while (dirent *e = ::readdir(d)) {
                if (budget == 0) {
                    ::closedir(d);
                    unsafe = true;
                    return {};
                }
                --budget;
                string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                if (name[0] == '.' && pat[0] != '.') continue;
                if (glob_match(pat, act, name)) names.emplace_back(name);
            }
            ::closedir(d);
            std::sort(names.begin(), names.end());
            for (auto &nm : names) {
                string full = p + nm;
                if (!last) {
                    struct stat st;
                    string check = full[0] == '/' ? full : dir + "/" + full;
                    if (::stat(check.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                    full += "/";
                }
                next.push_back(std::move(full));
            }
        }
        partial = std::move(next);
        if (partial.empty()) break;
    }
    return partial;
}

}  // namespace

string expand_plan(Plan &plan, Resolver &res) {
    for (auto &seg : plan.segments) {
        bool changed = false;
        std::vector<Word> out;
        for (size_t k = 0; k < seg.words.size(); ++k) {
            const Word &w = seg.words[k];
            if (k == 0 || w.active.empty() || !seg.cd_target.empty()) {
                out.push_back(w);
                continue;
            }
            bool unsafe = false, escapes = false;
            std::vector<string> names = expand_word(w, seg.dir, res, unsafe, escapes);
            if (unsafe) return unsafe_text(w.text);
            if (escapes) return escapes_text(w.text);
            if (names.empty()) {
                out.push_back(Word{w.text, {}});  // no match: the word stays as written
                continue;
            }
            changed = true;
            for (auto &nm : names) {
                // A name that begins with "-" must not become an option.
                if (!nm.empty() && nm[0] == '-') nm = "./" + nm;
                string text = text_from_native(nm);
                out.push_back(Word{std::move(text), {}});
            }
        }
        if (changed) {
            Result r = validate_segment(out, seg.dir, res);
            if (!r.error.empty()) return r.error;
        }
        seg.words = std::move(out);
    }
    return {};
}

// ---- xargs items
// --------------------------------------------------------------------------------------------

namespace {

// Reads the input as GNU xargs does: lines of items (blanks separate, quotes group, a backslash escapes);
// in replace mode a line is one item. Stops at the end-of-file item or at an unmatched quote (xargs runs the
// items before it and fails). Items are handed over one by one (`item(native)`, which may stop the reading
// by returning false), and `line_end(keep)` closes each line: the input can hold millions of items.
template <class Item, class LineEnd>
void read_items(string_view in, const XargsMode &m, Item item, LineEnd line_end) {
    if (m.delimited) {
        size_t pos = 0;
        while (pos < in.size()) {
            size_t end = in.find(m.delim, pos);
            if (end == string_view::npos) end = in.size();
            if (!item(string(in.substr(pos, end - pos)))) return;
            line_end(true);
            pos = end + 1;
        }
        return;
    }
    size_t i = 0;
    while (i < in.size()) {
        string current;
        bool in_item = false;
        char quote = 0;
        bool any = false;
        auto emit = [&]() -> bool {  // false: stop reading
            in_item = false;
            any = true;
            if (m.has_eof && !m.replace && current == m.eof) return false;
            bool go = item(std::move(current));
            current.clear();
            return go;
        };
        if (m.replace)
            while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
        while (i < in.size()) {
            char c = in[i++];
            if (quote) {
                if (c == quote) {
                    quote = 0;
                } else if (c == '\n') {
                    line_end(true);  // unmatched quote: xargs stops here, after the items before it
                    return;
                } else {
                    current += c;
                }
                continue;
            }
            if (c == '\n') break;
            if (!m.replace && (c == ' ' || c == '\t')) {
                if (in_item && !emit()) {
                    line_end(true);
                    return;
                }
                continue;
            }
            in_item = true;
            if (c == '\'' || c == '"')
                quote = c;
            else if (c == '\\' && i < in.size())
                current += in[i++];
            else
                current += c;
        }
        if (quote) {
            line_end(true);
            return;
        }
        if (in_item && !emit()) {
            line_end(true);
            return;
        }
        if (any) line_end(true);
    }
}

string escape_item(const string &item) {
    if (item.empty()) return "''";
    string out;
    for (char c : item) {
        out += '\\';
        out += c;
    }
    return out;
}

string replace_all(string_view word, string_view from, string_view to) {
    if (from.empty()) return string(word);
    string out;
    size_t pos = 0;
    for (;;) {
        size_t at = word.find(from, pos);
        if (at == string_view::npos) break;
        out += word.substr(pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    out += word.substr(pos);
    return out;
}

}  // namespace

string relay_xargs_items(const Segment &seg, string_view input, Resolver &res, string &relay) {
    const size_t start = xargs_command_start(seg.words);
    const XargsMode mode = xargs_mode(seg.words, start);
    const std::vector<Word> nested(seg.words.begin() + static_cast<long>(start), seg.words.end());
    relay.clear();
    // Without -I the items follow the command's words. They are checked in chunks behind the first two items
    // (which may be an option's value and a pattern): every later item stands where a path stands, so a chunk
    // judges it as the whole list would.
    constexpr size_t kLeading = 2, kChunk = 4096;
    std::vector<Word> words = nested;
    size_t leading = 0;
    bool checked = false;
    string error, line;
    auto check = [&] {
        checked = true;
        Result r = validate_segment(words, seg.dir, res);
        words.resize(nested.size() + leading);
        if (!r.error.empty()) error = r.error;
    };
    auto on_item = [&](string native) -> bool {
        string item = text_from_native(native);
        if (mode.replace) {
            // Each item lands in the words that hold the replacement text; check the words it makes.
            std::vector<Word> replaced = nested;
            for (size_t k = 1; k < replaced.size(); ++k) {
                if (replaced[k].text.find(mode.replace_str) == string::npos) continue;
                replaced[k] = Word{replace_all(replaced[k].text, mode.replace_str, item), {}};
                if (!replaced[k].text.empty() && replaced[k].text[0] == '-' && nested[k].text[0] != '-') {
                    error = unsafe_text(replaced[k].text);
                    return false;
                }
            }
            Result r = validate_segment(replaced, seg.dir, res);
            if (!r.error.empty()) {
                error = r.error;
                return false;
            }
        } else {
            if (!item.empty() && item[0] == '-') {  // never an option
                error = unsafe_text(item);
                return false;
            }
            words.push_back(Word{std::move(item), {}});
            if (leading < kLeading)
                ++leading;
            else if (words.size() >= nested.size() + leading + kChunk)
                check();
            if (!error.empty()) return false;
        }
        // Written back in the form it was read in.
        if (mode.delimited) {
            line += native;
            line += mode.delim;
        } else {
            if (!line.empty()) line += ' ';
            line += escape_item(native);
        }
        return true;
    };
    auto on_line_end = [&](bool keep) {
        if (keep && !line.empty()) {
            relay += line;
            if (!mode.delimited) relay += '\n';
        }
        line.clear();
    };
    read_items(input, mode, on_item, on_line_end);
    if (!error.empty()) return error;
    if (!mode.replace && (!checked || words.size() > nested.size() + leading)) check();
    return error;
}

}  // namespace kesmo::shell
