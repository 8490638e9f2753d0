// The relay's road into a tree document: relayed frames, the text of this worker's clients they
// release or vouch for, and the repairs that give such text its stamps.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "coedit/coedit_tree.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "coedit/tidied_stamps.h"
#include "platform/crdt/sync.h"

namespace vantrel::coedit {

namespace {

// Past these many claims the oldest are forgotten (their text keeps the stamp it has).
constexpr std::size_t kMaxTreeClaims = 4096;
// A stamp sits right before its text: how far to look for it.
constexpr int kNearStamp = 64;

bool is_format(const crdt::Item& it, std::string_view key) {
  return it.is_item() && it.content.kind == crdt::ContentKind::Format &&
         it.content.str.view() == key;
}

std::optional<std::string> format_value(const crdt::Item& it) {
  if (it.content.values.empty() || !it.content.values.front().is_string()) return std::nullopt;
  return it.content.values.front().as_string();
}

// The live format of `key` nearest before a text item, none within `kNearStamp` items.
const crdt::Item* format_before(const crdt::Item& it, std::string_view key) {
  int steps = 0;
  for (const crdt::Item* f = it.left; f && ++steps <= kNearStamp; f = f->left)
    if (!f->deleted && is_format(*f, key)) return f;
  return nullptr;
}

}  // namespace

Result<crdt::Bytes> CoeditTreeDoc::apply_relayed(std::span<const std::uint8_t> frame,
                                                 const RelayPlace* place) {
  VANTREL_TRY_ASSIGN(std::vector<crdt::Update> updates, decode_relayed(frame));
  contested_.note_relayed(*doc_, updates);
  // Text this worker published first that the frame's worker took from a client of its own
  // afterwards (first_takes.h).
  const std::vector<FirstTakes::Take> taken_again =
      first_takes_.taken_again(place, updates, doc_->client_id());
  if (place && !tidied_->empty())
    for (const crdt::Update& u : updates)
      tidied_->deleted_by(u.ds, place->origin);
  // The text the frame brings, and where each of its clients stood before it, as a text file's
  // relay road notes them (a mark of 0 says nothing).
  std::vector<TreeMend> brought;
  std::unordered_map<std::uint64_t, std::uint64_t> stood;
  if (place && place->applied && *place->applied > 0 && !tidied_->empty())
    for (const crdt::Update& u : updates)
      for (const auto& [client, list] : u.structs) {
        stood.emplace(client, doc_->state(client));
        for (const auto& st : list)
          if (st->is_item() && st->content.kind == crdt::ContentKind::String)
            brought.push_back({client, st->id.clock, st->len, {}, {}});
      }
  const HeldRelease released(*doc_, senders_, updates);
  unsent_.landed = {};
  std::vector<TreeMend> mend = vouched_claims(updates);
  static constexpr std::string_view kStampKeys[] = {kAuthorKey, kNodeKey};
  crdt::Bytes repair;
  // What a restamp repair carried, kept for the next broadcast once the mend is written.
  Unsent restamp_carried;
  if (place)
    tidied_->by_relayed(*place);
  else
    tidied_->by_unknown();
  Result<void> applied = [&]() -> Result<void> {
    if (!deletes_live_format(*doc_, updates, kStampKeys))
      return apply_relayed_updates(*doc_, std::move(updates), unsent_);
    // A client of the frame's worker tidied stamps it saw as redundant; text this document holds
    // beside them that the worker lacked may have rested on one, and gets its stamp back.
    VANTREL_TRY_ASSIGN(repair, apply_relayed_restamped(*doc_, std::move(updates), unsent_,
                                                       restamp_carried, [&](const auto& apply) {
                                                         return stamp_change(nullptr, apply);
                                                       }));
    return ok();
  }();
  // Counts the frame's seq as applied; what follows (the mend) is this document's own edit.
  tidied_->by_own_clients();
  tidied_->by_unknown();
  VANTREL_TRY(std::move(applied));
  const Unsent::Landed landed = std::exchange(unsent_.landed, {});
  if (!brought.empty()) tidied_->lost_stamps(*doc_, *place, brought, stood, mend);
  for (const FirstTakes::Take& t : taken_again) {
    // Only text that reads another stamp now (a mend gives a fresh node id).
    bool moved = false;
    detail::for_each_live_text(*doc_, t.client, t.clock, t.len,
                               [&](const crdt::Item& it, std::uint64_t, std::uint64_t) {
                                 const crdt::Item* f = format_before(it, kAuthorKey);
                                 if (!f || format_value(*f) != t.stamp) moved = true;
                               });
    if (moved) mend.push_back({t.client, t.clock, t.len, t.stamp, std::nullopt});
  }
  const crdt::Type* const top = root().raw();
  auto under_root = [&](const crdt::Type* t) {
    for (; t; t = t->item ? t->item->parent : nullptr)
      if (t == top) return true;
    return false;
  };
  std::vector<std::pair<crdt::Type*, std::string>> elements;
  auto reads = [](const crdt::Item& it) -> std::optional<std::string> {
    const crdt::Item* format = format_before(it, kAuthorKey);
    return format ? format_value(*format) : std::nullopt;
  };
  auto stamped = [](const crdt::Item& it) {
    return it.content.kind == crdt::ContentKind::String ||
           (it.content.kind == crdt::ContentKind::Type && it.content.type &&
            it.content.type->kind == crdt::TypeKind::XmlElement);
  };
  std::set<std::uint64_t> left_as_read;
  released.for_each(
      reads,
      [&](const crdt::Item& it, const std::string& stamp) {
        if (!it.parent || !under_root(it.parent)) return;
        if (it.content.kind == crdt::ContentKind::String)
          mend.push_back({it.id.client, it.id.clock, it.len, stamp, std::nullopt});
        else if (stamped(it))
          elements.emplace_back(it.content.type, stamp);
      },
      [&](const crdt::Item& it, const std::string&) {
        if (stamped(it)) left_as_read.insert(it.id.client);
      });
  Result<crdt::Bytes> mended =
      mend.empty() && elements.empty()
          ? std::move(repair)
          : with_mend(*doc_, unsent_, std::move(repair), [&] { return mend_tree(mend, elements); });
  keep_unsent(unsent_, restamp_carried);
  VANTREL_TRY_ASSIGN(repair, std::move(mended));
  // A repair carries what the frame landed already, as every update this document writes
  // carries its unsent.
  if (!repair.empty()) return repair;
  return landed_unsent(*doc_, landed, left_as_read);
}

void CoeditTreeDoc::note_brought_stamps(const std::vector<TreeMend>& texts) {
  const crdt::StateVector& before = doc_->txn()->before;
  auto is_new = [&](const crdt::ID& id) {
    const auto found = before.find(id.client);
    return found != before.end() && id.clock >= found->second;
  };
  const std::uint64_t own = doc_->client_id();
  for (const TreeMend& t : texts)
    detail::for_each_live_text(
        *doc_, t.client, t.clock, t.len,
        [&](const crdt::Item& it, std::uint64_t from, std::uint64_t len) {
          if (!is_new(it.id) || !it.parent || it.parent->kind != crdt::TypeKind::XmlText) return;
          // Only a worker's stamp and node id, set together right before the text and brought by
          // the update itself.
          const crdt::Item* stamp_format = format_before(it, kAuthorKey);
          const crdt::Item* node_format = format_before(it, kNodeKey);
          if (!stamp_format || !node_format) return;
          const std::uint64_t by = stamp_format->id.client;
          if (by < kServerClientIdFloor || by == own || node_format->id.client != by ||
              !is_new(stamp_format->id) || !is_new(node_format->id))
            return;
          std::optional<std::string> stamp = format_value(*stamp_format);
          std::optional<std::string> node = format_value(*node_format);
          if (!stamp || !node) return;
          const auto [actor, session] = parse_author(*stamp);
          if (actor == 0 || *stamp != stamp_text(actor, session)) return;
          claims_.push_back(
              {stamp_format->id, node_format->id,
               TreeMend{it.id.client, from, len, std::move(*stamp), std::move(node)}});
        });
  detail::bound_notes(claims_, kMaxTreeClaims);
}

std::vector<CoeditTreeDoc::TreeMend> CoeditTreeDoc::vouched_claims(
    const std::vector<crdt::Update>& updates) {
  std::vector<TreeMend> out;
  if (claims_.empty()) return out;
  // The frame of the worker that stamped the text first carries that stamp and no other
  // worker's; one carrying another worker's stamp too vouches for nothing.
  const std::optional<std::uint64_t> stamper = detail::sole_stamper(updates);
  if (!stamper) return out;
  std::erase_if(claims_, [&](const TreeClaim& c) {
    if (c.stamp_format.client != *stamper || !detail::carried(updates, c.text.client, c.text.clock))
      return false;
    // The formats are the ones the frame's worker holds under those ids: a client may have sent
    // this worker other content under them than it sent there.
    const crdt::Item* stamp = detail::carried(updates, c.stamp_format.client, c.stamp_format.clock);
    const crdt::Item* node = detail::carried(updates, c.node_format.client, c.node_format.clock);
    if (!stamp || !node || !is_format(*stamp, kAuthorKey) || !is_format(*node, kNodeKey) ||
        stamp->id != c.stamp_format || node->id != c.node_format ||
        format_value(*stamp) != c.text.stamp || format_value(*node) != c.text.node)
      return false;
    out.push_back(c.text);
    return true;
  });
  return out;
}

Result<crdt::Bytes> CoeditTreeDoc::mend_tree(
    const std::vector<TreeMend>& texts,
    const std::vector<std::pair<crdt::Type*, std::string>>& elements) {
  // By text node, the pieces of its items to mend: (from clock, to clock, which mend).
  struct Piece {
    std::uint64_t from, to;
    const TreeMend* mend;
  };
  std::unordered_map<crdt::Type*, std::unordered_map<const crdt::Item*, std::vector<Piece>>> nodes;
  for (const TreeMend& m : texts)
    detail::for_each_live_text(*doc_, m.client, m.clock, m.len,
                               [&](const crdt::Item& it, std::uint64_t from, std::uint64_t len) {
                                 if (!it.parent || it.parent->kind != crdt::TypeKind::XmlText)
                                   return;
                                 nodes[it.parent][&it].push_back({from, from + len, &m});
                               });
  // Each stretch in index units, read before any is formatted; a stretch that reads its stamp
  // and node id already is left alone.
  struct Fix {
    crdt::Type* text;
    std::uint64_t index, len;
    const TreeMend* mend;
  };
  std::vector<Fix> fixes;
  for (auto& [text, items] : nodes) {
    std::uint64_t index = 0;
    std::optional<std::string> stamp, node;
    for (const crdt::Item* it = text->start; it; it = it->right) {
      if (!it->deleted && is_format(*it, kAuthorKey)) stamp = format_value(*it);
      if (!it->deleted && is_format(*it, kNodeKey)) node = format_value(*it);
      const std::uint64_t len = doc_->index_len(*it);
      const auto found = items.find(it);
      if (found != items.end() && len > 0) {
        std::sort(found->second.begin(), found->second.end(),
                  [](const Piece& a, const Piece& b) { return a.from < b.from; });
        const std::string_view str = it->content.str.view();
        for (const Piece& p : found->second) {
          if (stamp == p.mend->stamp && p.mend->node && node == p.mend->node) continue;
          const std::uint64_t b0 = bytes_of_clocks(str, p.from - it->id.clock);
          const std::uint64_t b1 = p.to == it->id.clock + it->len
                                       ? str.size()
                                       : bytes_of_clocks(str, p.to - it->id.clock);
          if (b1 <= b0) continue;
          Fix* last = fixes.empty() ? nullptr : &fixes.back();
          if (last && last->text == text && last->index + last->len == index + b0 &&
              last->mend->stamp == p.mend->stamp && last->mend->node == p.mend->node)
            last->len += b1 - b0;
          else
            fixes.push_back({text, index + b0, b1 - b0, p.mend});
        }
      }
      index += len;
    }
  }
  if (fixes.empty() && elements.empty()) return crdt::Bytes{};
  const std::uint64_t own = doc_->client_id();
  const std::uint64_t from = doc_->state(own);
  crdt::Transaction txn(*doc_);
  for (const Fix& f : fixes) {
    crdt::Text::Cursor cursor;
    // Text a client's update brings takes a node id of its own, as a stretch this document
    // stamps does.
    const crdt::Attrs attrs{attr_or_null(kAuthorKey, f.mend->stamp),
                            attr_or_null(kNodeKey, f.mend->node ? *f.mend->node : next_node_id())};
    (void)crdt::Text(f.text).format_from(txn, cursor, f.index, f.len, attrs, kStampOnly);
  }
  for (const auto& [type, stamp] : elements) {
    crdt::XmlElement el(type);
    el.set_attribute(txn, std::string(kAuthorKey), crdt::Any::string(stamp));
    el.set_attribute(txn, std::string(kNodeKey), crdt::Any::string(next_node_id()));
  }
  txn.commit();
  if (doc_->state(own) == from) return crdt::Bytes{};
  return crdt::encode_sync_message(crdt::SyncMessage::update(
      delta_with_unsent(*doc_, crdt::StateVector{{own, from}}, crdt::DeleteSet{}, unsent_)));
}

}  // namespace vantrel::coedit
