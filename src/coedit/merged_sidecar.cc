// The flat sidecar of a merge of branches that both changed it. Documents opened on either branch
// before the merge hold that branch's state; a sidecar of one side only would make the other
// side's text again for the documents holding it, and a client moving between them would get it
// twice. The merged state holds both, so every document of either side carries on from it.
#include <algorithm>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/peer_state.h"
#include "coedit/senders.h"
#include "coedit/sidecar.h"
#include "coedit/sync.h"
#include "core/engine.h"

namespace vantrel {

namespace {

// Who sent what a side's state holds back: the section inside a sidecar of the earlier form, else
// the held file beside it when that names these very sidecar bytes. Its held deletions are spans
// read against the side's own state (each also covers clocks that state does not delete).
Result<coedit::HeldSenders> named_of(const Fs& fs, const Bytes& sidecar,
                                     const coedit::FlatSidecar& parsed,
                                     const std::optional<Hash>& held_file) {
  std::optional<std::span<const std::uint8_t>> section;
  if (!parsed.held.empty()) section = parsed.held;
  Bytes held_bytes;
  if (!section && held_file) {
    VANTREL_TRY_ASSIGN(held_bytes, fs.read_body(*held_file));
    section = coedit::parse_held(held_bytes.span(), sidecar.span());
  }
  if (!section) return coedit::HeldSenders{};
  return coedit::decode_held(*section).value_or(coedit::HeldSenders{});
}

// The same, its held deletions narrowed to what the side's own state deletes, to be read against
// the merged state.
Result<coedit::HeldSenders> held_of(const Fs& fs, const Bytes& sidecar,
                                    const coedit::FlatSidecar& parsed,
                                    const std::optional<Hash>& held_file) {
  VANTREL_TRY_ASSIGN(coedit::HeldSenders named, named_of(fs, sidecar, parsed, held_file));
  return coedit::held_within(std::move(named), parsed.update);
}

// What of `waiting`, the deletions of clocks not known yet a side's state holds, its held senders
// name no sender for: held as nobody's there.
crdt::DeleteSet nobodys_of(crdt::DeleteSet waiting, const coedit::HeldSenders& senders) {
  if (waiting.empty()) return waiting;
  crdt::DeleteSet named;
  for (const coedit::HeldRange& r : senders.deletions)
    named.add(r.client, r.clock, r.len);
  named.sort_and_merge();
  waiting.subtract(named);
  return waiting;
}

// `deletions` without the clocks of `nobodys` (sorted and joined).
std::vector<coedit::HeldRange> without(const std::vector<coedit::HeldRange>& deletions,
                                       const crdt::DeleteSet& nobodys) {
  std::vector<coedit::HeldRange> out;
  out.reserve(deletions.size());
  for (const coedit::HeldRange& r : deletions) {
    const auto found = nobodys.clients.find(r.client);
    if (found == nobodys.clients.end()) {
      out.push_back(r);
      continue;
    }
    const std::vector<crdt::DeleteRange>& list = found->second;
    std::uint64_t at = r.clock;
    const std::uint64_t end = r.clock + r.len;
    auto n = std::partition_point(list.begin(), list.end(), [&](const crdt::DeleteRange& d) {
      return d.clock + d.len <= at;
    });
    for (; n != list.end() && n->clock < end; ++n) {
      if (n->clock > at) out.push_back({r.client, at, n->clock - at, r.stamp});
      at = std::max(at, n->clock + n->len);
    }
    if (at < end) out.push_back({r.client, at, end - at, r.stamp});
  }
  return out;
}

}  // namespace

Result<std::optional<Fs::MergedSidecar>> Fs::merged_coedit_sidecar(
    const Hash& ours, const std::optional<Hash>& ours_held, const Hash& theirs,
    const std::optional<Hash>& theirs_held) const {
  using Out = std::optional<MergedSidecar>;
  VANTREL_TRY_ASSIGN(const Bytes ours_body, read_body(ours));
  VANTREL_TRY_ASSIGN(const Bytes theirs_body, read_body(theirs));
  const std::optional<coedit::FlatSidecar> a = coedit::parse_sidecar(ours_body.span());
  const std::optional<coedit::FlatSidecar> b = coedit::parse_sidecar(theirs_body.span());
  if (!a || !b) return Out();
  // The state with the senders of what it holds back, as a sidecar and the held file naming it;
  // none when it does not load.
  auto stored = [&](std::span<const std::uint8_t> update,
                    const coedit::HeldSenders& senders) -> Result<Out> {
    Result<coedit::CoeditDoc> doc = coedit::CoeditDoc::load(update, senders);
    if (!doc.ok()) return Out();
    const std::string framed = coedit::frame_sidecar(doc->text(), update);
    VANTREL_TRY_ASSIGN(const Hash body, write_body(framed));
    MergedSidecar out{body, std::nullopt};
    const coedit::HeldSenders held = doc->held_senders();
    if (!held.none()) {
      const std::span<const std::uint8_t> bytes(
          reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size());
      VANTREL_TRY_ASSIGN(out.held, write_body(coedit::frame_held(bytes, held)));
    }
    return Out(std::move(out));
  };
  // One side kept whole, as it is, unless it names as a sender's a deletion the other side holds
  // as nobody's: that deletion stays nobody's, so the kept state is stored again without it in
  // its senders' spans.
  auto kept = [&](const Hash& sidecar, const Bytes& body, const coedit::FlatSidecar& side,
                  const std::optional<Hash>& held, const Bytes& other_body,
                  const coedit::FlatSidecar& other_side, const std::optional<Hash>& other_held,
                  crdt::DeleteSet other_waiting) -> Result<Out> {
    const Out whole = MergedSidecar{sidecar, held};
    if (other_waiting.empty()) return whole;
    // Read against their own states, the spans pick out the same waiting deletions as the
    // narrowed ranges would: what lies between a sender's deletions in a span is not deleted.
    VANTREL_TRY_ASSIGN(coedit::HeldSenders senders, named_of(*this, body, side, held));
    if (senders.deletions.empty()) return whole;
    VANTREL_TRY_ASSIGN(const coedit::HeldSenders other,
                       named_of(*this, other_body, other_side, other_held));
    const crdt::DeleteSet nobodys = nobodys_of(std::move(other_waiting), other);
    if (nobodys.empty()) return whole;
    std::vector<coedit::HeldRange> left = without(senders.deletions, nobodys);
    if (left == senders.deletions) return whole;
    senders.deletions = std::move(left);
    VANTREL_TRY_ASSIGN(Out out, stored(side.update, senders));
    return out ? out : whole;
  };
  bool apart = false;
  coedit::detail::Waiting waiting;
  VANTREL_TRY_ASSIGN(std::optional<crdt::Bytes> both,
                     coedit::detail::joined(a->update, b->update, apart, &waiting));
  if (apart) return Out();
  if (!both) {
    return kept(ours, ours_body, *a, ours_held, theirs_body, *b, theirs_held,
                std::move(waiting.theirs));
  }
  VANTREL_TRY_ASSIGN(const std::optional<crdt::Bytes> back,
                     coedit::detail::joined(b->update, a->update, apart));
  if (!back && !apart) {
    return kept(theirs, theirs_body, *b, theirs_held, ours_body, *a, ours_held,
                std::move(waiting.ours));
  }
  // What either side held back keeps its sender: a struct takes the first range its first clock
  // lies in, and a struct both held was sent by the same sender on both.
  VANTREL_TRY_ASSIGN(coedit::HeldSenders senders, held_of(*this, ours_body, *a, ours_held));
  VANTREL_TRY_ASSIGN(coedit::HeldSenders other, held_of(*this, theirs_body, *b, theirs_held));
  // A deletion one side holds as nobody's (a relayed frame brought it) never gives way there: the
  // other side's sender of it does not make it its own in the join.
  if (!senders.deletions.empty() || !other.deletions.empty()) {
    crdt::DeleteSet nobodys = nobodys_of(std::move(waiting.ours), senders);
    nobodys.merge_from(nobodys_of(std::move(waiting.theirs), other));
    nobodys.sort_and_merge();
    if (!nobodys.empty()) {
      senders.deletions = without(senders.deletions, nobodys);
      other.deletions = without(other.deletions, nobodys);
    }
  }
  const auto offset = static_cast<std::uint32_t>(senders.stamps.size());
  senders.stamps.insert(senders.stamps.end(), other.stamps.begin(), other.stamps.end());
  for (coedit::HeldRange r : other.ranges) {
    r.stamp += offset;
    senders.ranges.push_back(r);
  }
  for (coedit::HeldRange r : other.deletions) {
    r.stamp += offset;
    senders.deletions.push_back(r);
  }
  return stored(*both, senders);
}

}  // namespace vantrel
