#include "platform/textdiff/myers.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace vantrel::textdiff {
namespace {

using Index = std::ptrdiff_t;
using Token = std::uint32_t;

// Marks every token that the edit script changes: `del[i]` for old token i, `ins[j]` for new
// token j. Unmarked tokens form a longest common subsequence.
struct Marks {
  std::vector<char> del;
  std::vector<char> ins;
};

// The linear-space search over one pair of sequences. Sub-problems are kept on an explicit stack:
// its depth is logarithmic in the edit distance, but nothing here recurses on input-driven depth.
class Search {
 public:
  Search(const Token* a, Index n, const Token* b, Index m, char* del, char* ins,
         std::uint64_t max_steps)
      : a_(a),
        b_(b),
        del_(del),
        ins_(ins),
        vf_(std::make_unique_for_overwrite<Index[]>(std::size_t(n + m + 3))),
        vb_(std::make_unique_for_overwrite<Index[]>(std::size_t(n + m + 3))),
        left_(max_steps) {
    pending_.push_back({0, n, 0, m});
  }

  std::uint64_t left() const { return left_; }

  // False when the search ran out of steps (the marks are then incomplete).
  bool run() {
    while (!pending_.empty()) {
      Box box = pending_.back();
      pending_.pop_back();
      if (!solve(box)) return false;
    }
    return true;
  }

 private:
  struct Box {
    Index a0, a1, b0, b1;
  };
  struct Split {
    Index x0, y0, x1, y1;  // the middle snake, relative to the box
  };

  bool solve(Box box) {
    while (box.a0 < box.a1 && box.b0 < box.b1 && a_[box.a0] == b_[box.b0])
      ++box.a0, ++box.b0;
    while (box.a0 < box.a1 && box.b0 < box.b1 && a_[box.a1 - 1] == b_[box.b1 - 1])
      --box.a1, --box.b1;
    if (box.a0 == box.a1) {
      std::fill(ins_ + box.b0, ins_ + box.b1, 1);
      return true;
    }
    if (box.b0 == box.b1) {
      std::fill(del_ + box.a0, del_ + box.a1, 1);
      return true;
    }
    std::optional<Split> s = middle_snake(box);
    if (!s) return false;
    pending_.push_back({box.a0 + s->x1, box.a1, box.b0 + s->y1, box.b1});
    pending_.push_back({box.a0, box.a0 + s->x0, box.b0, box.b0 + s->y0});
    return true;
  }

  // Takes `n` steps from what is left; false once nothing is left.
  bool spend(std::uint64_t n) {
    if (n >= left_) {
      left_ = 0;
      return false;
    }
    left_ -= n;
    return true;
  }

  // Finds a snake on some shortest path through the box by running the search forward from the
  // top-left and backward from the bottom-right until the two frontiers meet on a diagonal.
  // Diagonal k holds the points with x - y = k; only diagonals inside the box ([-m, n]) are ever
  // visited, and a move that would leave the box is not taken, so every recorded point is real.
  std::optional<Split> middle_snake(const Box& box) {
    const Token* a = a_ + box.a0;
    const Token* b = b_ + box.b0;
    const Index n = box.a1 - box.a0;
    const Index m = box.b1 - box.b0;
    const Index delta = n - m;
    const bool odd = (delta & 1) != 0;
    const Index off = m + 1;  // vf[off + k] is diagonal k
    Index* vf = vf_.get() + off;
    Index* vb = vb_.get() + off;
    // Only the diagonals the frontiers can have reached, [lo, hi], are set (to -1, none yet):
    // a search cut short by its bound touches memory in proportion to its work, not to the box.
    Index lo = 1, hi = 0;
    auto reached = [&](Index k) { return k >= lo && k <= hi; };

    for (Index d = 0;; ++d) {
      for (const Index want_lo = std::max(-d - 1, -m - 1); lo > want_lo;)
        --lo, vf[lo] = vb[lo] = -1;
      for (const Index want_hi = std::min(d + 1, n + 1); hi < want_hi;)
        ++hi, vf[hi] = vb[hi] = -1;
      // Forward frontier: vf[k] is the furthest x reached on diagonal k with d edits.
      Index kmin = std::max(-d, -m), kmax = std::min(d, n);
      if (((kmin + d) & 1) != 0) ++kmin;
      if (((kmax + d) & 1) != 0) --kmax;
      for (Index k = kmin; k <= kmax; k += 2) {
        Index x;
        if (d == 0) {
          x = 0;
        } else {
          x = -1;
          if (k + 1 <= n && vf[k + 1] >= 0 && vf[k + 1] - k <= m) x = vf[k + 1];  // move down
          if (k - 1 >= -m && vf[k - 1] >= 0 && vf[k - 1] + 1 <= n) x = std::max(x, vf[k - 1] + 1);
          if (x < 0) continue;
        }
        Index y = x - k;
        const Index x0 = x, y0 = y;
        while (x < n && y < m && a[x] == b[y])
          ++x, ++y;
        if (!spend(1 + std::uint64_t(x - x0))) return std::nullopt;
        vf[k] = x;
        if (odd) {
          const Index kr = delta - k;  // the same diagonal seen from the bottom-right
          if (reached(kr) && vb[kr] >= 0 && n - vb[kr] <= x) return Split{x0, y0, x, y};
        }
      }
      // Backward frontier over the reversed sequences: vb[k] is the furthest distance from the
      // right edge reached on reversed diagonal k with d edits.
      for (Index k = kmin; k <= kmax; k += 2) {
        Index x;
        if (d == 0) {
          x = 0;
        } else {
          x = -1;
          if (k + 1 <= n && vb[k + 1] >= 0 && vb[k + 1] - k <= m) x = vb[k + 1];
          if (k - 1 >= -m && vb[k - 1] >= 0 && vb[k - 1] + 1 <= n) x = std::max(x, vb[k - 1] + 1);
          if (x < 0) continue;
        }
        Index y = x - k;
        const Index x0 = x, y0 = y;
        while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y])
          ++x, ++y;
        if (!spend(1 + std::uint64_t(x - x0))) return std::nullopt;
        vb[k] = x;
        if (!odd) {
          const Index kf = delta - k;
          if (reached(kf) && vf[kf] >= 0 && vf[kf] >= n - x) {
            return Split{n - x, m - y, n - x0, m - y0};
          }
        }
      }
    }
  }

  const Token* a_;
  const Token* b_;
  char* del_;
  char* ins_;
  std::unique_ptr<Index[]> vf_;  // set lazily: see middle_snake
  std::unique_ptr<Index[]> vb_;
  std::vector<Box> pending_;
  std::uint64_t left_;  // steps the search may still take
};

// Which token ids occur on both sides. Ids are usually dense (interned lines, code points), so a
// flat table is used when it stays small; otherwise a hash map.
class SharedIds {
 public:
  SharedIds(std::span<const Token> a, std::span<const Token> b) {
    Token max_id = 0;
    for (Token t : a)
      max_id = std::max(max_id, t);
    for (Token t : b)
      max_id = std::max(max_id, t);
    // Small inputs with large ids (say, a short text of emoji) must not pay for a big table.
    const std::size_t dense_limit = 4 * (a.size() + b.size()) + 4096;
    if (std::size_t{max_id} < dense_limit) {
      flat_.assign(std::size_t{max_id} + 1, 0);
      for (Token t : a)
        flat_[t] |= 1;
      for (Token t : b)
        flat_[t] |= 2;
    } else {
      for (Token t : a)
        sparse_[t] |= 1;
      for (Token t : b)
        sparse_[t] |= 2;
    }
  }

  bool shared(Token t) const {
    if (!flat_.empty()) return flat_[t] == 3;
    return sparse_.at(t) == 3;
  }

 private:
  std::vector<std::uint8_t> flat_;
  std::unordered_map<Token, std::uint8_t> sparse_;
};

// Marks the changes between a[0, n) and b[0, m). A token present on one side only can never be
// matched, so it is marked at once and left out of the search; the longest common subsequence
// of what remains is one of the whole, so the script stays a shortest one. False when the search
// needs more than `max_steps`.
bool mark_changes(std::span<const Token> a, std::span<const Token> b, char* del, char* ins,
                  std::uint64_t max_steps, std::uint64_t* steps) {
  SharedIds ids(a, b);
  // The tokens that take part in the search; copied only when some are set aside (their places
  // in the full sequences are found again by the same test afterwards).
  std::vector<Token> kept_a, kept_b;
  auto keep = [&](std::span<const Token> s, char* marks, std::vector<Token>& kept) {
    std::size_t shared = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool is_shared = ids.shared(s[i]);
      marks[i] = !is_shared;
      shared += is_shared;
    }
    if (shared == s.size()) return s;
    kept.reserve(shared);
    for (Token t : s)
      if (ids.shared(t)) kept.push_back(t);
    return std::span<const Token>(kept);
  };
  const std::span<const Token> fa = keep(a, del, kept_a);
  const std::span<const Token> fb = keep(b, ins, kept_b);
  // Both frontiers must take about half the edits that the difference in length forces before
  // they can meet, and each step of a frontier visits every diagonal it can reach: a search that
  // cannot end within the bound is not started.
  const auto nn = static_cast<std::uint64_t>(fa.size()), mm = static_cast<std::uint64_t>(fb.size());
  const std::uint64_t forced = nn > mm ? nn - mm : mm - nn;
  std::uint64_t least = 0;
  for (std::uint64_t d = 0; 2 * d + 1 < forced && least <= max_steps; ++d)
    least += (std::min(d, nn) + std::min(d, mm)) / 2;
  *steps = 0;
  if (least > max_steps) return false;

  const bool whole_a = fa.size() == a.size(), whole_b = fb.size() == b.size();
  std::vector<char> fdel(whole_a ? 0 : fa.size(), 0), fins(whole_b ? 0 : fb.size(), 0);
  Search search(fa.data(), static_cast<Index>(fa.size()), fb.data(), static_cast<Index>(fb.size()),
                whole_a ? del : fdel.data(), whole_b ? ins : fins.data(), max_steps);
  const bool complete = search.run();
  *steps = max_steps - search.left();
  if (!complete) return false;
  auto spread = [&](std::span<const Token> s, const std::vector<char>& found, char* marks) {
    for (std::size_t i = 0, j = 0; i < s.size(); ++i)
      if (ids.shared(s[i])) marks[i] = found[j++];
  };
  if (!whole_a) spread(a, fdel, del);
  if (!whole_b) spread(b, fins, ins);
  return true;
}

// Slides the runs of changes on one side (tokens t, marks ch) to merge runs that can be merged
// and, where a run can sit in several places, to end it where the other side has changes too, so
// a replaced block reads as one delete run and one insert run. Shifting a run by one token
// is allowed when the token it gives up equals the one it takes, which keeps the sequence of
// unchanged tokens, and therefore the pairing with the other side, intact.
//
// `other_gap[k]` tells whether the other side has changes right before its k-th unchanged token
// (k == count: at its end); a run here preceded by k unchanged tokens sits in that same gap.
void compact_side(std::span<const Token> t, std::vector<char>& ch,
                  const std::vector<char>& other_gap) {
  const std::size_t n = t.size();
  std::size_t i = 0, k = 0;  // k: unchanged tokens before i
  while (true) {
    while (i < n && !ch[i])
      ++i, ++k;
    if (i == n) break;
    std::size_t start = i;
    while (i < n && ch[i])
      ++i;
    std::size_t corresponding;
    std::size_t run_len;
    do {
      run_len = i - start;
      while (start > 0 && t[start - 1] == t[i - 1]) {
        ch[--start] = 1;
        ch[--i] = 0;
        --k;
        while (start > 0 && ch[start - 1])
          --start;
      }
      corresponding = other_gap[k] ? i : n + 1;
      while (i < n && t[start] == t[i]) {
        ch[start++] = 0;
        ch[i++] = 1;
        ++k;
        while (i < n && ch[i])
          ++i;
        if (other_gap[k]) corresponding = i;
      }
    } while (run_len != i - start);
    if (corresponding <= n) {
      while (corresponding < i) {
        ch[--start] = 1;
        ch[--i] = 0;
        --k;
      }
    }
  }
}

std::vector<char> gaps(const std::vector<char>& ch) {
  std::vector<char> out;
  out.reserve(ch.size() + 1);
  bool changed = false;
  for (char c : ch) {
    if (c) {
      changed = true;
    } else {
      out.push_back(changed);
      changed = false;
    }
  }
  out.push_back(changed);
  return out;
}

}  // namespace

std::vector<Op> diff(std::span<const Token> old_tokens, std::span<const Token> new_tokens) {
  return *diff_within(old_tokens, new_tokens, UINT64_MAX);
}

std::optional<std::vector<Op>> diff_within(std::span<const Token> old_tokens,
                                           std::span<const Token> new_tokens,
                                           std::uint64_t max_steps, std::uint64_t* steps) {
  std::uint64_t taken = max_steps;
  if (steps == nullptr) steps = &taken;
  *steps = max_steps;
  const std::size_t n = old_tokens.size(), m = new_tokens.size();
  std::size_t pre = 0;
  while (pre < n && pre < m && old_tokens[pre] == new_tokens[pre])
    ++pre;
  std::size_t suf = 0;
  while (suf < n - pre && suf < m - pre && old_tokens[n - 1 - suf] == new_tokens[m - 1 - suf]) {
    ++suf;
  }

  Marks marks{std::vector<char>(n, 0), std::vector<char>(m, 0)};
  if (!mark_changes(old_tokens.subspan(pre, n - pre - suf), new_tokens.subspan(pre, m - pre - suf),
                    marks.del.data() + pre, marks.ins.data() + pre, max_steps, steps))
    return std::nullopt;
  compact_side(old_tokens, marks.del, gaps(marks.ins));
  compact_side(new_tokens, marks.ins, gaps(marks.del));

  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    const std::size_t i0 = i, j0 = j;
    while (i < n && j < m && !marks.del[i] && !marks.ins[j])
      ++i, ++j;
    if (i > i0) ops.push_back({OpKind::kEqual, i0, i, j0, j});
    const std::size_t d0 = i;
    while (i < n && marks.del[i])
      ++i;
    if (i > d0) ops.push_back({OpKind::kDelete, d0, i, j, j});
    const std::size_t n0 = j;
    while (j < m && marks.ins[j])
      ++j;
    if (j > n0) ops.push_back({OpKind::kInsert, i, i, n0, j});
  }
  return ops;
}

}  // namespace vantrel::textdiff
