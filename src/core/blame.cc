#include "core/blame.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "platform/textdiff/text_diff.h"

namespace vantrel::attribution {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Offsets saturate instead of wrapping: a decoded map may hold any lengths.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

// One or more ASCII digits and nothing else, within u64.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::optional<std::uint64_t> magnitude = parse_digits(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMaxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive + 1) return std::nullopt;
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return static_cast<std::int64_t>(0 - *magnitude);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits(s);
}

std::optional<BlameRun> parse_run(std::string_view piece) {
  std::string_view fields[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t comma = piece.find(',');
    if (comma == std::string_view::npos) {
      if (i < 2) return std::nullopt;  // fewer than three fields
      fields[i] = piece;
    } else {
      fields[i] = piece.substr(0, comma);  // a fourth field onwards is ignored
      piece.remove_prefix(comma + 1);
    }
  }
  const std::optional<std::int64_t> actor = parse_signed(fields[0]);
  const std::optional<std::int64_t> session = parse_signed(fields[1]);
  const std::optional<std::uint64_t> len = parse_unsigned(fields[2]);
  if (!actor || !session || !len) return std::nullopt;
  return BlameRun{*actor, *session, *len};
}

template <class Int>
void append_number(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

struct RunKey {
  std::uint64_t offset;
  BlameRun run;
  friend bool operator==(const RunKey&, const RunKey&) = default;
};

struct RunKeyHash {
  std::size_t operator()(const RunKey& k) const {
    std::uint64_t h = k.offset * 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t v : {static_cast<std::uint64_t>(k.run.actor),
                            static_cast<std::uint64_t>(k.run.session), k.run.len}) {
      h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
  }
};

// Cuts windows out of one map in O(log runs + runs in the window), for the many line-sized
// windows of a carry, which visit old lines out of order when lines move.
class RunIndex {
 public:
  explicit RunIndex(const std::vector<BlameRun>& runs) : runs_(runs) {
    ends_.reserve(runs.size());
    std::uint64_t end = 0;
    for (const BlameRun& r : runs) {
      end = add_sat(end, r.len);
      ends_.push_back(end);
    }
  }

  // Appends the runs of the window [s, s + n) to out (as BlameMap::slice does); returns the
  // number of bytes appended.
  std::uint64_t slice_into(std::uint64_t s, std::uint64_t n, std::vector<BlameRun>& out) const {
    const std::uint64_t e = add_sat(s, n);
    std::uint64_t covered = 0;
    // The first run ending past s is the first that can overlap the window.
    auto i =
        static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), s) - ends_.begin());
    for (; i < runs_.size(); ++i) {
      const std::uint64_t a = i == 0 ? 0 : ends_[i - 1];
      const std::uint64_t b = ends_[i];
      const std::uint64_t lo = std::max(a, s);
      const std::uint64_t hi = std::min(b, e);
      if (lo < hi) {
        out.push_back({runs_[i].actor, runs_[i].session, hi - lo});
        covered += hi - lo;
      }
      if (b >= e) break;
    }
    return covered;
  }

 private:
  const std::vector<BlameRun>& runs_;
  std::vector<std::uint64_t> ends_;
};

// Old line indices waiting to be paired with an inserted line of the same trimmed text, first in
// first out.
struct LineQueue {
  std::vector<std::size_t> lines;
  std::size_t head = 0;
};

}  // namespace

BlameMap BlameMap::from_spans(std::span<const BlameRun> spans) {
  std::vector<BlameRun> runs;
  for (const BlameRun& s : spans) {
    if (s.len == 0) continue;
    if (!runs.empty() && runs.back().actor == s.actor && runs.back().session == s.session) {
      runs.back().len = add_sat(runs.back().len, s.len);
    } else {
      runs.push_back(s);
    }
  }
  return BlameMap(std::move(runs));
}

std::string BlameMap::encode() const {
  std::string out;
  out.reserve(runs_.size() * 16);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (i > 0) out.push_back(';');
    append_number(out, runs_[i].actor);
    out.push_back(',');
    append_number(out, runs_[i].session);
    out.push_back(',');
    append_number(out, runs_[i].len);
  }
  return out;
}

BlameMap BlameMap::decode(std::string_view text) {
  std::vector<BlameRun> runs;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view piece = text.substr(0, semi);
    text.remove_prefix(semi == std::string_view::npos ? text.size() : semi + 1);
    if (piece.empty()) continue;
    if (std::optional<BlameRun> run = parse_run(piece)) runs.push_back(*run);
  }
  return BlameMap(std::move(runs));
}

std::uint64_t BlameMap::total() const {
  std::uint64_t sum = 0;
  for (const BlameRun& r : runs_)
    sum = add_sat(sum, r.len);
  return sum;
}

std::vector<BlameRun> BlameMap::slice(std::uint64_t offset, std::uint64_t len) const {
  std::vector<BlameRun> out;
  if (len == 0) return out;
  const std::uint64_t end = add_sat(offset, len);
  std::uint64_t a = 0;
  for (const BlameRun& r : runs_) {
    const std::uint64_t b = add_sat(a, r.len);
    const std::uint64_t lo = std::max(a, offset);
    const std::uint64_t hi = std::min(b, end);
    if (lo < hi) out.push_back({r.actor, r.session, hi - lo});
    if (b >= end) break;
    a = b;
  }
  return out;
}

std::vector<ChangedRun> BlameMap::changed_since(const BlameMap& old) const {
  std::unordered_set<RunKey, RunKeyHash> seen;
  seen.reserve(old.runs_.size());
  std::uint64_t offset = 0;
  for (const BlameRun& r : old.runs_) {
    seen.insert({offset, r});
    offset = add_sat(offset, r.len);
  }
  std::vector<ChangedRun> out;
  offset = 0;
  for (const BlameRun& r : runs_) {
    if (!seen.contains({offset, r})) out.push_back({offset, r});
    offset = add_sat(offset, r.len);
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool is_text(std::string_view bytes) {
  return text::valid_utf8(bytes);
}

bool is_text(std::span<const std::uint8_t> bytes) {
  return text::valid_utf8(bytes);
}

BlameMap diff_spans(std::string_view old_body, const BlameMap& old_map, std::string_view new_body,
                    std::int64_t writer, std::int64_t writer_session) {
  // Callers carry only between text bodies. Should a new body not be text, it still gets a map
  // that covers it, the one a write of non-text bytes stores.
  if (!is_text(new_body)) {
    const BlameRun whole{writer, writer_session, new_body.size()};
    return BlameMap::from_spans({&whole, 1});
  }
  if (!is_text(old_body)) old_body = {};

  const textdiff::TextDiff diff = textdiff::diff_lines(old_body, new_body);
  const std::vector<textdiff::Change> changes = textdiff::changes(diff);

  // Old lines are indexed exactly as the diff split them (a lone "\r" ends a line there too), so
  // every old index names a real byte range of the old body.
  auto line_start = [&](std::size_t k) -> std::uint64_t {
    return static_cast<std::uint64_t>(diff.old_tokens[k].data() - old_body.data());
  };

  std::unordered_map<std::string_view, LineQueue> deleted;
  for (const textdiff::Change& c : changes) {
    if (c.kind != textdiff::OpKind::kDelete) continue;
    deleted[text::trim_white_space(c.text)].lines.push_back(c.old_index);
  }

  const RunIndex old_runs(old_map.runs());
  std::vector<BlameRun> spans;
  spans.reserve(changes.size() + old_map.runs().size());
  // The old runs of line k; bytes the old map leaves uncovered go to the writer.
  auto carry_line = [&](std::size_t k) {
    const std::uint64_t n = diff.old_tokens[k].size();
    const std::uint64_t covered = old_runs.slice_into(line_start(k), n, spans);
    if (covered < n) spans.push_back({writer, writer_session, n - covered});
  };

  std::vector<BlameRun> first;
  for (const textdiff::Change& c : changes) {
    switch (c.kind) {
      case textdiff::OpKind::kEqual:
        carry_line(c.old_index);
        break;
      case textdiff::OpKind::kDelete:
        break;
      case textdiff::OpKind::kInsert: {
        const std::uint64_t n = c.text.size();
        auto it = deleted.find(text::trim_white_space(c.text));
        if (it == deleted.end() || it->second.head == it->second.lines.size()) {
          spans.push_back({writer, writer_session, n});
          break;
        }
        const std::size_t k = it->second.lines[it->second.head++];
        if (diff.old_tokens[k].size() == n) {
          carry_line(k);
          break;
        }
        first.clear();
        old_runs.slice_into(line_start(k), diff.old_tokens[k].size(), first);
        if (first.empty()) {
          spans.push_back({writer, writer_session, n});
        } else {
          spans.push_back({first.front().actor, first.front().session, n});
        }
        break;
      }
    }
  }
  return BlameMap::from_spans(spans);
}

}  // namespace vantrel::attribution
