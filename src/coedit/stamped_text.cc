#include "coedit/stamped_text.h"

#include <algorithm>
#include <cstring>

namespace vantrel::coedit {

StampedText StampedText::from_scan(const Scan<FlatStamp>& scan) {
  StampedText out;
  out.text_ = scan.text;
  out.gap_ = out.gap_end_ = out.text_.size();
  std::uint64_t bytes = 0;
  for (const DocRun<FlatStamp>& r : scan.runs) {
    if (r.bytes == 0) {
      out.embeds_.push_back(bytes);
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
  const std::uint64_t end = pos + len;
  if (pos < gap_) out.append(text_, pos, std::min(end, gap_) - pos);
  if (end > gap_) {
    const std::uint64_t from = std::max(pos, gap_);
    out.append(text_, from + (gap_end_ - gap_), end - from);
  }
  return out;
}

void StampedText::move_gap(std::uint64_t pos) {
  if (pos < gap_) {
    const std::uint64_t n = gap_ - pos;
    std::memmove(text_.data() + gap_end_ - n, text_.data() + pos, n);
    gap_ = pos;
    gap_end_ -= n;
  } else if (pos > gap_) {
    const std::uint64_t n = pos - gap_;
    std::memmove(text_.data() + gap_, text_.data() + gap_end_, n);
    gap_ = pos;
    gap_end_ += n;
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
  // Bytes: the gap moves to pos and swallows the old bytes; the new ones fill it from the left.
  move_gap(pos);
  gap_end_ += old_len;
  if (gap_end_ - gap_ < text.size()) {
    const std::uint64_t tail = text_.size() - gap_end_;
    const std::uint64_t gap = text.size() + std::max<std::uint64_t>(4096, size() / 8);
    std::string grown(gap_ + gap + tail, '\0');
    std::memcpy(grown.data(), text_.data(), gap_);
    std::memcpy(grown.data() + gap_ + gap, text_.data() + gap_end_, tail);
    text_ = std::move(grown);
    gap_end_ = gap_ + gap;
  }
  std::memcpy(text_.data() + gap_, text.data(), text.size());
  gap_ += text.size();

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
