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
#include <vector>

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

// Where a snapshot path lands under `root` (already resolved), or a ValueError naming the path.
fs::path confined_target(const fs::path &root, nb::handle path) {
    if (!is_str(path)) raise(PyExc_TypeError, "snapshot file path must be str");
    auto refuse = [&]() -> fs::path {
        nb::str message = nb::str("Snapshot file path escapes the target directory: {!r}").format(path);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        raise_python_error();
    };
    PyObject *nul = PyUnicode_FromStringAndSize("\0", 1);
    if (!nul) raise_python_error();
    int has_nul = PyUnicode_Contains(path.ptr(), nul);
    Py_DECREF(nul);
    if (has_nul < 0) raise_python_error();
    if (has_nul) refuse();
    fs::path rel = str_to_path(path);
    if (rel.native().empty() || rel.native()[0] == '/') refuse();
    for (const auto &part : split_parts(rel.native()))
        if (part == "..") refuse();
    fs::path joined = root / rel;
    fs::path resolved = real_path(path_to_str(joined));
    if (!lies_within(root, resolved)) refuse();
    if (resolved == root) {
        // "." and the like name no file; refusing here keeps the rule that nothing is written on a bad path.
        nb::str message = nb::str("Snapshot file path names the target directory itself: {!r}").format(path);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        raise_python_error();
    }
    return resolved;
}

void write_file(const fs::path &target, std::string_view data, const fs::path &shown) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) raise_os_error(ec.value(), target.parent_path());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) raise_os_error(errno, shown);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            raise_os_error(err, shown);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) < 0) raise_os_error(errno, shown);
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

bool is_deleted(nb::handle status) {
    nb::object deleted = schema("CodeFileStatus").attr("DELETED");
    int eq = PyObject_RichCompareBool(status.ptr(), deleted.ptr(), Py_EQ);
    if (eq < 0) raise_python_error();
    return eq != 0;
}

void materialize_code_snapshot(nb::handle snapshot, nb::handle directory) {
    nb::str dir_text = fspath_text(directory);
    fs::path root = real_path(dir_text);
    struct Pending {
        fs::path target, shown;
        nb::object content;
        std::string_view data;
    };
    std::vector<Pending> pending;
    // Every path is checked and every content encoded before the first write.
    for (nb::handle entry : snapshot.attr("files")) {
        if (is_deleted(entry.attr("status"))) continue;  // a deleted file is one the code no longer has
        nb::object path = entry.attr("path");
        fs::path target = confined_target(root, path);
        nb::object content = entry.attr("content");
        if (!is_str(content)) raise(PyExc_TypeError, "snapshot file content must be str");
        std::string_view data = utf8(content);
        pending.push_back({target, str_to_path(dir_text) / str_to_path(path), content, data});
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) raise_os_error(ec.value(), root);
    for (const auto &p : pending) write_file(p.target, p.data, p.shown);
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
    m.def("materialize_code_snapshot", &materialize_code_snapshot, nb::arg("snapshot"), nb::arg("directory"));
    m.def("rebuild_code_snapshot_from_workspace", &rebuild_code_snapshot_from_workspace, nb::arg("snapshot"),
          nb::arg("workspace"));
    m.def("_normalize_relative_path", &normalize_relative_path, nb::arg("path"));
}

Registration reg(0, &add_functions);

}  // namespace
}  // namespace kesmo::utils
