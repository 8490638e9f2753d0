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

namespace {

// A regular file the walk found: its path and inode.
struct CorpusFile {
  std::string path;
  std::int64_t ino = 0;
};

// The walk of corpus_files, keeping each file's inode. Below the root, directories are listed by
// inode and the path being visited is kept in one buffer (a frame holds only its prefix length),
// so the walk costs one listing per directory and time linear in the entries and the depth, never
// a resolution from the root per directory.
Result<std::vector<CorpusFile>> walk_files(const Fs& fs, const std::string& root) {
  VANTREL_TRY_ASSIGN(Inode top, fs.stat(root));
  std::vector<CorpusFile> files;
  if (top.kind == InodeKind::File) {
    files.push_back({root, top.ino});
    return files;
  }
  struct Frame {
    std::vector<DirEntry> listing;
    std::size_t prefix_len = 0;
    std::size_t next = 0;
  };
  std::string path = root == "/" ? std::string() : root;
  std::vector<Frame> stack;
  {
    // The root by its path, for its errors (a link at the root: NotADirectory).
    VANTREL_TRY_ASSIGN(std::vector<DirEntry> listing, fs.ls(root));
    stack.push_back({std::move(listing), path.size()});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.listing.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = f.listing[f.next++];
    path.resize(f.prefix_len);
    path.push_back('/');
    path.append(e.name);
    if (e.kind == InodeKind::Dir) {
      // A directory removed since its parent was listed lists nothing (it was empty).
      VANTREL_TRY_ASSIGN(std::vector<DirEntry> listing, fs.meta->list_dir(e.ino));
      stack.push_back({std::move(listing), path.size()});  // invalidates f and e
    } else if (e.kind == InodeKind::File) {
      files.push_back({path, e.ino});
    }
  }
  // std::string compares as unsigned bytes: the byte order of the path texts.
  std::stable_sort(files.begin(), files.end(),
                   [](const CorpusFile& a, const CorpusFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace

Result<std::vector<std::string>> corpus_files(const Fs& fs, const std::string& root) {
  VANTREL_TRY_ASSIGN(std::vector<CorpusFile> files, walk_files(fs, root));
  std::vector<std::string> out;
  out.reserve(files.size());
  for (CorpusFile& f : files)
    out.push_back(std::move(f.path));
  return out;
}

Result<std::vector<Passage>> passages(const Fs& fs, const PassageOptions& options) {
  if (std::string why = options.segmentation.check(); !why.empty()) {
    return VantrelError::InvalidArgument(why);
  }
  const std::string root = normalize_dir(options.root);
  VANTREL_TRY_ASSIGN(std::vector<CorpusFile> files, walk_files(fs, root));
  std::vector<Passage> out;
  for (const CorpusFile& file : files) {
    if (options.exts && !ext_matches(file.path, *options.exts)) continue;
    // Each file is read by the inode the walk found: a path would be resolved from the root
    // again, once per file and component.
    VANTREL_TRY_ASSIGN(std::optional<Inode> inode, fs.meta->get_inode(file.ino));
    // Removed since the walk: the read fails, as a read by its path would.
    if (!inode) return VantrelError::NotFound(file.path);
    if (!inode->content) continue;  // an empty body
    // A file over the limit is passed over before its body is fetched: reading it whole first
    // would cost its size in memory, twice.
    if (options.max_file_bytes != 0 && inode->size > options.max_file_bytes) continue;
    VANTREL_TRY_ASSIGN(Bytes body, fs.read_body(*inode->content));
    if (body.empty() || (options.max_file_bytes != 0 && body.size() > options.max_file_bytes)) {
      continue;
    }
    std::vector<BlameRange> ranges;
    if (options.with_blame) {
      // Blame is an extra: a file whose blame cannot be read is still cut, without it. It is
      // taken from the body just read, so the two always belong to one version.
      Result<std::vector<BlameRange>> got =
          fs.blame_of(inode->ino, *inode->content, body, file.path);
      if (got.ok()) ranges = std::move(got.value());
    }
    for (const auto& [start, end] : options.segmentation.spans(body.span())) {
      Passage p;
      p.path = file.path;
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
