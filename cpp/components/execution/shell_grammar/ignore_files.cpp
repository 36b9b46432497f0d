// Whether rg's ignore files could lead it outside the workspace. rg reads .gitignore, .ignore and .rgignore
// in every folder it searches and in every folder above it up to "/" (also with --no-ignore-parent, which only
// stops it from applying them), follows a `.git` file to the folder it names, and reads .git/info/exclude; it
// opens each of them through symbolic links. Where any of that would read outside the workspace, rg runs with
// ignore files turned off (--no-ignore); otherwise it keeps its ordinary behaviour inside the workspace, less
// the user-wide ignore file (--no-ignore-global), which never lies inside.
#include "components/execution/shell_grammar/internal.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace kesmo::shell {

using namespace detail;

namespace {

// Directory entries the check may read; a larger workspace gets --no-ignore.
constexpr size_t kIgnoreWalkBudget = size_t{1} << 16;

bool is_ignore_name(string_view name) {
    return name == ".gitignore" || name == ".ignore" || name == ".rgignore";
}

// The type of `path` without following a link; 0 when it does not exist.
mode_t kind_of(const string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A `.git` entry that rg reads only as a folder of the workspace: a folder whose info/exclude, when there
// is one, is no link and no special file.
bool git_entry_stays(const string &git) {
    if (kind_of(git) != S_IFDIR) return false;
    const mode_t info = kind_of(git + "/info");
    if (info == 0) return true;
    if (info != S_IFDIR) return false;
    const mode_t exclude = kind_of(git + "/info/exclude");
    return exclude == 0 || exclude == S_IFREG || exclude == S_IFDIR;
}

bool ignore_files_lead_out(const string &root) {
    // Above the root: every file rg would read there is outside.
    for (string dir = root; dir.size() > 1;) {
        dir.resize(dir.rfind('/'));
        for (const char *name : {"/.git", "/.gitignore", "/.ignore", "/.rgignore"})
            if (kind_of(dir + name) != 0) return true;
        if (dir.empty()) break;
    }
    // Inside: ignore files that are links or special files, and `.git` entries that are not plain folders.
    size_t budget = kIgnoreWalkBudget;
    std::vector<string> pending = {root};
    while (!pending.empty()) {
        const string dir = std::move(pending.back());
        pending.pop_back();
        DIR *d = ::opendir(dir.c_str());
        if (!d) continue;
        bool out = false;
        while (dirent *e = ::readdir(d)) {
            if (budget-- == 0) {
                out = true;
                break;
            }
            const string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            const string path = dir + "/" + string(name);
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                const mode_t m = kind_of(path);
                type = m == S_IFDIR ? DT_DIR : m == S_IFREG ? DT_REG : DT_LNK;  // anything else: refuse
            }
            if (is_ignore_name(name) && type != DT_REG && type != DT_DIR) {
                out = true;
                break;
            }
            if (name == ".git" && !git_entry_stays(path)) {
                out = true;
                break;
            }
            if (type == DT_DIR) pending.push_back(path);
        }
        ::closedir(d);
        if (out) return true;
    }
    return false;
}

}  // namespace

bool Resolver::rg_ignore_leads_out() {
    if (!rg_ignore_checked_) {
        rg_ignore_leads_out_ = root_.size() > 1 && root_[0] == '/' ? ignore_files_lead_out(root_) : true;
        rg_ignore_checked_ = true;
    }
    return rg_ignore_leads_out_;
}

}  // namespace kesmo::shell
