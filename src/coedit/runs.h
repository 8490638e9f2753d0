// Runs of equal authorship over a CRDT text, and the attribution helpers built on them. Shared by
// the flat document (stamp = FlatStamp) and the element-tree document (stamp = a pair of optional
// strings); a stamp type only needs equality by content.
//
//   DocRun       one chunk of the text's formatted-content listing: its stamp, the UTF-8 bytes it
//                adds to the plain text and the document index units it takes (its bytes for a
//                text chunk, 1 for an embedded value or nested type, which adds no bytes).
//   Scan         every chunk in document order, with the plain text rebuilt from them.
//   run list     (stamp, byte length) pairs, no empty entry, no two equal neighbours (push_run).
//
// Byte positions of an indexable scan map to document indices by walking its runs
// (byte_to_index); text chunks count one unit per byte, so the sums agree by construction.
// Pure functions over values; the CRDT document they read is not thread-safe, so callers hold the
// document's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crdt/types.h"
#include "platform/textdiff/myers.h"

namespace vantrel::coedit {

template <class S>
struct DocRun {
  S stamp;
  std::uint64_t bytes = 0;
  std::uint32_t units = 0;
};

template <class S>
struct Scan {
  std::string text;
  std::vector<DocRun<S>> runs;
  bool indexable = false;
};

template <class S>
using RunList = std::vector<std::pair<S, std::uint64_t>>;

template <class S>
void push_run(RunList<S>& list, S stamp, std::uint64_t length) {
  if (length == 0) return;
  if (!list.empty() && list.back().first == stamp) {
    list.back().second += length;
    return;
  }
  list.emplace_back(std::move(stamp), length);
}

// One pass over the formatted-content listing of `text`. With an expected text, a text chunk
// counts its bytes only where it continues the expected text; without one, every text chunk does.
// With `values`, values a peer put into the text that a text never makes (Text::delta) count
// their units as embedded values do; without, they leave the scan unindexable.
template <class S, class Reader>
Scan<S> scan_runs(const crdt::Text& text, const std::string* expected, Reader read,
                  bool values = false) {
  Scan<S> out;
  if (expected) out.text.reserve(expected->size());
  std::uint64_t units = 0;
  for (const crdt::DeltaOp& op : text.delta(values)) {
    S stamp = read(op.attributes);
    if (op.kind == crdt::DeltaOp::Kind::Text) {
      const auto n = static_cast<std::uint32_t>(op.text.size());
      const bool matches = !expected || std::string_view(*expected)
                                            .substr(std::min(out.text.size(), expected->size()))
                                            .starts_with(op.text);
      if (matches) out.text += op.text;
      out.runs.push_back({std::move(stamp), matches ? op.text.size() : 0, n});
      units += n;
    } else {
      const auto n = static_cast<std::uint32_t>(op.units);
      out.runs.push_back({std::move(stamp), 0, n});
      units += n;
    }
  }
  out.indexable = units == text.length() && (!expected || out.text == *expected);
  return out;
}

// Folds a scan's entries into a run list (entries of no bytes vanish).
template <class S>
RunList<S> runs_of(const Scan<S>& scan) {
  RunList<S> out;
  for (const DocRun<S>& r : scan.runs)
    push_run(out, r.stamp, r.bytes);
  return out;
}

// The document index of a byte position of the scanned text, or none past its end.
template <class S>
std::optional<std::uint32_t> byte_to_index(const std::vector<DocRun<S>>& runs, std::uint64_t pos) {
  std::uint64_t bytes = 0, units = 0;
  for (const DocRun<S>& r : runs) {
    if (pos < bytes + r.bytes) return static_cast<std::uint32_t>(units + (pos - bytes));
    bytes += r.bytes;
    units += r.units;
  }
  if (pos == bytes) return static_cast<std::uint32_t>(units);
  return std::nullopt;
}

// byte_to_index for ascending positions, in one pass over the runs.
template <class S>
class ByteIndexer {
 public:
  explicit ByteIndexer(const std::vector<DocRun<S>>& runs) : runs_(runs) {}
  std::optional<std::uint32_t> operator()(std::uint64_t pos) {
    while (i_ < runs_.size() && pos >= bytes_ + runs_[i_].bytes) {
      bytes_ += runs_[i_].bytes;
      units_ += runs_[i_].units;
      ++i_;
    }
    if (i_ < runs_.size() || pos == bytes_)
      return static_cast<std::uint32_t>(units_ + (pos - bytes_));
    return std::nullopt;
  }
  // Where the chunk of text holding the position last asked for ends, in bytes: nothing without
  // bytes (an embedded value) sits inside the stretch up to there.
  std::uint64_t chunk_end() const { return i_ < runs_.size() ? bytes_ + runs_[i_].bytes : bytes_; }

 private:
  const std::vector<DocRun<S>>& runs_;
  std::size_t i_ = 0;
  std::uint64_t bytes_ = 0, units_ = 0;
};

// The character difference of two UTF-8 texts as runs of one kind, with their byte lengths, in
// text order (in a replaced block the deletion comes first). Myers over Unicode scalar values,
// without a limit, after the common prefix and suffix are set aside on character boundaries.
struct CharEdit {
  textdiff::OpKind kind;
  std::uint64_t bytes;
};
// Appends one edit, joined to the last when of the same kind; empty edits vanish.
inline void push_edit(std::vector<CharEdit>& edits, textdiff::OpKind kind, std::uint64_t bytes) {
  if (bytes == 0) return;
  if (!edits.empty() && edits.back().kind == kind) {
    edits.back().bytes += bytes;
    return;
  }
  edits.push_back({kind, bytes});
}
std::vector<CharEdit> char_edits(std::string_view old_text, std::string_view new_text);
// The same with the search's work bounded by a fixed multiple of the texts' length (and a floor
// under which every difference is found in full), so one call costs about linear time: past the
// bound the common ends stay equal and the middles read as deleted and inserted whole. The same
// answer on every machine.
std::vector<CharEdit> stretch_edits(std::string_view old_text, std::string_view new_text);

// The character changes for text that has no items to tell what was kept (a file written outside
// the co-editing session), in about linear time: the whole difference when it is found within half
// the bound of stretch_edits (an edit or two: the shortest one), else the lines both texts keep
// anchor the comparison of the stretches between them (anchored_edits, sharing the other half),
// so unchanged lines stay equal however many lines changed; past that, or where the difference
// would hold more than one change per 256 bytes (256 at least: each is an edit of the document),
// the common ends stay equal and the rest reads as deleted and inserted whole.
std::vector<CharEdit> outside_edits(std::string_view old_text, std::string_view new_text);

// The character changes of an update that knows which characters it kept. `kept` walks both
// texts in order as the items of the document do: equal for characters live before and after
// the update, delete for those only live before, insert for those only live after (deletions
// and insertions between two kept stretches may come in any interleaving). Kept characters stay
// equal whatever their values, so text the update did not touch never counts as new; between two
// kept stretches the deleted characters are compared with the inserted ones by stretch_edits, so
// a character deleted and typed again in its place still counts as unchanged, and a stretch too
// long and too different to compare within the bound is the sender's (the characters around it
// are kept all the same). The kinds of `kept`
// must cover `old_text` (equal and delete) and `new_text` (equal and insert) exactly. With a
// `budget`, the stretches' searches share it too (steps taken are deducted; a stretch met with
// none left reads as deleted and inserted whole between its common ends).
std::vector<CharEdit> anchored_edits(const std::vector<CharEdit>& kept, std::string_view old_text,
                                     std::string_view new_text, std::uint64_t* budget = nullptr);

// The stamps every byte of the new text must carry, following `edits` from the old text to it:
// text kept from the old text keeps its stamp from `old_runs` (`fallback` where they fall short),
// and each maximal stretch of inserted text, bytes [at, at + n) of the new text, gets its stamps
// from `stamp_inserted(at, n, out)`, which pushes runs covering those n bytes onto `out`.
template <class S, class InsertedStamper>
RunList<S> intended_stamps_at(const std::vector<CharEdit>& edits, const RunList<S>& old_runs,
                              const S& fallback, InsertedStamper stamp_inserted) {
  RunList<S> out;
  std::size_t entry = 0;
  std::uint64_t offset = 0;  // into old_runs[entry]
  std::uint64_t at = 0;      // into the new text
  auto walk = [&](std::uint64_t n, bool emit) {
    while (n > 0 && entry < old_runs.size()) {
      const std::uint64_t piece = std::min(old_runs[entry].second - offset, n);
      if (emit) push_run(out, old_runs[entry].first, piece);
      offset += piece;
      n -= piece;
      if (offset == old_runs[entry].second) {
        ++entry;
        offset = 0;
      }
    }
    if (emit && n > 0) push_run(out, fallback, n);
  };
  for (const CharEdit& e : edits) {
    switch (e.kind) {
      case textdiff::OpKind::kEqual:
        walk(e.bytes, true);
        at += e.bytes;
        break;
      case textdiff::OpKind::kDelete:
        walk(e.bytes, false);
        break;
      case textdiff::OpKind::kInsert:
        stamp_inserted(at, e.bytes, out);
        at += e.bytes;
        break;
    }
  }
  return out;
}

// The same with one stamp from `produce()` for each maximal stretch of inserted text.
template <class S, class Producer>
RunList<S> intended_stamps(const std::vector<CharEdit>& edits, const RunList<S>& old_runs,
                           const S& fallback, Producer produce) {
  return intended_stamps_at(
      edits, old_runs, fallback,
      [&](std::uint64_t, std::uint64_t n, RunList<S>& out) { push_run(out, S(produce()), n); });
}

// Reads a run list at ascending byte positions: pieces(at, n, fn) calls fn(value, bytes) for
// each run piece of [at, at + n), in order; positions at or past the end read as T{}.
template <class T>
class RunReader {
 public:
  explicit RunReader(const RunList<T>& runs) : runs_(runs) {}
  template <class Fn>
  void pieces(std::uint64_t at, std::uint64_t n, Fn fn) {
    while (i_ < runs_.size() && at >= start_ + runs_[i_].second) {
      start_ += runs_[i_].second;
      ++i_;
    }
    while (n > 0) {
      if (i_ == runs_.size()) {
        fn(T{}, n);
        return;
      }
      const std::uint64_t piece = std::min(start_ + runs_[i_].second - at, n);
      fn(runs_[i_].first, piece);
      at += piece;
      n -= piece;
      if (at == start_ + runs_[i_].second) {
        start_ += runs_[i_].second;
        ++i_;
      }
    }
  }

 private:
  const RunList<T>& runs_;
  std::size_t i_ = 0;
  std::uint64_t start_ = 0;
};

// A stretch of the text before, as the items of a transaction spell it: `new_len` bytes that
// stand for the `old_len` bytes at `old_pos` of the text as it was read. Equal lengths map byte
// for byte; a character the transaction rewrote (a split between the halves of a surrogate pair
// turns each half into U+FFFD) maps as a whole, and takes the stamp at `old_pos` (the second
// half stands for no bytes and names the start of the character it halves).
struct Respelled {
  std::uint64_t old_pos = 0;
  std::uint64_t old_len = 0;
  std::uint64_t new_len = 0;
};

// The stamps of the respelled text: `parts` cover it in order, their old positions ascending.
template <class S>
RunList<S> respell_runs(const RunList<S>& old_runs, const std::vector<Respelled>& parts,
                        const S& fallback) {
  RunList<S> out;
  std::size_t entry = 0;
  std::uint64_t start = 0;  // of old_runs[entry]
  auto seek = [&](std::uint64_t pos) {
    while (entry < old_runs.size() && pos >= start + old_runs[entry].second) {
      start += old_runs[entry].second;
      ++entry;
    }
  };
  for (const Respelled& p : parts) {
    if (p.old_len != p.new_len) {
      seek(p.old_pos);
      push_run(out, entry < old_runs.size() ? old_runs[entry].first : fallback, p.new_len);
      continue;
    }
    for (std::uint64_t pos = p.old_pos, n = p.new_len; n > 0;) {
      seek(pos);
      if (entry == old_runs.size()) {
        push_run(out, fallback, n);
        break;
      }
      const std::uint64_t piece = std::min(start + old_runs[entry].second - pos, n);
      push_run(out, old_runs[entry].first, piece);
      pos += piece;
      n -= piece;
    }
  }
  return out;
}

// The same, following the character difference of the two texts: for text that has no items to
// tell what was kept (a file written outside the co-editing session).
template <class S, class Producer>
RunList<S> intended_stamps(std::string_view old_text, std::string_view new_text,
                           const RunList<S>& old_runs, const S& fallback, Producer produce) {
  return intended_stamps(char_edits(old_text, new_text), old_runs, fallback, std::move(produce));
}

// A stretch of text whose actual stamp differs from the required one.
template <class S>
struct DivergingRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  S required;
};

// Where `actual` differs from `required`, in ascending order, neighbouring ranges that want the
// same stamp joined.
template <class S>
std::vector<DivergingRange<S>> diverging_runs(const RunList<S>& required,
                                              const RunList<S>& actual) {
  std::vector<DivergingRange<S>> out;
  std::size_t ia = 0, ib = 0;
  std::uint64_t oa = 0, ob = 0, pos = 0;
  while (ia < required.size() && ib < actual.size()) {
    const std::uint64_t piece = std::min(required[ia].second - oa, actual[ib].second - ob);
    if (piece > 0 && !(required[ia].first == actual[ib].first)) {
      if (!out.empty() && out.back().start + out.back().length == pos &&
          out.back().required == required[ia].first) {
        out.back().length += piece;
      } else {
        out.push_back({pos, piece, required[ia].first});
      }
    }
    oa += piece;
    ob += piece;
    pos += piece;
    if (oa == required[ia].second) ++ia, oa = 0;
    if (ob == actual[ib].second) ++ib, ob = 0;
  }
  return out;
}

}  // namespace vantrel::coedit
