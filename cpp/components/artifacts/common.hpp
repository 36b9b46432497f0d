// What the artifact writers share: the artifact directory of a workspace, directories and whole-file writes
// that fail the way pathlib's `mkdir(parents=True, exist_ok=True)` and `write_text(encoding="utf-8")` fail,
// UTF-8 documents built from Python strs, and the module-level names (`json`, `unified_diff`) that the
// writers look up when they run (components/late_bound.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kesmo::artifacts {

namespace nb = nanobind;
namespace fs = std::filesystem;

inline constexpr const char *kArtifactDirName = ".kesmo_optimizer";

// `Path(workspace_path)` as a file-system path (pathlib's normal form, so error file names read as
// pathlib's would).
fs::path workspace_root(nb::handle workspace_path);

// `path.mkdir(parents=True, exist_ok=True)`. Like every file-system call here, it refuses a path holding NUL
// with the host's ValueError before the system sees it.
void make_dirs(const fs::path &path);

// A UTF-8 document built from pieces. A Python str with lone surrogates is kept (surrogatepass) and the
// document remembers it, so that writing fails only where `write_text` would: after the file is opened.
class Doc {
  public:
    Doc &add(std::string_view utf8) {
        text_.append(utf8);
        return *this;
    }
    Doc &add(nb::handle str);  // a Python str
    Doc &str(nb::handle obj);  // `str(obj)`
    Doc &line(std::string_view utf8) { return add(utf8).add("\n"); }

    // Removes trailing white space as `str.rstrip()` does (Unicode white space included).
    void rstrip();

    // The document as a Python str.
    nb::str to_str() const;

    std::string &text() { return text_; }
    const std::string &text() const { return text_; }
    bool has_surrogates() const { return surrogates_; }
    void mark_surrogates() { surrogates_ = true; }

  private:
    std::string text_;
    bool surrogates_ = false;
};

// `path.write_text(doc, encoding="utf-8")`: open (create/truncate) first, then encode and write.
void write_text(const fs::path &path, const Doc &doc);
// Same for text known to be valid UTF-8 (JSON, pure ASCII).
void write_text(const fs::path &path, std::string_view utf8);
// `path.write_text(text, encoding="utf-8")` for a Python object (anything but a str is refused).
void write_str(const fs::path &path, nb::handle text);

// `json.dumps(value, indent=2, ensure_ascii=True)` through the module's `json` name: the native writer while
// that name's `dumps` is the standard function, else whatever it has become.
std::string json_text(nb::handle value);

// The lines of the unified diff of two texts, each followed by "\n", appended to `doc`; false when there are
// none. The native diff while the module's `unified_diff` is difflib's, else a call of the replacement.
bool unified_diff_lines(nb::handle a_text, nb::handle b_text, nb::handle path, Doc &doc);

// `map[key]`, with the map's own item lookup.
nb::object item(nb::handle map, const char *key);

// A `pathlib.Path` object for a file-system path.
nb::object path_object(const fs::path &path);

// Captures the standard objects that the late-bound names are compared with (run once at module load).
void capture_standard_names();

}  // namespace kesmo::artifacts
