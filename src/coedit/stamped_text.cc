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

std::vector<std::uint64_t> StampedText::embeds_between(std::uint64_t from, std::uint64_t to) const {
  std::vector<std::uint64_t> out;
  for (auto it = std::lower_bound(embeds_.begin(), embeds_.end(), from);
       it != embeds_.end() && *it <= to; ++it)
    out.push_back(*it - from);
  return out;
}

std::uint64_t StampedText::index_of(std::uint64_t pos) const {
  return pos +
         std::uint64_t(std::upper_bound(embeds_.begin(), embeds_.end(), pos) - embeds_.begin());
}

std::size_t StampedText::split_at(std::uint64_t pos) {
  const std::size_t i = locate(pos);
  if (i == runs_.size() || at_start_ == pos) return i;
  const std::uint64_t left = pos - at_start_;
  Run right{runs_[i].stamp, runs_[i].len - left};
  runs_[i].len = left;
  runs_.insert(runs_.begin() + long(i) + 1, std::move(right));
  at_run_ = i + 1;
  at_start_ = pos;
  return i + 1;
}

void StampedText::merge_around(std::size_t i) {
  // Joins runs i - 1 and i when their stamps are equal, keeping the remembered place valid.
  if (i == 0 || i >= runs_.size() || !(runs_[i - 1].stamp == runs_[i].stamp)) return;
  const std::uint64_t left = runs_[i - 1].len;
  runs_[i - 1].len += runs_[i].len;
  runs_.erase(runs_.begin() + long(i));
  if (at_run_ == i) {
    at_run_ = i - 1;
    at_start_ -= left;
  } else if (at_run_ > i) {
    --at_run_;
  }
}

void StampedText::replace(std::uint64_t pos, std::uint64_t old_len, std::string_view text,
                          const RunList<FlatStamp>& runs,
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

  // Stamps.
  const std::size_t a = split_at(pos);
  const std::size_t b = split_at(pos + old_len);
  runs_.erase(runs_.begin() + long(a), runs_.begin() + long(b));
  std::vector<Run> fresh;
  fresh.reserve(runs.size());
  for (const auto& [stamp, len] : runs)
    if (len > 0) fresh.push_back({stamp, len});
  runs_.insert(runs_.begin() + long(a), fresh.begin(), fresh.end());
  at_run_ = a;
  at_start_ = pos;
  if (!fresh.empty()) merge_around(a + fresh.size());
  merge_around(a);

  // Embedded values.
  const auto first = std::lower_bound(embeds_.begin(), embeds_.end(), pos);
  const auto last = std::upper_bound(first, embeds_.end(), pos + old_len);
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
  const std::size_t a = split_at(pos);
  const std::size_t b = split_at(pos + len);
  runs_.erase(runs_.begin() + long(a) + 1, runs_.begin() + long(b));
  runs_[a] = {stamp, len};
  at_run_ = a;
  at_start_ = pos;
  merge_around(a + 1);
  merge_around(a);
}

}  // namespace vantrel::coedit
