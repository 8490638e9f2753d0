// The stamps a document saw deleted, and by whom: what lets a worker give text another worker's
// client typed on a stamp the stamp back, when that stamp was tidied away here before the text
// arrived and the worker that took the text is gone before it could send its own repair.
//
// A relayed frame names its place in the relay (RelayPlace): its seq, its worker and the last seq
// that worker had applied when it made the frame. A stamp deleted by a note the frame's worker
// had not applied (another worker's note past that seq, or this worker's own client, whose
// deletion went out in a note of this worker's past that seq) was live in the frame's worker's
// view: text the frame brings right after it, with no live stamp in between, read that stamp there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "coedit/stamp_notes.h"
#include "platform/crdt/doc.h"

namespace vantrel::coedit {

// Where a relayed frame stands in the relay. `applied` is none for a frame whose worker did not
// say (a host or a row of the build before): nothing is then known of what it had seen.
struct RelayPlace {
  std::int64_t seq = 0;
  std::string origin;
  std::optional<std::int64_t> applied;
};

class TidiedStamps {
 public:
  // Who deletes what the next transactions delete: a placed frame, this worker's own clients,
  // or anyone no frame can be placed against (a frame without a place; the document's own edits,
  // which every worker opening the same state makes alike). by_own_clients also counts the seq
  // of the placed frame before it as applied.
  void by_relayed(const RelayPlace& place);
  void by_own_clients();
  void by_unknown();
  // The last seq of the relay this document applied (0: none).
  std::int64_t last_seq() const { return last_seq_; }

  // From the document's transaction observer, before the deleted items lose their content.
  void note(const crdt::Doc& doc, const crdt::TransactionEvent& ev);
  // A placed frame's own deletions, applied or not: a stamp it deletes that is already gone here
  // was gone in its worker's view too, whoever deleted it here first.
  void deleted_by(const crdt::DeleteSet& ds, const std::string& origin);
  // A frame of this worker's came back from the relay as note `seq`: the stamps its own clients
  // deleted that the frame carries went out there. Until then, a frame whose worker had applied
  // no note past the one this document had applied when its client deleted the stamp had not seen
  // it gone; once known, one whose worker had not applied `seq` had not either.
  void published(std::int64_t seq, const crdt::DeleteSet& ds);
  // Whether a stamp this worker's clients deleted waits for the note that carried it.
  bool awaits_published() const { return unpublished_ > 0; }

  // The stamp text `it` (which `frame` brought) read in the view of the frame's worker, when a
  // deletion that worker had not seen took it away here; none when it reads what it read there,
  // or when that is not known. `brought` says which live items the frame brought alongside.
  template <typename Brought>
  std::optional<std::string> lost_stamp(const crdt::Item& it, const RelayPlace& frame,
                                        const Brought& brought) const;
  // The text a placed frame brought (`brought`; where each of its clients stood before it,
  // `stood`) that read such a stamp in its worker's view: added to `mend` with that stamp. A
  // mend is a stretch of one client's text and the stamp it should read, as a document's repair
  // takes it.
  template <typename Mend>
  void lost_stamps(const crdt::Doc& doc, const RelayPlace& frame, const std::vector<Mend>& brought,
                   const std::unordered_map<std::uint64_t, std::uint64_t>& stood,
                   std::vector<Mend>& mend) const;

  bool empty() const { return order_.empty(); }

 private:
  enum class By { kOwnClients, kRelayed, kUnknown };
  struct Entry {
    std::uint64_t len = 0;
    // None: a value no worker writes (null, a client's own value); text after it is not mended.
    std::optional<std::string> stamp;
    By by = By::kUnknown;
    std::int64_t seq = 0;
    std::string origin;
    // Other workers whose own frames deleted it too (each saw it gone).
    std::vector<std::string> also_by;
    // By this worker's own clients: the seq of this worker's note that carried the deletion (0:
    // not known yet).
    std::int64_t published = 0;
  };
  const Entry* find(const crdt::Item& deleted) const;
  bool unseen(const Entry& e, const RelayPlace& frame) const;
  static bool awaits(const Entry& e);

  By by_ = By::kUnknown;
  RelayPlace place_;
  std::int64_t last_seq_ = 0;
  // By client, by clock; the oldest are forgotten past kMost (their text stays as it reads).
  std::unordered_map<std::uint64_t, std::map<std::uint64_t, Entry>> entries_;
  std::deque<crdt::ID> order_;
  // Entries by this worker's own clients whose note has not come back yet.
  std::size_t unpublished_ = 0;
  static constexpr std::size_t kMost = 4096;
  static constexpr std::size_t kMostDeleters = 16;
};

// How far before a text item its stamp is looked for.
inline constexpr int kTidiedLookBehind = 64;

template <typename Brought>
std::optional<std::string> TidiedStamps::lost_stamp(const crdt::Item& it, const RelayPlace& frame,
                                                    const Brought& brought) const {
  if (!frame.applied || entries_.empty()) return std::nullopt;
  int steps = 0;
  for (const crdt::Item* f = it.left; f && ++steps <= kTidiedLookBehind; f = f->left) {
    if (!f->is_item()) continue;
    if (!f->deleted) {
      // A live stamp, or live text the frame did not bring, decides what the text reads.
      if (detail::is_stamp_format(*f)) return std::nullopt;
      if (f->content.kind == crdt::ContentKind::Format || brought(*f)) continue;
      return std::nullopt;
    }
    if (const Entry* e = find(*f)) {
      if (!e->stamp || !unseen(*e, frame)) return std::nullopt;
      return e->stamp;
    }
  }
  return std::nullopt;
}

template <typename Mend>
void TidiedStamps::lost_stamps(const crdt::Doc& doc, const RelayPlace& frame,
                               const std::vector<Mend>& brought,
                               const std::unordered_map<std::uint64_t, std::uint64_t>& stood,
                               std::vector<Mend>& mend) const {
  auto is_brought = [&](const crdt::Item& it) {
    if (it.content.kind != crdt::ContentKind::String) return false;
    const auto s = stood.find(it.id.client);
    return s != stood.end() && it.id.clock >= s->second;
  };
  for (const Mend& t : brought)
    detail::for_each_live_text(doc, t.client, t.clock, t.len,
                               [&](const crdt::Item& it, std::uint64_t from, std::uint64_t len) {
                                 if (!is_brought(it)) return;
                                 std::optional<std::string> stamp =
                                     lost_stamp(it, frame, is_brought);
                                 if (!stamp) return;
                                 Mend m{};
                                 m.client = it.id.client;
                                 m.clock = from;
                                 m.len = len;
                                 m.stamp = std::move(*stamp);
                                 mend.push_back(std::move(m));
                               });
}

}  // namespace vantrel::coedit
