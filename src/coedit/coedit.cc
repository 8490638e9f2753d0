#include "coedit/coedit.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "coedit/coedit_detail.h"
#include "coedit/runs.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "coedit/text_places.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

using namespace detail;

namespace {

crdt::Doc* new_doc() {
  return new crdt::Doc(crdt::DocOptions{.client_id = std::nullopt,
                                        .client_id_floor = kServerClientIdFloor,
                                        .offset_kind = crdt::OffsetKind::Utf8,
                                        .gc = true});
}

VantrelError refused(std::string_view what, const crdt::Status& s) {
  return VantrelError::InvalidArgument(std::string(what) + ": " + s.message());
}

// The host's offsets are bytes of text(): embedded values and values a peer put into the text
// take index units but no bytes. A byte maps into the chunk of text holding it, so where values
// sit right before text it lands past them, as a reconcile's edits do.

// The stretches of text that bytes [from, end) of text() lie in, as (index, length) in index
// units, ascending, and how many ranges of the delete set removing them may add: one per run of
// consecutive ids they cover, and one per format inside them that the removal may take away.
struct TextPieces {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t deletions = 0;
};

// Refused past the end or where either end cuts a character. The walk starts at `start` (the
// text's first item when none), and `walked` counts the items it passes.
Result<TextPieces> text_pieces(const crdt::Doc& doc, const crdt::Text& t,
                               const std::optional<WalkStart>& start, std::uint64_t from,
                               std::uint64_t end, std::uint64_t& walked) {
  TextPieces out;
  std::uint64_t bytes = start ? start->bytes : 0, units = start ? start->units : 0;
  auto cuts = [](std::string_view s, std::uint64_t at) {
    return at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
  };
  std::optional<crdt::ID> run_end;  // the id right after the last item taken
  for (const crdt::Item* it = start ? start->from : t.raw()->start; it && bytes < end;
       it = it->right) {
    ++walked;
    const std::uint64_t n = doc.index_len(*it);
    if (n == 0) {
      if (!out.ranges.empty() && !it->deleted && it->content.kind == crdt::ContentKind::Format)
        ++out.deletions;
      continue;
    }
    if (it->content.kind != crdt::ContentKind::String) {
      units += n;
      continue;
    }
    const std::string_view s = it->content.str;
    if (from < bytes + n && end > bytes) {
      if ((from > bytes && cuts(s, from - bytes)) || (end < bytes + n && cuts(s, end - bytes)))
        return VantrelError::InvalidArgument("index is inside a UTF-8 character");
      const std::uint64_t a = std::max(from, bytes) - bytes;
      const std::uint64_t b = std::min(end, bytes + n) - bytes;
      if (!out.ranges.empty() && out.ranges.back().first + out.ranges.back().second == units + a)
        out.ranges.back().second += b - a;
      else
        out.ranges.emplace_back(units + a, b - a);
      if (!run_end || !(*run_end == it->id)) ++out.deletions;
      run_end = crdt::ID{it->id.client, it->id.clock + it->len};
    }
    bytes += n;
    units += n;
  }
  if (from > bytes) return VantrelError::InvalidArgument("index out of range");
  if (end > bytes) return VantrelError::InvalidArgument("range out of bounds");
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string> format_stamp(const crdt::Item& it) {
  if (it.content.values.empty() || !it.content.values.front().is_string()) return std::nullopt;
  return it.content.values.front().as_string();
}

// The stamp every character item of `text` has, by the item's id: what its formatting gives it.
ItemStamps item_stamps(const crdt::Text& text, const StampedBy& keep) {
  ItemStamps out;
  std::optional<std::string> current;
  const crdt::Item* format = nullptr;
  for (const crdt::Item* it = text.raw()->start; it; it = it->right) {
    if (it->deleted || !it->is_item()) continue;
    if (it->content.kind == crdt::ContentKind::Format) {
      if (it->content.str.view() == kAuthorKey) {
        current = format_stamp(*it);
        format = it;
      }
      continue;
    }
    if (it->content.kind != crdt::ContentKind::String) continue;
    if (keep && !keep(*it, format)) continue;
    out[it->id.client].push_back({it->id.clock, it->len, current});
  }
  for (auto& [client, list] : out)
    std::sort(list.begin(), list.end(),
              [](const ItemStamp& a, const ItemStamp& b) { return a.clock < b.clock; });
  return out;
}

namespace {

// Whether the maker of stamp format `over` had the character `id` in view: `over` or an item its
// origins lead back to is of a later clock of that client (a maker integrates an item between
// two it holds, and holds a client's clocks in order).
bool saw(const crdt::Doc& doc, const crdt::Item& over, const crdt::ID& id) {
  auto at_or_after = [&](const crdt::ID& o) {
    return o.client == id.client && o.clock >= id.clock;
  };
  const crdt::Item* at = &over;
  for (int steps = 0; at && steps < kNearStamp; ++steps) {
    if (at_or_after(at->id)) return true;
    if (at->right_origin && at_or_after(*at->right_origin)) return true;
    if (!at->origin) return false;
    if (at_or_after(*at->origin)) return true;
    at = doc.find_item(*at->origin);
  }
  return false;
}

}  // namespace

ItemStamps stamped_over(const ItemStamps& under, const crdt::Text& ours,
                        const std::function<bool(const crdt::Item*)>& ours_new) {
  ItemStamps out;
  const crdt::Item* format = nullptr;
  for (const crdt::Item* it = ours.raw()->start; it; it = it->right) {
    if (it->deleted || !it->is_item()) continue;
    if (is_stamp_format(*it)) {
      format = it;
      continue;
    }
    if (it->content.kind != crdt::ContentKind::String || !format || !ours_new(format)) continue;
    const auto found = under.find(it->id.client);
    if (found == under.end()) continue;
    const std::vector<ItemStamp>& list = found->second;
    const std::uint64_t from = it->id.clock, to = from + it->len;
    auto u = std::upper_bound(list.begin(), list.end(), from,
                              [](std::uint64_t c, const ItemStamp& r) { return c < r.clock; });
    if (u != list.begin()) --u;
    for (; u != list.end() && u->clock < to; ++u) {
      const std::uint64_t a = std::max(from, u->clock), b = std::min(to, u->clock + u->len);
      if (b <= a || !saw(*ours.raw()->doc, *format, crdt::ID{it->id.client, a})) continue;
      out[it->id.client].push_back({a, b - a, std::nullopt});
    }
  }
  return out;
}

ItemStamps without(const ItemStamps& stamps, const ItemStamps& cut) {
  ItemStamps out;
  for (const auto& [client, list] : stamps) {
    std::vector<ItemStamp>& to = out[client];
    const auto found = cut.find(client);
    if (found == cut.end()) {
      to = list;
      continue;
    }
    // Both ascend and their stretches do not overlap: one pass over each.
    const std::vector<ItemStamp>& cuts = found->second;
    std::size_t k = 0;
    for (const ItemStamp& s : list) {
      std::uint64_t at = s.clock;
      const std::uint64_t end = s.clock + s.len;
      while (k < cuts.size() && cuts[k].clock + cuts[k].len <= at)
        ++k;
      for (std::size_t j = k; at < end && j < cuts.size() && cuts[j].clock < end; ++j) {
        if (cuts[j].clock > at) to.push_back({at, cuts[j].clock - at, s.stamp});
        at = std::max(at, cuts[j].clock + cuts[j].len);
      }
      if (at < end) to.push_back({at, end - at, s.stamp});
    }
    if (to.empty()) out.erase(client);
  }
  return out;
}

// The recorded stretch holding the clock of client, or none.
const ItemStamp* stamp_of(const ItemStamps& stamps, std::uint64_t client, std::uint64_t clock) {
  const auto found = stamps.find(client);
  if (found == stamps.end()) return nullptr;
  const std::vector<ItemStamp>& list = found->second;
  auto it = std::upper_bound(list.begin(), list.end(), clock,
                             [](std::uint64_t c, const ItemStamp& s) { return c < s.clock; });
  if (it == list.begin()) return nullptr;
  --it;
  return clock < it->clock + it->len ? &*it : nullptr;
}

}  // namespace detail

CoeditDoc::CoeditDoc() : doc_(new_doc()), tidied_(std::make_unique<TidiedStamps>()) {
  content();
  doc_->observe_transaction([tidied = tidied_.get(), doc = doc_.get()](
                                const crdt::TransactionEvent& ev) { tidied->note(*doc, ev); });
}

crdt::Text CoeditDoc::content() const {
  return doc_->get_text(kContentName);
}

Result<CoeditDoc> CoeditDoc::load(std::span<const std::uint8_t> update,
                                  const HeldSenders& senders) {
  CoeditDoc d;
  VANTREL_TRY(apply_stored(*d.doc_, update, senders));
  d.senders_.restore(*d.doc_, senders);
  d.contested_.note_held(*d.doc_);
  d.unsent_ = unsent_of(*d.doc_, senders.owed);
  return d;
}

HeldSenders CoeditDoc::held_senders() const {
  HeldSenders out = senders_.held(*doc_);
  out.owed = owed_to_relay(*doc_, unsent_);
  return out;
}

std::uint64_t rebuild_client_id(std::string_view text, std::span<const AuthorSpan> spans) {
  return derived_client_id(text, spans, std::nullopt);
}

Result<CoeditDoc> CoeditDoc::from_blamed(std::string_view text, std::span<const AuthorSpan> spans) {
  CoeditDoc d;
  crdt::Text t = d.content();
  d.doc_->set_client_id(rebuild_client_id(text, spans));
  crdt::Transaction txn(*d.doc_);
  // Each stretch goes where an insert at the text's end puts it (every build makes the same
  // structs under the derived id), walking on from the last one instead of from the start.
  crdt::Text::Cursor cursor;
  std::uint64_t pos = 0;
  for (const AuthorSpan& s : spans) {
    const std::uint64_t end = pos + s.len;
    if (end < pos || end > text.size() || !char_boundary(text, pos) || !char_boundary(text, end))
      return VantrelError::InvalidArgument("co-edit rebuild: span not on a char boundary");
    const std::string_view piece = text.substr(pos, end - pos);
    const crdt::Attrs attrs = s.actor != 0 ? author_attrs(s.actor, s.session) : crdt::Attrs{};
    crdt::Status st =
        t.insert_placed_from(txn, cursor, pos, piece, s.actor != 0 ? &attrs : nullptr);
    if (!st.ok()) return refused("co-edit rebuild", st);
    pos = end;
  }
  txn.commit();
  // Edits from here on are this document's own.
  d.doc_->redraw_client_id();
  return d;
}

Result<void> CoeditDoc::insert(const WriteCtx& ctx, std::uint32_t index, std::string_view chunk) {
  VANTREL_TRY(registered_.admit(ctx));
  const std::string where = "co-edit insert at " + std::to_string(index);
  // An empty insert changes nothing, wherever it is.
  if (chunk.empty()) return ok();
  crdt::Text t = content();
  // Found from the nearest mark of the kept text where its stamps tell every attribute in force;
  // else walking from the text's start, marking on the way when the text is kept.
  place_items_walked_ = 0;
  std::optional<InsertPlace> place;
  const bool kept = keep_text_to_walk();
  if (kept && !kept_->odd_stamps && !kept_->other_keys)
    place = insert_place_near(*doc_, t, kept_->text, kept_->marks, index, place_items_walked_);
  if (!place)
    place = insert_place(*doc_, t, index, kept ? &kept_->marks : nullptr, &place_items_walked_);
  if (!kept) walked_unkept_ += place_items_walked_ + 1;
  if (!place) return refused(where, crdt::Status::error("index out of range"));
  // The text, the author's stamp set before it and put back after it, and every other attribute
  // in force there taken off before it and put back after it.
  const crdt::Attrs attrs = author_attrs(ctx);
  std::uint64_t carried = chunk.size();
  for (const auto& [key, value] : attrs)
    carried += 2 * (key.size() + value.as_string().size());
  VANTREL_TRY(check_stored_growth(
      *doc_, edit_growth(3 + 2 * place->formats, carried + 2 * place->format_memory), "insert"));
  const std::uint64_t revision = doc_->revision();
  crdt::Transaction txn(*doc_);
  // The walk goes on from the last character before the place, not from the text's start.
  crdt::Status st = t.insert_from(txn, place->cursor, place->index, chunk, attrs);
  if (!st.ok()) return refused(where, st);
  txn.commit();
  kept_inserted(revision, index, chunk, raw_author(attrs));
  return ok();
}

Result<void> CoeditDoc::remove(std::uint32_t index, std::uint32_t length) {
  const std::string what =
      "co-edit remove of " + std::to_string(length) + " bytes at " + std::to_string(index);
  crdt::Text t = content();
  // From the nearest mark of the kept text where its stamps tell every attribute in force, as an
  // insert finds its place; else walking from the text's start.
  place_items_walked_ = 0;
  const bool kept = keep_text_to_walk();
  const bool near = kept && !kept_->odd_stamps && !kept_->other_keys;
  std::optional<WalkStart> start;
  if (near) start = walk_start_near(*doc_, t, kept_->text, kept_->marks, index);
  // An empty removal changes nothing, but only where there is text to remove from.
  if (length == 0) {
    std::optional<InsertPlace> place;
    if (near)
      place = insert_place_near(*doc_, t, kept_->text, kept_->marks, index, place_items_walked_);
    if (!place)
      place = insert_place(*doc_, t, index, kept ? &kept_->marks : nullptr, &place_items_walked_);
    if (!kept) walked_unkept_ += place_items_walked_ + 1;
    if (!place) return refused(what, crdt::Status::error("index out of range"));
    return ok();
  }
  Result<TextPieces> pieces =
      text_pieces(*doc_, t, start, index, std::uint64_t{index} + length, place_items_walked_);
  if (!kept) walked_unkept_ += place_items_walked_ + 1;
  if (!pieces.ok()) return refused(what, crdt::Status::error(pieces.error().text()));
  if (pieces->ranges.empty()) return ok();
  // What it removes is collected (its content leaves the state); what stays are ranges of the
  // delete set and the splits at their ends, and formats at the edges it may leave behind.
  VANTREL_TRY(check_stored_growth(*doc_, edit_growth(0, 0, pieces->deletions + 2), "removal"));
  const std::uint64_t revision = doc_->revision();
  crdt::Transaction txn(*doc_);
  // Values between the stretches stay where they are. From the start found above, the stretches
  // go first to last, each walking on from where the one before left the cursor (its index less
  // what those before took): one walk over the range however many values split it, where a walk
  // from that start for each would pass the stretches before it again. Without one, from the last
  // stretch back, so the indices of those before stay as they were read.
  if (start) {
    crdt::Text::Cursor cursor = start->cursor;
    std::uint64_t taken = 0;
    for (const auto& [at, len] : pieces->ranges) {
      crdt::Status st = t.remove_from(txn, cursor, at - taken, len);
      if (!st.ok()) return refused(what, st);  // checked above: positions lie on the text's chunks
      taken += len;
    }
  } else {
    for (auto it = pieces->ranges.rbegin(); it != pieces->ranges.rend(); ++it) {
      crdt::Status st = t.remove_range(txn, it->first, it->second);
      if (!st.ok()) return refused(what, st);
    }
  }
  txn.commit();
  kept_removed(revision, index, length);
  return ok();
}

namespace {

// How many of the kept text's embedded values sit at or after byte `pos` and before `end`.
std::size_t embeds_before(const StampedText& text, std::uint64_t pos, std::uint64_t end) {
  for (std::size_t want = 8;; want *= 2) {
    const std::vector<std::uint64_t> at = text.embeds_from(pos, want);
    const auto n = std::size_t(
        std::find_if(at.begin(), at.end(), [&](std::uint64_t o) { return pos + o >= end; }) -
        at.begin());
    if (n < want) return n;
  }
}

}  // namespace

void CoeditDoc::kept_inserted(std::uint64_t revision, std::uint64_t pos, std::string_view chunk,
                              const FlatStamp& stamp) {
  if (!kept_ || kept_->revision != revision) return;
  // The insert lands past the values at its offset: they stay before the new text.
  const std::size_t values = embeds_before(kept_->text, pos, pos + 1);
  RunList<FlatStamp> runs;
  push_run(runs, stamp, chunk.size());
  kept_->text.replace(pos, 0, values, chunk, runs, std::vector<std::uint64_t>(values, 0));
  kept_->marks.replace(pos, 0, chunk.size());
  if (kept_->anchor && kept_->anchor->offset >= pos) kept_->anchor->offset += chunk.size();
  kept_->revision = doc_->revision();
}

void CoeditDoc::kept_removed(std::uint64_t revision, std::uint64_t pos, std::uint64_t len) {
  if (!kept_ || kept_->revision != revision) return;
  // The values among the removed text stay, at its offset.
  const std::size_t values = embeds_before(kept_->text, pos, pos + len);
  kept_->text.replace(pos, len, values, {}, {}, std::vector<std::uint64_t>(values, 0));
  kept_->marks.replace(pos, len, 0);
  if (kept_->anchor && kept_->anchor->offset >= pos) {
    if (kept_->anchor->offset < pos + len)
      kept_->anchor.reset();
    else
      kept_->anchor->offset -= len;
  }
  kept_->revision = doc_->revision();
}

std::string CoeditDoc::text() const {
  return content().to_string();
}

Snapshot CoeditDoc::snapshot() const {
  Snapshot out;
  crdt::Text t = content();
  out.text = t.to_string();
  std::uint64_t offset = 0;
  const std::string_view plain = out.text;
  for (const crdt::DeltaOp& op : t.delta()) {
    if (op.kind != crdt::DeltaOp::Kind::Text || !plain.substr(offset).starts_with(op.text) ||
        op.text.empty())
      continue;
    offset += op.text.size();
    const FlatStamp stamp = raw_author(op.attributes);
    const auto [actor, session] =
        stamp ? parse_author(*stamp) : std::pair<std::int64_t, std::int64_t>{};
    if (!out.runs.empty() && out.runs.back().actor == actor && out.runs.back().session == session)
      out.runs.back().len += op.text.size();
    else
      out.runs.push_back({actor, session, op.text.size()});
  }
  return out;
}

crdt::Bytes CoeditDoc::state_vector() const {
  return doc_->encode_state_vector();
}

crdt::Bytes CoeditDoc::state_update() const {
  return doc_->encode_state_as_update();
}

crdt::Bytes CoeditDoc::handed_state() const {
  return doc_->encode_sync_reply({});
}

Result<void> CoeditDoc::apply_update(std::span<const std::uint8_t> update) {
  return apply_stored(*doc_, update);
}

namespace detail {

// Gives every character that `first` (else `second`) records a stamp for that stamp, where the
// text reads otherwise.
Result<void> give_stamps(crdt::Doc& doc, crdt::Text content, const ItemStamps& first,
                         const ItemStamps* second, std::string_view what) {
  struct Fix {
    std::uint64_t index = 0;
    std::uint64_t len = 0;
    std::optional<std::string> stamp;
  };
  std::vector<Fix> fixes;
  // The stamp format in force (read only where a stretch is recorded), and the point the first fix
  // walks from: right after the live item before the one it starts in.
  const crdt::Item* format = nullptr;
  std::optional<std::optional<std::string>> read;
  auto current = [&]() -> const std::optional<std::string>& {
    if (!read) read = format ? format_stamp(*format) : std::nullopt;
    return *read;
  };
  crdt::Item* live_before = nullptr;
  crdt::Text::Cursor from;
  std::uint64_t index = 0;
  for (crdt::Item* it = content.raw()->start; it; it = it->right) {
    if (it->deleted || !it->is_item()) continue;
    crdt::Item* const was_before = live_before;
    live_before = it;
    if (it->content.kind == crdt::ContentKind::Format) {
      if (it->content.str.view() == kAuthorKey) {
        format = it;
        read.reset();
      }
      continue;
    }
    if (!it->countable()) continue;
    if (it->content.kind != crdt::ContentKind::String) {
      index += it->len;
      continue;
    }
    const std::string_view text = it->content.str.view();
    std::uint64_t clock = it->id.clock;
    const std::uint64_t end = it->id.clock + it->len;
    std::uint64_t at = 0;
    while (clock < end) {
      const ItemStamp* s = stamp_of(first, it->id.client, clock);
      if (!s && second) s = stamp_of(*second, it->id.client, clock);
      // A stretch neither records runs on to the next one that does.
      std::uint64_t upto = end;
      if (s) {
        upto = std::min(end, s->clock + s->len);
      } else {
        for (const ItemStamps* m : {&first, second}) {
          if (!m) continue;
          const auto found = m->find(it->id.client);
          if (found == m->end()) continue;
          const std::vector<ItemStamp>& list = found->second;
          const auto next =
              std::upper_bound(list.begin(), list.end(), clock,
                               [](std::uint64_t c, const ItemStamp& r) { return c < r.clock; });
          if (next != list.end() && next->clock < upto) upto = next->clock;
        }
      }
      const std::uint64_t bytes =
          upto == end ? text.size() : bytes_of_clocks(text, upto - it->id.clock);
      if (s && s->stamp != current() && bytes > at) {
        if (fixes.empty()) {
          from.after = was_before;
          from.index = index;
          from.in_force = {attr_or_null(kAuthorKey, current())};
        }
        if (!fixes.empty() && fixes.back().index + fixes.back().len == index + at &&
            fixes.back().stamp == s->stamp)
          fixes.back().len += bytes - at;
        else
          fixes.push_back({index + at, bytes - at, s->stamp});
      }
      at = bytes;
      clock = upto;
    }
    index += text.size();
  }
  if (fixes.empty()) return ok();
  crdt::Transaction txn(doc);
  // The fixes ascend: each walks on from the end of the one before, the first from the item it
  // starts in, so a document of many stamps costs one walk over the text, not one per fix.
  for (const Fix& f : fixes) {
    // Formatting adds no index units: the later fixes' indices stay valid.
    if (crdt::Status st = content.format_from(txn, from, f.index, f.len,
                                              {attr_or_null(kAuthorKey, f.stamp)}, kStampOnly);
        !st.ok())
      return refused(what, st);
  }
  txn.commit();
  return ok();
}

}  // namespace detail

void CoeditDoc::rewriting() {
  typed_.clear();
  first_takes_.clear();
  early_mends_.clear();
  left_held_.clear();
  rewritten_ = true;
}

Result<void> CoeditDoc::take_in(std::span<const std::uint8_t> update, const HeldSenders& senders,
                                bool theirs_first) {
  rewriting();
  // Stamps are formatting, and formatting is positional: where both documents stamped text typed
  // at one place, the marks that end one stamp can fall over the other's text once they meet.
  // Every character keeps the stamp the document it came from gave it (this one's first).
  const crdt::StateVector held = doc_->state_vector();
  ItemStamps ours = item_stamps(content());
  ItemStamps theirs;
  {
    VANTREL_TRY_ASSIGN(const CoeditDoc stored, CoeditDoc::load(update));
    theirs = item_stamps(stored.content());
    // Where this document stamped a character over the very stamp the update gives it (a repair
    // the relay brought after that state was made), its stamp is the later word, whichever comes
    // first; a stamp the update brings that this document never saw (a write's) stays the later.
    // "Over" is known only from the stamp's own ids: one put in by a worker that had not seen the
    // update's (a stamp put back after another typist's letter, which the letter's worker has yet
    // to repair) is no later word, and the update's stands.
    if (theirs_first) {
      const crdt::StateVector seen = stored.doc().state_vector();
      auto known = [](const crdt::StateVector& sv, const crdt::Item* format) {
        if (!format) return true;
        const auto found = sv.find(format->id.client);
        return found != sv.end() && format->id.clock < found->second;
      };
      auto is_new = [&](const crdt::Item&, const crdt::Item* format) {
        return !known(seen, format);
      };
      // Most take-ins follow no stamp of this document's the state lacks: one walk tells.
      ItemStamps later;
      ItemStamps stale;
      if (!item_stamps(content(), is_new).empty()) {
        stale = item_stamps(stored.content(), [&](const crdt::Item&, const crdt::Item* format) {
          return known(held, format);
        });
        later = stamped_over(stale, content(),
                             [&](const crdt::Item* format) { return is_new(*format, format); });
      }
      if (!later.empty()) {
        theirs = item_stamps(stored.content(), [&](const crdt::Item&, const crdt::Item* format) {
          return !known(held, format);
        });
        for (auto& [client, list] : without(stale, later)) {
          std::vector<ItemStamp>& to = theirs[client];
          to.insert(to.end(), list.begin(), list.end());
          std::sort(to.begin(), to.end(),
                    [](const ItemStamp& a, const ItemStamp& b) { return a.clock < b.clock; });
        }
      }
    }
  }
  VANTREL_TRY(take_in_stored(*doc_, senders_, update, senders, unsent_));
  return theirs_first ? give_stamps(*doc_, content(), theirs, &ours, "co-edit merge")
                      : give_stamps(*doc_, content(), ours, &theirs, "co-edit merge");
}

crdt::Bytes CoeditDoc::sync_start() const {
  return coedit::sync_start(*doc_, contested_);
}

Result<CoeditSyncReply> CoeditDoc::handle_sync(const WriteCtx& ctx,
                                               std::span<const std::uint8_t> payload,
                                               bool put_off) {
  VANTREL_TRY(registered_.admit(ctx));
  restamped_again_ = false;
  set_aside_.written = false;
  VANTREL_TRY_ASSIGN(
      CoeditSyncReply out,
      drive_sync(*doc_, payload,
                 {[&](crdt::Update&& update) { return attribute(ctx, std::move(update)); },
                  [&](const crdt::StateVector& before, const crdt::DeleteSet& deleted,
                      SenderCut* cut) { return delta_since(before, deleted, cut); },
                  stamp_text(ctx), &put_off_asks_, put_off, &contested_}));
  if (restamped_again_)
    answer_restamp_again(*doc_, restamp_repeats_, restamp_state_answered_, set_aside_, out);
  // A state answer taken after the request: from here on a restamp tidied away again is withheld.
  if (out.took_state && restamp_repeats_ > 0) restamp_state_answered_ = true;
  return out;
}

crdt::Bytes CoeditDoc::ask_put_off(std::uint64_t number) {
  if (!put_off_asks_.ask(*doc_, number)) return {};
  return sync_start();
}

}  // namespace vantrel::coedit
