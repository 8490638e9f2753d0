/*
 * Merges two texts against their common base line by line. All three are split into lines,
 * interned into one id space, and each side is diffed against the base into hunks. The main loop
 * walks both hunk lists in base order and groups hunks that overlap or touch into regions. For
 * each region it copies the base lines before it, then writes the region from one side or as a
 * conflict block. Per-side shifts carry the offset between base and side positions from region to
 * region, and a Writer collects the output.
 */
#include "platform/textdiff/merge3.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/textdiff/intern.h"
#include "platform/textdiff/myers.h"
#include "platform/textdiff/text_diff.h"

namespace vantrel::textdiff {
namespace {

// One side's change: base lines [base_begin, base_end) became side lines [side_begin, side_end).
struct Hunk {
  std::size_t base_begin, base_end, side_begin, side_end;
};

// Joins a run of adjacent non-equal ops, such as a delete followed by an insert, into one hunk; an
// equal op closes it. E.g. base a,b,c against a,X,c gives one hunk {1,2,1,2}.
std::vector<Hunk> hunks(std::span<const std::uint32_t> base, std::span<const std::uint32_t> side) {
  std::vector<Hunk> out;
  bool open = false;
  for (const Op& op : diff(base, side)) {
    if (op.kind == OpKind::kEqual) {
      open = false;
    } else if (open) {
      out.back().base_end = op.old_end;
      out.back().side_end = op.new_end;
    } else {
      out.push_back({op.old_begin, op.old_end, op.new_begin, op.new_end});
      open = true;
    }
  }
  return out;
}

// A side's lines for base region [lo, hi) given its hunks [first, last) inside the region and
// the shift (side index minus base index) in force before the region.
struct Range {
  std::size_t begin, end;
};
Range side_range(const std::vector<Hunk>& h, std::size_t first, std::size_t last, std::size_t lo,
                 std::size_t hi, std::ptrdiff_t shift) {
  // This side has no hunk in the region, so its lines are the base's, moved by the shift carried
  // from earlier regions.
  if (first == last) {
    return {static_cast<std::size_t>(static_cast<std::ptrdiff_t>(lo) + shift),
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(hi) + shift)};
  }
  // Base lines between lo and the first hunk, and between the last hunk and hi, are unchanged on
  // this side, so the range widens by those counts. E.g. lo=1, hi=3 and one hunk {1,2,1,2} give
  // [1-0, 2+1) = [1,3).
  return {h[first].side_begin - (h[first].base_begin - lo),
          h[last - 1].side_end + (hi - h[last - 1].base_end)};
}

class Writer {
 public:
  void lines(const std::vector<std::string_view>& l, Range r) {
    for (std::size_t i = r.begin; i < r.end; ++i)
      text_ += l[i];
  }
  void marker(std::string_view m) {
    // Keeps each marker on its own line when the side written before it lacks a final newline.
    if (!text_.empty() && text_.back() != '\n') text_ += '\n';
    text_ += m;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

MergeResult merge3(std::string_view base, std::string_view ours, std::string_view theirs) {
  const std::vector<std::string_view> bl = tokenize_lf_lines(base);
  const std::vector<std::string_view> ol = tokenize_lf_lines(ours);
  const std::vector<std::string_view> tl = tokenize_lf_lines(theirs);
  // One interner serves all three texts, so equal lines get equal ids and the sides can be
  // compared as integers below.
  Interner interner(bl.size() + ol.size() + tl.size());
  const std::vector<std::uint32_t> b = interner.intern_all(bl);
  const std::vector<std::uint32_t> o = interner.intern_all(ol);
  const std::vector<std::uint32_t> t = interner.intern_all(tl);
  const std::vector<Hunk> oh = hunks(b, o);
  const std::vector<Hunk> th = hunks(b, t);

  MergeResult result;
  Writer w;
  std::size_t pos = 0;         // base lines before pos are written
  std::size_t oi = 0, ti = 0;  // next unvisited hunk of each side
  std::ptrdiff_t oshift = 0, tshift = 0;
  while (oi < oh.size() || ti < th.size()) {
    // Gather every hunk of either side that overlaps or touches the region [lo, hi).
    const bool ours_first =
        ti == th.size() || (oi < oh.size() && oh[oi].base_begin <= th[ti].base_begin);
    std::size_t lo = ours_first ? oh[oi].base_begin : th[ti].base_begin;
    std::size_t hi = lo;
    const std::size_t o0 = oi, t0 = ti;
    while (true) {
      // Using <= takes in a hunk that starts exactly at hi, so touching changes join one region:
      // ours {1,2} and theirs {2,3} give [1,3).
      if (oi < oh.size() && oh[oi].base_begin <= hi) {
        hi = std::max(hi, oh[oi++].base_end);
      } else if (ti < th.size() && th[ti].base_begin <= hi) {
        hi = std::max(hi, th[ti++].base_end);
      } else {
        break;
      }
    }
    w.lines(bl, {pos, lo});
    const Range orr = side_range(oh, o0, oi, lo, hi, oshift);
    const Range trr = side_range(th, t0, ti, lo, hi, tshift);
    const bool ours_changed = oi > o0, theirs_changed = ti > t0;
    const bool same = std::equal(o.begin() + static_cast<std::ptrdiff_t>(orr.begin),
                                 o.begin() + static_cast<std::ptrdiff_t>(orr.end),
                                 t.begin() + static_cast<std::ptrdiff_t>(trr.begin),
                                 t.begin() + static_cast<std::ptrdiff_t>(trr.end));
    // Theirs is unchanged, or both sides produced the same lines, so ours' lines are the result.
    if (!theirs_changed || same) {
      w.lines(ol, orr);
    } else if (!ours_changed) {
      w.lines(tl, trr);
    } else {
      result.conflict = true;
      w.marker("<<<<<<< ours\n");
      w.lines(ol, orr);
      w.marker("||||||| original\n");
      w.lines(bl, {lo, hi});
      w.marker("=======\n");
      w.lines(tl, trr);
      w.marker(">>>>>>> theirs\n");
    }
    // Side index minus base index after this region, used by the next region when that side has no
    // hunk there.
    oshift = static_cast<std::ptrdiff_t>(orr.end) - static_cast<std::ptrdiff_t>(hi);
    tshift = static_cast<std::ptrdiff_t>(trr.end) - static_cast<std::ptrdiff_t>(hi);
    pos = hi;
  }
  // Copies the base tail after the last region, which neither side changed.
  w.lines(bl, {pos, bl.size()});
  result.text = w.take();
  return result;
}

}  // namespace vantrel::textdiff
