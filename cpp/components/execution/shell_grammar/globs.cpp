// Glob expansion of validated words, done the way the shell would do it, and validated again.
#include "components/execution/shell_grammar/internal.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace kesmo::shell {

using namespace detail;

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

}  // namespace kesmo::shell
