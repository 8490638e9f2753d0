/*
 * Keeps numbered notes of clients whose updates wait on items the document lacks, keyed by payer
 * then number so a payer's messages scan only its own notes. put_off records each waiter's clock
 * end, and asked_at_message and ask later test stands() against the document, forgetting notes
 * that no longer wait, while waits_ counts noted waits against kMaxHeldClients.
 */
#include "coedit/put_off_asks.h"

#include "coedit/sync.h"

namespace vantrel::coedit {

bool PutOffAsks::stands(const crdt::Doc& doc, const Note& note) {
  for (const auto& [waiter, to] : note.waits)
    if (const auto held = doc.held_clocks(waiter); held && held->first < to) return true;
  return false;
}

void PutOffAsks::forget(Notes::iterator note) {
  waits_ -= note->second.waits.size();
  payers_.erase(note->first.second);
  notes_.erase(note);
}

std::uint64_t PutOffAsks::put_off(const crdt::Doc& doc, std::uint64_t payer,
                                  std::span<const std::uint64_t> waiters) {
  // Spent notes are swept only when the new waits would pass the bound.
  if (waits_ + waiters.size() > kMaxHeldClients)
    for (auto it = notes_.begin(); it != notes_.end();) {
      const auto at = it++;
      if (!stands(doc, at->second)) forget(at);
    }
  if (waits_ + waiters.size() > kMaxHeldClients) return 0;
  Note note;
  for (const std::uint64_t waiter : waiters) {
    const auto held = doc.held_clocks(waiter);
    note.waits.emplace_back(waiter, held ? held->second : doc.state(waiter));
  }
  waits_ += note.waits.size();
  notes_.emplace(std::pair{payer, next_}, std::move(note));
  payers_.emplace(next_, payer);
  // Numbers start at 1, so 0 stays free to mean no room.
  return next_++;
}

bool PutOffAsks::asked_at_message(const crdt::Doc& doc, std::uint64_t payer, std::uint64_t before) {
  bool asked = false;
  for (auto it = notes_.lower_bound({payer, 0});
       it != notes_.end() && it->first.first == payer && it->first.second < before;) {
    const auto at = it++;
    if (!stands(doc, at->second)) {
      forget(at);
    } else if (!at->second.asked) {
      // Asked once this way: the answer lands what waited, and a host that comes back asks again
      // if it still waits then (another connection of the same sender may have been asked).
      at->second.asked = true;
      asked = true;
    }
  }
  return asked;
}

bool PutOffAsks::ask(const crdt::Doc& doc, std::uint64_t number) {
  const auto payer = payers_.find(number);
  // A number already forgotten, by a sweep or an earlier message, answers false.
  if (payer == payers_.end()) return false;
  const auto found = notes_.find({payer->second, number});
  const bool waits = stands(doc, found->second);
  forget(found);
  return waits;
}

}  // namespace vantrel::coedit
