// Path resolution with the interpreter's non-strict rules, and the test that a path stays in the workspace.
#include "components/execution/shell_grammar/internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "core/files.hpp"
#include "core/py.hpp"

namespace kesmo::shell {

namespace nb = nanobind;
using namespace detail;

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

// Both normal forms keep the leading slashes as the interpreter does ("//" stays, three or more are one) and
// drop empty and "." components; `fold` also folds ".." steps (normpath), else they stay (a pure path).
string normal_form(const string &path, bool fold) {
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
        if (!fold || c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == ".."))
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

string normpath(const string &path) {
    return normal_form(path, true);
}

using Seen = std::unordered_map<string, std::optional<string>>;
using LinkCache =
    std::unordered_map<string, std::optional<string>>;  // path -> link target (none: not a link)

// The link target of `path`, or none when it is no symbolic link (or does not exist); looked up once per
// validation.
const std::optional<string> &link_target(const string &path, LinkCache &cache) {
    // The kernel looks up no path this long (ENAMETOOLONG, which the walk reads as "no link"): neither ask
    // nor keep it, so that a word of many components costs memory in proportion to its length.
    static const std::optional<string> none;
    if (path.size() >= PATH_MAX) return none;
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

// How a walk ended. The kernel follows at most 40 symbolic links in one path lookup (a path past that fails
// with ELOOP): a walk that would follow more is refused, which also bounds the recursion of the walk.
enum class Walk { Done, Loop, TooManyLinks };
constexpr int kMaxLinks = 40;

// The interpreter's non-strict realpath walk: `path` is extended by the components of `rest`; `links_left`
// counts down every link followed.
Walk join_realpath(string &path, string_view rest, Seen &seen, LinkCache &links, int &links_left) {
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
        if (links_left-- == 0) return Walk::TooManyLinks;
        string newpath = path;
        path.resize(before);
        auto it = seen.find(newpath);
        if (it != seen.end()) {
            if (it->second) {
                path = *it->second;
                continue;
            }
            path = path_join(newpath, rest);
            return Walk::Loop;
        }
        seen[newpath] = std::nullopt;
        const string target = *link;
        const Walk inner = join_realpath(path, target, seen, links, links_left);
        if (inner == Walk::TooManyLinks) return inner;
        if (inner == Walk::Loop) {
            path = path_join(path, rest);
            return inner;
        }
        seen[newpath] = path;
    }
    return Walk::Done;
}

// Runs one walk with a fresh link count.
Walk walk(string &path, string_view rest, Seen &seen, LinkCache &links) {
    int links_left = kMaxLinks;
    return join_realpath(path, rest, seen, links, links_left);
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

// The resolved path; the empty text (which no workspace holds) when the walk followed too many links.
string finish(string walked, Walk how) {
    if (how == Walk::TooManyLinks) return {};
    const bool ok = how == Walk::Done;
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
    return normal_form(p, false);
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
            Walk how = walk(walked, rest, seen, links_);
            return finish(std::move(walked), how);
        }
        string walked;
        Walk how = walk(walked, word, seen, links_);
        return finish(std::move(walked), how);
    }
    if (dir_text == root_ && root_[0] == '/') {
        string walked = root_;
        Walk how = walk(walked, word, seen, links_);
        return finish(std::move(walked), how);
    }
    string dir(dir_text);
    if (dir.find('\0') != string::npos) raise(PyExc_ValueError, "lstat: embedded null character in path");
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) {
        string walked;
        Seen dseen;
        const Walk how = walk(walked, dir, dseen, links_);
        if (how == Walk::TooManyLinks) return {};
        if (how == Walk::Loop) {
            // A loop in the folder itself: walk the whole path the slow way.
            string all;
            Walk all_how = walk(all, path_join(dir, word), seen, links_);
            return finish(std::move(all), all_how);
        }
        it = dirs_.emplace(dir, finish(walked, Walk::Done)).first;
    }
    string walked = it->second;
    Walk how = walk(walked, word, seen, links_);
    return finish(std::move(walked), how);
}

bool Resolver::inside(const string &resolved) const {
    if (root_ == "/") return !resolved.empty() && resolved[0] == '/' && !starts_with(resolved, "//");
    if (resolved == root_) return true;
    return beneath(resolved, root_);
}

}  // namespace kesmo::shell
