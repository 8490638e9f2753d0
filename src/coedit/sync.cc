#include "coedit/sync.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "coedit/senders.h"
#include "coedit/stamps.h"
#include "core/text.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

namespace {

void append(crdt::Bytes& out, const crdt::Bytes& message) {
  out.insert(out.end(), message.begin(), message.end());
}

// Per client the updates of a payload write under, the clock up to which the sender holds what
// the document is about to land: its structs go on from the document's state without a gap up to
// there. Clients whose structs start past the state are left out.
crdt::StateVector sent_runs(const crdt::Doc& doc, const std::vector<const crdt::Update*>& updates) {
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans;
  for (const crdt::Update* u : updates)
    for (const auto& [client, list] : u->structs)
      for (const auto& s : list)
        spans[client].emplace_back(s->id.clock, s->id.clock + s->len);
  crdt::StateVector out;
  for (auto& [client, list] : spans) {
    std::sort(list.begin(), list.end());
    const std::uint64_t from = doc.state(client);
    std::uint64_t end = from;
    for (const auto& [first, last] : list) {
      if (first > end) break;
      end = std::max(end, last);
    }
    if (end > from) out.emplace(client, end);
  }
  return out;
}

// The update message of what a message's sender lacks of its delta (delta_since's `cut`): empty
// when it lacks nothing (no client, no deletion).
crdt::Bytes lacked_by_sender(const crdt::Bytes& lacked) {
  if (lacked.size() == 2 && lacked[0] == 0 && lacked[1] == 0) return {};
  return crdt::encode_sync_message(crdt::SyncMessage::update(lacked));
}

// Reads the state vector of a step 1 into `least`, or lowers `least` to what both hold. What it
// reads is charged to `budget` as it is kept: a list of entries, then a tree node each for the
// first.
Result<void> fold_state_vector(std::span<const std::uint8_t> bytes, crdt::MemoryBudget& budget,
                               std::optional<crdt::StateVector>& least) {
  crdt::Decoder dec(bytes);
  dec.use_budget(budget);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  const std::uint64_t n = dec.read_var_uint();
  for (std::uint64_t i = 0; i < n && dec.ok(); ++i) {
    const std::uint64_t client = dec.read_var_uint();
    const std::uint64_t clock = dec.read_var_uint();
    if (dec.ok() && dec.charge(2 * sizeof(entries[0]))) entries.emplace_back(client, clock);
  }
  if (!dec.ok())
    return VantrelError::InvalidArgument("bad y-sync frame: bad state vector: " + dec.error());
  // A client named twice holds its last clock, as a map read in order keeps it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  if (!least) {
    if (!dec.charge(kept * 64))
      return VantrelError::InvalidArgument("bad y-sync frame: bad state vector: " + dec.error());
    least.emplace();
    for (const auto& [client, clock] : entries)
      least->emplace_hint(least->end(), client, clock);
    return ok();
  }
  auto theirs = entries.begin();
  for (auto it = least->begin(); it != least->end();) {
    while (theirs != entries.end() && theirs->first < it->first)
      ++theirs;
    if (theirs == entries.end() || theirs->first != it->first) {
      it = least->erase(it);
      continue;
    }
    it->second = std::min(it->second, theirs->second);
    ++it;
  }
  return ok();
}

// An update that does not decode is refused whole, but its clients hold it and type on after
// it: the clocks of each block read up to where decoding stopped are noted refused, as for an
// update refused by a bound, so that what those clients send next is refused with a call to sync
// again instead of waiting for them for good. A client's block need not come first (a step 2
// carries every client the sender holds and the server lacks, the highest id first); the blocks
// after the one that stopped cannot be found.
void note_refused_at_heads(crdt::Doc& doc, std::span<const std::uint8_t> update,
                           std::size_t message_bytes) {
  crdt::MemoryBudget budget(crdt::update_memory_limit(message_bytes));
  for (const auto& [client, clock] : crdt::update_heads(update, budget))
    doc.note_refused(client, std::max(clock, doc.state(client)));
}

// What a client that sent its state vector `theirs` is asked for besides: the last item it holds
// of each contested client id the document holds more of, which its answer to the document's own
// step 1 leaves out, so that what it made there under an id another connection sent other text
// under first is told (find_clashing_items). Every other client at what the sender or the
// document holds, whichever is more, so that nothing else is sent twice. None when it holds no
// such client, found without copying the state vector.
std::optional<crdt::StateVector> last_items_asked(const crdt::Doc& doc,
                                                  const ContestedIds* contested,
                                                  const crdt::StateVector& theirs) {
  if (!contested) return std::nullopt;
  const auto behind = [&](std::uint64_t client) {
    const auto at = theirs.find(client);
    return at != theirs.end() && at->second > 0 && at->second < doc.state(client);
  };
  if (std::none_of(contested->ids().begin(), contested->ids().end(), behind)) return std::nullopt;
  crdt::StateVector ask = doc.state_vector();
  for (const auto& [client, clock] : theirs) {
    std::uint64_t& at = ask[client];
    at = contested->ids().contains(client) && behind(client) ? clock - 1 : std::max(at, clock);
  }
  return ask;
}

}  // namespace

crdt::Bytes sync_start(const crdt::Doc& doc, const ContestedIds& contested) {
  if (contested.ids().empty())
    return crdt::encode_sync_message(crdt::SyncMessage::step1(doc.encode_state_vector()));
  crdt::StateVector sv = doc.state_vector();
  for (const std::uint64_t client : contested.ids()) {
    const auto at = sv.find(client);
    if (at != sv.end() && at->second > 0) --at->second;
  }
  return crdt::encode_sync_message(crdt::SyncMessage::step1(crdt::encode_state_vector(sv)));
}

void ask_for_state(const crdt::Doc& doc, CoeditSyncReply& out, const ContestedIds* contested) {
  // Once a reply: a second request for the same state would be answered twice.
  const crdt::Bytes step1 =
      contested ? sync_start(doc, *contested)
                : crdt::encode_sync_message(crdt::SyncMessage::step1(doc.encode_state_vector()));
  if (out.reply.size() >= step1.size() &&
      std::equal(step1.begin(), step1.end(), out.reply.end() - long(step1.size())))
    return;
  append(out.reply, step1);
}

void SetAsideId::lend(crdt::Doc& doc) {
  if (lent) return;
  if (!id || doc.state(id) != end) {
    const crdt::Doc::OwnId own = doc.own_id();
    doc.redraw_client_id();
    id = doc.client_id();
    end = 0;
    owed = false;
    doc.put_own_id(own);
  }
  lent = doc.own_id();
  // Marked used: the id is known to the document, and a fresh id known to it would be redrawn.
  doc.put_own_id({id, true});
}

void SetAsideId::give_back(crdt::Doc& doc) {
  if (!lent) return;
  written = doc.state(id) != end;
  end = doc.state(id);
  doc.put_own_id(*lent);
  lent.reset();
}

void answer_restamp_again(crdt::Doc& doc, int repeats, bool answered, SetAsideId& set_aside,
                          CoeditSyncReply& out) {
  const bool aside = std::exchange(set_aside.written, false);
  if (repeats >= 2 && answered && out.reply == out.broadcast) {
    out.reply.clear();
    // The sender lacks that restamp from now on. Under the set-aside id it holds back nothing of
    // this document's own; otherwise this document's next edits go out under another client id,
    // so that they do not wait in the sender for it.
    if (aside)
      set_aside.owed = true;
    else
      doc.redraw_client_id();
    return;
  }
  if (aside && std::exchange(set_aside.owed, false)) {
    // The restamp goes back after all: with everything written under the set-aside id before it,
    // which the sender may lack since a restamp there was withheld, so that it does not wait
    // there.
    crdt::StateVector others = doc.state_vector();
    others.erase(set_aside.id);
    append(out.reply, crdt::encode_sync_message(
                          crdt::SyncMessage::update(doc.encode_state_as_update(others))));
  }
  ask_for_state(doc, out);
}

Result<CoeditSyncReply> drive_sync(crdt::Doc& doc, std::span<const std::uint8_t> payload,
                                   const AttributedApply& apply) {
  using Kind = crdt::SyncMessage::Kind;
  VANTREL_TRY(check_update_size(payload));
  // The whole payload is read first: applying a valid update and then refusing what follows it
  // would leave a change in the document that neither the sender nor the others are told of.
  struct Read {
    crdt::SyncMessage message;
    std::optional<crdt::Update> update;  // SyncStep2, Update
  };
  std::vector<Read> messages;
  std::vector<const crdt::Update*> updates;
  // Every update of the payload is held decoded at once: they share one bound, that of the
  // payload's size.
  crdt::MemoryBudget budget(crdt::update_memory_limit(payload.size()));
  // Step 1 messages are answered once, for the least any of them holds (a client that holds
  // more gets again what it has, which applies as nothing): each is folded into that least as it
  // is read, so one state vector is kept, under the same bound.
  std::optional<crdt::StateVector> least;
  // Everything the payload makes the document do, forecasts included, shares one budget.
  crdt::WorkBudget work(crdt::work_limit(payload.size()), payer_of(apply.stamp));
  const crdt::Doc::WorkScope scope(doc, work);
  crdt::Decoder dec(payload);
  while (!dec.at_end()) {
    std::optional<crdt::SyncMessage> m = crdt::read_sync_message(dec);
    if (!m) return VantrelError::InvalidArgument("bad y-sync frame: " + dec.error());
    Read r{std::move(*m), std::nullopt};
    if (r.message.kind == Kind::SyncStep1) {
      VANTREL_TRY(fold_state_vector(r.message.payload, budget, least));
      r.message.payload = {};
    } else if (r.message.kind == Kind::SyncStep2 || r.message.kind == Kind::Update) {
      auto update = crdt::decode_update(r.message.payload, budget, payload.size());
      if (!update.ok()) {
        note_refused_at_heads(doc, r.message.payload, payload.size());
        return VantrelError::InvalidArgument("bad co-edit update: " + update.message());
      }
      r.update = std::move(update).value();
      r.message.payload = {};
    }
    messages.push_back(std::move(r));
  }
  for (const Read& r : messages)
    if (r.update) updates.push_back(&*r.update);
  // What is refused is remembered, so that what its client sends after it is refused too instead
  // of waiting for it for good.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> firsts;
  for (const crdt::Update* u : updates)
    for (const auto& [client, list] : u->structs)
      for (const auto& s : list)
        if (s->id.clock + s->len > doc.state(client)) {
          firsts.emplace_back(client, std::max(s->id.clock, doc.state(client)));
          break;
        }
  auto refuse = [&](VantrelError e) {
    for (const auto& [client, clock] : firsts)
      doc.note_refused(client, clock);
    return e;
  };
  // An awareness update is forwarded as it came, so it is checked as every client that
  // receives it will read it; a bad one refuses the edits beside it.
  for (const Read& r : messages) {
    if (r.message.kind != Kind::Awareness) continue;
    if (crdt::Status s = crdt::check_awareness_update(r.message.payload); !s.ok())
      return refuse(VantrelError::InvalidArgument(s.message()));
  }
  for (const crdt::Update* u : updates)
    VANTREL_TRY(check_refused_gap(doc, *u));
  // A client's update messages carry what it made itself, and one bringing other text than the
  // document holds at its clocks is refused. A step 2 may carry what it holds of others': it is
  // taken, and what of it clashes is told to the host. What another client sent under that id
  // stays with the document as it is.
  Result<void> checked = ok();
  std::uint64_t reading = crdt::work_limit(payload.size());
  std::vector<ClashingItems> clashes;
  for (const Read& r : messages) {
    if (!checked.ok() || !r.update) continue;
    if (r.message.kind == Kind::Update)
      checked = check_clashing_items(doc, *r.update, reading);
    else
      find_clashing_items(doc, *r.update, reading, clashes);
  }
  if (checked.ok()) checked = check_broadcast(doc, updates, payload.size(), apply.stamp);
  std::vector<HeldDrop> room;
  if (checked.ok()) checked = check_held(doc, updates, payload.size(), work.payer(), &room);
  if (checked.ok()) checked = check_stored_budget(doc, updates);
  if (checked.ok()) checked = check_work(work);
  if (!checked.ok()) return refuse(std::move(checked).error());
  give_way(doc, room);
  // What the sender holds of what its updates land, read before they are merged.
  const crdt::StateVector sent = sent_runs(doc, updates);
  // The updates land as one, so that a payload stopped by its budget is undone whole.
  std::optional<crdt::Update> merged;
  if (updates.size() > 1) {
    merged.emplace();
    for (Read& r : messages)
      if (r.update) merge_into(*merged, std::move(*r.update));
  }

  std::size_t last_update = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].update) last_update = i;

  CoeditSyncReply out;
  bool resend = false;
  // The clients whose waits this payload's update left that may be put off.
  std::vector<std::uint64_t> put_off;
  const std::uint64_t noted_before = apply.asks ? apply.asks->next() : 0;
  const crdt::Doc::Since since(doc);
  crdt::DeleteSet deleted;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Read& r = messages[i];
    switch (r.message.kind) {
      case Kind::SyncStep1:
        if (!least) break;
        // Before the step 2, which the sender takes in after answering it: it holds only its own
        // then.
        if (const std::optional<crdt::StateVector> ask =
                last_items_asked(doc, apply.contested, *least))
          append(out.reply, crdt::encode_sync_message(
                                crdt::SyncMessage::step1(crdt::encode_state_vector(*ask))));
        append(out.reply,
               crdt::encode_sync_message(crdt::SyncMessage::step2(doc.encode_sync_reply(*least))));
        least.reset();
        break;
      case Kind::SyncStep2:
      case Kind::Update: {
        if (r.message.kind == Kind::SyncStep2) out.took_state = true;
        if (i != last_update) break;
        // A client's update messages carry what it holds landed, a step 2 what waits in it too:
        // a struct of the former that a relayed frame parked here ahead of what it rests on is
        // asked about (crdt::Doc::set_sender_holds_landed).
        doc.set_sender_holds_landed(!out.took_state);
        Result<crdt::DeleteSet> gone =
            apply.apply(merged ? std::move(*merged) : std::move(*r.update));
        doc.set_sender_holds_landed(false);
        if (!gone.ok()) return refuse(std::move(gone).error());
        deleted.merge_from(*gone);
        // What waited of the sender's own clients and could not be taken when this update
        // released it was refused: the sender holds it and believes it sent, so the reply asks
        // for the document's state and the sender sends it again now, as its own message,
        // instead of learning it only from its next keystroke's refusal. Only a drop this update
        // made asks, whatever note stood before: a note left by another sender's refused message
        // (naming a clock far ahead) would otherwise ask at every keystroke of the client.
        for (const auto& [client, clock] : firsts)
          if (doc.dropped_at_release(client)) resend = true;
        // What the update brought that rests on an item of another client the document lacks
        // waits for good unless the sender, which holds that item, sends it: its state is asked
        // for alike, at once when the document refused that item (no one else sends it again).
        // An item it never refused may be on its way through the relay: a host that comes back
        // for the request after its next relay read may have it put off.
        if (apply.asks && apply.put_off) {
          for (const auto& [waiter, item] : doc.left_waiting()) {
            const std::optional<std::uint64_t> refused = doc.refused_from(item.client);
            if (refused && *refused <= item.clock)
              resend = true;
            else
              put_off.push_back(waiter);
          }
          std::sort(put_off.begin(), put_off.end());
          put_off.erase(std::unique(put_off.begin(), put_off.end()), put_off.end());
        } else if (doc.left_waiting_on_others()) {
          resend = true;
        }
        // A sender whose message landed none of its own structs gets the delta as the others do
        // (a delta `cut` was left unfilled for is sent whole too).
        SenderCut cut{&sent, {}};
        const crdt::Bytes delta =
            apply.delta(since.before(), deleted, sent.empty() ? nullptr : &cut);
        if (delta.empty()) break;
        const crdt::Bytes message = crdt::encode_sync_message(crdt::SyncMessage::update(delta));
        append(out.broadcast, message);
        append(out.reply,
               sent.empty() || cut.lacked.empty() ? message : lacked_by_sender(cut.lacked));
        out.content_changed = true;
        break;
      }
      case Kind::Awareness:
      case Kind::QueryAwareness:
        append(out.broadcast, crdt::encode_sync_message(r.message));
        break;
      case Kind::Auth:
      case Kind::Custom:
        break;
    }
  }
  // Held deletions the sender sent that gave way to another sender's edits: a delete set names
  // no clock its client goes on from, so the sender is asked for its state at its next message
  // instead, and sends them again with it.
  if (doc.deletions_dropped_for(work.payer())) {
    doc.told_deletions_dropped(work.payer());
    resend = true;
  }
  // A request put off before is asked at the sender's next message if what waited still waits,
  // with the step 1 its host would have asked with (sync_start).
  const bool asked_put_off =
      apply.asks && apply.asks->asked_at_message(doc, work.payer(), noted_before);
  if (!resend && !asked_put_off && !put_off.empty()) {
    out.put_off = apply.asks->put_off(doc, work.payer(), put_off);
    if (!out.put_off) resend = true;
  }
  if (asked_put_off)
    ask_for_state(doc, out, apply.contested);
  else if (resend)
    ask_for_state(doc, out);
  out.clashes = std::move(clashes);
  return out;
}

crdt::Bytes delta_since(const crdt::Doc& doc, const crdt::StateVector& before,
                        const crdt::DeleteSet& deleted, SenderCut* cut) {
  // What the message made and nothing else: the other clients got every earlier change with the
  // message that made it, so the store's whole delete set would only grow every keystroke's frame
  // (and its cost) with the session. Structs that arrived deleted (collected, or landed into a
  // deleted parent) are told as deleted too.
  crdt::DeleteSet ds = deleted;
  bool grew = false;
  for (const auto& [client, from] : before) {
    auto found = doc.structs().find(client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    if (list.empty() || list.back()->id.clock + list.back()->len <= from) continue;
    grew = true;
    for (std::size_t i = crdt::find_struct_index(list, from); i < list.size(); ++i)
      if (list[i]->deleted) ds.add(client, list[i]->id.clock, list[i]->len);
  }
  ds.sort_and_merge();
  // A deletion adds no struct, so updates that only delete are told apart by their deletions:
  // they are sent on like any other.
  if (grew) {
    if (cut && cut->held) {
      crdt::StateVector from = before;
      for (const auto& [client, clock] : *cut->held)
        if (const auto at = from.find(client); at != from.end())
          at->second = std::max(at->second, clock);
      cut->lacked = doc.encode_store_since(from, ds);
    }
    return doc.encode_store_since(before, ds);
  }
  if (ds.empty()) return {};
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  if (cut) cut->lacked = enc.bytes();
  return enc.take();
}

Result<void> check_update_size(std::span<const std::uint8_t> payload) {
  if (payload.size() <= kMaxUpdateBytes) return ok();
  return VantrelError::InvalidArgument(
      fmt("co-edit update of {} bytes is over the {}-byte limit", payload.size(), kMaxUpdateBytes));
}

namespace {

// What waits is bounded three ways: in clients, encoded bytes and memory.
constexpr std::size_t kMeasures = 3;
constexpr std::array<std::uint64_t, kMeasures> kHeldLimits = {kMaxHeldClients, kMaxHeldBytes,
                                                              kMaxHeldMemory};

std::uint64_t measure_of(const crdt::Doc::HeldShare& share, std::size_t m) {
  // Held deletions add no client to those whose structs wait.
  return m == 0 ? (share.deletions ? 0 : 1) : m == 1 ? share.bytes : share.memory;
}

VantrelError held_over(std::size_t m, std::uint64_t amount) {
  static constexpr std::array<const char*, kMeasures> kWhat = {"clients", "bytes",
                                                               "bytes of memory"};
  static constexpr std::array<const char*, kMeasures> kLimit = {"client", "byte", "byte"};
  return VantrelError::InvalidArgument(
      fmt("co-edit update would leave {} {} waiting for missing items, over the {}-{} limit",
          amount, kWhat[m], kHeldLimits[m], kLimit[m]));
}

using HeldBySender = std::map<std::uint64_t, std::vector<crdt::Doc::HeldShare>>;

// Where room_for() reads each sender's held deletions, which `others` holds in one share per
// sender (first in its list): one entry at a time from its highest client down, past those kept.
struct HeldDeletionsRead {
  const crdt::Doc& doc;
  std::set<std::pair<std::uint64_t, std::uint64_t>> kept;  // (sender, client)
  std::map<std::uint64_t, std::optional<std::uint64_t>> below;

  std::optional<crdt::Doc::HeldShare> next(std::uint64_t sender) {
    std::optional<std::uint64_t>& at = below[sender];
    std::optional<crdt::Doc::HeldShare> entry;
    while ((entry = doc.held_deletions_below(sender, at))) {
      at = entry->client;
      if (!kept.contains({sender, entry->client})) break;
    }
    return entry;
  }
};

// Adds to `drop` what `others` hold (every sender but the one of the update, each client's parked
// structs or held deletions with what they take) until what it holds of measure `m` comes to
// `excess`, taking it out of `others`; false when that cannot be done. Only a sender that holds
// more than `mine` (what the update's sender would hold) and more than `unknown` (what no known
// sender parked) gives way, the one holding most first, so that a flood never pushes out a smaller
// holder.
bool room_for(HeldBySender& others, HeldDeletionsRead& deletions, std::size_t m, std::uint64_t mine,
              std::uint64_t unknown, std::uint64_t excess, std::vector<HeldDrop>& drop,
              std::uint64_t freed_of[]) {
  std::map<std::uint64_t, std::uint64_t> held;
  for (const auto& [who, shares] : others)
    for (const crdt::Doc::HeldShare& share : shares)
      held[who] += measure_of(share, m);
  std::uint64_t freed = 0;
  while (freed < excess) {
    auto next = held.end();
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->second <= std::max(mine, unknown) || others[it->first].empty()) continue;
      if (next == held.end() || it->second > next->second) next = it;
    }
    if (next == held.end()) return false;
    std::vector<crdt::Doc::HeldShare>& shares = others[next->first];
    crdt::Doc::HeldShare share = shares.back();
    if (share.deletions) {
      // Its held deletions, once its parked clients went: one client's entry at a time.
      const std::optional<crdt::Doc::HeldShare> entry = deletions.next(next->first);
      if (!entry) {
        next->second -= std::min(next->second, measure_of(share, m));
        shares.pop_back();
        continue;
      }
      crdt::Doc::HeldShare& sum = shares.back();
      sum.bytes -= std::min(sum.bytes, entry->bytes);
      sum.memory -= std::min(sum.memory, entry->memory);
      share = *entry;
    } else {
      shares.pop_back();
    }
    const std::uint64_t amount = measure_of(share, m);
    drop.push_back({next->first, share.client, share.deletions});
    for (std::size_t n = 0; n < kMeasures; ++n)
      freed_of[n] += measure_of(share, n);
    next->second -= std::min(next->second, amount);
    freed += amount;
  }
  return true;
}

}  // namespace

Result<void> check_held(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                        std::uint64_t encoded, std::uint64_t sender, std::vector<HeldDrop>* room) {
  const std::array<std::uint64_t, kMeasures> now = {doc.held_clients(), doc.held_bytes(),
                                                    doc.held_memory()};
  std::uint64_t clients = 0;
  for (const crdt::Update* u : updates)
    clients += u->structs.size();
  // An update adds at most its own encoding to what waits, at most what decoding it may take to
  // what that takes in memory, and at most its own clients.
  if (now[1] + encoded <= kMaxHeldBytes &&
      now[2] + crdt::update_memory_limit(encoded) <= kMaxHeldMemory &&
      now[0] + clients <= kMaxHeldClients)
    return ok();
  const crdt::Doc::Held held = doc.held_after(updates);
  const std::array<std::uint64_t, kMeasures> after = {held.clients, held.bytes, held.memory};
  auto over = [&](std::size_t m) { return after[m] > kHeldLimits[m] && after[m] > now[m]; };
  if (!over(0) && !over(1) && !over(2)) return ok();
  if (!room) {
    for (std::size_t m = 0; m < kMeasures; ++m)
      if (over(m)) return held_over(m, after[m]);
  }
  // Each sender has each bound for itself; what would go past it in all is made room for by
  // those that hold more, so that one sender's parked items or held deletions never shut out
  // another's.
  HeldBySender others = doc.held_by_sender_in_sum();
  struct {
    bool operator()(const crdt::Doc::HeldShare& a, std::uint64_t b) const { return a.client < b; }
    bool operator()(std::uint64_t a, const crdt::Doc::HeldShare& b) const { return a < b.client; }
  } by_client;
  std::array<std::uint64_t, kMeasures> mine_now{};
  std::uint64_t mine_clients = 0;
  if (const auto own = others.find(sender); own != others.end()) {
    for (const crdt::Doc::HeldShare& share : own->second)
      for (std::size_t m = 0; m < kMeasures; ++m)
        mine_now[m] += measure_of(share, m);
    // Its parked clients follow its held deletions, both in client order.
    const auto parked =
        std::partition_point(own->second.begin(), own->second.end(),
                             [](const crdt::Doc::HeldShare& share) { return share.deletions; });
    mine_clients = std::uint64_t(own->second.end() - parked) + held.parked_anew;
    for (const std::uint64_t client : held.unparked)
      if (std::binary_search(parked, own->second.end(), client, by_client)) --mine_clients;
    others.erase(own);
  } else {
    mine_clients = held.parked_anew;
  }
  std::array<std::uint64_t, kMeasures> unknown{};
  if (const auto it = others.find(0); it != others.end()) {
    for (const crdt::Doc::HeldShare& share : it->second)
      for (std::size_t m = 0; m < kMeasures; ++m)
        unknown[m] += measure_of(share, m);
    others.erase(it);
  }
  // Clients the updates bring structs of or release are kept, their held deletions too.
  HeldDeletionsRead deletions{doc, {}, {}};
  auto keep_deletions_of = [&](std::uint64_t client) {
    for (const auto& [who, share] : doc.held_deletions_of(client)) {
      const auto o = others.find(who);
      if (o == others.end() || o->second.empty() || !o->second.front().deletions) continue;
      if (!deletions.kept.insert({who, client}).second) continue;
      crdt::Doc::HeldShare& sum = o->second.front();
      sum.bytes -= std::min(sum.bytes, share.bytes);
      sum.memory -= std::min(sum.memory, share.memory);
    }
  };
  for (const crdt::Update* u : updates)
    for (const auto& [client, list] : u->structs)
      keep_deletions_of(client);
  for (const std::uint64_t client : held.unparked)
    keep_deletions_of(client);
  for (auto& [who, shares] : others)
    std::erase_if(shares, [&](const crdt::Doc::HeldShare& share) {
      if (share.deletions) return false;
      if (std::binary_search(held.unparked.begin(), held.unparked.end(), share.client)) return true;
      return std::any_of(updates.begin(), updates.end(),
                         [&](const crdt::Update* u) { return u->structs.contains(share.client); });
    });
  std::vector<HeldDrop> drop;
  std::array<std::uint64_t, kMeasures> freed{};
  for (std::size_t m = 0; m < kMeasures; ++m) {
    if (!over(m)) continue;
    // What the update adds to what waits is its sender's.
    const std::uint64_t mine =
        m == 0 ? mine_clients : mine_now[m] + (after[m] > now[m] ? after[m] - now[m] : 0);
    if (mine > kHeldLimits[m] && mine > mine_now[m]) return held_over(m, mine);
    const std::uint64_t excess = after[m] - kHeldLimits[m];
    if (freed[m] >= excess) continue;
    if (!room_for(others, deletions, m, mine, unknown[m], excess - freed[m], drop, freed.data()))
      return held_over(m, after[m]);
  }
  room->insert(room->end(), drop.begin(), drop.end());
  return ok();
}

void give_way(crdt::Doc& doc, std::span<const HeldDrop> room) {
  for (const HeldDrop& d : room) {
    if (d.deletions)
      doc.drop_held_deletions(d.payer, d.client);
    else
      doc.drop_held(d.client);
  }
}

void merge_into(crdt::Update& into, crdt::Update&& update) {
  for (auto& [client, list] : update.structs) {
    crdt::ClientStructs& to = into.structs[client];
    const bool after = to.empty() || list.front()->id.clock > to.back()->id.clock;
    for (auto& s : list)
      to.push_back(std::move(s));
    if (after) continue;
    // Sent twice, or out of order: one list in clock order, each struct once.
    std::stable_sort(to.begin(), to.end(),
                     [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; });
    to.erase(std::unique(to.begin(), to.end(),
                         [](const auto& a, const auto& b) {
                           return a->id.clock == b->id.clock && a->len == b->len;
                         }),
             to.end());
  }
  into.ds.merge_from(update.ds);
}

std::uint64_t broadcast_bound(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                              std::uint64_t encoded, std::string_view stamp) {
  // A stamp struct: its info byte, two ids (or a parent id) of up to 53-bit numbers, a one-letter
  // key and its value as JSON or as a value (quotes and a length); node ids are shorter than 32.
  const std::uint64_t per_stamp =
      2 * (1 + 2 * 16 + 2 + 4 + std::max<std::size_t>(stamp.size(), 32));
  // Whether one of the updates brings the struct at `id`, new to the document.
  auto brought = [&](const crdt::ID& id) {
    if (id.clock < doc.state(id.client)) return false;
    for (const crdt::Update* u : updates)
      if (auto it = u->structs.find(id.client);
          it != u->structs.end() && crdt::find_struct_index(it->second, id.clock) != crdt::kNoIndex)
        return true;
    return false;
  };
  std::uint64_t stamped = 0;
  for (const crdt::Update* u : updates)
    for (const auto& [client, list] : u->structs)
      for (const auto& s : list) {
        if (!s->is_item()) continue;
        switch (s->content.kind) {
          case crdt::ContentKind::Type:
            // An element takes its author and node id, whatever it follows.
            ++stamped;
            break;
          case crdt::ContentKind::Format:
            // A format may restamp any text after it.
            ++stamped;
            break;
          case crdt::ContentKind::Deleted:
            break;
          default:
            // A value under a key is never stamped. Text is stamped by stretches, an opening
            // and a closing format each: an item whose left origin the same message brings
            // lands right after it or after items that follow it, all of them brought by the
            // message too, so it continues a stretch that was counted where it began.
            if (s->parent_sub) break;
            if (s->origin && brought(*s->origin)) break;
            ++stamped;
            break;
        }
      }
  // A stamp the updates delete (a format the document wrote where one author's text meets
  // another's) is written again where the text it marked keeps its author. The ranges are
  // joined first, so that each struct they cover is passed once, as deleting them passes it.
  crdt::DeleteSet deleting;
  for (const crdt::Update* u : updates)
    deleting.merge_from(u->ds);
  deleting.sort_and_merge();
  for (const auto& [client, ranges] : deleting.clients) {
    auto it = doc.structs().find(client);
    if (it == doc.structs().end()) continue;
    const crdt::ClientStructs& list = it->second;
    for (const crdt::DeleteRange& r : ranges) {
      if (r.clock >= doc.state(client)) break;
      for (std::size_t i = crdt::find_struct_index(list, r.clock);
           i < list.size() && list[i]->id.clock < r.clock + r.len; ++i) {
        const crdt::Item& s = *list[i];
        if (s.is_item() && !s.deleted && s.content.kind == crdt::ContentKind::Format) ++stamped;
      }
    }
  }
  // And the sync message around the update: its kind and length.
  return encoded + 16 + stamped * per_stamp;
}

Result<void> check_broadcast(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                             std::uint64_t encoded, std::string_view stamp) {
  const std::uint64_t most = broadcast_bound(doc, updates, encoded, stamp);
  if (most <= kMaxUpdateBytes) return ok();
  return VantrelError::InvalidArgument(
      fmt("co-edit update could make a broadcast of {} bytes, over the {}-byte limit of a relayed "
          "frame",
          most, kMaxUpdateBytes));
}

Result<void> check_refused_gap(const crdt::Doc& doc, const crdt::Update& update) {
  const auto gap = doc.refused_gap(update);
  if (!gap) return ok();
  return VantrelError::InvalidArgument(
      fmt("co-edit update of client {} continues past its clock {}, which was refused; the client "
          "must sync again",
          gap->first, gap->second));
}

Result<void> check_work(const crdt::WorkBudget& work) {
  if (!work.exhausted()) return ok();
  return VantrelError::InvalidArgument(
      fmt("co-edit update would take more than {} steps of work to apply", work.limit()));
}

Result<crdt::Update> decode_client_update(crdt::Doc& doc, std::span<const std::uint8_t> update,
                                          const crdt::WorkBudget& work, std::string_view stamp) {
  // Decoding checks the whole update, so a refused one leaves the document untouched but for the
  // note of what was refused.
  VANTREL_TRY(check_update_size(update));
  auto decoded = crdt::decode_update(update);
  if (!decoded.ok()) {
    note_refused_at_heads(doc, update, update.size());
    return VantrelError::InvalidArgument("bad co-edit update: " + decoded.message());
  }
  VANTREL_TRY(check_refused_gap(doc, decoded.value()));
  const crdt::Update* const one[] = {&decoded.value()};
  std::vector<HeldDrop> room;
  Result<void> checked = ok();
  // Held deletions the sender sent gave way to another sender's edits: nothing here can ask its
  // client for them, so the host is told, once.
  if (doc.deletions_dropped_for(work.payer())) {
    doc.told_deletions_dropped(work.payer());
    checked = VantrelError::InvalidArgument(
        "co-edit deletions this sender sent of items not seen yet were dropped for another "
        "sender's edits; the client must sync again");
  }
  if (checked.ok()) checked = check_broadcast(doc, one, update.size(), stamp);
  if (checked.ok()) checked = check_held(doc, one, update.size(), work.payer(), &room);
  if (checked.ok()) checked = check_stored_budget(doc, one);
  if (checked.ok()) checked = check_work(work);
  if (!checked.ok()) {
    for (const auto& [client, list] : decoded.value().structs)
      for (const auto& s : list)
        if (s->id.clock + s->len > doc.state(client)) {
          doc.note_refused(client, std::max(s->id.clock, doc.state(client)));
          break;
        }
    return std::move(checked).error();
  }
  give_way(doc, room);
  return std::move(decoded).value();
}

Result<crdt::Update> decode_stored(std::span<const std::uint8_t> state) {
  VANTREL_TRY(check_update_size(state));
  auto decoded = crdt::decode_stored_state(state);
  if (!decoded.ok())
    return VantrelError::InvalidArgument("bad co-edit update: " + decoded.message());
  return std::move(decoded).value();
}

namespace {

std::atomic<std::size_t> state_limit{kMaxStateBytes};

// The stored-state budget's judgement of what the document's state would be, `after_of` giving
// its bound (the document's own and what is to come) and `exact_of` the same once the document
// was measured again. The memory a load may take grows with the
// state's size, judged by the least the state may be since it was last measured (nothing before
// the first measure): a document past the floor of that bound does not walk itself again for
// each keystroke.
template <class After, class Exact>
Result<void> judge_stored(const crdt::Doc& doc, After after_of, Exact exact_of,
                          std::string_view what) {
  const std::size_t limit = max_state_bytes();
  auto within = [&](const crdt::Doc::Footprint& f, std::uint64_t state_bytes) {
    return f.bytes <= limit &&
           f.memory <= crdt::stored_state_memory_limit(std::size_t(state_bytes));
  };
  crdt::Doc::Footprint after = after_of();
  if (within(after, doc.footprint_size_floor())) return ok();
  // Near the limit the bound is measured again: what it had added up for earlier changes was
  // their worst case. And what waits counts only with what of it would land.
  const crdt::Doc::Footprint now = doc.footprint();
  after = exact_of();
  if (within(after, now.bytes)) return ok();
  if (after.bytes > limit) {
    return VantrelError::InvalidArgument(
        fmt("co-edit {} would make the document's state {} bytes, over the {}-byte limit of a "
            "stored state",
            what, after.bytes, limit));
  }
  return VantrelError::InvalidArgument(
      fmt("co-edit {} would make the document's state take {} bytes of memory to load, over the "
          "{}-byte limit of a stored state",
          what, after.memory, crdt::stored_state_memory_limit(std::size_t(now.bytes))));
}

// What one struct of the server's own adds at most to an encoded state: its header and length,
// two origins, a parent or key (a root name is at most 255 bytes), and the split of the item it
// lands in; and in memory, the struct, its key's entry and that split.
constexpr std::uint64_t kEditStructBytes = 512 + 64;
constexpr std::uint64_t kEditStructMemory = 2 * crdt::kStructMemory + crdt::kMapEntryMemory + 512;
// What one deleted range adds at most: its range with its client's entry, and the splits at its
// two ends.
constexpr std::uint64_t kEditDeletionBytes = 40 + 2 * 64;
constexpr std::uint64_t kEditDeletionMemory = 2 * crdt::kStructMemory + 256;

}  // namespace

std::size_t max_state_bytes() {
  return state_limit.load(std::memory_order_relaxed);
}

namespace testing {
StateLimit::StateLimit(std::size_t bytes) : before_(state_limit.exchange(bytes)) {}
StateLimit::~StateLimit() {
  state_limit.store(before_);
}
}  // namespace testing

Result<void> check_stored_budget(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                                 std::string_view what) {
  return judge_stored(
      doc, [&] { return doc.footprint_after(updates); },
      [&] {
        const crdt::Doc::Held held = doc.held_after(updates);
        return doc.footprint_after(updates, &held);
      },
      what);
}

crdt::Doc::Footprint edit_growth(std::uint64_t structs, std::uint64_t content,
                                 std::uint64_t deletions) {
  // The server's client may be new to the store: its block and its entry.
  return {structs * kEditStructBytes + content + deletions * kEditDeletionBytes + 32,
          structs * kEditStructMemory + 2 * content + deletions * kEditDeletionMemory +
              crdt::kClientMemory};
}

Result<void> check_stored_growth(const crdt::Doc& doc, const crdt::Doc::Footprint& added,
                                 std::string_view what) {
  const std::span<const crdt::Update* const> none;
  const auto after = [&] {
    crdt::Doc::Footprint f = doc.footprint_after(none);
    f.bytes += added.bytes;
    f.memory += added.memory;
    return f;
  };
  return judge_stored(doc, after, after, what);
}

Result<void> check_storable(const crdt::Doc& doc, std::span<const std::uint8_t> state) {
  if (state.size() > max_state_bytes()) {
    return VantrelError::InvalidArgument(
        fmt("co-edit state of {} bytes is over the {}-byte limit of a stored state", state.size(),
            max_state_bytes()));
  }
  const std::uint64_t limit = crdt::stored_state_memory_limit(state.size());
  const std::span<const crdt::Update* const> none;
  if (doc.footprint_after(none).memory <= limit || doc.footprint().memory <= limit) return ok();
  return VantrelError::InvalidArgument(
      fmt("co-edit state of {} bytes would take more than {} bytes in memory to load", state.size(),
          limit));
}

}  // namespace vantrel::coedit
