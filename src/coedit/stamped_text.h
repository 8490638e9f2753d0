// StampedText: the plain text of a flat document with the stamp of every byte and the byte
// offsets of its embedded values, as a scan of the whole document reads them. The attribution of
// client updates keeps one beside its document and mends it where an update changed the
// document, so a keystroke costs the size of what changed, not of the text.
//
// The bytes sit in chunks of a few KB and the stamps in blocks of a bounded number of runs, each
// with a remembered place, so work near the previous edit stays local and an edit far from it
// moves no more than a chunk and a block or two. Typists taking turns leave about a run a
// keystroke, so a session's runs grow with its length: a block is found through a running sum
// of the blocks' bytes, never by walking the runs before it.
// Embedded values add no bytes; each is kept as the byte offset it sits at, and an embedded value
// counts one index unit. A plain value; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coedit/runs.h"
#include "coedit/stamps.h"

namespace vantrel::coedit {

class StampedText {
 public:
  StampedText() = default;
  // From an indexable scan: its text, the stamps of its chunks and its embedded values.
  static StampedText from_scan(const Scan<FlatStamp>& scan);

  std::uint64_t size() const { return size_; }
  std::size_t embeds() const { return embeds_.size(); }
  char at(std::uint64_t pos) const {
    if (pos < chunk_start_ || pos >= chunk_start_ + chunks_[chunk_].size()) find_chunk(pos);
    return chunks_[chunk_][pos - chunk_start_];
  }
  std::string substr(std::uint64_t pos, std::uint64_t len) const;
  std::string text() const { return substr(0, size()); }

  // The stamp of the byte at `pos` (pos < size()).
  const FlatStamp& stamp_at(std::uint64_t pos) const;
  // Appends the stamps of [from, to) to `out` with push_run.
  void runs(std::uint64_t from, std::uint64_t to, RunList<FlatStamp>& out) const;
  RunList<FlatStamp> runs() const {
    RunList<FlatStamp> out;
    runs(0, size(), out);
    return out;
  }
  // The offsets, relative to `from`, of the first `count` embedded values at or after `from`
  // (fewer when there are not so many).
  std::vector<std::uint64_t> embeds_from(std::uint64_t from, std::size_t count) const;
  // The document index of a byte position: embedded values at or before it count one unit each.
  std::uint64_t index_of(std::uint64_t pos) const;

  // Replaces bytes [pos, pos + old_len) and the first `old_embeds` embedded values at or after
  // pos with `text` stamped by `runs` and with embedded values at `embeds` (relative to pos,
  // ascending, at most text.size()). Embedded values that sit at the end of the old bytes but are
  // not among the `old_embeds` stay after the new ones.
  void replace(std::uint64_t pos, std::uint64_t old_len, std::size_t old_embeds,
               std::string_view text, const RunList<FlatStamp>& runs,
               const std::vector<std::uint64_t>& embeds);
  // Gives bytes [pos, pos + len) the stamp `stamp`.
  void restamp(std::uint64_t pos, std::uint64_t len, const FlatStamp& stamp);

 private:
  struct Run {
    FlatStamp stamp;
    std::uint64_t len = 0;
  };
  struct Block {
    std::vector<Run> runs;  // never empty
    std::uint64_t bytes = 0;
  };
  // Moves the remembered chunk to the one holding byte `pos` (the last one at the end).
  void find_chunk(std::uint64_t pos) const;
  // Leaves the remembered place at the run holding byte `pos` (pos < run_bytes_).
  void locate(std::uint64_t pos) const;
  // Gives bytes [pos, pos + old_len), now `new_len` bytes long, the stamps of `runs`: the runs
  // around are rewritten in place, so a change that keeps the number of runs moves none.
  void splice_runs(std::uint64_t pos, std::uint64_t old_len, const RunList<FlatStamp>& runs);
  // Puts `runs` in place of blocks [first, last): in as many blocks when their sizes allow it,
  // otherwise in blocks of about kTargetRuns.
  void put_blocks(std::size_t first, std::size_t last, std::vector<Run>&& runs);
  // The running sums over blocks_ (a Fenwick tree): the first block holding byte `pos`, and the
  // byte offset it starts at.
  std::pair<std::size_t, std::uint64_t> block_of(std::uint64_t pos) const;
  void add_to_sums(std::size_t block, std::uint64_t delta);
  void rebuild_sums();

  // The bytes in chunks of a few KB: an edit rewrites one or two of them wherever it lands.
  std::vector<std::string> chunks_;
  std::uint64_t size_ = 0;
  mutable std::size_t chunk_ = 0;          // remembered chunk
  mutable std::uint64_t chunk_start_ = 0;  // and the byte offset it starts at
  std::vector<Block> blocks_;
  std::vector<std::uint64_t> sums_;  // sums_[i]: bytes of blocks (i - (i & -i), i], 1-based
  std::uint64_t run_bytes_ = 0;      // all the runs' bytes
  // Remembered place: a block and the byte offset it starts at, a run in it and its offset.
  mutable std::size_t at_block_ = 0;
  mutable std::uint64_t at_block_start_ = 0;
  mutable std::size_t at_run_ = 0;
  mutable std::uint64_t at_start_ = 0;
  std::vector<std::uint64_t> embeds_;  // ascending byte offsets
};

}  // namespace vantrel::coedit
