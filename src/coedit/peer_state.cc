#include "coedit/peer_state.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/file_body.h"
#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "coedit/state_files.h"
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

Result<std::optional<crdt::Bytes>> joined(std::span<const std::uint8_t> ours,
                                          std::span<const std::uint8_t> theirs, bool& apart) {
  using Out = std::optional<crdt::Bytes>;
  apart = false;
  if (std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end())) return Out();
  crdt::Doc a, b;
  // A state that does not load (a sidecar is a workspace file: anyone who may write there may
  // commit any bytes to it), or that filled clocks of a client otherwise, is not joined: each side
  // would lose the other's text at those clocks.
  apart = !a.apply_update(ours).ok() || !b.apply_update(theirs).ok() || !made_alike(a, b);
  if (apart || holds(a, b)) return Out();
  crdt::Result<crdt::Bytes> both = crdt::merge_updates({ours, theirs});
  if (!both.ok()) return VantrelError::InvalidArgument("co-edit join: " + both.message());
  return Out(std::move(both).value());
}

bool made_alike(const crdt::Doc& a, const crdt::Doc& b) {
  // What a struct's clock `at` was placed against: the struct's own origins at its first clock,
  // the clock before within it (a split or merged struct keeps its right origin throughout).
  struct Placed {
    crdt::OptionalId origin, right_origin;
    crdt::ContentKind kind;
    bool operator==(const Placed&) const = default;
  };
  auto placed = [](const crdt::Item& item, std::uint64_t at) {
    const crdt::OptionalId origin =
        at == item.id.clock ? item.origin : crdt::OptionalId(crdt::ID{item.id.client, at - 1});
    return Placed{origin, item.right_origin, item.content.kind};
  };
  // Content a collection dropped has no kind left to compare, and no neighbours.
  auto comparable = [](const crdt::Item& item) {
    return item.is_item() && item.content.kind != crdt::ContentKind::Deleted;
  };
  for (const auto& [client, theirs] : a.structs()) {
    const auto found = b.structs().find(client);
    if (found == b.structs().end()) continue;
    const crdt::ClientStructs& ours = found->second;
    std::size_t i = 0, j = 0;
    // Each clock where either side's struct begins, over the clocks both hold.
    while (i < theirs.size() && j < ours.size()) {
      const crdt::Item& x = *theirs[i];
      const crdt::Item& y = *ours[j];
      const std::uint64_t x_end = x.id.clock + x.len, y_end = y.id.clock + y.len;
      const std::uint64_t at = std::max(x.id.clock, y.id.clock);
      if (at < std::min(x_end, y_end) && comparable(x) && comparable(y) &&
          (at == x.id.clock || at == y.id.clock) && !(placed(x, at) == placed(y, at)))
        return false;
      if (x_end <= y_end) ++i;
      if (y_end <= x_end) ++j;
    }
  }
  return true;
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

bool share_history(const crdt::Doc& a, const crdt::Doc& b) {
  const crdt::StateVector theirs = b.state_vector();
  for (const auto& [client, clock] : a.state_vector())
    if (clock > 0 && theirs.count(client)) return true;
  return false;
}

}  // namespace vantrel::coedit::detail
