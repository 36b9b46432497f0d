// The read-only shell grammar: shell words, the word and confinement tests, and the validators of
// commands, segments, xargs targets and the one loop form. Everything here works on UTF-8 text (lone
// surrogates kept as their three-byte forms) and on file-system paths as native bytes; the Python
// bindings convert at the edges. Validation holds the GIL (it raises Python errors directly). The parts live
// in shell_grammar/, one file per section (words, resolution, options, sed scripts, xargs, validators, the
// loop form, globs, xargs items).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesmo::shell {

// One shell word. `active` marks, byte for byte, the characters that stood outside quotes and were not
// escaped ('1'); it is filled only for words that hold a glob character ("*", "?", "[") so that the runner
// can expand what the shell would have expanded. Operator runs ("|", "&&", ...) are words too.
struct Word {
    std::string text;
    std::string active;
};

// Splits a command into words and operator runs (punct = true) or into plain words (punct = false, the
// item list of a loop). Raises ValueError for an open quote or a trailing backslash.
std::vector<Word> tokenize(std::string_view command, bool punct);

bool is_safe_token(std::string_view word);
bool is_operator_run(std::string_view word);
std::string_view base_name(std::string_view word);

// Path resolution with the rules of the interpreter's non-strict resolve (symbolic links of existing
// components followed, missing ones kept as written), with a per-validation cache of resolved folders.
class Resolver {
  public:
    explicit Resolver(std::string root);
    const std::string &root() const { return root_; }
    // `word` resolved against `dir` (ignored for absolute words). Raises like the interpreter would on a link
    // loop; a path whose walk follows more than 40 symbolic links (where the kernel gives up) resolves to
    // the empty text, which lies in no workspace.
    std::string resolve(std::string_view dir, std::string_view word);
    bool inside(const std::string &resolved) const;
    void note_resolved(const std::string &dir);  // a folder this validation resolved itself
    bool stays(std::string_view dir, std::string_view word) { return inside(resolve(dir, word)); }

    // Directory entries that the glob expansion of one command may still read. Links that lead back up the
    // tree make a chain of "*/" grow without bound (the validation holds the interpreter meanwhile); a
    // command that needs more would overflow the shell's argument list anyway.
    size_t glob_budget = size_t{1} << 16;

    // True when an ignore file that rg would read lies outside the workspace or leads there (checked once).
    bool rg_ignore_leads_out();

  private:
    std::string root_;  // normalized like a pure path
    std::unordered_map<std::string, std::string> dirs_;
    std::unordered_map<std::string, std::optional<std::string>>
        links_;  // lstat/readlink results of this check
    bool rg_ignore_checked_ = false, rg_ignore_leads_out_ = false;
};

// Bounds on what one command may start: far above what reading a workspace needs, low enough that a command
// cannot fill the process table or hold the caller for long while it is validated.
inline constexpr size_t kMaxSegments = 64;      // commands joined by "|" or "&&" in one command or loop body
inline constexpr size_t kMaxLoopItems = 10000;  // loop items, after glob expansion
// Every iteration of a loop is validated (and kept for the runner) whole: items times the words of the body.
inline constexpr size_t kMaxLoopWords = 100000;
// How many iterations of a body of `words` words the bounds above allow.
inline size_t max_iterations(size_t words) {
    return std::min(kMaxLoopItems, kMaxLoopWords / std::max<size_t>(1, words));
}

// A validated segment, as the runner needs it.
struct Segment {
    std::vector<Word> words;  // with the flags its programs are always run with, after their names
    std::string dir;        // the directory in effect for this segment
    std::string cd_target;  // for `cd`: the resolved target
};
struct Plan {
    std::vector<Segment> segments;
    std::vector<std::string> joins;  // joins[i] is the operator after segments[i] ("|" or "&&")
};

struct Result {
    std::string dir;
    std::string error;  // empty: accepted
};

// `words` are the tokens; `plan` (optional) receives the segments of an accepted command.
Result validate_command(const std::vector<Word> &words, const std::string &current_dir, Resolver &res,
                        bool allow_and, Plan *plan = nullptr);
Result validate_segment(const std::vector<Word> &segment, const std::string &current_dir, Resolver &res);
std::string validate_xargs(const std::vector<Word> &segment);
// The position of the command that an xargs segment runs (the segment's length when there is none).
size_t xargs_command_start(const std::vector<Word> &segment);

// The loop form. On acceptance `plans` (optional) receives one validated plan per item, in order, with the
// item standing where the loop variable was used and glob items expanded.
std::string validate_loop(std::string_view command, Resolver &res, std::vector<Plan> *plans = nullptr);

// Expands the unquoted glob patterns of the words of a validated plan the way the shell would, and
// validates the result again. Returns a rejection text or "".
std::string expand_plan(Plan &plan, Resolver &res);

// Helpers shared with the runner.
std::vector<Word> words_of(const std::vector<std::string> &texts);
std::string fs_bytes(std::string_view text);  // UTF-8 text -> native path bytes (raises when impossible)
std::string text_from_native(std::string_view native);  // native bytes -> UTF-8 text (surrogateescape)

// Checks the items that a producer hands to an xargs segment, as xargs will read them, and writes them out
// again in the same form (`relay`), so that xargs sees exactly what was checked. Returns a rejection text or
// "".
std::string relay_xargs_items(const Segment &xargs_segment, std::string_view input, Resolver &res,
                              std::string &relay);

}  // namespace kesmo::shell
