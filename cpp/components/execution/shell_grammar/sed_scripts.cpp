// Reading sed scripts for the commands that run a program or read or write a file.
#include "components/execution/shell_grammar/internal.hpp"

#include <cctype>

namespace kesmo::shell::detail {

namespace {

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

}  // namespace

bool sed_script_acts(string_view s) {
    return sed_script_acts_as(s, true) || sed_script_acts_as(s, false);
}

}  // namespace kesmo::shell::detail
