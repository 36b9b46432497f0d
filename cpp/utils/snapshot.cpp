// Moves a code snapshot between memory and a directory.
//
// Writing refuses any file path that could land outside the target directory (absolute, with a `..` part,
// or through a symbolic link already there) before anything is written. Reading back compares the
// workspace with the snapshot that was written into it: untouched files come back "unchanged", and the
// optimizer's own `.kesmo_optimizer/` tree is never part of the code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/coro.hpp"
#include "core/py.hpp"
#include "core/registry.hpp"

namespace kesmo::utils {
namespace {

namespace fs = std::filesystem;

constexpr const char *kSchemas = "kesmo_agent_backend.optimizer.schemas";
constexpr std::string_view kArtifactDir = ".kesmo_optimizer";

nb::object schema(const char *name) { return module_attr(kSchemas, name); }

// `os.fspath(p)` as text; bytes paths are refused like pathlib refuses them.
nb::str fspath_text(nb::handle p) {
    PyObject *r = PyOS_FSPath(p.ptr());
    if (!r) raise_python_error();
    nb::object value = nb::steal(r);
    if (!is_str(value)) raise(PyExc_TypeError, "expected str or os.PathLike object returning str");
    return nb::borrow<nb::str>(value);
}

// The interpreter's own non-strict resolution (follows every link that exists, dangling ones too).
fs::path real_path(const nb::str &path) {
    nb::object resolved = module_attr("os.path", "realpath")(path);
    return str_to_path(resolved);
}

bool lies_within(const fs::path &root, const fs::path &p) {
    const std::string &r = root.native(), &s = p.native();
    if (s == r) return true;
    if (r == "/") return !s.empty() && s[0] == '/';
    return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

std::vector<std::string> split_parts(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The relative path without empty and "." parts, joined with "/": the form a directory walk yields.
std::string canonical_relative(std::string_view text) {
    std::string out;
    for (const auto &part : split_parts(text)) {
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

[[noreturn]] void refuse_path(nb::handle path, const char *why) {
    nb::str message = nb::str(why).format(path);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    raise_python_error();
}
constexpr const char *kEscapes = "Snapshot file path escapes the target directory: {!r}";
constexpr const char *kNamesRoot = "Snapshot file path names the target directory itself: {!r}";

// The file-system bytes of a snapshot path, after the checks that need no file system: a str, no NUL, not
// empty, not absolute, no `..` part. Anything else is refused with a ValueError naming the path.
std::string lexically_confined(nb::handle path) {
    if (!is_str(path)) raise(PyExc_TypeError, "snapshot file path must be str");
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t nul = PyUnicode_FindChar(path.ptr(), 0, 0, length, 1);
    if (nul == -2) raise_python_error();
    if (nul >= 0) refuse_path(path, kEscapes);
    std::string rel;
    if (PyUnicode_IS_COMPACT_ASCII(path.ptr())) {
        // ASCII encodes to itself under any file-system encoding: no temporary bytes object.
        rel.assign(static_cast<const char *>(PyUnicode_DATA(path.ptr())), static_cast<size_t>(length));
    } else {
        rel = str_to_path(path).native();
    }
    if (rel.empty() || rel[0] == '/') refuse_path(path, kEscapes);
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end - start == 2 && rel[start] == '.' && rel[start + 1] == '.') refuse_path(path, kEscapes);
        start = end + 1;
    }
    return rel;
}

// Where a snapshot path lands under `root` (already resolved), or a ValueError naming the path.
fs::path confined_target(const fs::path &root, nb::handle path) {
    fs::path rel(lexically_confined(path));
    fs::path joined = root / rel;
    fs::path resolved = real_path(path_to_str(joined));
    if (!lies_within(root, resolved)) refuse_path(path, kEscapes);
    // "." and the like name no file; refusing here keeps the rule that nothing is written on a bad path.
    if (resolved == root) refuse_path(path, kNamesRoot);
    return resolved;
}

// The bytes of a regular file at `target`, or nothing when there is none (absent, a directory, a link).
std::optional<std::string> read_regular_file(const fs::path &target) {
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EISDIR) return std::nullopt;
        raise_os_error(errno, target);
    }
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            raise_os_error(err, target);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool is_utf8(const std::string &bytes) {
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text) {
        Py_DECREF(text);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_python_error();
    PyErr_Clear();
    return false;
}

bool is_deleted(nb::handle status, nb::handle deleted) {
    if (status.is(deleted)) return true;
    int eq = PyObject_RichCompareBool(status.ptr(), deleted.ptr(), Py_EQ);
    if (eq < 0) raise_python_error();
    return eq != 0;
}

bool is_deleted(nb::handle status) { return is_deleted(status, schema("CodeFileStatus").attr("DELETED")); }

// Where each snapshot path lands under `root`, decided the way `os.path.realpath(root / path)` decides it,
// but with one lstat per folder (none below a folder that does not exist) and one per file in an existing
// folder. A symbolic link anywhere on the way hands that path to the interpreter's own resolution, so a
// link keeps exactly the meaning it has there; only link-free paths take the short way.
class Placement {
  public:
    struct Target {
        std::string dir, name;  // `dir` relative to the root, "" for the root itself; both free of links
    };

    explicit Placement(fs::path root) : root_(std::move(root)) {
        struct stat st {};
        root_folder_.state = ::lstat(root_.c_str(), &st) == 0 ? kPresent : kAbsent;
    }

    // The real full path of `rel` (relative to the root, no links in it).
    std::string full(std::string_view rel) const {
        std::string out = root_.native();
        if (rel.empty()) return out;
        if (out != "/") out += '/';
        out += rel;
        return out;
    }

    // Where `path` (whose file-system bytes, lexically checked, are `rel`) lands; refuses with a ValueError.
    Target place(nb::handle path, const std::string &rel) {
        std::string key;  // the folder part, without empty and "." parts
        std::string_view name;
        for (size_t start = 0; start <= rel.size();) {
            size_t end = rel.find('/', start);
            if (end == std::string::npos) end = rel.size();
            std::string_view part(rel.data() + start, end - start);
            start = end + 1;
            if (part.empty() || part == ".") continue;
            if (!name.empty()) {
                if (!key.empty()) key += '/';
                key += name;
            }
            name = part;
        }
        if (name.empty()) refuse_path(path, kNamesRoot);
        const Folder &f = folder(key);
        if (f.state == kLinked) return resolve_slowly(path, rel);
        std::string dir = f.real;
        if (f.state == kPresent) {
            std::string file = dir.empty() ? std::string(name) : dir + '/' + std::string(name);
            struct stat st {};
            if (::lstat(full(file).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return resolve_slowly(path, rel);
        }
        return {std::move(dir), std::string(name)};
    }

  private:
    enum State { kAbsent, kPresent, kLinked };
    struct Folder {
        std::string real;  // relative to the root
        State state = kAbsent;
    };

    // The folder `key` (canonical, relative), walked down from the nearest one already known.
    const Folder &folder(const std::string &key) {
        if (key.empty()) return root_folder_;
        if (auto it = folders_.find(key); it != folders_.end()) return it->second;
        size_t known = 0;  // length of the longest known prefix
        const Folder *parent = &root_folder_;
        for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0;
             slash = key.rfind('/', slash - 1)) {
            if (auto it = folders_.find(key.substr(0, slash)); it != folders_.end()) {
                known = slash + 1;
                parent = &it->second;
                break;
            }
        }
        for (size_t start = known; start <= key.size();) {
            size_t end = key.find('/', start);
            if (end == std::string::npos) end = key.size();
            std::string_view name(key.data() + start, end - start);
            Folder child;
            child.state = parent->state;
            if (child.state != kLinked) {
                child.real = parent->real.empty() ? std::string(name) : parent->real + '/' + std::string(name);
                if (child.state == kPresent) {
                    struct stat st {};
                    if (::lstat(full(child.real).c_str(), &st) != 0)
                        child.state = kAbsent;  // as realpath: whatever lstat refuses is no link
                    else if (S_ISLNK(st.st_mode))
                        child.state = kLinked;
                }
            }
            parent = &folders_.insert_or_assign(key.substr(0, end), std::move(child)).first->second;
            start = end + 1;
        }
        return *parent;
    }

    Target resolve_slowly(nb::handle path, const std::string &rel) const {
        fs::path resolved = real_path(path_to_str(root_ / fs::path(rel)));
        if (!lies_within(root_, resolved)) refuse_path(path, kEscapes);
        if (resolved == root_) refuse_path(path, kNamesRoot);
        const std::string &s = resolved.native();
        std::string inside = s.substr(root_.native() == "/" ? 1 : root_.native().size() + 1);
        size_t slash = inside.rfind('/');
        if (slash == std::string::npos) return {"", inside};
        return {inside.substr(0, slash), inside.substr(slash + 1)};
    }

    fs::path root_;
    Folder root_folder_;
    std::unordered_map<std::string, Folder> folders_;
};

// Descriptors of the folders written into, each created and opened once from its parent's descriptor and
// never through a link. At most `kMaxOpen` stay open at a time, so a tree of many folders stays within the
// process's descriptor limit.
class FolderDescriptors {
  public:
    static constexpr size_t kMaxOpen = 256;

    explicit FolderDescriptors(int root_fd) : root_fd_(root_fd) {}
    FolderDescriptors(const FolderDescriptors &) = delete;
    FolderDescriptors &operator=(const FolderDescriptors &) = delete;
    ~FolderDescriptors() {
        clear();
        ::close(root_fd_);
    }

    // A descriptor of `dir` (relative to the root), made if missing; -1 with errno set on failure.
    // `owned` says the caller must close it (the cache was full).
    int open(const std::string &dir, bool &owned) {
        owned = false;
        if (dir.empty()) return root_fd_;
        if (auto it = fds_.find(dir); it != fds_.end()) return it->second;
        if (fds_.size() >= kMaxOpen) clear();
        size_t known = 0;
        int cur = root_fd_;
        for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0;
             slash = dir.rfind('/', slash - 1)) {
            if (auto it = fds_.find(dir.substr(0, slash)); it != fds_.end()) {
                known = slash + 1;
                cur = it->second;
                break;
            }
        }
        bool cur_owned = false;
        for (size_t start = known; start <= dir.size();) {
            size_t end = dir.find('/', start);
            if (end == std::string::npos) end = dir.size();
            std::string name = dir.substr(start, end - start);
            start = end + 1;
            int fd = -1;
            if (::mkdirat(cur, name.c_str(), 0777) == 0 || errno == EEXIST)
                fd = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int err = errno;
            if (cur_owned) ::close(cur);
            if (fd < 0) {
                errno = err;
                return -1;
            }
            cur = fd;
            cur_owned = fds_.size() >= kMaxOpen;
            if (!cur_owned) fds_.emplace(dir.substr(0, end), fd);
        }
        owned = cur_owned;
        return cur;
    }

  private:
    void clear() {
        for (auto &[name, fd] : fds_) ::close(fd);
        fds_.clear();
    }

    int root_fd_;
    std::unordered_map<std::string, int> fds_;
};

// Writes `data` into a new or truncated `name` under `dir_fd`, never through a link; 0 or an errno.
int write_at(int dir_fd, const char *name, std::string_view data) {
    int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) < 0 ? errno : 0;
}

void materialize_code_snapshot(nb::handle snapshot, nb::handle directory) {
    nb::str dir_text = fspath_text(directory);
    fs::path root = real_path(dir_text);
    nb::object deleted = schema("CodeFileStatus").attr("DELETED");
    nb::str status_name("status"), path_name("path"), content_name("content");
    struct Pending {
        Placement::Target target;
        nb::object path, content;
        std::string_view data;
    };
    std::vector<Pending> pending;
    Placement placement(root);
    // Every path is checked and every content encoded before the first write.
    for (nb::handle entry : snapshot.attr("files")) {
        if (is_deleted(entry.attr(status_name), deleted)) continue;  // the code no longer has that file
        nb::object path = entry.attr(path_name);
        std::string rel = lexically_confined(path);
        Placement::Target target = placement.place(path, rel);
        nb::object content = entry.attr(content_name);
        if (!is_str(content)) raise(PyExc_TypeError, "snapshot file content must be str");
        std::string_view data = utf8(content);
        pending.push_back({std::move(target), std::move(path), std::move(content), data});
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) raise_os_error(ec.value(), root);
    int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) raise_os_error(errno, root);

    // Only bytes already taken out of the (immutable) strings are touched here, so other threads may run.
    struct Failure {
        int err = 0;
        size_t index = 0;
        bool folder = false;
    } failure;
    {
        nb::gil_scoped_release unlocked;
        FolderDescriptors folders(root_fd);
        for (size_t i = 0; i < pending.size() && !failure.err; ++i) {
            const Pending &p = pending[i];
            bool owned = false;
            int dir_fd = folders.open(p.target.dir, owned);
            if (dir_fd < 0) {
                failure = {errno, i, true};
                break;
            }
            if (int err = write_at(dir_fd, p.target.name.c_str(), p.data)) failure = {err, i, false};
            if (owned) ::close(dir_fd);
        }
    }
    if (!failure.err) return;
    const Pending &p = pending[failure.index];
    if (failure.folder) raise_os_error(failure.err, placement.full(p.target.dir));
    raise_os_error(failure.err, str_to_path(dir_text) / str_to_path(p.path));
}

nb::str sha256_hex(std::string_view data) {
    nb::bytes raw(data.data(), data.size());
    return nb::borrow<nb::str>(module_attr("hashlib", "sha256")(raw).attr("hexdigest")());
}

struct CaptureRules {
    long long max_file_bytes = 0, max_total_bytes = 0;
    bool include_hidden = false;
    std::vector<std::string> whitelisted, prefixes;
    std::set<std::string> parts;
    std::set<std::string> captured_dirs;  // directories that hold files of the written snapshot

    static std::vector<std::string> texts(nb::handle list) {
        std::vector<std::string> out;
        for (nb::handle item : list) out.emplace_back(utf8(item));
        return out;
    }

    bool whitelisted_path(const std::string &rel) const {
        for (const auto &w : whitelisted) {
            std::string base = canonical_relative(w);
            if (base.empty()) continue;
            if (rel == base || (rel.size() > base.size() && rel.compare(0, base.size(), base) == 0 &&
                                rel[base.size()] == '/'))
                return true;
        }
        return false;
    }

    bool excluded(const std::string &rel) const {
        if (whitelisted_path(rel)) return false;
        for (const auto &prefix : prefixes)
            if (!prefix.empty() && rel.compare(0, prefix.size(), prefix) == 0) return true;
        auto parts_of = split_parts(rel);
        std::string dir;
        for (size_t i = 0; i < parts_of.size(); ++i) {
            const auto &part = parts_of[i];
            if (parts.count(part)) return true;
            bool is_dir = i + 1 < parts_of.size();
            if (!dir.empty()) dir += '/';
            dir += part;
            // A hidden folder from which the snapshot already holds files was evidently captured.
            if (!include_hidden && part[0] == '.' && !(is_dir && captured_dirs.count(dir))) return true;
        }
        return false;
    }
};

nb::object rebuild_code_snapshot_from_workspace(nb::handle snapshot, nb::handle workspace) {
    fs::path root = real_path(fspath_text(workspace));
    nb::object status_cls = schema("CodeFileStatus");
    nb::object entry_cls = schema("CodeFileEntry");
    nb::object skipped_cls = schema("SkippedFileEntry");
    nb::object reason_cls = schema("SkippedFileReason");
    nb::object config = snapshot.attr("capture_config");

    CaptureRules rules;
    rules.max_file_bytes = nb::cast<long long>(config.attr("max_file_bytes"));
    rules.max_total_bytes = nb::cast<long long>(config.attr("max_total_bytes"));
    rules.include_hidden = PyObject_IsTrue(config.attr("include_hidden").ptr()) == 1;
    rules.whitelisted = CaptureRules::texts(config.attr("whitelisted_paths"));
    rules.prefixes = CaptureRules::texts(config.attr("excluded_path_prefixes"));
    for (auto &p : CaptureRules::texts(config.attr("excluded_path_parts"))) rules.parts.insert(p);

    auto make_entry = [&](nb::handle path, nb::handle content, std::string_view data, const char *status) {
        return entry_cls(nb::arg("path") = path, nb::arg("content") = content,
                         nb::arg("size_bytes") = data.size(), nb::arg("content_hash") = sha256_hex(data),
                         nb::arg("status") = status_cls.attr(status));
    };

    nb::list files;
    std::set<std::string> known;  // canonical paths of the written snapshot's files
    long long total = 0;
    for (nb::handle entry : snapshot.attr("files")) {
        nb::object path = entry.attr("path");
        fs::path target = confined_target(root, path);
        std::string rel = canonical_relative(str_to_path(path).native());
        if (rel == kArtifactDir || rel.rfind(std::string(kArtifactDir) + "/", 0) == 0) continue;
        known.insert(rel);
        for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
            rules.captured_dirs.insert(rel.substr(0, slash));
        bool was_deleted = is_deleted(entry.attr("status"));
        std::optional<std::string> data;
        if (lies_within(root, target)) data = read_regular_file(target);
        if (!data) {
            if (was_deleted) continue;  // still absent: nothing to report
            files.append(make_entry(path, nb::str(""), "", "DELETED"));
            continue;
        }
        nb::object original = entry.attr("content");
        if (!was_deleted && is_str(original) && utf8(original) == *data) {
            files.append(make_entry(path, original, *data, "UNCHANGED"));
            total += static_cast<long long>(data->size());
        } else {
            nb::str content = from_utf8(*data, true);
            std::string_view encoded = utf8(content);
            files.append(make_entry(path, content, encoded, was_deleted ? "CREATED" : "UPDATED"));
            total += static_cast<long long>(encoded.size());
        }
    }

    // Files the snapshot did not have, in path order.
    std::vector<std::pair<std::string, fs::path>> fresh;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry &de = *it;
        if (it.depth() == 0 && de.path().filename() == kArtifactDir) {
            it.disable_recursion_pending();
            continue;
        }
        if (de.is_symlink() || !de.is_regular_file()) continue;
        std::string rel = de.path().lexically_relative(root).generic_string();
        // A name that is not UTF-8 cannot travel as snapshot text (no JSON form, no prompt); leave it out.
        if (!is_utf8(rel)) continue;
        if (!known.count(rel)) fresh.emplace_back(rel, de.path());
    }
    std::sort(fresh.begin(), fresh.end());

    nb::list new_skipped;
    std::set<std::string> decided;
    for (const auto &[rel, full] : fresh) {
        nb::str path = path_to_str(fs::path(rel));
        decided.insert(rel);
        std::optional<std::string> data = read_regular_file(full);
        if (!data) continue;
        long long size = static_cast<long long>(data->size());
        const char *reason = nullptr;
        if (rules.excluded(rel))
            reason = "EXCLUDED_PATH";
        else if (size > rules.max_file_bytes || total + size > rules.max_total_bytes)
            reason = "FILE_TOO_LARGE";
        if (reason) {
            new_skipped.append(skipped_cls(nb::arg("path") = path, nb::arg("reason") = reason_cls.attr(reason),
                                           nb::arg("size_bytes") = size));
            continue;
        }
        nb::str content = from_utf8(*data, true);
        files.append(make_entry(path, content, utf8(content), "CREATED"));
        total += static_cast<long long>(utf8(content).size());
    }

    // Files skipped at capture stay skipped unless the workspace now decides them anew.
    nb::list skipped;
    for (nb::handle entry : snapshot.attr("skipped_files")) {
        std::string rel = canonical_relative(str_to_path(entry.attr("path")).native());
        if (decided.count(rel)) continue;
        skipped.append(entry.attr("model_copy")(nb::arg("deep") = true));
    }
    for (nb::handle entry : new_skipped) skipped.append(entry);

    // Counts describe the workspace as it now is: deleted entries are listed but not captured.
    long long present = 0, bytes = 0;
    nb::object deleted = status_cls.attr("DELETED");
    for (nb::handle entry : files) {
        if (entry.attr("status").is(deleted)) continue;
        ++present;
        bytes += nb::cast<long long>(entry.attr("size_bytes"));
    }
    nb::object summary = schema("CodeSnapshotSummary")(nb::arg("captured_file_count") = present,
                                                       nb::arg("skipped_file_count") = skipped.size(),
                                                       nb::arg("captured_total_bytes") = bytes);
    return schema("CodeSnapshot")(nb::arg("root_path") = snapshot.attr("root_path"), nb::arg("files") = files,
                                  nb::arg("skipped_files") = skipped,
                                  nb::arg("capture_config") = config.attr("model_copy")(nb::arg("deep") = true),
                                  nb::arg("summary") = summary);
}

// The patch editor joins this under its root and then confines the resolved result itself, so parent
// steps and absolute paths are kept for that check to refuse; only empty and "." parts are dropped.
nb::str normalize_relative_path(nb::handle path) {
    nb::str text = fspath_text(path);
    std::string_view raw = utf8(text);
    bool absolute = !raw.empty() && raw[0] == '/';
    std::string rel = canonical_relative(raw);
    if (absolute) return from_utf8("/" + rel);
    return from_utf8(rel.empty() ? "." : rel);
}

void add_functions(nb::module_ &m) {
    def_function(m, "materialize_code_snapshot", &materialize_code_snapshot, nb::arg("snapshot"),
                 nb::arg("directory"));
    def_function(m, "rebuild_code_snapshot_from_workspace", &rebuild_code_snapshot_from_workspace,
                 nb::arg("snapshot"), nb::arg("workspace"));
    def_function(m, "_normalize_relative_path", &normalize_relative_path, nb::arg("path"));
}

Registration reg(0, &add_functions);

}  // namespace
}  // namespace kesmo::utils
