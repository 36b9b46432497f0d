// The items that a producer hands to xargs: read as xargs reads them, checked, and relayed in the same form.
#include "components/execution/shell_grammar/internal.hpp"

#include <algorithm>

namespace kesmo::shell {

using namespace detail;

namespace {

// Reads the input as GNU xargs does: lines of items (blanks separate, quotes group, a backslash escapes);
// in replace mode a line is one item. Stops at the end-of-file item or at an unmatched quote (xargs runs the
// items before it and fails). Items are handed over one by one (`item(native)`, which may stop the reading
// by returning false), and `line_end(keep)` closes each line: the input can hold millions of items.
template <class Item, class LineEnd>
void read_items(string_view in, const XargsMode &m, Item item, LineEnd line_end) {
    if (m.delimited) {
        size_t pos = 0;
        while (pos < in.size()) {
            size_t end = in.find(m.delim, pos);
            if (end == string_view::npos) end = in.size();
            if (!item(string(in.substr(pos, end - pos)))) return;
            line_end(true);
            pos = end + 1;
        }
        return;
    }
    size_t i = 0;
    while (i < in.size()) {
        string current;
        bool in_item = false;
        char quote = 0;
        bool any = false;
        auto emit = [&]() -> bool {  // false: stop reading
            in_item = false;
            any = true;
            if (m.has_eof && !m.replace && current == m.eof) return false;
            bool go = item(std::move(current));
            current.clear();
            return go;
        };
        if (m.replace)
            while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
        while (i < in.size()) {
            char c = in[i++];
            if (quote) {
                if (c == quote) {
                    quote = 0;
                } else if (c == '\n') {
                    line_end(true);  // unmatched quote: xargs stops here, after the items before it
                    return;
                } else {
                    current += c;
                }
                continue;
            }
            if (c == '\n') break;
            if (!m.replace && (c == ' ' || c == '\t')) {
                if (in_item && !emit()) {
                    line_end(true);
                    return;
                }
                continue;
            }
            in_item = true;
            if (c == '\'' || c == '"')
                quote = c;
            else if (c == '\\' && i < in.size())
                current += in[i++];
            else
                current += c;
        }
        if (quote) {
            line_end(true);
            return;
        }
        if (in_item && !emit()) {
            line_end(true);
            return;
        }
        if (any) line_end(true);
    }
}

string escape_item(const string &item) {
    if (item.empty()) return "''";
    string out;
    for (char c : item) {
        out += '\\';
        out += c;
    }
    return out;
}

string replace_all(string_view word, string_view from, string_view to) {
    if (from.empty()) return string(word);
    string out;
    size_t pos = 0;
    for (;;) {
        size_t at = word.find(from, pos);
        if (at == string_view::npos) break;
        out += word.substr(pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    out += word.substr(pos);
    return out;
}

}  // namespace

string relay_xargs_items(const Segment &seg, string_view input, Resolver &res, string &relay) {
    const size_t start = xargs_command_start(seg.words);
    const XargsMode mode = xargs_mode(seg.words, start);
    const std::vector<Word> nested(seg.words.begin() + static_cast<long>(start), seg.words.end());
    relay.clear();
    // Without -I the items follow the command's words. They are checked in chunks behind the first two items
    // (which may be an option's value and a pattern): every later item stands where a path stands, so a chunk
    // judges it as the whole list would.
    // A chunk is at least as long as the command's own words, which every check reads again: the work stays
    // linear in the input.
    constexpr size_t kLeading = 2;
    const size_t chunk = std::max<size_t>(4096, nested.size());
    // In replace mode xargs runs one command per item, like a loop: the same bounds, and each item's command
    // is checked whole.
    const size_t max_replaced = max_iterations(nested.size());
    size_t replaced_items = 0;
    std::vector<Word> words = nested;
    size_t leading = 0;
    bool checked = false;
    string error, line;
    auto check = [&] {
        checked = true;
        Result r = validate_segment(words, seg.dir, res);
        words.resize(nested.size() + leading);
        if (!r.error.empty()) error = r.error;
    };
    auto on_item = [&](string native) -> bool {
        string item = text_from_native(native);
        if (mode.replace) {
            if (++replaced_items > max_replaced) {
                error = string(kPrefix) + "too many items for xargs in replace mode. Use at most " +
                        std::to_string(kMaxLoopItems) + " items and at most " + std::to_string(kMaxLoopWords) +
                        " words over all the commands it runs.";
                return false;
            }
            // Each item lands in the words that hold the replacement text; check the words it makes.
            std::vector<Word> replaced = nested;
            for (size_t k = 1; k < replaced.size(); ++k) {
                if (replaced[k].text.find(mode.replace_str) == string::npos) continue;
                replaced[k] = Word{replace_all(replaced[k].text, mode.replace_str, item), {}};
                if (!replaced[k].text.empty() && replaced[k].text[0] == '-' && nested[k].text[0] != '-') {
                    error = unsafe_text(replaced[k].text);
                    return false;
                }
            }
            Result r = validate_segment(replaced, seg.dir, res);
            if (!r.error.empty()) {
                error = r.error;
                return false;
            }
        } else {
            if (!item.empty() && item[0] == '-') {  // never an option
                error = unsafe_text(item);
                return false;
            }
            words.push_back(Word{std::move(item), {}});
            if (leading < kLeading)
                ++leading;
            else if (words.size() >= nested.size() + leading + chunk)
                check();
            if (!error.empty()) return false;
        }
        // Written back in the form it was read in.
        if (mode.delimited) {
            line += native;
            line += mode.delim;
        } else {
            if (!line.empty()) line += ' ';
            line += escape_item(native);
        }
        return true;
    };
    auto on_line_end = [&](bool keep) {
        if (keep && !line.empty()) {
            relay += line;
            if (!mode.delimited) relay += '\n';
        }
        line.clear();
    };
    read_items(input, mode, on_item, on_line_end);
    if (!error.empty()) return error;
    if (!mode.replace && (!checked || words.size() > nested.size() + leading)) check();
    return error;
}

}  // namespace kesmo::shell
