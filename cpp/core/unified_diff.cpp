/*
 * Computes line diffs on integer sequences. unified_diff gives each distinct line an id, Matcher
 * finds runs of equal ids, opcodes turns the runs into edits, grouped cuts the edits into hunks,
 * and the output is then written from the original line views. Each stage relies on the order left
 * by the one before it: blocks sorted and closed by an empty one, then opcodes without gaps
 * between them. Ranges are zero-based and half-open until append_range prints them.
 */
#include "core/unified_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_map>

namespace kesmo::diff {

// The views point into the caller's buffer, which must outlive them. Example: a, \r\n, \n, b gives
// three lines: a, an empty one, and b.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), start = 0, i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t term = 0;  // length of the terminator at i
        if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
            term = 1;
        } else if (c == '\r') {
            // The pair is consumed as one break; a \n left behind would add an empty line.
            term = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xc2 && i + 1 < n && s[i + 1] == 0x85) {
            // U+0085 is C2 85 in UTF-8. A C2 followed by anything else stays part of the line.
            term = 2;
        } else if (c == 0xe2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) {
            // U+2028 and U+2029 differ only in their third byte.
            term = 3;
        }
        if (term) {
            lines.emplace_back(text.data() + start, i - start);
            i += term;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break forms a line of its own. When the text ends in a break, start
    // equals n and nothing is added.
    if (start < n) lines.emplace_back(text.data() + start, n - start);
    return lines;
}

namespace {

// A run of equal lines: A[a + x] == B[b + x] for every x below size.
struct Block {
    int a, b, size;
};

// A part of both files still to be matched: lines alo up to ahi of a against blo up to bhi of b,
// ends excluded.
struct Region {
    int alo, ahi, blo, bhi;
};

// Work limits (inner-loop steps). difflib's matcher runs until the first limit is spent; the unique-line
// pairing and the small-region matcher behind it have their own.
constexpr long long kMatcherBudget = 20'000'000;
// Charged with the line counts of both sides of each region that unique_line_blocks analyses.
constexpr long long kFallbackBudget = 20'000'000;
// Compared with rows times columns before a region is tried, then spent by the matcher itself; all
// leftover regions share it.
constexpr long long kSmallRegionBudget = 10'000'000;

class Matcher {
  public:
    // Ids must lie in 0..nids-1, because they index the tables directly. The ids of a count too:
    // one that never occurs in b gets an empty slice.
    Matcher(std::vector<int> a, std::vector<int> b, int nids) : A(std::move(a)), B(std::move(b)) {
        int nb = static_cast<int>(B.size());
        // b2j: positions of every line of b, as one array per line id (compressed).
        std::vector<int> count(static_cast<size_t>(nids) + 1, 0);
        // Counts sit one slot to the right, so that the running sum below gives the start of each
        // id's slice.
        for (int id : B) ++count[static_cast<size_t>(id) + 1];
        // Popular lines (more than 1% + 1 of b, for b of 200 lines or more) are left out of b2j.
        if (nb >= 200) {
            // With 200 lines ntest is 3, so a line seen four times is dropped. Its zeroed count
            // leaves it an empty slice in pos_.
            int ntest = nb / 100 + 1;
            for (int id = 0; id < nids; ++id)
                if (count[static_cast<size_t>(id) + 1] > ntest) count[static_cast<size_t>(id) + 1] = 0;
        }
        start_.assign(static_cast<size_t>(nids) + 1, 0);
        for (int id = 0; id < nids; ++id) start_[static_cast<size_t>(id) + 1] = start_[id] + count[id + 1];
        pos_.resize(static_cast<size_t>(start_[nids]));
        // A write cursor per id. Going through b in order leaves each slice ascending, which the
        // binary search in find_longest_match needs.
        std::vector<int> fill(start_.begin(), start_.end() - 1);
        for (int j = 0; j < nb; ++j) {
            int id = B[j];
            if (count[static_cast<size_t>(id) + 1]) pos_[static_cast<size_t>(fill[id]++)] = j;
        }
        // Real stamps start at 1, so the zeros mark every cell as unwritten.
        len_[0].assign(static_cast<size_t>(nb), 0);
        len_[1].assign(static_cast<size_t>(nb), 0);
        gen_[0].assign(static_cast<size_t>(nb), 0);
        gen_[1].assign(static_cast<size_t>(nb), 0);
    }

    // Returns blocks in ascending order, with touching ones joined, and closes them with an empty
    // block at (na, nb), from which opcodes derives a change at the end of the files.
    std::vector<Block> matching_blocks() {
        std::vector<Block> blocks;
        std::vector<Region> leftover;
        int na = static_cast<int>(A.size()), nb = static_cast<int>(B.size());
        long long budget = kMatcherBudget;
        difflib_blocks({0, na, 0, nb}, budget, blocks, leftover);
        long long fallback = kFallbackBudget, small = kSmallRegionBudget;
        for (const Region &r : leftover) unique_line_blocks(r, fallback, small, blocks);

        // Blocks arrive in the order the work was done, not in file order; joining and opcodes
        // both need file order.
        std::sort(blocks.begin(), blocks.end(), [](const Block &x, const Block &y) {
            return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
        });
        std::vector<Block> out;
        Block cur{0, 0, 0};
        for (const Block &bl : blocks) {
            // Blocks that touch in both files become one: (0,0,2) and (2,2,3) give (0,0,5). The
            // empty starting block either grows this way or is discarded.
            if (cur.a + cur.size == bl.a && cur.b + cur.size == bl.b) {
                cur.size += bl.size;
            } else {
                if (cur.size) out.push_back(cur);
                cur = bl;
            }
        }
        if (cur.size) out.push_back(cur);
        out.push_back({na, nb, 0});
        return out;
    }

  private:
    std::vector<int> A, B;
    // Slice start_[id] to start_[id + 1] of pos_ holds the positions of that id in b.
    std::vector<int> start_, pos_;
    // Two rows used in turn: for a line of a, the length of the common run that ends at each
    // position of b.
    std::vector<int> len_[2];
    // A length counts only if its stamp is that of the row being read. This spares clearing nb
    // cells for each line of a.
    std::vector<uint64_t> gen_[2];
    uint64_t gen_counter_ = 0;

    // difflib's find_longest_match; false when the budget ran out first.
    bool find_longest_match(const Region &r, long long &budget, Block &best) {
        int besti = r.alo, bestj = r.blo, bestsize = 0;
        uint64_t prev_gen = ++gen_counter_;  // nothing carries this stamp: the first row starts empty
        int side = 0;
        for (int i = r.alo; i < r.ahi; ++i) {
            // Each row costs one step and each hit another. The check is made once per row, so the
            // budget can end below zero.
            if (--budget < 0) return false;
            uint64_t cur_gen = ++gen_counter_;
            int id = A[i];
            const int *p = pos_.data() + start_[id], *e = pos_.data() + start_[static_cast<size_t>(id) + 1];
            // Positions before the region are skipped here, and the loop stops at the first one
            // past it.
            p = std::lower_bound(p, e, r.blo);
            std::vector<int> &cur_len = len_[side], &prev_len = len_[side ^ 1];
            std::vector<uint64_t> &cur_g = gen_[side], &prev_g = gen_[side ^ 1];
            for (; p < e; ++p) {
                int j = *p;
                if (j >= r.bhi) break;
                --budget;
                // Extends the run ending at (i - 1, j - 1), if the previous row wrote it. For x y
                // against x y, the second row finds k = 2 at i = j = 1, so the block starts at 1 -
                // 2 + 1 = 0 on both sides.
                int k = (j > 0 && prev_g[j - 1] == prev_gen ? prev_len[j - 1] : 0) + 1;
                cur_len[j] = k;
                cur_g[j] = cur_gen;
                // Strictly greater, so among equally long runs the first one found stays.
                if (k > bestsize) {
                    besti = i - k + 1;
                    bestj = j - k + 1;
                    bestsize = k;
                }
            }
            prev_gen = cur_gen;
            side ^= 1;
        }
        // Popular lines are missing from pos_, so the runs above stop at them; comparing ids
        // directly takes them in again. With no run found, the second loop can still match from
        // the start of the region.
        while (besti > r.alo && bestj > r.blo && A[besti - 1] == B[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < r.ahi && bestj + bestsize < r.bhi &&
               A[besti + bestsize] == B[bestj + bestsize])
            ++bestsize;
        best = {besti, bestj, bestsize};
        return true;
    }

    // difflib's get_matching_blocks queue; regions not done when the budget runs out go to `leftover`.
    void difflib_blocks(const Region &whole, long long &budget, std::vector<Block> &blocks,
                        std::vector<Region> &leftover) {
        std::vector<Region> queue{whole};
        while (!queue.empty()) {
            Region r = queue.back();
            queue.pop_back();
            Block m;
            if (!find_longest_match(r, budget, m)) {
                // The interrupted region and all those waiting are handed over; blocks already
                // found remain valid, as they lie outside these regions.
                leftover.push_back(r);
                leftover.insert(leftover.end(), queue.begin(), queue.end());
                return;
            }
            if (m.size) {
                blocks.push_back(m);
                // A part that is empty on one side has nothing to match and is left to opcodes as
                // an insertion or deletion.
                if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
                if (m.a + m.size < r.ahi && m.b + m.size < r.bhi)
                    queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
            }
        }
    }

    // Pairs a region by the lines that occur exactly once on each side (their longest increasing run),
    // then the gaps between them the same way; common first and last lines are matched directly.
    void unique_line_blocks(const Region &whole, long long &budget, long long &small_budget,
                            std::vector<Block> &blocks) {
        // Both maps are emptied for each region and kept only to reuse their storage.
        std::unordered_map<int, std::pair<int, int>> seen;  // id -> (count in a, count in b)
        std::unordered_map<int, int> pos_in_b;
        std::vector<Region> work{whole};
        while (!work.empty()) {
            Region r = work.back();
            work.pop_back();
            int k = 0;
            while (r.alo + k < r.ahi && r.blo + k < r.bhi && A[r.alo + k] == B[r.blo + k]) ++k;
            if (k) blocks.push_back({r.alo, r.blo, k});
            r.alo += k;
            r.blo += k;
            k = 0;
            while (r.ahi - k > r.alo && r.bhi - k > r.blo && A[r.ahi - k - 1] == B[r.bhi - k - 1]) ++k;
            if (k) blocks.push_back({r.ahi - k, r.bhi - k, k});
            r.ahi -= k;
            r.bhi -= k;
            if (r.alo >= r.ahi || r.blo >= r.bhi) continue;
            // Charged after trimming, so common first and last lines are matched even when the
            // budget is gone.
            budget -= (r.ahi - r.alo) + (r.bhi - r.blo);
            if (budget < 0) continue;  // out of work: the region stays a plain replacement

            seen.clear();
            pos_in_b.clear();
            for (int i = r.alo; i < r.ahi; ++i) ++seen[A[i]].first;
            for (int j = r.blo; j < r.bhi; ++j) {
                auto it = seen.find(B[j]);
                if (it != seen.end()) {
                    ++it->second.second;
                    // Holds the last position seen, which is the only one for lines that pass the
                    // uniqueness test below.
                    pos_in_b[B[j]] = j;
                }
            }
            std::vector<std::pair<int, int>> pairs;  // (i, j) of lines unique on both sides, in a's order
            for (int i = r.alo; i < r.ahi; ++i) {
                auto &c = seen[A[i]];
                if (c.first == 1 && c.second == 1) pairs.emplace_back(i, pos_in_b[A[i]]);
            }
            if (pairs.empty()) {
                // No anchor: difflib's matcher on the region while it stays affordable.
                long long cost = static_cast<long long>(r.ahi - r.alo) * (r.bhi - r.blo);
                if (cost <= small_budget) {
                    // Regions that the matcher gives up on are not retried; with no block in them,
                    // they become replacements.
                    std::vector<Region> dropped;
                    difflib_blocks(r, small_budget, blocks, dropped);
                }
                continue;
            }
            // Longest increasing run of j (patience sorting).
            std::vector<int> tails, prev(pairs.size(), -1), tail_idx;
            // tails[p] is the smallest end of an increasing run of p + 1 pairs, and prev links
            // each pair to the one before it. For j = 3, 1, 2 the tails end as 1, 2 and the chain
            // holds the second and third pairs.
            for (size_t x = 0; x < pairs.size(); ++x) {
                int j = pairs[x].second;
                auto it = std::lower_bound(tails.begin(), tails.end(), j);
                size_t pos = static_cast<size_t>(it - tails.begin());
                if (it == tails.end()) {
                    tails.push_back(j);
                    tail_idx.push_back(static_cast<int>(x));
                } else {
                    *it = j;
                    tail_idx[pos] = static_cast<int>(x);
                }
                prev[x] = pos ? tail_idx[pos - 1] : -1;
            }
            std::vector<int> chain;
            for (int x = tail_idx.back(); x >= 0; x = prev[static_cast<size_t>(x)]) chain.push_back(x);
            std::reverse(chain.begin(), chain.end());
            int ai = r.alo, bj = r.blo;
            for (int x : chain) {
                auto [i, j] = pairs[static_cast<size_t>(x)];
                // Anchors have size one; matching_blocks joins neighbours later. Each gap is
                // smaller than its region, so the work ends.
                blocks.push_back({i, j, 1});
                if (ai < i || bj < j) work.push_back({ai, i, bj, j});
                ai = i + 1;
                bj = j + 1;
            }
            if (ai < r.ahi || bj < r.bhi) work.push_back({ai, r.ahi, bj, r.bhi});
        }
    }
};

// Lines i1 to i2 of a against j1 to j2 of b, ends excluded; a pure insertion has i1 == i2.
struct Opcode {
    char tag;  // 'e'qual, 'r'eplace, 'd'elete, 'i'nsert
    int i1, i2, j1, j2;
};

// Blocks (0,0,2), (3,2,1), (4,3,0) give equal 0-2, delete 2-3, equal 3-4 in lines of a.
std::vector<Opcode> opcodes(const std::vector<Block> &blocks) {
    std::vector<Opcode> codes;
    int i = 0, j = 0;
    for (const Block &bl : blocks) {
        char tag = 0;
        if (i < bl.a && j < bl.b)
            tag = 'r';
        else if (i < bl.a)
            tag = 'd';
        else if (j < bl.b)
            tag = 'i';
        if (tag) codes.push_back({tag, i, bl.a, j, bl.b});
        i = bl.a + bl.size;
        j = bl.b + bl.size;
        if (bl.size) codes.push_back({'e', bl.a, i, bl.b, j});
    }
    return codes;
}

// difflib's get_grouped_opcodes(n).
std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, int n) {
    std::vector<std::vector<Opcode>> groups;
    // A placeholder for two empty inputs; it is dropped again below as a group without changes.
    if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
    // Only the n lines next to the first change are kept, and likewise after the last change.
    if (codes.front().tag == 'e') {
        Opcode &c = codes.front();
        c.i1 = std::max(c.i1, c.i2 - n);
        c.j1 = std::max(c.j1, c.j2 - n);
    }
    if (codes.back().tag == 'e') {
        Opcode &c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<Opcode> group;
    for (Opcode c : codes) {
        // With n = 3, an equal run 10-20 closes one hunk with 10-13 and opens the next with 17-20.
        // A run of six lines or fewer keeps both changes in one hunk.
        if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
            group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == 'e'))
        groups.push_back(std::move(group));
    return groups;
}

// Prints one-based ranges: 4 to 7 becomes 5,3 and 4 to 5 becomes 5. An empty range names the line
// before it, so 4 to 4 becomes 4,0.
void append_range(std::string &out, int start, int stop) {
    int beginning = start + 1, length = stop - start;
    if (length == 1) {
        out += std::to_string(beginning);
        return;
    }
    if (!length) --beginning;
    out += std::to_string(beginning);
    out += ',';
    out += std::to_string(length);
}

}  // namespace

bool unified_diff(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b,
                  std::string_view from_label, std::string_view to_label, std::string &out, int context) {
    // Lines become ids (equal text, equal id) so that the matcher compares integers.
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(a.size() + b.size());
    auto intern = [&](const std::vector<std::string_view> &lines) {
        std::vector<int> v;
        v.reserve(lines.size());
        // The map's size before insertion is the next free id; a known line keeps its first one.
        // Ids are therefore dense, as Matcher requires.
        for (auto line : lines) v.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
        return v;
    };
    std::vector<int> ia = intern(a), ib = intern(b);
    if (ia == ib) return false;
    Matcher matcher(std::move(ia), std::move(ib), static_cast<int>(ids.size()));
    auto groups = grouped(opcodes(matcher.matching_blocks()), context);
    if (groups.empty()) return false;
    // Nothing is appended before both early returns are passed.
    out.append("--- ").append(from_label).append("\n");
    out.append("+++ ").append(to_label).append("\n");
    for (const auto &group : groups) {
        out.append("@@ -");
        // Opcodes in a group follow on without gaps, so the first start and the last end cover the
        // hunk.
        append_range(out, group.front().i1, group.back().i2);
        out.append(" +");
        append_range(out, group.front().j1, group.back().j2);
        out.append(" @@\n");
        for (const Opcode &c : group) {
            if (c.tag == 'e') {
                for (int i = c.i1; i < c.i2; ++i)
                    out.append(" ").append(a[static_cast<size_t>(i)]).append("\n");
                continue;
            }
            // A replacement passes both tests, which puts its removed lines first.
            if (c.tag == 'r' || c.tag == 'd')
                for (int i = c.i1; i < c.i2; ++i)
                    out.append("-").append(a[static_cast<size_t>(i)]).append("\n");
            if (c.tag == 'r' || c.tag == 'i')
                for (int j = c.j1; j < c.j2; ++j)
                    out.append("+").append(b[static_cast<size_t>(j)]).append("\n");
        }
    }
    return true;
}

}  // namespace kesmo::diff
