// What the two directions of the snapshot module share: the records of `schemas`, the checks of a snapshot
// path that need no file system, and the tree beneath a root that is walked through folder descriptors.
//
// A snapshot path is always handled as file-system bytes relative to the root. Paths that could land
// outside the root (absolute, with a `..` part, with a NUL, or through a symbolic link that leads out) are
// refused with a ValueError naming the path.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/py.hpp"

namespace kesmo::utils {

namespace nb = nanobind;

inline constexpr std::string_view kArtifactDir = ".kesmo_optimizer";

// A class of `schemas`, looked up now.
nb::object schema(const char *name);

// `os.fspath(p)` as text; bytes paths are refused like pathlib refuses them.
nb::str fspath_text(nb::handle p);

// The interpreter's own non-strict resolution (follows every link that exists, dangling ones too).
std::filesystem::path real_path(const nb::str &path);

// The relative path without empty and "." parts, joined with "/": the form a directory walk yields.
std::string canonical_relative(std::string_view text);

// Whether `rel` (canonical) lies in the optimizer's own artifact tree.
bool in_artifact_tree(std::string_view rel);

// The file-system bytes of a snapshot path: a str without NUL (a NUL is refused with a ValueError).
std::string path_bytes(nb::handle path);

// Whether the path has a `..` part.
bool has_parent_part(std::string_view rel);

// The file-system bytes of a snapshot path, after the checks that need no file system: a str, no NUL, not
// empty, not absolute, no `..` part. Anything else is refused with a ValueError naming the path.
std::string lexically_confined(nb::handle path);

// The refusal of a path that would land outside the root.
inline constexpr const char *kEscapes = "Snapshot file path escapes the target directory: {!r}";

// A ValueError whose text is `why` formatted with the path's representation.
[[noreturn]] void refuse_path(nb::handle path, const char *why);

// Whether a file entry's status is "deleted".
bool is_deleted(nb::handle status, nb::handle deleted);

// Two entries that land on one file ("a.py" and "./a.py"), or a file that another entry needs as a folder
// ("a" and "a/b"), cannot both stand in a snapshot: it is refused with a ValueError naming both paths.
// Whatever their status, two spellings of one file clash: a "deleted" entry still names a place that
// the workspace is read back at (by its spelling alone, see `Tree::deleted_place`). Only a file the code
// no longer has stands in no folder's way.
class Clashes {
  public:
    // `rel` is where the entry lands, relative to the root and free of links.
    void add(const std::string &rel, nb::handle path, bool deleted);

  private:
    std::unordered_map<std::string, nb::handle> files_, live_files_, folders_;
};

// The tree beneath a resolved root, reached one folder at a time through descriptors and never through a
// symbolic link. It decides where a snapshot path lands the way `os.path.realpath(root / path)` decides it,
// with one fstatat per folder (none below a folder that does not exist) and one per file in an existing
// folder; a symbolic link anywhere on the way hands that one path to the interpreter's own resolution, so a
// link keeps exactly the meaning it has there (and one that leads out is refused). Only link-free paths take
// the short way, and what they name is then opened beneath the root without following links, so a link
// swapped in later is never followed either.
//
// At most `kMaxOpen` folder descriptors stay open at a time, so a tree of many folders stays within the
// process's descriptor limit. Not thread-safe; the file-system calls need no interpreter lock.
class Tree {
  public:
    static constexpr size_t kMaxOpen = 256;

    struct Target {
        std::string dir, name;  // `dir` relative to the root, "" for the root itself; both free of links
        std::string rel() const { return dir.empty() ? name : dir + '/' + name; }
    };

    explicit Tree(std::filesystem::path root);
    ~Tree();
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    const std::filesystem::path &root() const { return root_; }
    // The real full path of `rel` (relative to the root, no links in it).
    std::string full(std::string_view rel) const;

    // Where `path` (whose lexically confined bytes are `rel`) lands; refuses with a ValueError. Needs the
    // interpreter only for a path with a link on it. Without `check_file`, a link as the file itself is left
    // for the caller to find (opening the target without following links fails with ELOOP) and to hand to
    // `resolve`.
    Target place(nb::handle path, const std::string &rel, bool check_file = true);
    // Where `path` lands by the interpreter's own resolution; refuses with a ValueError.
    Target resolve(nb::handle path, const std::string &rel) const;

    // Where a "deleted" entry names a file: by its spelling alone, since nothing is written there and what
    // stands in the folder (a link) must not make it refused. Nothing when it can never name a file in the
    // folder: a path that `place` refuses for every entry (absolute, with a `..` part or a NUL, the root
    // itself) or one that is `too_long`.
    std::optional<Target> deleted_place(nb::handle path);
    // Where a path of any spelling (`..` parts included) lands beneath the root, as the interpreter's
    // resolution has it; nothing when it names no place beneath the root.
    std::optional<Target> locate(nb::handle path);

    // Whether no file can be named by the relative path `rel` (canonical, as spelled) beneath the root: a
    // part longer than NAME_MAX bytes, or a full path that does not fit in PATH_MAX.
    bool too_long(std::string_view rel) const;

    // Why writing a file at `t` would fail, found without writing anything (but `too_long`, which is judged
    // on the path as spelled): `err` is an errno value, or
    // `kSpecial` when a FIFO, device or socket stands at the file's place; `folder` says that the folder
    // part is at fault (a part that is no folder or cannot be made), not the file itself.
    static constexpr int kSpecial = -1;
    struct Obstacle {
        int err = 0;
        bool folder = false;
    };
    Obstacle obstacle(const Target &t);
    // Why creating the root with its missing ancestors would fail part-way (ENAMETOOLONG); 0 otherwise, as
    // every other failure of `create_root` comes before it makes anything.
    int root_obstacle();

    // Creates the root with its missing ancestors if needed; raises the OSError.
    void create_root();

    // A descriptor of the folder `dir` (relative to the root, free of links), made with its missing parents
    // when `create`; -1 with errno set on failure. `owned` says the caller must close it (the cache was full).
    int open_folder(const std::string &dir, bool create, bool &owned);

  private:
    enum State { kAbsent, kPresent, kLinked };
    struct Folder {
        std::string real;  // relative to the root
        State state = kAbsent;
    };

    // What `obstacle` learnt of a folder that does not exist as a whole: why it cannot be made (`err`), or
    // the longest name the file system that would hold it takes.
    struct Missing {
        int err = 0;
        long name_max = 0;
    };
    Missing missing(const std::string &dir);
    long root_name_max();
    static bool fits(std::string_view names, long name_max, size_t start = 0);

    const Folder &folder(const std::string &key);
    int root_fd();
    void clear_fds();

    std::filesystem::path root_;
    int root_fd_ = -1;
    Folder root_folder_;
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<std::string, int> fds_;
    std::unordered_map<std::string, Missing> missing_;
    long root_name_max_ = 0;      // 0 until known
    size_t root_existing_ = 0;    // the length of the root's longest existing ancestor ("/": 0), once known
};

}  // namespace kesmo::utils
