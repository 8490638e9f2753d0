#include "coedit/stamped_text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <tuple>

namespace vantrel::coedit {

namespace {
// Bytes per chunk: an edit rewrites one or two chunks, a keystroke's copy stays small.
constexpr std::uint64_t kChunk = 4096;
// Runs per block: a keystroke shifts no more than a block's runs. A block past kMaxRuns is cut,
// one under kMinRuns takes in a neighbour, and blocks are made about kTargetRuns long, so a cut
// or a join comes no more than once in some dozens of keystrokes.
constexpr std::size_t kMaxRuns = 128;
constexpr std::size_t kTargetRuns = 64;
constexpr std::size_t kMinRuns = 32;
}  // namespace

StampedText StampedText::from_scan(const Scan<FlatStamp>& scan) {
  StampedText out;
  out.size_ = scan.text.size();
  for (std::uint64_t at = 0; at < scan.text.size(); at += kChunk)
    out.chunks_.push_back(scan.text.substr(at, kChunk));
  std::uint64_t bytes = 0;
  std::vector<Run> runs;
  for (const DocRun<FlatStamp>& r : scan.runs) {
    if (r.bytes == 0) {
      // A value that counts several units (a list of them) is as many embedded values.
      out.embeds_.insert(out.embeds_.end(), r.units, bytes);
      continue;
    }
    if (!runs.empty() && runs.back().stamp == r.stamp)
      runs.back().len += r.bytes;
    else
      runs.push_back({r.stamp, r.bytes});
    bytes += r.bytes;
  }
  out.run_bytes_ = bytes;
  out.put_blocks(0, 0, std::move(runs));
  return out;
}

std::string StampedText::substr(std::uint64_t pos, std::uint64_t len) const {
  std::string out;
  out.reserve(len);
  while (len > 0) {
    find_chunk(pos);
    const std::string& c = chunks_[chunk_];
    const std::uint64_t n = std::min<std::uint64_t>(len, c.size() - (pos - chunk_start_));
    out.append(c, pos - chunk_start_, n);
    pos += n;
    len -= n;
  }
  return out;
}

void StampedText::find_chunk(std::uint64_t pos) const {
  while (chunk_ > 0 && pos < chunk_start_) {
    --chunk_;
    chunk_start_ -= chunks_[chunk_].size();
  }
  while (chunk_ + 1 < chunks_.size() && pos >= chunk_start_ + chunks_[chunk_].size()) {
    chunk_start_ += chunks_[chunk_].size();
    ++chunk_;
  }
}

std::pair<std::size_t, std::uint64_t> StampedText::block_of(std::uint64_t pos) const {
  std::size_t i = 0;
  std::uint64_t start = 0;
  for (std::size_t step = std::bit_floor(blocks_.size()); step > 0; step >>= 1) {
    if (i + step <= blocks_.size() && start + sums_[i + step] <= pos) {
      i += step;
      start += sums_[i];
    }
  }
  return {i, start};
}

void StampedText::add_to_sums(std::size_t block, std::uint64_t delta) {
  // Unsigned: a shrinking block adds the complement, and the sums wrap back to their values.
  for (std::size_t i = block + 1; i < sums_.size(); i += i & (~i + 1))
    sums_[i] += delta;
}

void StampedText::rebuild_sums() {
  sums_.assign(blocks_.size() + 1, 0);
  for (std::size_t i = 1; i < sums_.size(); ++i) {
    sums_[i] += blocks_[i - 1].bytes;
    const std::size_t up = i + (i & (~i + 1));
    if (up < sums_.size()) sums_[up] += sums_[i];
  }
}

void StampedText::locate(std::uint64_t pos) const {
  if (at_block_ >= blocks_.size() || pos < at_block_start_ ||
      pos - at_block_start_ >= blocks_[at_block_].bytes) {
    std::tie(at_block_, at_block_start_) = block_of(pos);
    at_run_ = 0;
    at_start_ = at_block_start_;
  }
  const std::vector<Run>& runs = blocks_[at_block_].runs;
  while (pos < at_start_) {
    --at_run_;
    at_start_ -= runs[at_run_].len;
  }
  while (pos >= at_start_ + runs[at_run_].len) {
    at_start_ += runs[at_run_].len;
    ++at_run_;
  }
}

const FlatStamp& StampedText::stamp_at(std::uint64_t pos) const {
  locate(pos);
  return blocks_[at_block_].runs[at_run_].stamp;
}

void StampedText::runs(std::uint64_t from, std::uint64_t to, RunList<FlatStamp>& out) const {
  if (from >= to) return;
  locate(from);
  std::size_t b = at_block_;
  std::size_t i = at_run_;
  std::uint64_t start = at_start_;
  while (from < to) {
    const Run& r = blocks_[b].runs[i];
    const std::uint64_t piece = std::min(start + r.len, to) - from;
    push_run(out, r.stamp, piece);
    from += piece;
    start += r.len;
    if (++i == blocks_[b].runs.size()) {
      ++b;
      i = 0;
    }
  }
}

std::vector<std::uint64_t> StampedText::embeds_from(std::uint64_t from, std::size_t count) const {
  std::vector<std::uint64_t> out;
  for (auto it = std::lower_bound(embeds_.begin(), embeds_.end(), from);
       it != embeds_.end() && out.size() < count; ++it)
    out.push_back(*it - from);
  return out;
}

std::uint64_t StampedText::index_of(std::uint64_t pos) const {
  return pos +
         std::uint64_t(std::upper_bound(embeds_.begin(), embeds_.end(), pos) - embeds_.begin());
}

void StampedText::splice_runs(std::uint64_t pos, std::uint64_t old_len,
                              const RunList<FlatStamp>& runs) {
  // The runs touching [pos, pos + old_len], with a neighbour on each side that may merge, are
  // rebuilt as one short list and written back over themselves. They lie in blocks [fb, lb): in
  // place when that is one block, gathered and dealt out again when they cross blocks.
  const std::uint64_t end = pos + old_len;
  std::size_t fb = 0, lb = 0;
  std::uint64_t base = 0;         // where block fb starts
  std::size_t first = 0;          // the run holding pos among the runs of [fb, lb)
  std::uint64_t first_start = 0;  // and where it starts
  if (!blocks_.empty()) {
    if (pos < run_bytes_) {
      locate(pos);
      fb = at_block_;
      base = at_block_start_;
      first = at_run_;
      first_start = at_start_;
    } else {
      fb = blocks_.size() - 1;
      base = run_bytes_ - blocks_[fb].bytes;
      first = blocks_[fb].runs.size();
      first_start = run_bytes_;
    }
    lb = end < base + blocks_[fb].bytes ? fb + 1
         : end < run_bytes_             ? block_of(end).first + 1
                                        : blocks_.size();
    // The run that starts a block may merge with the last run of the block before.
    if (first == 0 && first_start == pos && fb > 0) {
      --fb;
      base -= blocks_[fb].bytes;
      first = blocks_[fb].runs.size();
    }
  }
  const bool in_place = lb == fb + 1;
  std::vector<Run> gathered;
  if (!in_place) {
    for (std::size_t b = fb; b < lb; ++b)
      gathered.insert(gathered.end(), std::make_move_iterator(blocks_[b].runs.begin()),
                      std::make_move_iterator(blocks_[b].runs.end()));
  }
  std::vector<Run>& v = in_place ? blocks_[fb].runs : gathered;

  if (first > 0 && (first == v.size() || first_start == pos)) {
    --first;
    first_start -= v[first].len;
  }
  std::size_t last = first;  // one past the last run rebuilt
  std::uint64_t last_end = first_start;
  while (last < v.size() && last_end <= end) {
    last_end += v[last].len;
    ++last;
  }
  RunList<FlatStamp> rebuilt;
  std::uint64_t at = first_start;
  for (std::size_t i = first; i < last && at < pos; ++i) {
    push_run(rebuilt, v[i].stamp, std::min(at + v[i].len, pos) - at);
    at += v[i].len;
  }
  std::uint64_t new_len = 0;
  for (const auto& [stamp, len] : runs) {
    push_run(rebuilt, stamp, len);
    new_len += len;
  }
  if (last_end > end) push_run(rebuilt, v[last - 1].stamp, last_end - end);
  const std::size_t old_count = last - first;
  const std::size_t keep = std::min(old_count, rebuilt.size());
  for (std::size_t i = 0; i < keep; ++i)
    v[first + i] = {std::move(rebuilt[i].first), rebuilt[i].second};
  if (rebuilt.size() > old_count) {
    std::vector<Run> more;
    more.reserve(rebuilt.size() - old_count);
    for (std::size_t i = old_count; i < rebuilt.size(); ++i)
      more.push_back({std::move(rebuilt[i].first), rebuilt[i].second});
    v.insert(v.begin() + long(first + old_count), std::make_move_iterator(more.begin()),
             std::make_move_iterator(more.end()));
  } else if (rebuilt.size() < old_count) {
    v.erase(v.begin() + long(first + keep), v.begin() + long(last));
  }
  run_bytes_ = run_bytes_ - old_len + new_len;

  if (in_place) {
    Block& block = blocks_[fb];
    block.bytes = block.bytes - old_len + new_len;
    add_to_sums(fb, new_len - old_len);
    const std::size_t n = block.runs.size();
    if (n <= kMaxRuns && n > 0 && (n >= kMinRuns || blocks_.size() == 1)) {
      // Blocks before fb are as they were, and the rebuilt runs start where the first one did.
      at_block_ = fb;
      at_block_start_ = base;
      at_run_ = first;
      at_start_ = first_start;
      return;
    }
    gathered = std::move(block.runs);
  }
  put_blocks(fb, in_place ? fb + 1 : lb, std::move(gathered));
  at_block_ = blocks_.size();
}

void StampedText::put_blocks(std::size_t first, std::size_t last, std::vector<Run>&& runs) {
  // Too few runs for a block of their own: a neighbour's runs join them.
  if (runs.size() < kMinRuns && blocks_.size() > last - first) {
    if (last < blocks_.size()) {
      runs.insert(runs.end(), std::make_move_iterator(blocks_[last].runs.begin()),
                  std::make_move_iterator(blocks_[last].runs.end()));
      ++last;
    } else {
      --first;
      std::vector<Run>& before = blocks_[first].runs;
      before.insert(before.end(), std::make_move_iterator(runs.begin()),
                    std::make_move_iterator(runs.end()));
      runs = std::move(before);
    }
  }
  const std::size_t had = last - first;
  const std::size_t n = runs.size();
  const std::size_t count = n == 0 ? 0
                            : n <= had * kMaxRuns && n >= had * kMinRuns
                                ? had
                                : (n + kTargetRuns - 1) / kTargetRuns;
  if (count > had) {
    blocks_.insert(blocks_.begin() + long(first + had), count - had, Block{});
  } else if (count < had) {
    blocks_.erase(blocks_.begin() + long(first + count), blocks_.begin() + long(last));
  }
  std::size_t from = 0;
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t take = n / count + (b < n % count ? 1 : 0);
    Block& block = blocks_[first + b];
    const std::uint64_t old_bytes = block.bytes;
    block.runs.assign(std::make_move_iterator(runs.begin() + long(from)),
                      std::make_move_iterator(runs.begin() + long(from + take)));
    block.bytes = 0;
    for (const Run& r : block.runs)
      block.bytes += r.len;
    from += take;
    if (count == had) add_to_sums(first + b, block.bytes - old_bytes);
  }
  if (count != had) rebuild_sums();
}

void StampedText::replace(std::uint64_t pos, std::uint64_t old_len, std::size_t old_embeds,
                          std::string_view text, const RunList<FlatStamp>& runs,
                          const std::vector<std::uint64_t>& embeds) {
  // Bytes: an edit inside one chunk that leaves it neither empty nor twice its size is made in
  // place; otherwise the chunks holding [pos, pos + old_len] are rebuilt around the new bytes.
  bool in_place = false;
  if (!chunks_.empty() && (old_len > 0 || !text.empty())) {
    find_chunk(pos);
    std::string& c = chunks_[chunk_];
    const std::uint64_t at = pos - chunk_start_;
    const std::uint64_t after = c.size() - old_len + text.size();
    if (at + old_len <= c.size() && after > 0 && after <= 2 * kChunk) {
      c.replace(at, old_len, text);
      size_ = size_ - old_len + text.size();
      in_place = true;
    }
  }
  if (!in_place && (old_len > 0 || !text.empty())) {
    std::size_t first = 0, last = 0;  // chunks [first, last] are rebuilt
    std::uint64_t first_start = 0;
    std::string joined;
    if (!chunks_.empty()) {
      find_chunk(pos);
      first = chunk_;
      first_start = chunk_start_;
      find_chunk(pos + old_len);
      last = chunk_;
      const std::uint64_t last_start = chunk_start_;
      joined.reserve(pos - first_start + text.size() + chunks_[last].size());
      joined.append(chunks_[first], 0, pos - first_start);
      joined.append(text);
      if (pos + old_len < last_start + chunks_[last].size())
        joined.append(chunks_[last], pos + old_len - last_start);
    } else {
      joined.assign(text);
    }
    std::vector<std::string> pieces;
    for (std::uint64_t at = 0; at < joined.size(); at += kChunk)
      pieces.push_back(joined.substr(at, std::min<std::uint64_t>(kChunk, joined.size() - at)));
    const std::size_t old_count = chunks_.empty() ? 0 : last - first + 1;
    const std::size_t keep = std::min(old_count, pieces.size());
    for (std::size_t i = 0; i < keep; ++i)
      chunks_[first + i] = std::move(pieces[i]);
    if (pieces.size() > old_count)
      chunks_.insert(chunks_.begin() + long(first + old_count),
                     std::make_move_iterator(pieces.begin() + long(old_count)),
                     std::make_move_iterator(pieces.end()));
    else if (pieces.size() < old_count)
      chunks_.erase(chunks_.begin() + long(first + keep),
                    chunks_.begin() + long(first + old_count));
    size_ = size_ - old_len + text.size();
    // Chunks before `first` are as they were, so the remembered place can stay at it.
    if (first < chunks_.size()) {
      chunk_ = first;
      chunk_start_ = first_start;
    } else {
      chunk_ = 0;
      chunk_start_ = 0;
    }
  }

  splice_runs(pos, old_len, runs);

  // Embedded values.
  const auto first = std::lower_bound(embeds_.begin(), embeds_.end(), pos);
  const auto last =
      first + long(std::min<std::size_t>(old_embeds, std::size_t(embeds_.end() - first)));
  const auto at = embeds_.erase(first, last);
  const std::size_t k = std::size_t(at - embeds_.begin());
  for (std::size_t j = k; j < embeds_.size(); ++j)
    embeds_[j] = embeds_[j] - old_len + text.size();
  std::vector<std::uint64_t> added;
  added.reserve(embeds.size());
  for (std::uint64_t e : embeds)
    added.push_back(pos + e);
  embeds_.insert(embeds_.begin() + long(k), added.begin(), added.end());
}

void StampedText::restamp(std::uint64_t pos, std::uint64_t len, const FlatStamp& stamp) {
  if (len == 0) return;
  RunList<FlatStamp> one;
  one.emplace_back(stamp, len);
  splice_runs(pos, len, one);
}

}  // namespace vantrel::coedit
