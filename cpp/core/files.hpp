// Whole reads and writes on an open descriptor, for the modules that reach files through descriptors.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesmo {

// The path made absolute and free of links and dot folders (the C library's realpath), or "" when it cannot
// be resolved.
std::string real_path(const std::string &path);

// The text of the link `path` ("" where it is none, or cannot be read).
std::string link_text(const std::string &path);

// `text` made absolute against the folder `dir` and stripped of ".", ".." and doubled or trailing slashes, lexically
// (a link on the way is not resolved: the caller resolves each, one at a time).
std::string lexical_path(const std::string &dir, const std::string &text);

// Whether the path `path` lies strictly beneath the folder `folder` (both spelled alike: no trailing '/').
inline bool beneath(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

// Writes all of `data` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// The names this package gives the files it makes beside their places, before they are renamed in:
// ".kesmo-new-", a token as 16 lowercase hex digits, then `rest`.
inline constexpr std::string_view kNewPrefix = ".kesmo-new-";
inline constexpr size_t kTokenDigits = 16;
std::string new_name(uint64_t token, std::string_view rest = {});

// What a file had that a new file put in its place keeps, as a write in place would have kept it: its mode,
// owner and group (`st`) and, once read (`xattrs_read`), its extended attributes, POSIX ACLs included.
struct FileAttributes {
    struct stat st {};
    bool xattrs_read = false;
    std::vector<std::pair<std::string, std::string>> xattrs;
};

// Reads the extended attributes of the open file `fd` into `like`: those the process may read, except those that
// vouch for the file's content (file capabilities, integrity measurements and signatures), which a write in
// place removes or has the kernel make anew and which new content must not carry. 0, or the errno of a read that
// failed.
int read_xattrs(int fd, FileAttributes &like);

// Opens the file `name` in the folder `dir` to look at what it has, never through a link and never waiting (a
// FIFO): for reading, or where the process may not read it, for writing (`readable` says which). -1 with errno.
int open_to_look_at(int dir, const char *name, bool &readable);

// What the regular file `name` in `dir` has that a file put in its place keeps (`st` and the extended
// attributes), read through `open_to_look_at`. 0, ENOENT when it is gone, or the errno of a read that failed.
int read_attributes_at(int dir, const char *name, FileAttributes &like);

// Whether a failure to set an attribute (an owner, a mode, an extended attribute) means only that the process may
// not set it there.
bool not_permitted(int err);

// Gives the open file `fd` (new, this process's own, open to its owner alone) what `like` had, wherever the
// process may set it, in the order that keeps each: the owner and group (the group alone where the file cannot be
// given away), the extended attributes when read (and no access ACL, when `like` had none, that the new file took
// from its folder), and last the mode, as a change of owner clears the set-ID bits. The set-ID bits are those a
// write in place would have left: a writer without CAP_FSETID, or a file of another owner or group now, loses
// them. An attribute the process may not set is no failure; 0, or the errno of the step that failed.
int give_attributes(int fd, const FileAttributes &like);

// Writes `data` into a new file of a name of its own in the folder `dir` (made with O_EXCL, never through a
// link, `new_name` of a fresh token), to be renamed over `like`'s place: made open to its owner alone, it then
// gets what `like` had (`give_attributes`) when one is given; else made with `mode` (the umask may take from it),
// then given `mode` whatever the umask, where the file system lets it. 0 with the name in
// `name`, or the errno of the step that failed, with nothing left behind.
int write_new_file(int dir, std::string_view data, const FileAttributes *like, mode_t mode, std::string &name);

// Reads `fd` to its end into `out`, sized first for `size_hint` bytes (a regular file's size, so that one
// read fills it and the next one finds the end); 0, or the errno of the read that failed.
int read_all(int fd, size_t size_hint, std::string &out);

// Opens the regular file `name` under `dir_fd` for reading, never through a symbolic link and never opening
// anything else: a FIFO, a device or a socket is not opened at all (opening a FIFO releases a writer that
// waits on it; reading one may block or act on hardware). Returns the descriptor with `st` describing it;
// or -1 with errno set (ENOENT, ...); or -1 with errno 0 when something other than a regular file stands
// there, `st.st_mode` telling what (a link, a folder, a special file).
int open_regular_at(int dir_fd, const char *name, struct stat &st);

// A FIFO, a character or block device or a socket: a file that must never be opened for a snapshot's or
// the model's text.
inline bool is_special_file(mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

// Raises the refusal of such a file at `path`: shutil's SpecialFileError, "Not a regular file: '<path>'".
[[noreturn]] void raise_special_file(const std::filesystem::path &path);

}  // namespace kesmo
