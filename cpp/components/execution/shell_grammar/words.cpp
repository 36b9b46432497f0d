// Shell words: the tokenizer, the word test, base names and the conversions between text and path bytes.
#include "components/execution/shell_grammar/internal.hpp"

#include "core/py.hpp"

namespace kesmo::shell {

namespace nb = nanobind;
using namespace detail;

// Walks the text once as a state machine, one word per pass of the outer loop, with `i` carrying
// the position across. `state` is ' ' between words, 'a' in a word, 'c' in a run of | and &, else
// the open quote or a pending backslash. With `punct`, a&&b gives a, && and b; without it, one
// word.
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
        // On the first inactive character, `act` gets a '1' for each byte already taken, so from
        // then on it stays as long as `tok`.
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
                // The word goes on after the closing quote: a'b'c is the single word abc.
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
                // Inside double quotes a backslash disappears only before another backslash or a
                // double quote; "\n" keeps both characters.
                if (escaped_state == '"' && c != '\\' && c != '"') add('\\', false);
                add(c, false);
                state = escaped_state;
            }
        }
        // `quoted` keeps '' as an empty word instead of taking it for the end.
        if (tok.empty() && !quoted) break;  // the end of the text
        // `act` ends up empty or exactly as long as `tok`: a'*'* gives 101, while '*'a has no
        // active glob character and gets none.
        if (!globby)
            act.clear();
        else if (all_active)
            act.assign(tok.size(), '1');
        out.push_back(Word{std::move(tok), std::move(act)});
    }
    return out;
}

// Sees only the text, not how it was quoted. `..` fails only as a whole path component: a/../b
// fails, a..b passes. An empty word passes.
bool is_safe_token(string_view w) {
    for (char c : w)
        if (c == ';' || c == '>' || c == '<' || c == '`' || c == '$' || c == '(' || c == ')') return false;
    if (!w.empty() && w[0] == '~') return false;
    if (w == ".." || starts_with(w, "../") || contains(w, "/../") || ends_with(w, "/..")) return false;
    return true;
}

// Tells only that the word is made of | and &, not that the shell has such an operator: |&|
// passes, an empty word does not.
bool is_operator_run(string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c != '|' && c != '&') return false;
    return true;
}

// The result points into the text behind `w`, which must outlive it. /usr/bin/./ gives bin, a/..
// gives .., and / gives an empty name.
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
    // U+D800 is ED A0 80 while U+D7FF is ED 9F BF, so the second byte tells a surrogate from an
    // ordinary character.
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            plain = false;
            break;
        }
    if (plain) return string(text);
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) raise_python_error();
    nb::object str = nb::steal(s);
    // Python's file system encoding turns an escaped byte back into itself: ED B2 80 is U+DC80 and
    // becomes 0x80. A surrogate that stands for no byte raises an error.
    PyObject *b = PyUnicode_EncodeFSDefault(s);
    if (!b) raise_python_error();
    nb::object bytes = nb::steal(b);
    return string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

// The way back from `fs_bytes`: a byte that does not decode, such as a lone 0x80 in UTF-8, becomes
// a surrogate, so the name survives the round trip.
string text_from_native(string_view native) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!s) raise_python_error();
    nb::object str = nb::steal(s);
    return utf8_surrogatepass(str);
}

}  // namespace kesmo::shell
