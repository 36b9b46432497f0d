// The validators of one segment and of a whole command.
#include "components/execution/shell_grammar/internal.hpp"

#include <climits>

#include "components/frame.hpp"

namespace kesmo::shell {

using namespace detail;

namespace {

const char *const kGrepPatternChars = ";><`$";

// Keeps a validated segment for the runner: a cd with its resolved target, and the flags of the segment's
// program (or of the program xargs runs) right after its name, before any "--".
void keep_segment(Plan &plan, std::vector<Word> words, const string &dir, const Result &r, Resolver &res) {
    const string_view exe = base_name(words[0].text);
    const bool cd = exe == "cd", xargs = exe == "xargs";
    Segment &seg = plan.segments.emplace_back(Segment{std::move(words), dir, cd ? r.dir : string()});
    const size_t at = xargs ? xargs_command_start(seg.words) : 0;
    if (at >= seg.words.size()) return;
    std::vector<Word> flags;
    for (string_view flag : runner_flags(base_name(seg.words[at].text), &res))
        flags.push_back(Word{string(flag), {}});
    seg.words.insert(seg.words.begin() + static_cast<long>(at) + 1, flags.begin(), flags.end());
}

}  // namespace

namespace detail {

std::vector<string_view> runner_flags(string_view program, Resolver *res) {
    // sed runs no command and opens no file that its script names.
    if (program == "sed") return {"--sandbox"};
    if (program != "rg") return {};
    // rg reads no configuration file and never the user-wide ignore file (it lies outside the workspace,
    // wherever HOME points); where its other ignore files would lead out of the workspace it runs with all of
    // them turned off.
    if (!res) return {"--no-config", "--no-ignore", "--no-ignore-global"};
    return {"--no-config", res->rg_ignore_leads_out() ? "--no-ignore" : "--no-ignore-global"};
}

}  // namespace detail

Result validate_segment(const std::vector<Word> &seg, const string &current_dir, Resolver &res) {
    if (seg.empty()) return {current_dir, string(kPrefix) + "empty command segment."};
    const string &first = seg[0].text;
    string_view exe = base_name(first);
    if (!components::is_allowed_shell_command(exe))
        return {current_dir, string(kPrefix) + "'" + string(exe) + "' is not allowed."};
    if (!is_safe_token(first)) return {current_dir, unsafe_text(first)};
    if (exe == "cd") {
        if (seg.size() != 2)
            return {current_dir, string(kPrefix) + "'cd' requires exactly one path argument."};
        const string &target = seg[1].text;
        if (!is_safe_token(target)) return {current_dir, unsafe_text(target)};
        string resolved = res.resolve(current_dir, target);
        if (!res.inside(resolved)) return {current_dir, escapes_text(target)};
        // The kernel takes no longer path; a chain of cds into ever deeper folders stops here.
        if (resolved.size() >= PATH_MAX) return {current_dir, unsafe_text(target)};
        res.note_resolved(resolved);
        return {resolved, {}};
    }

    // Which words belong to which program: in an xargs segment, the words from the nested command on are the
    // nested command's.
    size_t nested_at = exe == "xargs" ? xargs_command_start(seg) : seg.size();
    string_view nested = nested_at < seg.size() ? base_name(seg[nested_at].text) : string_view();
    const Tool *own = tool_for(exe);
    const Tool *inner = tool_for(nested);

    // grep's first plain word is its pattern only when no -e/-f names the pattern elsewhere; sed's first
    // plain word is its script only when no -e names it.
    bool own_explicit = false, inner_explicit = false;
    bool own_end = false, inner_end = false;
    bool value_word = false;  // the word is the separate value of the option before it
    for (size_t k = 1; k < seg.size(); ++k) {
        const string &w = seg[k].text;
        bool is_inner = k > nested_at;
        bool &end = is_inner ? inner_end : own_end;
        const bool is_value = value_word && k != nested_at;
        value_word = false;
        if (k == nested_at || end || w.size() < 2 || w[0] != '-') continue;
        if (w == "--" && !is_value) {
            end = true;
            continue;
        }
        OptionInfo o = examine_option(is_inner ? inner : own, w);
        // A value that looks like a pattern option still counts (the stricter reading: all words are paths).
        if (o.pattern) (is_inner ? inner_explicit : own_explicit) = true;
        if (!is_value) value_word = o.value_next;
    }

    bool grep_pattern_consumed = false;
    bool own_script_seen = false, inner_script_seen = false;
    bool own_rg_pattern_seen = false, inner_rg_pattern_seen = false;
    bool own_ended = false, inner_ended = false;
    Kind pending = Kind::Plain;  // what the previous option says about this word
    for (size_t k = 1; k < seg.size(); ++k) {
        const string &w = seg[k].text;
        bool is_inner = k > nested_at;
        const Tool *tool = is_inner ? inner : own;
        string_view prog = is_inner ? nested : exe;
        bool &ended = is_inner ? inner_ended : own_ended;
        Kind value_kind = pending;
        pending = Kind::Plain;
        if (exe == "find" && (w == "(" || w == ")")) continue;
        if (prog == "tail" && k != nested_at && tail_follow_word(w)) return {current_dir, unsafe_text(w)};
        bool option = !w.empty() && w[0] == '-' && k != nested_at && !(ended && prog != "find");
        if (option && prog != "echo" && prog != "printf") {
            if (prog == "find" ? find_word_denied(w) : false) return {current_dir, unsafe_text(w)};
            OptionInfo o = examine_option(tool, w);
            if (o.deny) return {current_dir, unsafe_text(w)};
            if (value_kind != Kind::Plain && k != nested_at) {
                // The option before takes this word as its value, whatever it begins with ("-e -A" is the
                // pattern "-A"): it neither ends the options nor takes a value of its own.
                if (value_kind == Kind::PathValue && !res.stays(current_dir, w))
                    return {current_dir, escapes_text(w)};
                if (value_kind == Kind::Script && prog == "sed" && sed_script_acts(w))
                    return {current_dir, unsafe_text(w)};
                continue;
            }
            if (w == "--") ended = true;
            if (o.value_next) pending = o.value_kind;
            if (!o.attached.empty()) {
                if (o.value_kind == Kind::PathValue && !res.stays(current_dir, o.attached))
                    return {current_dir, escapes_text(w)};
                if (o.value_kind == Kind::Script && prog == "sed" && sed_script_acts(o.attached))
                    return {current_dir, unsafe_text(w)};
            }
            continue;
        }
        if (option) continue;  // echo and printf print their options
        if (exe == "grep" && !grep_pattern_consumed) {
            grep_pattern_consumed = true;
            if (w.find_first_of(kGrepPatternChars) != string::npos) return {current_dir, unsafe_text(w)};
            // With -e or -f the pattern is given elsewhere, and this word names a file (unless it is the
            // value of that -e).
            if (own_explicit && value_kind != Kind::Pattern && !res.stays(current_dir, w))
                return {current_dir, escapes_text(w)};
            continue;
        }
        bool script = false;
        const bool explicit_pattern = is_inner ? inner_explicit : own_explicit;
        if (prog == "sed") {
            bool &seen = is_inner ? inner_script_seen : own_script_seen;
            if (value_kind == Kind::Script)
                script = true;
            else if (!explicit_pattern && !seen && value_kind == Kind::Plain)
                script = true, seen = true;
        }
        if (!is_safe_token(w) || (script && sed_script_acts(w))) return {current_dir, unsafe_text(w)};
        // Every word that can name a path is confined, relative ones too (resolved from the folder in
        // effect); a pattern, a script, a printed word or the value of an option that takes no path names
        // none.
        // The command that xargs runs is started by its bare name from the fixed PATH: no file is opened.
        bool names_path = !script && value_kind != Kind::Value && value_kind != Kind::Pattern &&
                          k != nested_at && prog != "echo" && prog != "printf" &&
                          !(prog == "find" && k > 1 && find_value_primary(seg[k - 1].text));
        if (prog == "rg" && !explicit_pattern && value_kind == Kind::Plain) {
            bool &seen = is_inner ? inner_rg_pattern_seen : own_rg_pattern_seen;
            if (!seen) seen = true, names_path = false;
        }
        if ((names_path || w[0] == '/') && !res.stays(current_dir, w)) return {current_dir, escapes_text(w)};
    }
    if (exe == "xargs") {
        string err = validate_xargs(seg);
        if (!err.empty()) return {current_dir, err};
        // xargs puts each item in place of the replacement text in every word after the command, the flag
        // the runner adds included: "-I sandbox" would turn sed's "--sandbox" into "--" and the item.
        XargsMode mode = xargs_mode(seg, nested_at);
        if (mode.replace && !mode.replace_str.empty())
            for (string_view word : runner_flags(nested, nullptr))
                if (contains(word, mode.replace_str)) return {current_dir, unsafe_text(mode.replace_str)};
    }
    return {current_dir, {}};
}

Result validate_command(const std::vector<Word> &tokens, const string &start_dir, Resolver &res,
                        bool allow_and, Plan *plan) {
    string current_dir = start_dir;
    if (tokens.empty()) return {current_dir, string(kPrefix) + "empty command."};
    std::vector<Word> segment;
    segment.reserve(tokens.size());
    string previous = "&&";
    size_t boundaries = 0;
    for (const auto &tok : tokens) {
        const string &t = tok.text;
        if (t == "|" || t == "&&") {
            if (t == "&&" && !allow_and)
                return {current_dir,
                        string(kPrefix) +
                            "operator '&&' is not allowed here. Allowed form: use at most one read-only "
                            "pipeline per loop iteration."};
            // Met at the boundary that would open one segment too many, before any later segment is judged:
            // validation stays bounded however long the command is.
            if (++boundaries == kMaxSegments)
                return {current_dir, string(kPrefix) + "too many command segments. Allowed form: at most " +
                                         std::to_string(kMaxSegments) + " commands joined by '|' or '&&'."};
            Result r = validate_segment(segment, current_dir, res);
            if (!r.error.empty()) return {current_dir, r.error};
            if (base_name(segment[0].text) == "cd" && t == "|")
                return {current_dir, string(kPrefix) + "'cd' cannot be piped."};
            if (plan) {
                keep_segment(*plan, std::move(segment), current_dir, r, res);
                plan->joins.push_back(t);
            }
            current_dir = r.dir;
            segment = {};
            previous = t;
            continue;
        }
        if (is_operator_run(t))
            return {current_dir, string(kPrefix) + "operator '" + t + "' is not allowed."};
        if (previous == "|" && t == "cd")
            return {current_dir, string(kPrefix) + "'cd' cannot appear in a pipeline."};
        segment.push_back(tok);
    }
    Result r = validate_segment(segment, current_dir, res);
    if (plan && r.error.empty()) keep_segment(*plan, std::move(segment), current_dir, r, res);
    return r;
}

}  // namespace kesmo::shell
