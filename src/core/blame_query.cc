// Blame of a path: the stored blame map of the file's current content (the file's own, else the one
// its bytes carry), turned into byte ranges with line numbers and the full record of each actor.
#include <algorithm>
#include <string>

#include "core/blame.h"
#include "core/engine.h"
#include "core/text.h"

namespace vantrel {

namespace {

std::uint32_t newlines_in(const Bytes& body, std::uint64_t start, std::uint64_t len) {
  const auto* first = body.data() + start;
  return static_cast<std::uint32_t>(std::count(first, first + len, std::uint8_t('\n')));
}

// The ranges a stored blame map gives body; path names the file in messages.
Result<std::vector<BlameRange>> ranges_of(const Fs& fs, std::string_view runs, const Bytes& body,
                                          std::string_view path) {
  const attribution::BlameMap map = attribution::BlameMap::decode(runs);
  if (map.total() != body.size()) {
    return VantrelError::Corrupt(
        fmt("{}: blame map covers {} bytes but the content is {} — refusing to attribute against "
            "a mismatched body",
            path, map.total(), body.size()));
  }
  std::vector<BlameRange> out;
  out.reserve(map.runs().size());
  std::uint64_t offset = 0;
  std::uint32_t line = 1;
  for (const attribution::BlameRun& run : map.runs()) {
    BlameRange r;
    r.byte_start = offset;
    r.byte_end = offset + run.len;
    r.line_start = line;
    r.line_end = run.len == 0 ? line : line + newlines_in(body, offset, run.len - 1);
    // A run ending in a line feed ends its last line: the next run starts on the following one.
    line = run.len == 0 ? line : r.line_end + newlines_in(body, offset + run.len - 1, 1);
    r.session = run.session == 0 ? std::nullopt : std::optional<std::int64_t>(run.session);
    VANTREL_TRY_ASSIGN(std::optional<Actor> actor, fs.meta->get_actor(run.actor));
    if (!actor) return VantrelError::NotFound(fmt("actor {}", run.actor));
    r.actor = std::move(*actor);
    offset += run.len;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::vector<BlameRange>> Fs::blame(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::int64_t ino, resolve(path));
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(ino));
  if (!inode) return VantrelError::NotFound(std::string(path));
  if (!inode->content) return std::vector<BlameRange>();
  VANTREL_TRY_ASSIGN(std::optional<std::string> runs,
                     meta->get_file_blame(*inode->content, inode->ino));
  if (!runs) return std::vector<BlameRange>();
  // Map and body come from the one content hash read above, so a concurrent write cannot pair
  // them across versions.
  VANTREL_TRY_ASSIGN(Bytes body, read_body(*inode->content));
  return ranges_of(*this, *runs, body, path);
}

Result<std::vector<BlameRange>> Fs::blame_of(std::int64_t ino, const Hash& address,
                                             const Bytes& body, std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> runs, meta->get_file_blame(address, ino));
  if (!runs) return std::vector<BlameRange>();
  return ranges_of(*this, *runs, body, path);
}

}  // namespace vantrel
