#include "coedit/peer_state.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/file_body.h"
#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "coedit/started_rows.h"
#include "coedit/state_files.h"
#include "coedit/sync.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit::detail {

namespace {

// The bytes of the sidecar read, with its content address, unless it is `known`, absent or no
// file with content.
Result<std::optional<std::pair<Bytes, std::optional<Hash>>>> read_unless_known(
    const Fs& fs, const SidecarRead& read, const std::optional<Hash>& known) {
  using Found = std::optional<std::pair<Bytes, std::optional<Hash>>>;
  if (!read.inode) return Found();
  const Inode& inode = *read.inode;
  if (inode.kind != InodeKind::File || !inode.content) return Found();
  if (known && inode.content == known) return Found();
  VANTREL_TRY_ASSIGN(Bytes bytes, fs.content_bytes(*inode.content));
  return Found(std::pair{std::move(bytes), inode.content});
}

// The state an open kept over the sidecar seen, in the head or parked for that sidecar; its
// identity is the row's hash (a document that took it in knows it by that, wherever it lies).
std::optional<StoredState> state_of_row(const std::string* carried) {
  if (!carried) return std::nullopt;
  std::optional<OpenedRow> row = parse_opened(*carried);
  if (!row || !row->digest) return std::nullopt;
  StoredState s{std::move(row->update), Hash::of(std::string_view(*carried)), *row->digest, {}, {}};
  s.update = s.sidecar.span();
  if (!row->held.empty()) s.senders = decode_held(row->held.span()).value_or(HeldSenders{});
  return s;
}

std::optional<StoredState> kept_by_open(const SidecarSeen& seen) {
  return state_of_row(carried_row(seen));
}

// The state with what the working tree's own position kept over other sidecars joined in (a merge
// replaced the sidecar those were made over; documents opened before still hold them); with no
// state over the sidecar seen, what they hold alone. Its text is then no body's: it names the
// digest of its own text, so that every road brings it to the file's. Its identity is that of all
// it joins. seen.joined tells whether every one of them is in what it returns: only then may a
// keeping or a landing over it drop them.
Result<std::optional<StoredState>> join_also(SidecarSeen& seen, std::optional<StoredState> s) {
  seen.joined = false;
  if (seen.also.empty()) return s;
  std::optional<crdt::Bytes> both;
  std::string identity;
  bool all = true;
  for (const std::shared_ptr<const std::string>& also : seen.also) {
    if (!s) {
      s = state_of_row(also.get());
      all = all && s;
      if (s) identity = std::string(*also);
      continue;
    }
    std::optional<StoredState> row = state_of_row(also.get());
    if (!row) {
      all = false;
      continue;
    }
    if (identity.empty()) identity = s->content ? s->content->to_hex() : std::string("-");
    const std::span<const std::uint8_t> ours =
        both ? std::span<const std::uint8_t>(*both) : s->update;
    bool apart = false;
    VANTREL_TRY_ASSIGN(std::optional<crdt::Bytes> joined, joined(ours, row->update, apart));
    all = all && !apart;
    if (!joined) continue;
    both = std::move(joined);
    identity += ' ';
    identity += *also;
  }
  seen.joined = all && s;
  if (!s || (!both && identity.empty())) return s;
  if (both) {
    // Its held deletions name spans of its own state's: the join's other deletions between them
    // are no sender's.
    VANTREL_TRY_ASSIGN(s->senders, held_within(std::move(s->senders), s->update));
    s->sidecar = Bytes(std::move(*both));
    s->update = s->sidecar.span();
  }
  VANTREL_TRY_ASSIGN(const CoeditDoc d, CoeditDoc::load(s->update, s->senders));
  s->digest = Hash::of(d.text());
  s->content = Hash::of(std::string_view(identity));
  return s;
}

// Sorted, joined clock ranges per client.
using Ranges = std::map<std::uint64_t, std::vector<crdt::DeleteRange>>;

bool covered(const Ranges& outer, std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  const auto it = outer.find(client);
  if (it == outer.end()) return len == 0;
  const std::vector<crdt::DeleteRange>& list = it->second;
  auto after =
      std::upper_bound(list.begin(), list.end(), clock,
                       [](std::uint64_t c, const crdt::DeleteRange& r) { return c < r.clock; });
  if (after == list.begin()) return false;
  const crdt::DeleteRange& r = *std::prev(after);
  return clock + len <= r.clock + r.len;
}

Ranges held_ranges(const crdt::Doc& doc) {
  crdt::DeleteSet held;
  doc.for_each_held([&](const crdt::Item& s) { held.add(s.id.client, s.id.clock, s.len); });
  held.sort_and_merge();
  return held.clients;
}

// The state stored in the sidecar at sidecar_path, unless it is `known`; none for a sidecar parse
// does not read (a parsed sidecar: digest, update and held spans into the bytes it was given).
template <class Parse>
Result<std::optional<StoredState>> stored_state(const Fs& fs, const std::string& sidecar_path,
                                                const std::optional<Hash>& known, SidecarSeen& seen,
                                                Parse&& parse) {
  VANTREL_TRY_ASSIGN(const SidecarRead read, read_sidecar_seen(fs, sidecar_path));
  seen = read.seen;
  auto unless_known = [&](std::optional<StoredState> s) {
    if (s && known && s->content == known) s.reset();
    return s;
  };
  if (std::optional<StoredState> kept = kept_by_open(seen)) {
    VANTREL_TRY_ASSIGN(kept, join_also(seen, std::move(kept)));
    return unless_known(std::move(kept));
  }
  // What is joined in makes another state than the sidecar's, whatever the document knows.
  VANTREL_TRY_ASSIGN(auto found,
                     read_unless_known(fs, read, seen.also.empty() ? known : std::nullopt));
  if (!found && !(read.inode && read.inode->kind == InodeKind::File)) {
    VANTREL_TRY_ASSIGN(std::optional<StoredState> alone, join_also(seen, std::nullopt));
    return unless_known(std::move(alone));
  }
  if (!found) return std::optional<StoredState>();
  StoredState s{std::move(found->first), found->second, Hash{}, {}, {}};
  const auto parsed = parse(s.sidecar.span());
  if (!parsed) return std::optional<StoredState>();
  s.digest = parsed->digest;
  s.update = parsed->update;
  VANTREL_TRY_ASSIGN(s.senders, held_senders_of(fs, sidecar_path, s.sidecar.span(), parsed->held));
  VANTREL_TRY_ASSIGN(std::optional<StoredState> out, join_also(seen, std::move(s)));
  return unless_known(std::move(out));
}

}  // namespace

Result<std::optional<StoredState>> stored_flat_state(const Fs& fs, std::string_view path,
                                                     const std::optional<Hash>& known,
                                                     SidecarSeen& seen) {
  return stored_state(fs, coedit_sidecar_path(path), known, seen,
                      [](std::span<const std::uint8_t> bytes) { return parse_sidecar(bytes); });
}

Result<std::optional<StoredState>> stored_tree_state(const Fs& fs, std::string_view path,
                                                     std::string_view root,
                                                     const std::optional<Hash>& known,
                                                     SidecarSeen& seen) {
  return stored_state(fs, coedit_tree_sidecar_path(path), known, seen,
                      [root](std::span<const std::uint8_t> bytes) {
                        std::optional<TreeSidecar> parsed = parse_tree_sidecar(bytes);
                        if (parsed && parsed->root != root) parsed.reset();
                        return parsed;
                      });
}

namespace {

// A place in the text of one string struct: the UTF-16 units and UTF-8 bytes before it. A walk
// over two documents' structs reads each struct's text front to back, so each window of it starts
// where the last one ended: found from there, a long struct split in many pieces on the other side
// costs its length once, not once a piece.
struct TextCursor {
  const crdt::Item* item = nullptr;
  std::uint64_t units = 0;
  std::size_t bytes = 0;
};

// The byte offset of `units` units into the text of `item`, from `at` when it is there already
// (not past a surrogate pair the offset would cut, as utf8_offset_of_unit counts it).
std::size_t byte_offset(TextCursor& at, const crdt::Item& item, std::uint64_t units) {
  if (at.item != &item || units < at.units) at = TextCursor{&item, 0, 0};
  const std::string_view text = item.content.str.view();
  while (at.bytes < text.size() && at.units < units) {
    const unsigned char ch = static_cast<unsigned char>(text[at.bytes]);
    const std::size_t n = ch < 0x80 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
    const std::uint64_t w = n == 4 ? 2 : 1;
    if (at.units + w > units) break;
    at.units += w;
    at.bytes += n;
  }
  return at.bytes;
}

// Whether structs x and y hold the same content over the clocks [from, to) both cover. A string
// cut inside a surrogate pair is compared as it is held (each side's replacement character), so
// a pair split on one side only reads as different: the merge by text that follows loses nothing.
// `xt` and `yt` are where the last window of each struct's text ended.
bool same_content(const crdt::Item& x, const crdt::Item& y, std::uint64_t from, std::uint64_t to,
                  TextCursor& xt, TextCursor& yt) {
  const crdt::Content& c = x.content;
  const crdt::Content& d = y.content;
  if (c.kind != d.kind) return false;
  const std::uint64_t xo = from - x.id.clock, yo = from - y.id.clock, n = to - from;
  switch (c.kind) {
    case crdt::ContentKind::String: {
      auto window = [](TextCursor& at, const crdt::Item& item, std::uint64_t off,
                       std::uint64_t len) {
        const std::size_t begin = byte_offset(at, item, off);
        const std::size_t end = byte_offset(at, item, off + len);
        return item.content.str.view().substr(begin, end - begin);
      };
      return window(xt, x, xo, n) == window(yt, y, yo, n);
    }
    case crdt::ContentKind::Json:
    case crdt::ContentKind::Any:
      if (xo + n > c.values.size() || yo + n > d.values.size()) return false;
      return std::equal(c.values.begin() + long(xo), c.values.begin() + long(xo + n),
                        d.values.begin() + long(yo));
    default: {
      // Content one clock long: its encoding says all of it.
      crdt::Encoder ex, ey;
      c.write(ex, 0);
      d.write(ey, 0);
      return ex.bytes() == ey.bytes();
    }
  }
}

// Whether an acceptance noted one of `clients`, which `doc` brought over `base` itself, as started
// by an actor none of its live text in `doc` is stamped with.
Result<bool> claimed_elsewhere(const Fs& fs, std::string_view path, const crdt::Doc& doc,
                               const CoeditBase* base, const std::set<std::uint64_t>& clients) {
  if (clients.empty()) return false;
  // Only clients no landing this document agreed with holds are its own typists' unlanded words.
  std::set<std::uint64_t> unlanded;
  VANTREL_TRY_ASSIGN(const std::set<std::uint64_t> fresh,
                     clients_new_over(doc.state_vector(), base));
  std::set_intersection(clients.begin(), clients.end(), fresh.begin(), fresh.end(),
                        std::inserter(unlanded, unlanded.end()));
  const auto stamped = stamped_actors(doc, unlanded);
  for (const std::uint64_t client : unlanded) {
    VANTREL_TRY_ASSIGN(const std::optional<Started> starter, started_of(fs, path, client));
    // A checkpoint's row names whoever a live document took the typist's own words in under:
    // what that document deleted since is the typist's deletion, taken in as any peer's is.
    // A client with nothing alive here names no one its row could be checked against: the
    // acceptance's text at its clocks is not this document's deletion, and the caller's merge
    // by text keeps it (at worst bringing back a word deleted here, never losing one).
    if (!starter || starter->by != NotedBy::Acceptance) continue;
    const auto actors = stamped.find(client);
    if (actors == stamped.end() ||
        std::none_of(actors->second.begin(), actors->second.end(),
                     [&](std::int64_t actor) { return starter->actor == actor; }))
      return true;
  }
  return false;
}

}  // namespace

Result<std::optional<crdt::Bytes>> joined(std::span<const std::uint8_t> ours,
                                          std::span<const std::uint8_t> theirs, bool& apart,
                                          Waiting* waiting) {
  using Out = std::optional<crdt::Bytes>;
  apart = false;
  if (std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end())) return Out();
  crdt::Doc a, b;
  // A state that does not load (a sidecar is a workspace file: anyone who may write there may
  // commit any bytes to it), or that filled clocks of a client otherwise, is not joined: each side
  // would lose the other's text at those clocks.
  apart = !a.apply_update(ours).ok() || !b.apply_update(theirs).ok() || !made_alike(a, b);
  if (apart) return Out();
  if (waiting) *waiting = Waiting{a.held_deletion_set(), b.held_deletion_set()};
  if (holds(a, b) && holds_waiting_deletions(a, b)) return Out();
  crdt::Result<crdt::Bytes> both = crdt::merge_updates({ours, theirs});
  if (!both.ok()) return VantrelError::InvalidArgument("co-edit join: " + both.message());
  return Out(std::move(both).value());
}

namespace {

// made_alike, with every client whose structs were not made alike put in `apart` (when given)
// instead of ending the walk at the first.
bool alike_walk(const crdt::Doc& a, const crdt::Doc& b, std::set<std::uint64_t>* unread,
                std::set<std::uint64_t>* apart) {
  // What a struct's clock `at` was placed against: the struct's own origins at its first clock,
  // the clock before within it (a split or merged struct keeps its right origin throughout).
  // Also in what: the parent (a root by its name, a nested type by its item's id) and the key
  // under it, which a struct with no neighbours (a map entry, an attribute, the first item of an
  // empty type) holds by itself.
  struct Placed {
    crdt::OptionalId origin, right_origin, parent;
    std::string_view root, key;
    bool keyed = false;
    bool operator==(const Placed&) const = default;
  };
  auto placed = [](const crdt::Item& item, std::uint64_t at) {
    const crdt::OptionalId origin =
        at == item.id.clock ? item.origin : crdt::OptionalId(crdt::ID{item.id.client, at - 1});
    Placed out{origin, item.right_origin, {}, {}, *item.parent_sub, bool(item.parent_sub)};
    if (item.parent && item.parent->item)
      out.parent = item.parent->item->id;
    else if (item.parent)
      out.root = item.parent->root_name;
    return out;
  };
  // A deleted item whose content a collection dropped keeps its neighbours but no content: the
  // same struct may be whole in one document and collected in the other.
  auto collected = [](const crdt::Item& item) {
    return item.content.kind == crdt::ContentKind::Deleted;
  };
  bool all = true;
  for (const auto& [client, theirs] : a.structs()) {
    const auto found = b.structs().find(client);
    if (found == b.structs().end()) continue;
    const crdt::ClientStructs& ours = found->second;
    std::size_t i = 0, j = 0;
    TextCursor xt, yt;
    // Each clock where either side's struct begins, over the clocks both hold.
    while (i < theirs.size() && j < ours.size()) {
      const crdt::Item& x = *theirs[i];
      const crdt::Item& y = *ours[j];
      const std::uint64_t x_end = x.id.clock + x.len, y_end = y.id.clock + y.len;
      const std::uint64_t at = std::max(x.id.clock, y.id.clock);
      // A struct `a` holds deleted with nothing left to read (collected content, or garbage whose
      // parent went) over one `b` holds alive says nothing of whose struct it was: the caller
      // learns of its client.
      if (unread && at < std::min(x_end, y_end) && y.is_item() && !y.deleted &&
          (!x.is_item() || collected(x)))
        unread->insert(client);
      // Likewise the other way round: a struct `a` holds alive where `b` holds it with nothing
      // left to read (a typist's word deleted and collected in `b`, a proposal's text at the same
      // clocks in `a`). Taken in, `a`'s text would read as `b`'s deletion.
      if (unread && at < std::min(x_end, y_end) && x.is_item() && !x.deleted && !collected(x) &&
          (!y.is_item() || collected(y)))
        unread->insert(client);
      if (at < std::min(x_end, y_end) && x.is_item() && y.is_item()) {
        if (((at == x.id.clock || at == y.id.clock) && !(placed(x, at) == placed(y, at))) ||
            (!collected(x) && !collected(y) &&
             !same_content(x, y, at, std::min(x_end, y_end), xt, yt))) {
          all = false;
          if (!apart) return false;
          apart->insert(client);
          break;
        }
      }
      if (x_end <= y_end) ++i;
      if (y_end <= x_end) ++j;
    }
  }
  return all;
}

}  // namespace

bool made_alike(const crdt::Doc& a, const crdt::Doc& b, std::set<std::uint64_t>* unread) {
  return alike_walk(a, b, unread, nullptr);
}

Result<bool> alike_to_take_in(const Fs& fs, std::string_view path, const crdt::Doc& a,
                              const crdt::Doc& doc, const CoeditBase* base) {
  std::set<std::uint64_t> unread;
  if (!made_alike(a, doc, &unread)) return false;
  VANTREL_TRY_ASSIGN(const bool claimed, claimed_elsewhere(fs, path, doc, base, unread));
  return !claimed;
}

namespace {

// A client id neither document holds, drawn from the structs `update` holds of `client`: every
// document that takes in the same landing under another id gives those structs the same one (two
// rooms of a path relaying one typist's words land the accepted text once, not twice).
std::uint64_t unused_client(const crdt::Update& update, std::uint64_t client, const crdt::Doc& a,
                            const crdt::Doc& b) {
  constexpr std::uint64_t kIdMask = (std::uint64_t{1} << 53) - 1;
  crdt::SliceMap slices;
  if (const auto it = update.structs.find(client); it != update.structs.end())
    for (const std::unique_ptr<crdt::Item>& item : it->second)
      slices[client].push_back(crdt::slice_of(*item, 0));
  crdt::Encoder enc;
  crdt::write_update(enc, slices, crdt::DeleteSet{});
  const Hash h = Hash::of(std::span<const std::uint8_t>(enc.bytes()));
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i)
    out = (out << 8) | h.bytes()[i];
  out &= kIdMask;
  const crdt::StateVector ours = a.state_vector(), theirs = b.state_vector();
  while (out == 0 || ours.contains(out) || theirs.contains(out))
    out = (out + 1) & kIdMask;
  return out;
}

// `update` with the structs and deletions of each of `clients` under a new id (unused_client), and
// every reference to them (origins, parents) with it.
Result<crdt::Bytes> reclient(std::span<const std::uint8_t> update,
                             const std::set<std::uint64_t>& clients, const crdt::Doc& a,
                             const crdt::Doc& b) {
  VANTREL_TRY_ASSIGN(crdt::Update u, decode_stored(update));
  std::map<std::uint64_t, std::uint64_t> renames;
  for (const std::uint64_t client : clients)
    renames[client] = unused_client(u, client, a, b);
  auto renamed = [&](crdt::ID& id) {
    const auto it = renames.find(id.client);
    if (it != renames.end()) id.client = it->second;
  };
  for (auto& [client, structs] : u.structs)
    for (const std::unique_ptr<crdt::Item>& item : structs) {
      renamed(item->id);
      if (item->origin) renamed(*item->origin);
      if (item->right_origin) renamed(*item->right_origin);
      if (item->wire_parent == crdt::Item::WireParent::Id) renamed(item->wire_parent_id);
    }
  for (const auto& [from, to] : renames) {
    if (auto it = u.structs.find(from); it != u.structs.end()) {
      crdt::ClientStructs moved = std::move(it->second);
      u.structs.erase(it);
      u.structs[to] = std::move(moved);
    }
    if (auto it = u.ds.clients.find(from); it != u.ds.clients.end()) {
      auto moved = std::move(it->second);
      u.ds.clients.erase(it);
      u.ds.clients[to] = std::move(moved);
    }
  }
  crdt::SliceMap slices;
  for (const auto& [client, structs] : u.structs)
    for (const std::unique_ptr<crdt::Item>& item : structs)
      slices[client].push_back(crdt::slice_of(*item, 0));
  crdt::normalize_slices(slices);
  crdt::Encoder enc;
  crdt::write_update(enc, slices, u.ds);
  return enc.take();
}

}  // namespace

Result<std::optional<Rebased>> apart_rebased(const Fs& fs, std::string_view path,
                                             const crdt::Doc& a,
                                             std::span<const std::uint8_t> update,
                                             const crdt::Doc& doc, const CoeditBase* base,
                                             bool* alike) {
  using Out = std::optional<Rebased>;
  std::set<std::uint64_t> unread, apart;
  const bool all = alike_walk(a, doc, &unread, &apart);
  if (alike) *alike = all;
  if (all && unread.empty()) return Out();
  VANTREL_TRY_ASSIGN(const std::set<std::uint64_t> fresh,
                     clients_new_over(doc.state_vector(), base));
  // Only a client an acceptance brought into the path's history is renamed: all of its structs
  // there came from proposals, none from the typist whose unlanded words fill it here.
  for (const std::uint64_t client : apart) {
    if (!fresh.contains(client)) return Out();
    VANTREL_TRY_ASSIGN(const std::optional<Started> starter, started_of(fs, path, client));
    if (!starter || starter->by != NotedBy::Acceptance) return Out();
  }
  for (const std::uint64_t client : unread) {
    if (apart.contains(client) || !fresh.contains(client)) continue;
    VANTREL_TRY_ASSIGN(const bool claimed, claimed_elsewhere(fs, path, doc, base, {client}));
    if (claimed) apart.insert(client);
  }
  if (apart.empty()) return Out();
  VANTREL_TRY_ASSIGN(crdt::Bytes out, reclient(update, apart, a, doc));
  return Out(Rebased{std::move(out), std::move(apart)});
}

bool holds(const crdt::Doc& outer, const crdt::Doc& inner) {
  const crdt::StateVector have = outer.state_vector();
  for (const auto& [client, clock] : inner.state_vector()) {
    const auto it = have.find(client);
    if (clock > 0 && (it == have.end() || it->second < clock)) return false;
  }
  crdt::DeleteSet mine = outer.store_delete_set();
  mine.sort_and_merge();
  crdt::DeleteSet theirs = inner.store_delete_set();
  theirs.sort_and_merge();
  for (const auto& [client, list] : theirs.clients)
    for (const crdt::DeleteRange& r : list)
      if (!covered(mine.clients, client, r.clock, r.len)) return false;
  bool all = true;
  const Ranges held = held_ranges(outer);
  inner.for_each_held([&](const crdt::Item& s) {
    if (!all) return;
    const auto it = have.find(s.id.client);
    const bool integrated = it != have.end() && s.id.clock + s.len <= it->second;
    all = integrated || covered(held, s.id.client, s.id.clock, s.len);
  });
  return all;
}

bool holds_waiting_deletions(const crdt::Doc& outer, const crdt::Doc& inner) {
  crdt::DeleteSet waiting = inner.held_deletion_set();
  if (waiting.empty()) return true;
  crdt::DeleteSet mine = outer.store_delete_set();
  mine.merge_from(outer.held_deletion_set());
  mine.sort_and_merge();
  waiting.subtract(mine);
  return waiting.empty();
}

bool share_history(const crdt::Doc& a, const crdt::Doc& b) {
  const crdt::StateVector theirs = b.state_vector();
  for (const auto& [client, clock] : a.state_vector())
    if (clock > 0 && theirs.count(client)) return true;
  return false;
}

}  // namespace vantrel::coedit::detail
