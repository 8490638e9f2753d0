// What walking past others' structs costs whom: the shares senders' structs pay for the walks they
// are passed in, the credit a message's walks past earlier structs draw on, and the notes of
// clients whose structs a budget refused, which keep a client's later structs from landing past
// the gap.
#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "platform/crdt/doc.h"

namespace vantrel::crdt {

bool Doc::pass_paid_by_sender(const Item& passed, uint64_t walker, uint64_t steps) {
  if (!passed_pays_ || passed.id.client == walker) return false;
  auto a = passed_pays_->left.find(passed.id.client);
  if (a == passed_pays_->left.end() || a->second < steps) return false;
  // Structs one message parked under many clients walk past each other on their own budget: they
  // would have, had they landed with their message.
  if (auto p = passed_pays_->parcel.find(passed.id.client);
      p != passed_pays_->parcel.end() && p->second == passed_pays_->walker_parcel)
    return false;
  a->second -= steps;
  passed_pays_->paid.emplace_back(passed.id.client, steps);
  work_done_ += steps;
  return true;
}

bool Doc::passes_earlier(const Item& passed, uint64_t walker) const {
  // A client the open transaction added nothing to was wholly there before it.
  return passed.id.client != walker && existed_before_txn(passed);
}

bool Doc::pass_credited(const Item& passed, uint64_t walker, uint64_t& walk_left) {
  if (!work_ || !passes_earlier(passed, walker)) return false;
  if (!spent_now_ || spent_now_payer_ != work_->payer()) {
    spent_now_payer_ = work_->payer();
    spent_now_ = &pass_spent_[spent_now_payer_];
  }
  // What others parked and this message releases shares the credit once; the message's own
  // sender's structs (those it brings, those of its sender that waited) walk on that sender's
  // share alone, so that nothing released beside them leaves them to their small budgets.
  const bool others = spent_now_payer_ != apply_payer_;
  if (walk_left == 0 || *spent_now_ >= pass_credit_ || (others && apply_credit_ >= pass_credit_))
    return false;
  // Spent for good, whether the apply lands or is undone: the walk was made.
  ++*spent_now_;
  if (others) ++apply_credit_;
  --walk_left;
  ++work_done_;
  return true;
}

uint64_t Doc::ledger_memory() const {
  // A sender's share in a hash map (its node and bucket); a refused client's node in the ordered
  // map and, never held, its slot in its sender's deque (a deque starts with a block).
  constexpr uint64_t kShareMemory = 48, kNoteMemory = 64, kSenderNotesMemory = 640;
  return pass_spent_.size() * kShareMemory + refused_.size() * kNoteMemory +
         unheld_notes_.size() * kSenderNotesMemory + unheld_count_ * sizeof(uint64_t);
}

void Doc::note_refused_by(uint64_t client, uint64_t clock, uint64_t payer) {
  const uint64_t st = state(client);
  if (clock < st) return;
  auto [r, added] = refused_.try_emplace(client, clock);
  if (!added) {
    // A note its client has since landed past is void: the clocks refused now take its place.
    r->second = r->second < st ? clock : std::min(r->second, clock);
    return;
  }
  // A client the store holds keeps its note whatever else is refused: there is one a client, as
  // the store holds one list a client, so no other sender can push it out. Clients the store
  // never held cost a sender nothing to name: their notes are bounded per sender, the oldest
  // going first, so that a sender's refused message of fresh clients pushes out only its own.
  if (st > 0) return;
  constexpr size_t kMostUnheldNotes = 4096;
  std::deque<uint64_t>& notes = unheld_notes_[payer];
  notes.push_back(client);
  ++unheld_count_;
  while (notes.size() > kMostUnheldNotes) {
    const uint64_t oldest = notes.front();
    notes.pop_front();
    --unheld_count_;
    if (state(oldest) == 0) refused_.erase(oldest);
  }
}

std::optional<std::pair<uint64_t, uint64_t>> Doc::refused_gap(const Update& update) const {
  if (refused_.empty()) return std::nullopt;
  for (const auto& [client, list] : update.structs) {
    auto r = refused_.find(client);
    if (r == refused_.end() || list.empty()) continue;
    const uint64_t st = state(client);
    if (r->second < st) continue;  // it landed since
    if (list.front()->id.clock > st && list.front()->id.clock > r->second)
      return std::pair{client, r->second};
  }
  return std::nullopt;
}

void Doc::note_wait_on_others(const Item& s, uint64_t dep) {
  // A struct that waited here before came from the document: a client that holds it waiting too
  // sends it back with its state, and asking again would only bring it back again. Unless its
  // sender holds it landed and another sender parked it (set_sender_holds_landed).
  if (pending_)
    if (auto p = pending_->structs.find(s.id.client);
        p != pending_->structs.end() && find_struct_index(p->second, s.id.clock) != kNoIndex) {
      if (!sender_holds_landed_) return;
      const auto parcel = pending_->parcels.find(s.id.client);
      if (parcel == pending_->parcels.end() || parcel->second.payer == (work_ ? work_->payer() : 0))
        return;
    }
  // The item it misses, in the order resolve_missing() looks for one.
  const std::optional<ID> refs[3] = {
      s.origin, s.right_origin,
      s.wire_parent == Item::WireParent::Id ? std::optional<ID>(s.wire_parent_id) : std::nullopt};
  for (const std::optional<ID>& ref : refs)
    if (ref && ref->client == dep && ref->clock >= state(dep)) {
      waits_on_others_.emplace_back(s.id.client, *ref);
      return;
    }
}

bool Doc::left_waiting_on_others() const {
  if (!pending_) return false;
  for (const auto& [waiter, item] : waits_on_others_)
    if (item.clock >= state(item.client) && pending_->structs.contains(waiter)) return true;
  return false;
}

std::vector<std::pair<uint64_t, ID>> Doc::left_waiting() const {
  std::vector<std::pair<uint64_t, ID>> out;
  if (!pending_) return out;
  for (const auto& [waiter, item] : waits_on_others_)
    if (item.clock >= state(item.client) && pending_->structs.contains(waiter))
      out.emplace_back(waiter, item);
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> Doc::held_clocks(uint64_t client) const {
  if (!pending_) return std::nullopt;
  const auto found = pending_->structs.find(client);
  if (found == pending_->structs.end() || found->second.empty()) return std::nullopt;
  const ClientStructs& list = found->second;
  return std::pair{list.front()->id.clock, list.back()->id.clock + list.back()->len};
}

std::optional<uint64_t> Doc::refused_from(uint64_t client) const {
  auto r = refused_.find(client);
  if (r == refused_.end() || r->second < state(client)) return std::nullopt;
  return r->second;
}

}  // namespace vantrel::crdt
