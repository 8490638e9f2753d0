#include "coedit/stamped_text.h"

#include <algorithm>
#include <cstring>

namespace vantrel::coedit {

namespace {
// Bytes per chunk: an edit rewrites one or two chunks, a keystroke's copy stays small.
constexpr std::uint64_t kChunk = 4096;
}  // namespace

StampedText StampedText::from_scan(const Scan<FlatStamp>& scan) {
  StampedText out;
  out.size_ = scan.text.size();
  for (std::uint64_t at = 0; at < scan.text.size(); at += kChunk)
    out.chunks_.push_back(scan.text.substr(at, kChunk));
  std::uint64_t bytes = 0;
  for (const DocRun<FlatStamp>& r : scan.runs) {
    if (r.bytes == 0) {
      // A value that counts several units (a list of them) is as many embedded values.
      out.embeds_.insert(out.embeds_.end(), r.units, bytes);
      continue;
    }
    if (!out.runs_.empty() && out.runs_.back().stamp == r.stamp)
      out.runs_.back().len += r.bytes;
    else
      out.runs_.push_back({r.stamp, r.bytes});
    bytes += r.bytes;
  }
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

std::size_t StampedText::locate(std::uint64_t pos) const {
  while (at_run_ > 0 && pos < at_start_) {
    --at_run_;
    at_start_ -= runs_[at_run_].len;
  }
  while (at_run_ < runs_.size() && pos >= at_start_ + runs_[at_run_].len) {
    at_start_ += runs_[at_run_].len;
    ++at_run_;
  }
  return at_run_;
}

const FlatStamp& StampedText::stamp_at(std::uint64_t pos) const {
  return runs_[locate(pos)].stamp;
}

void StampedText::runs(std::uint64_t from, std::uint64_t to, RunList<FlatStamp>& out) const {
  if (from >= to) return;
  std::size_t i = locate(from);
  std::uint64_t start = at_start_;
  while (from < to) {
    const std::uint64_t piece = std::min(start + runs_[i].len, to) - from;
    push_run(out, runs_[i].stamp, piece);
    from += piece;
    start += runs_[i].len;
    ++i;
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
  // rebuilt as one short list and written back over themselves.
  std::size_t first = locate(pos);
  std::uint64_t first_start = at_start_;
  if (first > 0 && (first == runs_.size() || first_start == pos)) {
    --first;
    first_start -= runs_[first].len;
  }
  std::size_t last = first;  // one past the last run rebuilt
  std::uint64_t last_end = first_start;
  while (last < runs_.size() && last_end <= pos + old_len) {
    last_end += runs_[last].len;
    ++last;
  }
  RunList<FlatStamp> rebuilt;
  std::uint64_t at = first_start;
  for (std::size_t i = first; i < last && at < pos; ++i) {
    push_run(rebuilt, runs_[i].stamp, std::min(at + runs_[i].len, pos) - at);
    at += runs_[i].len;
  }
  for (const auto& [stamp, len] : runs)
    push_run(rebuilt, stamp, len);
  if (last_end > pos + old_len) push_run(rebuilt, runs_[last - 1].stamp, last_end - pos - old_len);
  const std::size_t old_count = last - first;
  const std::size_t keep = std::min(old_count, rebuilt.size());
  for (std::size_t i = 0; i < keep; ++i)
    runs_[first + i] = {std::move(rebuilt[i].first), rebuilt[i].second};
  if (rebuilt.size() > old_count) {
    std::vector<Run> more;
    more.reserve(rebuilt.size() - old_count);
    for (std::size_t i = old_count; i < rebuilt.size(); ++i)
      more.push_back({std::move(rebuilt[i].first), rebuilt[i].second});
    runs_.insert(runs_.begin() + long(first + old_count), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  } else if (rebuilt.size() < old_count) {
    runs_.erase(runs_.begin() + long(first + keep), runs_.begin() + long(last));
  }
  at_run_ = first;
  at_start_ = first_start;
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
