// The one loop form: a for-loop over fixed items whose body is one read-only command or pipeline.
#include "components/execution/shell_grammar/internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kesmo::shell {

using namespace detail;

namespace {

// Ends without a period because loop_text puts it between a prefix and a suffix, and each suffix
// passed in starts with one.
constexpr string_view kAllowedForm =
    "Allowed form: for <var> in <path>...; do <single allowed read-only command or one read-only pipeline "
    "using "
    "\"$<var>\">; done";

string loop_text(string_view prefix, string_view suffix) {
    return string(kPrefix) + string(prefix) + string(kAllowedForm) + string(suffix);
}

// Python's str.split() / strip() white space, on UTF-8 text.
size_t space_len(string_view s, size_t i) {
    // Returns the byte length of the white space character that starts at `i`, or 0 when there is
    // none, so that callers can step over it whole: C2 A0 gives 2, E3 80 80 gives 3. `i` must lie
    // inside `s`.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c < 0x80) return 0;
    // Reads past the end count as 0, so a sequence cut off at the end of the text matches nothing.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

// The parts are views into `s`, which must outlive them. Runs of white space, also at either end,
// give no empty parts.
std::vector<string_view> split_space(string_view s) {
    std::vector<string_view> out;
    size_t i = 0, start = string_view::npos;
    while (i < s.size()) {
        size_t l = space_len(s, i);
        if (l) {
            if (start != string_view::npos) out.push_back(s.substr(start, i - start));
            start = string_view::npos;
            i += l;
        } else {
            if (start == string_view::npos) start = i;
            // One byte at a time is enough: the later bytes of a UTF-8 character are 0x80 to 0xBF,
            // and space_len takes none of them for a start.
            ++i;
        }
    }
    if (start != string_view::npos) out.push_back(s.substr(start));
    return out;
}

string join_space(const std::vector<string_view> &parts) {
    string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ' ';
        out += parts[k];
    }
    return out;
}

string_view strip_view(string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t l = space_len(s, b);
        if (!l) break;
        b += l;
    }
    size_t e = s.size();
    // Trailing white space: walk back over whole characters.
    while (e > b) {
        // Finds the first byte of the last character, which must be white space reaching exactly
        // to `e`. For "a" followed by C2 A0, `e` is 3, `k` stops at 1, space_len gives 2 = 3 - 1,
        // and `e` becomes 1.
        size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        if (space_len(s, k) != e - k) break;
        e = k;
    }
    return s.substr(b, e - b);
}

// Whether the shell's cd into `dir` succeeds. Where it fails (no such folder, a file), cd prints its error and
// the loop goes on in the folder it was in.
bool can_enter(const string &dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), X_OK) == 0;
}

}  // namespace

// Tests the shape of the loop on its text first, then the body once with a neutral file name, then
// the body again for each expanded item. After a rejection `plans` may already hold the plans of
// earlier items, so use it only when the returned text is empty.
string validate_loop(string_view command, Resolver &res, std::vector<Plan> *plans) {
    // Newlines and runs of white space become single spaces, which the searches for " do " and "
    // in " rely on. This happens before quotes are read, so it also applies inside them. Later
    // views point into `norm`.
    const string norm = join_space(split_space(command));
    const string_view v(norm);
    if (!starts_with(v, "for ") || !contains(v, " do ") || !ends_with(v, " done"))
        return loop_text("unsupported shell syntax. ", ".");
    // Searched in the raw text, so these characters are refused even inside quotes.
    if (contains(v, "$(") || contains(v, "`") || contains(v, "<") || contains(v, ">"))
        return loop_text("unsafe shell syntax in loop. ",
                         ". Command substitution and redirection are not allowed.");
    size_t at = v.find(" do ");
    string_view header = v.substr(0, at), rest = v.substr(at + 4);
    // Drops the five bytes of " done". In "for x in a; do done" the search for " do " has already
    // used up that space, so `rest` is "done", the body becomes empty and the count of parts below
    // refuses it.
    string_view body = strip_view(rest.substr(0, rest.size() >= 5 ? rest.size() - 5 : 0));
    const string header_text = loop_text("unsupported for-loop header. ", ".");
    if (!ends_with(header, ";")) return header_text;
    header = strip_view(header.substr(0, header.size() - 1));
    size_t in_at = header.find(" in ");
    if (in_at == string_view::npos) return header_text;
    auto prefix_words = split_space(header.substr(0, in_at));
    if (prefix_words.size() != 2 || prefix_words[0] != "for") return header_text;
    const string var(prefix_words[1]);
    std::vector<Word> items = tokenize(header.substr(in_at + 4), false);
    if (items.empty()) return loop_text("for-loop requires at least one item. ", ".");
    const string too_many =
        loop_text("too many for-loop items. ", ". Use at most " + std::to_string(kMaxLoopItems) +
                                                   " items and at most " + std::to_string(kMaxLoopWords) +
                                                   " words over all iterations.");
    if (items.size() > kMaxLoopItems) return too_many;
    const string root = res.root();
    for (const auto &item : items) {
        if (!is_safe_token(item.text)) return unsafe_text(item.text);
        // Every item names a path where the variable stands; relative ones are confined too.
        if (!res.stays(root, item.text)) return escapes_text(item.text);
    }
    const string chained = loop_text(
        "for-loop body must contain exactly one read-only command or one read-only "
        "pipeline. ",
        ". Do not chain multiple commands inside the loop body.");
    // A single "|" passes here and becomes an operator word of the pipeline.
    if (contains(body, "&&") || contains(body, "||")) return chained;
    string_view one;
    int parts = 0;
    size_t pos = 0;
    // Empty parts are skipped, so the closing ";" of "cat $f;" still leaves one part, while "cat
    // $f; ls" gives two and is refused. Quotes are not considered: a quoted ";" splits too.
    while (pos <= body.size()) {
        size_t next = body.find(';', pos);
        if (next == string_view::npos) next = body.size();
        string_view part = strip_view(body.substr(pos, next - pos));
        if (!part.empty()) {
            one = part;
            ++parts;
        }
        pos = next + 1;
    }
    if (parts != 1) return chained;
    const string refs[4] = {"$" + var, "\"$" + var + "\"", "${" + var + "}", "\"${" + var + "}\""};
    // The variable must be the whole word: with `f` as the variable, "$f" counts, but "$f.txt"
    // does not and is refused below for its "$".
    auto is_ref = [&](const string &t) {
        return t == refs[0] || t == refs[1] || t == refs[2] || t == refs[3];
    };
    std::vector<Word> tokens = tokenize(one, true);
    if (tokens.empty()) return loop_text("empty for-loop body. ", ".");
    // Glob items only add to the count, so the written items are a first test.
    const size_t max_items = max_iterations(tokens.size());
    // The bound shrinks with the body, operators included: 4 words allow 10000 items, 20 words
    // allow 100000 / 20 = 5000.
    if (items.size() > max_items) return too_many;
    for (const auto &t : tokens)
        if (t.text.find('$') != string::npos && !is_ref(t.text)) return unsafe_text(t.text);
    // With a harmless name in place of the variable, any error comes from the body itself, so its
    // own text is returned.
    std::vector<Word> substituted = tokens;
    for (auto &t : substituted)
        if (is_ref(t.text)) t = Word{"placeholder.txt", {}};
    Result r = validate_command(substituted, root, res, false);
    if (!r.error.empty()) return r.error;

    // Each item where the variable stands: an item that would be a refused option or sed script word (or that
    // a glob turns into something refused) is refused as the item. Every instance is validated whole.
    std::vector<Word> expanded_items;
    for (const auto &item : items) {
        if (item.active.empty()) {
            if (expanded_items.size() == max_items) return too_many;
            expanded_items.push_back(item);
            continue;
        }
        Plan probe;
        probe.segments.push_back(Segment{{Word{"echo", {}}, item}, root, {}});
        string err = expand_plan(probe, res);
        if (!err.empty()) return err;
        for (size_t k = 1; k < probe.segments[0].words.size(); ++k) {
            // The earlier test saw only the pattern. A matched name can hold other characters or
            // be a link out of the workspace, so it is tested again.
            const Word &name = probe.segments[0].words[k];
            if (!is_safe_token(name.text)) return unsafe_text(name.text);
            if (!res.stays(root, name.text)) return escapes_text(name.text);
            if (expanded_items.size() == max_items) return too_many;
            expanded_items.push_back(name);
        }
    }
    // Carries the folder from one iteration to the next, since a body that changes it also changes
    // where the next item's relative paths start.
    string dir = root;
    for (const auto &item : expanded_items) {
        // Items replace whole words after tokenizing, so an item with a space stays one word.
        // Their glob marks are left empty, so a matched name that holds "*" is not expanded again.
        std::vector<Word> instance = tokens;
        for (auto &t : instance)
            if (is_ref(t.text)) t = Word{item.text, {}};
        Plan plan;
        Result ir = validate_command(instance, dir, res, false, plans ? &plan : nullptr);
        // The body has already passed with the placeholder, so the rejection names the item
        // instead of passing on the inner error.
        if (!ir.error.empty()) return unsafe_text(item.text);
        if (ir.dir != dir && can_enter(ir.dir)) dir = ir.dir;
        if (plans) plans->push_back(std::move(plan));
    }
    return {};
}

}  // namespace kesmo::shell
