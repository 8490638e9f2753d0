#include "python/sdk/corpus.h"

#include <algorithm>

#include "core/text.h"
#include "platform/cdc/fastcdc.h"

namespace vantrel::corpus {

namespace {

using Span = std::pair<std::uint64_t, std::uint64_t>;

// The chunker's parameters for content-defined bounds, brought into range in a fixed order.
cdc::Params clamped(const Segmentation& s) {
  const std::uint64_t min = std::clamp<std::uint64_t>(s.min, 64, 0x4000000);
  const std::uint64_t max =
      std::min<std::uint64_t>(std::max({s.max, min + 1, std::uint64_t(1024)}), 0x40000000);
  const std::uint64_t avg =
      std::clamp<std::uint64_t>(s.avg, std::max<std::uint64_t>(min, 256), max);
  return cdc::Params{static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(avg),
                     static_cast<std::uint32_t>(max), 1};
}

// Windows of `size` units with `overlap` shared, over units 0..count: (first, last) inclusive.
template <class Emit>
void windows(std::uint64_t count, std::uint64_t size, std::uint64_t overlap, Emit emit) {
  const std::uint64_t s = std::max<std::uint64_t>(size, 1);
  const std::uint64_t step = s - std::min(overlap, s - 1);
  for (std::uint64_t first = 0;; first += step) {
    const std::uint64_t last = s >= count - first ? count - 1 : first + s - 1;
    emit(first, last);
    if (last == count - 1) return;
  }
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace

std::string Segmentation::check() const {
  if (kind != Kind::ContentDefined) return {};
  return cdc::check(clamped(*this));
}

std::vector<Span> Segmentation::spans(std::span<const std::uint8_t> body) const {
  std::vector<Span> out;
  const std::uint64_t n = body.size();
  if (n == 0) return out;
  switch (kind) {
    case Kind::WholeFile:
      out.emplace_back(0, n);
      break;
    case Kind::Fixed:
      windows(n, size, overlap,
              [&](std::uint64_t a, std::uint64_t b) { out.emplace_back(a, b + 1); });
      break;
    case Kind::Lines: {
      // ends[i]: one past the last byte of line i (its '\n' included).
      std::vector<std::uint64_t> ends;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (body[i] == '\n') ends.push_back(i + 1);
      }
      if (ends.empty() || ends.back() != n) ends.push_back(n);
      windows(ends.size(), size, overlap, [&](std::uint64_t a, std::uint64_t b) {
        out.emplace_back(a == 0 ? 0 : ends[a - 1], ends[b]);
      });
      break;
    }
    case Kind::ContentDefined: {
      const cdc::Chunker chunker(clamped(*this));
      for (const cdc::Chunk& c : chunker.chunks(body))
        out.emplace_back(c.offset, c.offset + c.length);
      break;
    }
  }
  return out;
}

std::string normalize_dir(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  while (!t.empty() && t.back() == '/')
    t.remove_suffix(1);
  if (t.empty()) return "/";
  if (t.front() == '/') return std::string(t);
  return "/" + std::string(t);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  if (dir != "/") out += dir;
  out += '/';
  out += name;
  return out;
}

bool ext_matches(std::string_view path, std::span<const std::string> exts) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = path.substr(dot + 1);
  if (ext.find('/') != std::string_view::npos) return false;
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) {
    std::string_view want = e;
    while (!want.empty() && want.front() == '.')
      want.remove_prefix(1);
    return equal_ignoring_ascii_case(want, ext);
  });
}

std::vector<BlameRange> clip_blame(std::span<const BlameRange> ranges, std::uint64_t start,
                                   std::uint64_t end) {
  std::vector<BlameRange> out;
  for (const BlameRange& r : ranges) {
    const std::uint64_t lo = std::max(r.byte_start, start);
    const std::uint64_t hi = std::min(r.byte_end, end);
    if (lo >= hi) continue;
    BlameRange cut = r;
    cut.byte_start = lo;
    cut.byte_end = hi;
    out.push_back(std::move(cut));
  }
  return out;
}

Result<std::vector<std::string>> corpus_files(const Fs& fs, const std::string& root) {
  VANTREL_TRY_ASSIGN(Inode top, fs.stat(root));
  std::vector<std::string> files;
  if (top.kind == InodeKind::File) {
    files.push_back(root);
    return files;
  }
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    VANTREL_TRY_ASSIGN(std::vector<DirEntry> entries, fs.ls(dir));
    for (const DirEntry& e : entries) {
      if (e.kind == InodeKind::Dir) {
        stack.push_back(join_path(dir, e.name));
      } else if (e.kind == InodeKind::File) {
        files.push_back(join_path(dir, e.name));
      }
    }
  }
  // std::string compares as unsigned bytes: the byte order of the path texts.
  std::stable_sort(files.begin(), files.end());
  return files;
}

Result<std::vector<Passage>> passages(const Fs& fs, const PassageOptions& options) {
  if (std::string why = options.segmentation.check(); !why.empty()) {
    return VantrelError::InvalidArgument(why);
  }
  const std::string root = normalize_dir(options.root);
  VANTREL_TRY_ASSIGN(std::vector<std::string> files, corpus_files(fs, root));
  std::vector<Passage> out;
  for (const std::string& path : files) {
    if (options.exts && !ext_matches(path, *options.exts)) continue;
    if (options.max_file_bytes != 0) {
      // A file over the limit is passed over before its body is fetched: reading it whole first
      // would cost its size in memory, twice.
      VANTREL_TRY_ASSIGN(Inode inode, fs.stat(path));
      if (inode.size > options.max_file_bytes) continue;
    }
    VANTREL_TRY_ASSIGN(Bytes body, fs.read(path));
    // The body may have grown since the size was read.
    if (body.empty() || (options.max_file_bytes != 0 && body.size() > options.max_file_bytes)) {
      continue;
    }
    std::vector<BlameRange> ranges;
    if (options.with_blame) {
      // Blame is an extra: a file whose blame cannot be read is still cut, without it.
      Result<std::vector<BlameRange>> got = fs.blame(path);
      if (got.ok()) ranges = std::move(got.value());
    }
    for (const auto& [start, end] : options.segmentation.spans(body.span())) {
      Passage p;
      p.path = path;
      p.byte_start = start;
      p.byte_end = end;
      const Bytes piece = body.slice(start, end - start);
      p.hash = Hash::of(piece.span());
      if (options.with_text) p.text = piece;
      if (options.with_blame) p.blame = clip_blame(ranges, start, end);
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace vantrel::corpus
