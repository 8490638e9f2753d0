// The commit, tree and ref-snapshot codecs.
#include <algorithm>

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/types.h"
#include "versioning/codec.h"
#include "versioning/commit_object.h"
#include "versioning/ref_snapshot.h"
#include "versioning/tree_object.h"

namespace vantrel {

using versioning::codec::Reader;
using versioning::codec::Writer;

// ---- Commit -------------------------------------------------------------------------------------

Result<Bytes> Commit::encode() const {
  // Each limit is checked before any writing, so the narrowing casts below never truncate a length
  // field.
  if (parents.size() > kMaxParents) {
    return VantrelError::TooLarge(fmt(
        "commit has {} parents, more than the format's u32 count field can hold", parents.size()));
  }
  if (author.size() > kMaxAuthor) {
    return VantrelError::TooLarge(
        fmt("commit author is {} bytes, past the {} the format can address", author.size(),
            kMaxAuthor));
  }
  if (message.size() > kMaxMessage) {
    return VantrelError::TooLarge(
        fmt("commit message is {} bytes, past the {} the format can address", message.size(),
            kMaxMessage));
  }
  // This capacity is the exact encoded size: an empty commit is 55 bytes, and each parent adds 32
  // bytes plus the two texts' lengths.
  Writer w(ObjectKind::kCommit,
           kMinSize + Hash::kSize * parents.size() + author.size() + message.size());
  w.hash(tree);
  w.u32(static_cast<std::uint32_t>(parents.size()));
  for (const Hash& p : parents)
    w.hash(p);
  // The signed timestamp is stored as its two's-complement bits, so -2 becomes 0xFE followed by
  // seven 0xFF bytes, little-endian.
  w.u64(static_cast<std::uint64_t>(timestamp));
  w.u16(static_cast<std::uint16_t>(author.size()));
  w.text(author);
  w.u32(static_cast<std::uint32_t>(message.size()));
  w.text(message);
  return Bytes(std::move(w).take());
}

Result<Commit> Commit::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kCommit;
  VANTREL_TRY(kind.check_header(bytes));
  // The reader takes the tree hash and parent count with no has() check, so this size check is
  // what guards those reads.
  if (bytes.size() < kHeadSize) return kind.malformed();
  Reader r(bytes);
  Commit c;
  c.tree = r.hash();
  const std::uint32_t count = r.u32();
  // The reservation is capped by what the remaining bytes could hold, so a forged count such as
  // 2^32 - 1 allocates little. The has() check in the loop then rejects it.
  c.parents.reserve(std::min<std::size_t>(count, r.remaining() / Hash::kSize));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.has(Hash::kSize)) return kind.malformed();
    c.parents.push_back(r.hash());
  }
  // The timestamp and the author length field are checked together. Below, the author bytes and
  // the message length field are checked together, so each following read is in range.
  if (!r.has(kTimestampSize + kAuthorLenSize)) return kind.malformed();
  c.timestamp = static_cast<std::int64_t>(r.u64());
  const std::size_t author_len = r.u16();
  if (!r.has(author_len + kMessageLenSize)) return kind.malformed();
  // utf8() fails on invalid UTF-8, which the tests show includes surrogates and overlong forms;
  // that failure is reported as malformed.
  if (!r.utf8(author_len, c.author)) return kind.malformed();
  const std::size_t message_len = r.u32();
  if (!r.has(message_len)) return kind.malformed();
  if (!r.utf8(message_len, c.message)) return kind.malformed();
  // Bytes after the message are never read, so trailing data is accepted.
  return c;
}

// ---- Tree ---------------------------------------------------------------------------------------

// What the namespace lets a new entry be named is what a tree records.
static_assert(Tree::kMaxName == engine::kMaxNameBytes);

Result<Bytes> Tree::encode() const {
  if (entries.size() > kMaxEntries) {
    return VantrelError::TooLarge(fmt(
        "tree has {} entries, more than the format's u32 count field can hold", entries.size()));
  }
  // The tree size is 9 bytes plus, for each entry, 39 bytes and its name.
  std::size_t size = kHeadSize;
  for (const TreeEntry& e : entries) {
    // A name longer than the u16 length field is refused here rather than cut by the cast when the
    // entry is written.
    if (e.name.size() > kMaxName) {
      return VantrelError::TooLarge(
          fmt("tree entry name is {} bytes, past the {} the format can address", e.name.size(),
              kMaxName));
    }
    size += kMinEntrySize + e.name.size();
  }
  Writer w(ObjectKind::kTree, size);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  // Entries are written in the order held, with no sorting or duplicate check. The merge sorts
  // before encoding, and the decoder keeps whatever order it reads.
  for (const TreeEntry& e : entries) {
    w.u8(e.kind);
    w.u32(e.mode);
    w.u16(static_cast<std::uint16_t>(e.name.size()));
    w.text(e.name);
    w.hash(e.hash);
  }
  return Bytes(std::move(w).take());
}

Result<Tree> Tree::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kTree;
  VANTREL_TRY(kind.check_header(bytes));
  if (bytes.size() < kHeadSize) return kind.malformed();
  Reader r(bytes);
  const std::uint32_t count = r.u32();
  Tree t;
  t.entries.reserve(std::min<std::size_t>(count, r.remaining() / kMinEntrySize));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.has(kEntryHeadSize)) return kind.malformed();
    TreeEntry e;
    e.kind = r.u8();
    // Any kind above kSymlink, such as 3 or 255, is malformed. The mode is kept exactly as stored.
    if (e.kind > TreeEntry::kSymlink) return kind.malformed();
    e.mode = r.u32();
    const std::size_t name_len = r.u16();
    if (!r.has(name_len + Hash::kSize)) return kind.malformed();
    if (!r.utf8(name_len, e.name)) return kind.malformed();
    e.hash = r.hash();
    t.entries.push_back(std::move(e));
  }
  return t;
}

// ---- Ref snapshot -------------------------------------------------------------------------------

Bytes RefSnapshot::encode() const {
  // Decide what fits first, so the count field matches the refs written.
  std::vector<const std::pair<std::string, std::string>*> kept;
  kept.reserve(refs.size());
  std::size_t size = kHeadSize;
  for (const auto& ref : refs) {
    // kMaxRefs counts refs already kept, so once it is reached every later ref is dropped with its
    // own warning.
    const bool fits =
        ref.first.size() <= kMaxName && ref.second.size() <= kMaxValue && kept.size() < kMaxRefs;
    if (!fits) {
      // Only the first 64 bytes of the name are logged, while both lengths are reported in full.
      log::warn("ref left out of the ref snapshot: it does not fit the format's length fields",
                {{"name", text::quote(ref.first.substr(0, 64))},
                 {"name_bytes", static_cast<std::uint64_t>(ref.first.size())},
                 {"value_bytes", static_cast<std::uint64_t>(ref.second.size())}});
      continue;
    }
    kept.push_back(&ref);
    size += kMinRefSize + ref.first.size() + ref.second.size();
  }
  Writer w(ObjectKind::kRefSnapshot, size);
  // After the 5-byte header come the u64 generation and the u32 count, giving 17 bytes. Each ref
  // then adds 6 bytes plus its name and value.
  w.u64(generation);
  w.u32(static_cast<std::uint32_t>(kept.size()));
  for (const auto* ref : kept) {
    w.u16(static_cast<std::uint16_t>(ref->first.size()));
    w.text(ref->first);
    w.u32(static_cast<std::uint32_t>(ref->second.size()));
    w.text(ref->second);
  }
  return Bytes(std::move(w).take());
}

Result<RefSnapshot> RefSnapshot::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kRefSnapshot;
  VANTREL_TRY(kind.check_header(bytes));
  if (bytes.size() < kHeadSize) return kind.malformed();
  Reader r(bytes);
  RefSnapshot s;
  s.generation = r.u64();
  const std::uint32_t count = r.u32();
  // As with commits, a forged count cannot reserve more than the input could hold.
  s.refs.reserve(std::min<std::size_t>(count, r.remaining() / kMinRefSize));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.has(kNameLenSize)) return kind.malformed();
    const std::size_t name_len = r.u16();
    if (!r.has(name_len + kValueLenSize)) return kind.malformed();
    std::pair<std::string, std::string> ref;
    if (!r.utf8(name_len, ref.first)) return kind.malformed();
    const std::size_t value_len = r.u32();
    if (!r.has(value_len)) return kind.malformed();
    if (!r.utf8(value_len, ref.second)) return kind.malformed();
    s.refs.push_back(std::move(ref));
  }
  return s;
}

}  // namespace vantrel
