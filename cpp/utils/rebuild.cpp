// Reading a workspace back against the snapshot that was written into it. Untouched files come back
// "unchanged"; every regular file that appeared comes back "created", whatever the capture configuration
// (the edit needs it, and the configuration only described how the host captured its code); the
// optimizer's own `.kesmo_optimizer/` tree is never read as code.
//
// What cannot be reported truly is refused with a ValueError rather than reported some other way, since a
// host applies what comes back: a file written at, beneath or above a path that capture skipped (the edit
// never saw the file it would replace, or turn into a folder), a file that is no longer UTF-8 text, a name
// that is not UTF-8, two entries on one file.
//
// The file system is read without the interpreter lock and through folder descriptors beneath the root,
// never through a symbolic link, with a few folders open at a time whatever the depth (see `Tree`; the
// snapshot's files are read folder by folder, and the walk for new files keeps one folder open); only the
// records are made with the lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/coro.hpp"
#include "core/files.hpp"
#include "core/fs_tree.hpp"
#include "core/registry.hpp"
#include "utils/snapshot.hpp"
#include "utils/staging.hpp"

namespace kesmo::utils {
namespace {

// Reads the regular file `name` under `dir_fd` into `out`, never through a link and never opening a FIFO or
// a device: 0, or -1 when there is no regular file there, or an errno (ELOOP: a link is there).
int read_regular_at(int dir_fd, const char *name, std::string &out) {
    struct stat st {};
    int fd = open_regular_at(dir_fd, name, st);
    if (fd < 0) {
        if (errno == 0) return S_ISLNK(st.st_mode) ? ELOOP : -1;
        return errno == ENOENT || errno == ENOTDIR ? -1 : errno;
    }
    int err = read_all(fd, static_cast<size_t>(st.st_size), out);
    ::close(fd);
    return err;
}

using fs_tree::Failure;

// A regular file found in the workspace that the written snapshot did not have.
struct Fresh {
    std::string rel, data;
};

// Every regular file beneath the root that is not in `known`, read, in no particular order. Links and other
// kinds are passed over, and so are the artifact tree at the top and a writer's own files (those of a write that
// was killed, or is under way; a file that only looks like one is read).
Failure find_fresh(Tree &tree, const std::unordered_set<std::string> &known, std::vector<Fresh> &out) {
    std::string data;
    auto visit = [&](int dir, const char *name, const std::string &rel, unsigned char type) {
        if (type == DT_DIR) return rel == kArtifactDir ? fs_tree::kLeaveOut : 0;
        if (type != DT_REG || known.count(rel) || is_writers_own(dir, name)) return 0;
        int r = read_regular_at(dir, name, data);
        if (r == 0) out.push_back({rel, std::move(data)});
        return r > 0 && r != ELOOP ? r : 0;  // a file swapped for a link or something else since is passed over
    };
    tree.close_folders();
    int root = tree.root_fd();
    if (root < 0) return {errno, tree.root().native()};
    return fs_tree::walk(tree.root().native(), visit, root);
}

// The bytes as strict UTF-8 text, or nothing when they are not UTF-8.
std::optional<nb::str> utf8_text(std::string_view bytes) {
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text) return nb::steal<nb::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_python_error();
    PyErr_Clear();
    return std::nullopt;
}

// One file entry of the written snapshot and what the workspace now holds at its place.
struct Item {
    nb::object path, original;
    std::string rel;                  // the path's bytes
    std::string_view original_bytes;  // when `original` is a str
    bool original_is_str = false, was_deleted = false, carried = false, linked = false, present = false;
    Tree::Target target;
    std::optional<std::string> data;  // the file's bytes, when they differ from the original
};

// Reads what the workspace holds at the item's target; 0, or the errno of a read that failed (ELOOP: the
// target is a link) with the path it is about, relative to the root, in `where`.
int read_item(Tree &tree, Item &item, std::string &data, std::string &where) {
    int dir_fd = tree.open_folder(item.target.dir, nullptr, &where);
    int r = -1;
    if (dir_fd >= 0) {
        r = read_regular_at(dir_fd, item.target.name.c_str(), data);
        where = item.target.rel();
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        r = errno;
    }
    if (r > 0) return r;
    item.present = r == 0;
    if (item.present && (item.was_deleted || !item.original_is_str || data != item.original_bytes))
        item.data = std::move(data);
    return 0;
}

nb::object rebuild_code_snapshot_from_workspace(nb::handle snapshot, nb::handle workspace) {
    Tree tree(fspath_text(workspace));
    nb::object status_cls = schema("CodeFileStatus");
    nb::object entry_cls = schema("CodeFileEntry");
    nb::object skipped_cls = schema("SkippedFileEntry");
    nb::object deleted = status_cls.attr("DELETED");
    nb::object sha256 = module_attr("hashlib", "sha256");
    nb::object config = snapshot.attr("capture_config");

    // Where each entry lands; a path that would leave the root through a folder is refused here, before
    // anything is read.
    // A "deleted" entry is read back at its spelling alone, as it was judged when written (a link at its
    // place is no file of the code); one that can name no file is no file of the workspace either.
    std::vector<Item> items;
    for (nb::handle entry : snapshot.attr("files")) {
        Item item;
        item.path = entry.attr("path");
        item.was_deleted = is_deleted(entry.attr("status"), deleted);
        if (item.was_deleted) {
            std::optional<Tree::Target> target = tree.deleted_place(item.path);
            if (!target) continue;
            item.target = std::move(*target);
            item.carried = in_artifact_tree(item.target.rel());
        } else {
            item.rel = lexically_confined(item.path);
            item.carried = in_artifact_tree(canonical_relative(item.rel));
            // A carried file is not read, so a link in its place is looked for here.
            item.target = tree.place(item.path, item.rel, /*check_file=*/item.carried);
        }
        item.original = entry.attr("content");
        item.original_is_str = is_str(item.original);
        if (item.original_is_str) item.original_bytes = utf8(item.original);
        items.push_back(std::move(item));
    }
    // Where the files that capture left out would stand, however their paths are spelled. The edit never
    // saw them, so nothing it wrote may come back at their place, below it (the user's file would have to
    // become a folder) or above it (the user's folder would have to become a file).
    std::vector<std::pair<std::string, nb::object>> skipped_at;
    for (nb::handle entry : snapshot.attr("skipped_files"))
        if (std::optional<Tree::Target> target = tree.locate(entry.attr("path")))
            skipped_at.emplace_back(target->rel(), nb::borrow(entry));
    auto refuse_skipped = [&](const std::string &rel) {
        auto within = [](std::string_view inner, std::string_view outer) {
            return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                   (inner.size() == outer.size() || inner[outer.size()] == '/');
        };
        for (const auto &[place, skipped] : skipped_at) {
            if (!within(rel, place) && !within(place, rel)) continue;
            nb::str message = nb::str("Snapshot skipped file path {!r} ({}) holds a file written in the workspace: "
                                      "it would replace a file the edit never saw")
                                  .format(skipped.attr("path"), skipped.attr("reason"));
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            raise_python_error();
        }
    };

    // Read folder by folder; of several failures, the first in snapshot order is reported.
    Failure failure;
    size_t failed_at = items.size();
    {
        GilReleased unlocked;
        std::vector<size_t> order;
        for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].carried) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return items[a].target.dir < items[b].target.dir; });
        std::string data, where;
        for (size_t i : order) {
            Item &item = items[i];
            int r = read_item(tree, item, data, where);
            if (r == ELOOP) {
                item.linked = !item.was_deleted;
            } else if (r && i < failed_at) {
                failure = {r, tree.full(where)};
                failed_at = i;
            }
        }
    }
    // A file that is a link: the interpreter's resolution says where it leads (a link out is refused, in
    // snapshot order ahead of a later read error), and that place is then read without following links.
    {
        std::string data, where;
        for (size_t i = 0; i < failed_at; ++i) {
            Item &item = items[i];
            if (!item.linked) continue;
            item.target = tree.resolve(item.path, item.rel);
            if (int r = read_item(tree, item, data, where); r && r != ELOOP) {
                failure = {r, tree.full(where)};
                break;
            }
        }
    }
    if (failure) raise_os_error(failure.err, failure.path);
    Clashes clashes;
    for (const Item &item : items) clashes.add(item.target.rel(), item.path, item.was_deleted);

    std::unordered_set<std::string> known;  // where the written snapshot's files are, relative to the root
    for (const Item &item : items)
        if (!item.carried) known.insert(item.target.rel());
    std::vector<Fresh> fresh;
    {
        GilReleased unlocked;
        failure = find_fresh(tree, known, fresh);
    }
    if (failure) raise_os_error(failure.err, failure.path);
    std::sort(fresh.begin(), fresh.end(), [](const Fresh &a, const Fresh &b) { return a.rel < b.rel; });

    auto make_entry = [&](nb::handle path, nb::handle content, std::string_view bytes, const char *status) {
        nb::object hash = sha256(nb::bytes(bytes.data(), bytes.size())).attr("hexdigest")();
        return entry_cls(nb::arg("path") = path, nb::arg("content") = content,
                         nb::arg("size_bytes") = bytes.size(), nb::arg("content_hash") = hash,
                         nb::arg("status") = status_cls.attr(status));
    };

    // A file is written back only as the text it holds: one that was read with other bytes than the
    // snapshot's and is no UTF-8 text cannot be told in snapshot text, and replacement characters would
    // pass for its content.
    nb::object excluded = schema("SkippedFileReason").attr("EXCLUDED_PATH");
    nb::list files, new_skipped;
    for (const Item &item : items) {
        if (item.carried) {
            // The operation's own artifacts overwrote the workspace copy: the input's file stands as it was.
            if (!item.was_deleted) files.append(make_entry(item.path, item.original, item.original_bytes, "UNCHANGED"));
        } else if (!item.present) {
            if (!item.was_deleted) files.append(make_entry(item.path, nb::str(""), "", "DELETED"));
        } else if (!item.data) {
            files.append(make_entry(item.path, item.original, item.original_bytes, "UNCHANGED"));
        } else {
            refuse_skipped(item.target.rel());
            std::optional<nb::str> content = utf8_text(*item.data);
            if (content)
                files.append(make_entry(item.path, *content, *item.data, item.was_deleted ? "CREATED" : "UPDATED"));
            else if (item.was_deleted)  // created anew, as any other created file that is no text
                new_skipped.append(skipped_cls(nb::arg("path") = item.path, nb::arg("reason") = excluded,
                                               nb::arg("size_bytes") = item.data->size()));
            else
                refuse_path(item.path, "Snapshot file {!r} is no longer UTF-8 text in the workspace");
        }
    }

    // Files the snapshot did not have, in path order. A file that is no UTF-8 text cannot travel as snapshot
    // text: it is listed as skipped. A name that is no UTF-8 has no text form at all (no JSON, no prompt),
    // and leaving the file out would lose it without a word.
    for (const Fresh &f : fresh) {
        refuse_skipped(f.rel);
        std::optional<nb::str> path = utf8_text(f.rel);
        if (!path) refuse_path(path_to_str(f.rel), "Workspace file name {!r} is not UTF-8 text");
        if (std::optional<nb::str> content = utf8_text(f.data))
            files.append(make_entry(*path, *content, f.data, "CREATED"));
        else
            new_skipped.append(skipped_cls(nb::arg("path") = *path, nb::arg("reason") = excluded,
                                           nb::arg("size_bytes") = f.data.size()));
    }

    // Files skipped at capture stay skipped: nothing of the workspace stands at their place.
    nb::list skipped;
    for (nb::handle entry : snapshot.attr("skipped_files"))
        skipped.append(entry.attr("model_copy")(nb::arg("deep") = true));
    for (nb::handle entry : new_skipped) skipped.append(entry);

    // Counts describe the workspace as it now is: deleted entries are listed but not captured.
    long long present = 0, bytes = 0;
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

void add_rebuild(nb::module_ &m) {
    def_function(m, "rebuild_code_snapshot_from_workspace", &rebuild_code_snapshot_from_workspace,
                 nb::arg("snapshot"), nb::arg("workspace"));
}

Registration reg(1, &add_rebuild);

}  // namespace
}  // namespace kesmo::utils
