// Blame maps: which actor, in which session, wrote each byte of a file body.
//
// A BlameMap is an ordered list of runs (actor, session, byte length); run i covers the bytes that
// follow runs 0..i-1. One map is stored per workspace and content hash as the `runs` text that
// `encode` writes and `decode` reads:
//
//   "7,0,120;9,3,8"   120 bytes by actor 7 without a session, then 8 bytes by actor 9 in session 3
//
// each run as signed actor, signed session (0 = none) and unsigned length in plain decimal, runs
// joined by ";", the empty map as the empty text. `diff_spans` carries a map across an edit line by
// line: surviving lines (also moved ones) keep their runs, everything else goes to the writer.
//
// Plain values and pure functions: no storage, no errors. A map is owned by one caller at a time;
// any thread may call the functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::attribution {

// One authorship run. Also the (actor, session, length) span that `from_spans` takes.
struct BlameRun {
  std::int64_t actor = 0;
  std::int64_t session = 0;  // 0: written outside any session
  std::uint64_t len = 0;

  friend bool operator==(const BlameRun&, const BlameRun&) = default;
};

// A run of a new map that did not sit at the same offset, with the same author and length, in the
// old map; `offset` is the run's first byte in the new body.
struct ChangedRun {
  std::uint64_t offset = 0;
  BlameRun run;

  friend bool operator==(const ChangedRun&, const ChangedRun&) = default;
};

class BlameMap {
 public:
  BlameMap() = default;
  // The runs exactly as given (not normalised).
  explicit BlameMap(std::vector<BlameRun> runs) : runs_(std::move(runs)) {}

  // The map in normal form: zero-length spans dropped, neighbours of the same actor and session
  // merged (also across a dropped span).
  static BlameMap from_spans(std::span<const BlameRun> spans);

  // The `runs` text; every run is written, zero-length ones included.
  std::string encode() const;

  // Reads the `runs` text leniently: empty pieces, pieces of fewer than three fields and pieces
  // with a malformed or out-of-range field are skipped; fields after the third are ignored. The
  // runs come back as listed, neither merged nor filtered.
  static BlameMap decode(std::string_view text);

  // The number of bytes the map covers. Saturates at UINT64_MAX, so a stored map whose lengths
  // overflow never passes for the map of a real body.
  std::uint64_t total() const;

  // The runs cut to the window [offset, offset + len), in order, without zero-length pieces and
  // without merging; covers fewer than len bytes where the map ends inside the window.
  std::vector<BlameRun> slice(std::uint64_t offset, std::uint64_t len) const;

  // The runs of this (new) map that are not found with the same offset, actor, session and length
  // in `old`, in map order. A run that only moved counts as changed.
  std::vector<ChangedRun> changed_since(const BlameMap& old) const;

  const std::vector<BlameRun>& runs() const { return runs_; }
  bool empty() const { return runs_.empty(); }

  friend bool operator==(const BlameMap&, const BlameMap&) = default;

 private:
  std::vector<BlameRun> runs_;
};

// The text split after every "\n"; each line keeps its "\n", a non-empty last piece without one is
// a line too, and "\r" is an ordinary character. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// True when the bytes are well-formed UTF-8 (the empty sequence is text).
bool is_text(std::string_view bytes);
bool is_text(std::span<const std::uint8_t> bytes);

// The map of `new_body` after `writer`/`writer_session` (0 for none) replaced `old_body`, whose map
// is `old_map`. Lines are compared with a shortest line diff (a line ends after "\n", "\r\n" or a
// lone "\r"): equal lines keep their old runs; an inserted line whose white-space-trimmed text
// matches a deleted line takes that line's runs when the lengths agree, else one run of the old
// line's first author; other bytes, and bytes of kept lines the old map did not cover, go to the
// writer. The result always covers `new_body` exactly. A body that is not UTF-8 has no lines to
// carry: an old one carries nothing, a new one goes wholly to the writer.
BlameMap diff_spans(std::string_view old_body, const BlameMap& old_map, std::string_view new_body,
                    std::int64_t writer, std::int64_t writer_session);

}  // namespace vantrel::attribution
