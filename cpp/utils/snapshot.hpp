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
#include <vector>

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

// The tree beneath a root, reached one folder at a time through descriptors and never through a symbolic
// link. It decides where a snapshot path lands the way `os.path.realpath(root / path)` decides it,
// with one fstatat per folder (none below a folder that does not exist) and one per file in an existing
// folder; a symbolic link anywhere on the way hands that one path to the interpreter's own resolution, so a
// link keeps exactly the meaning it has there (and one that leads out is refused). Only link-free paths take
// the short way, and what they name is then opened beneath the root without following links, so a link
// swapped in later is never followed either.
//
// The root is opened and made by the spelling the caller gave, as pathlib would (a relative root is as long
// as its spelling, however deep the working folder); its resolved form names it in errors and resolves
// links. Beneath it the length of a path is no limit: each folder is reached from the one above it.
//
// Besides the root, at most `kMaxOpen` folders stay open (those asked for most recently), and one more while
// a path is walked down, so a tree of any size or depth stays within the process's descriptor limit. A
// descriptor it hands out is valid until the next call that opens a folder. Not thread-safe; the file-system
// calls need no interpreter lock.
class Tree {
  public:
    static constexpr size_t kMaxOpen = 7;

    struct Target {
        std::string dir, name;  // `dir` relative to the root, "" for the root itself; both free of links
        std::string rel() const { return dir.empty() ? name : dir + '/' + name; }
    };

    // `given`: the root as the caller spelled it.
    explicit Tree(const nb::str &given);
    ~Tree();
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    const std::filesystem::path &root() const { return root_; }
    // The real full path of `rel` (relative to the root, no links in it).
    std::string full(std::string_view rel) const;

    // Where `path` (whose lexically confined bytes are `rel`) lands; refuses with a ValueError. Needs the
    // interpreter only for a path with a link on it. Without `check_file`, a link as the file itself is left
    // for the caller to find (`obstacle` says kLink; opening the target without following links fails with
    // ELOOP) and to hand to `resolve`.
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

    // Whether no file can be named by the relative path `rel`: a part longer than NAME_MAX bytes. (The length
    // of the whole is none, as every folder is reached from the one above it.)
    bool too_long(std::string_view rel) const;

    // Why writing a file at `t` (a new file beside its place, renamed over it) would fail, found without
    // changing anything: the folder must take a new file and let its name go (not append-only), and a file
    // standing there must open for writing as pathlib's write would open it (a running program, an
    // append-only or immutable file, a read-only file or file system refuse). `err` is an errno value, or
    // `kSpecial` when a FIFO, device or socket stands at the file's place, or `kLink` when a symbolic link
    // does (for a path placed without `check_file`, which is then resolved and asked again; there, a link is
    // a loop). `folder` says that the folder part is at fault (a part that is no folder or cannot be made),
    // not the file itself; `existing` that a regular file stands at the place, as `st` describes it.
    static constexpr int kSpecial = -1;
    static constexpr int kLink = -2;
    struct Obstacle {
        int err = 0;
        bool folder = false;
        bool existing = false;
        struct stat st {};
    };
    Obstacle obstacle(const Target &t);
    // Why creating the root with its missing ancestors would fail part-way (ENAMETOOLONG); 0 otherwise, as
    // every other failure of `make_root` comes before it makes anything.
    int root_obstacle();

    // A folder made by this object: where (relative to the root, or as spelled for the root's own), and which
    // folder it was, so that only that one is ever removed again.
    struct Made {
        std::string dir;
        dev_t dev = 0;
        ino_t ino = 0;
    };

    // Makes the root with its missing ancestors as `mkdir(parents=True, exist_ok=True)` of its spelling does,
    // and opens it: 0, or the errno with the folder it is about in `failed`. `unmake_root` removes the
    // folders it made (those still empty and still the ones it made) and closes every folder.
    int make_root(std::string &failed);
    void unmake_root();
    // Whether `make_root` made the root itself.
    bool root_made() const { return root_made_; }

    // A descriptor of the folder `dir` (relative to the root, free of links), made with its missing parents
    // when `made` is given (each folder made appended to it, parents first); -1 with errno set on failure,
    // and the folder it failed at in `failed` when given ("" for the root).
    int open_folder(const std::string &dir, std::vector<Made> *made = nullptr, std::string *failed = nullptr);
    // Removes the folder `m` made by `open_folder` when it is still that folder and empty.
    void remove_made(const Made &m);
    int root_fd();
    // Closes every folder but the root.
    void close_folders();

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

    std::filesystem::path root_;
    std::string given_;  // the root as spelled
    int root_fd_ = -1, root_err_ = 0;
    std::vector<Made> made_root_;
    bool root_made_ = false;
    Folder root_folder_;
    std::unordered_map<std::string, Folder> folders_;
    struct Open {
        std::string dir;
        int fd;
        unsigned long long used;
    };
    std::vector<Open> open_;
    unsigned long long clock_ = 0;
    // The folder `obstacle` looked at last: whether it takes a new file, and the longest name it takes.
    struct Checked {
        std::string dir;
        int err = 0;
        long name_max = 0;
        bool valid = false;
    } checked_;
    std::unordered_map<std::string, Missing> missing_;
    long root_name_max_ = 0;      // 0 until known
    size_t root_existing_ = 0;    // the length of the root's longest existing ancestor ("/": 0), once known
};

}  // namespace kesmo::utils
