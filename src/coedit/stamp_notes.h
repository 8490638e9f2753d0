// The author stamps a text document's items read, and what its stamp notes look at: the stamps a
// relayed frame or a client's update carries, and the bounds on the notes kept of them. Shared by
// the client road and the relay road into a text document.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coedit/base.h"
#include "coedit/stamps.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit::detail {

// The author stamp in force over one stretch of a text item's clocks.
struct ItemStamp {
  std::uint64_t clock = 0;
  std::uint64_t len = 0;
  std::optional<std::string> stamp;
};
// By client, ascending clock.
using ItemStamps = std::unordered_map<std::uint64_t, std::vector<ItemStamp>>;

std::optional<std::string> format_stamp(const crdt::Item& it);
// The stamp every character item of `text` has, by the item's id: what its formatting gives it.
// With `keep`, only the items it keeps, each seen with the stamp format in force over it (none
// when no stamp is).
using StampedBy = std::function<bool(const crdt::Item& it, const crdt::Item* format)>;
ItemStamps item_stamps(const crdt::Text& text, const StampedBy& keep = {});
// The characters `under` records that `ours` gives a stamp format `ours_new` keeps, put in by a
// maker that had the character in view (not one put back after other text by a worker that had
// not seen it yet): their clocks.
ItemStamps stamped_over(const ItemStamps& under, const crdt::Text& ours,
                        const std::function<bool(const crdt::Item*)>& ours_new);
// `stamps` less the clocks `cut` records.
ItemStamps without(const ItemStamps& stamps, const ItemStamps& cut);
// The recorded stretch holding the clock of client, or none.
const ItemStamp* stamp_of(const ItemStamps& stamps, std::uint64_t client, std::uint64_t clock);
// Gives every character that `first` (else `second`) records a stamp for that stamp, where the
// text reads otherwise.
Result<void> give_stamps(crdt::Doc& doc, crdt::Text content, const ItemStamps& first,
                         const ItemStamps* second, std::string_view what);

inline bool is_stamp_format(const crdt::Item& it) {
  return it.is_item() && it.content.kind == crdt::ContentKind::Format &&
         it.content.str.view() == kAuthorKey;
}

// The stamp when it is one a worker writes (an actor and session), none otherwise: a client's own
// value can never be a typist's word.
inline std::optional<std::string> worker_stamp(std::optional<std::string> stamp) {
  if (!stamp) return std::nullopt;
  const auto [actor, session] = parse_author(*stamp);
  if (actor == 0 || *stamp != stamp_text(actor, session)) return std::nullopt;
  return stamp;
}

// Whether `update` brings `doc` an author stamp made by anyone but `own`. A stamp the document
// already holds brings nothing: a client answering a step 1 hands back the last struct of each
// client id it is asked for, and where that is the stamp closing the text a document was built
// from, the letters of the sender's own beside it are still its own.
inline bool carries_stamps(const crdt::Doc& doc, const crdt::Update& update, std::uint64_t own) {
  for (const auto& [client, list] : update.structs) {
    if (client == own) continue;
    const std::uint64_t held = doc.state(client);
    for (const auto& s : list)
      if (s->id.clock + s->len > held && is_stamp_format(*s)) return true;
  }
  return false;
}

// The one server client whose author stamps `updates` carry; none when they carry none, or stamps
// of more than one (a broadcast of a worker that took another worker's stamp and stamped over it).
inline std::optional<std::uint64_t> sole_stamper(const std::vector<crdt::Update>& updates) {
  std::optional<std::uint64_t> stamper;
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs) {
      if (client < kServerClientIdFloor) continue;
      for (const auto& s : list) {
        if (!is_stamp_format(*s)) continue;
        if (stamper && *stamper != client) return std::nullopt;
        stamper = client;
      }
    }
  return stamper;
}

// Whether `updates` carry an author stamp made by any server client.
inline bool carries_worker_stamps(const std::vector<crdt::Update>& updates) {
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs)
      if (client >= kServerClientIdFloor)
        for (const auto& s : list)
          if (is_stamp_format(*s)) return true;
  return false;
}

// The struct of `updates` holding a clock of client in [clock, clock + len), none when none does.
inline const crdt::Item* carried(const std::vector<crdt::Update>& updates, std::uint64_t client,
                                 std::uint64_t clock, std::uint64_t len = 1) {
  for (const crdt::Update& u : updates) {
    const auto found = u.structs.find(client);
    if (found == u.structs.end()) continue;
    // A client's structs ascend and do not overlap: the first that ends past `clock` is the one.
    const auto& list = found->second;
    const auto s = std::partition_point(
        list.begin(), list.end(), [&](const auto& st) { return st->id.clock + st->len <= clock; });
    if (s != list.end() && (*s)->id.clock < clock + len) return s->get();
  }
  return nullptr;
}

inline bool carries(const std::vector<crdt::Update>& updates, std::uint64_t client,
                    std::uint64_t clock) {
  return carried(updates, client, clock) != nullptr;
}

// What a client sends may never be vouched for or moved: past these many notes, the oldest are
// forgotten (their text keeps the stamp it has; for claims, the oldest of the sender that brought
// the most). Each relayed frame looks at every text note.
inline constexpr std::size_t kMaxClaims = 4096;
inline constexpr std::size_t kMaxOwnStamped = 256;
// A client's own stamp sits right before its text: how far to look for it.
inline constexpr int kNearStamp = 64;

template <typename T>
inline void bound_notes(std::vector<T>& notes, std::size_t most) {
  if (notes.size() > most)
    notes.erase(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(notes.size() - most));
}

// Past `most` notes, the oldest of whoever brought the most (`by`) go: a sender that brings many (a
// paste of stamped text, or a flood of formats naming others) pushes out its own, never the few an
// honest carrier is owed.
template <typename T>
inline void bound_notes_by_sender(std::vector<T>& notes, std::size_t most) {
  if (notes.size() <= most) return;
  std::unordered_map<std::int64_t, std::size_t> held;
  for (const T& n : notes)
    ++held[n.by];
  std::unordered_map<std::int64_t, std::size_t> drop;
  for (std::size_t over = notes.size() - most; over > 0;) {
    auto top = std::max_element(held.begin(), held.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    // Down to the next largest holder at once (one at least): a sender far above the others
    // gives way in one step.
    std::size_t next = 0;
    for (const auto& [by, n] : held)
      if (by != top->first) next = std::max(next, n);
    const std::size_t n = std::min(over, std::max<std::size_t>(1, top->second - next));
    top->second -= n;
    drop[top->first] += n;
    over -= n;
  }
  std::erase_if(notes, [&](const T& n) {
    const auto d = drop.find(n.by);
    if (d == drop.end() || d->second == 0) return false;
    --d->second;
    return true;
  });
}

// The live stamp format nearest before a text item, none when there is none within `limit` items.
inline const crdt::Item* stamp_format_before(const crdt::Item& it, int limit) {
  int steps = 0;
  for (const crdt::Item* f = it.left; f && ++steps <= limit; f = f->left)
    if (!f->deleted && is_stamp_format(*f)) return f;
  return nullptr;
}

// Calls fn(item, from, len) for each live string item of `client` over [clock, clock + len), with
// the part of that range the item holds.
template <typename Fn>
inline void for_each_live_text(const crdt::Doc& doc, std::uint64_t client, std::uint64_t clock,
                               std::uint64_t len, Fn&& fn) {
  const auto found = doc.structs().find(client);
  if (found == doc.structs().end()) return;
  const crdt::ClientStructs& list = found->second;
  std::size_t i = crdt::find_struct_index(list, clock);
  if (i == crdt::kNoIndex) return;
  for (; i < list.size() && list[i]->id.clock < clock + len; ++i) {
    const crdt::Item& it = *list[i];
    if (!it.is_item() || it.deleted || it.content.kind != crdt::ContentKind::String) continue;
    const std::uint64_t from = std::max(it.id.clock, clock);
    fn(it, from, std::min(it.id.clock + it.len, clock + len) - from);
  }
}

}  // namespace vantrel::coedit::detail
