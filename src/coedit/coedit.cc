#include "coedit/coedit.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coedit/kept_items.h"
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

bool char_boundary(std::string_view text, std::uint64_t pos) {
  return pos == 0 || pos == text.size() ||
         (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80);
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

// Where formatting may start walking: right after `left`, an unchanged text item ending at byte
// `end` of the kept text, with the stamp in force there. A stamp read as none may be an absent
// attribute or a value that is not a string: where the text holds such values, the nearest
// stamp format to the left tells which.
crdt::Text::Cursor CoeditDoc::cursor_after(crdt::Item& left, std::uint64_t end) const {
  crdt::Text::Cursor c;
  const FlatStamp& stamp = kept_->text.stamp_at(end - 1);
  if (stamp) {
    c.in_force.emplace_back(std::string(kAuthorKey), crdt::Any::string(*stamp));
  } else if (kept_->odd_stamps) {
    const crdt::Item* it = left.left;
    for (int steps = 0; it; it = it->left) {
      if (++steps > 64) return crdt::Text::Cursor();
      if (!it->deleted && it->content.kind == crdt::ContentKind::Format &&
          it->content.str == kAuthorKey)
        break;
    }
    if (it && !it->content.values[0].is_null())
      c.in_force.emplace_back(std::string(kAuthorKey), it->content.values[0]);
  }
  c.after = &left;
  c.index = kept_->text.index_of(end - 1) + 1;
  return c;
}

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

namespace {

// 32 bits of a BLAKE3 digest over the text, the spans and, when given, the digest of the state
// the edits start from; never 0.
std::uint64_t derived_client_id(std::string_view text, std::span<const AuthorSpan> spans,
                                const std::optional<Hash>& from) {
  std::string input;
  input.reserve(text.size() + 8 + spans.size() * 24 + 32);
  auto put = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
      input.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(text.size());
  input.append(text);
  for (const AuthorSpan& s : spans) {
    put(static_cast<std::uint64_t>(s.actor));
    put(static_cast<std::uint64_t>(s.session));
    put(s.len);
  }
  if (from) input.append(reinterpret_cast<const char*>(from->bytes().data()), from->bytes().size());
  const Hash h = Hash::of(std::string_view(input));
  std::uint32_t id = 0;
  for (int i = 0; i < 4; ++i)
    id |= static_cast<std::uint32_t>(h.bytes()[i]) << (8 * i);
  return id == 0 ? 1 : id;
}

}  // namespace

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

Result<crdt::Bytes> CoeditDoc::apply_update_as(const WriteCtx& ctx,
                                               std::span<const std::uint8_t> update) {
  crdt::WorkBudget work(crdt::work_limit(update.size()), payer_of(stamp_text(ctx)));
  const crdt::Doc::WorkScope scope(*doc_, work);
  VANTREL_TRY_ASSIGN(crdt::Update decoded,
                     decode_client_update(*doc_, update, work, stamp_text(ctx)));
  return apply_decoded_as(ctx, std::move(decoded));
}

Result<crdt::Bytes> CoeditDoc::apply_decoded_as(const WriteCtx& ctx, crdt::Update&& update) {
  const crdt::Doc::Since since(*doc_);
  VANTREL_TRY_ASSIGN(crdt::DeleteSet deleted, attribute(ctx, std::move(update)));
  return delta_since(since.before(), deleted);
}

crdt::Bytes CoeditDoc::delta_since(const crdt::StateVector& before, const crdt::DeleteSet& deleted,
                                   SenderCut* cut) {
  return delta_with_unsent(*doc_, before, deleted, unsent_, cut);
}

Result<crdt::DeleteSet> CoeditDoc::attribute(const WriteCtx& ctx, crdt::Update&& update) {
  note_rewritten();
  const std::string mine = stamp_text(ctx);
  senders_.tag(update, mine);
  contested_.note(*doc_, update, ctx.actor);
  // The text of an update that brings stamps of others, looked at once it is applied.
  std::vector<OwnStamped> texts;
  const bool brings_stamps = carries_stamps(*doc_, update, doc_->client_id());
  if (brings_stamps)
    for (const auto& [client, list] : update.structs)
      for (const auto& st : list)
        if (st->is_item() && st->content.kind == crdt::ContentKind::String)
          texts.push_back({client, st->id.clock, st->len, {}});
  // Text of an update that brings no stamps of others was typed by the sender: the stamp it gets
  // here is known to be true, whatever another worker's view puts in front of it later.
  std::vector<OwnStamped> typed;
  std::unordered_map<std::uint64_t, std::uint64_t> stood;
  if (!brings_stamps)
    for (const auto& [client, list] : update.structs) {
      stood.emplace(client, doc_->state(client));
      for (const auto& st : list)
        if (st->is_item() && st->content.kind == crdt::ContentKind::String)
          typed.push_back({client, st->id.clock, st->len, {}});
    }
  // With nothing held back, every text this update integrates is its own, and is stamped as its
  // sender's.
  const bool only_its_own = !doc_->has_pending();
  const std::uint64_t own_from = doc_->state(doc_->client_id());
  tidied_->by_own_clients();
  Result<crdt::DeleteSet> out = stamp_change(&mine, [&]() -> Result<void> {
    if (crdt::Status s = doc_->apply_update(std::move(update)); !s.ok())
      return VantrelError::InvalidArgument("co-edit " + s.message());
    if (!texts.empty()) note_brought_stamps(mine, texts);
    return ok();
  });
  tidied_->by_unknown();
  if (out.ok())
    for (const OwnStamped& t : typed)
      note_typed(t, stood[t.client], own_from, only_its_own ? &mine : nullptr);
  return out;
}

void CoeditDoc::note_typed(const OwnStamped& t, std::uint64_t stood, std::uint64_t own_from,
                           const std::string* given) {
  const auto found = doc_->structs().find(t.client);
  if (found == doc_->structs().end()) return;
  const crdt::ClientStructs& list = found->second;
  std::size_t i = crdt::find_struct_index(list, std::max(t.clock, stood));
  if (i == crdt::kNoIndex) return;
  for (; i < list.size() && list[i]->id.clock < t.clock + t.len; ++i) {
    const crdt::Item& it = *list[i];
    if (!it.is_item() || it.deleted || it.content.kind != crdt::ContentKind::String) continue;
    // Typing beside much deleted text leaves the stamp it reads further back than a short walk:
    // it reads what it was given. Text the kept text says reads that stamp reads it either way,
    // found near or not.
    const bool reads_given =
        given && std::any_of(inserted_stamps_.begin(), inserted_stamps_.end(), [&](const auto& s) {
          return s.client == it.id.client && s.clock == it.id.clock && s.len == it.len &&
                 s.stamp == *given;
        });
    const crdt::Item* format = reads_given ? nullptr : stamp_format_before(it, kNearStamp);
    std::optional<std::string> stamp = format  ? format_stamp(*format)
                                       : given ? std::optional<std::string>(*given)
                                               : std::nullopt;
    if (!stamp) continue;
    const auto [actor, session] = parse_author(*stamp);
    if (actor == 0 || *stamp != stamp_text(actor, session)) continue;
    const std::uint64_t from = std::max({it.id.clock, t.clock, stood});
    const std::uint64_t to = std::min(it.id.clock + it.len, t.clock + t.len);
    if (to <= from) continue;
    // With nothing held back, the text came from this update alone: this worker took it first
    // from its sender, unless the relay shows another worker published it before.
    if (given && *stamp == *given)
      first_takes_.took(it.id.client, from, to - from, *stamp, own_from);
    typed_.note(it.id.client, from, to - from, std::move(*stamp));
  }
}

void CoeditDoc::note_written(std::uint64_t client, std::uint64_t clock) {
  written_ = {client, clock};
  const auto found = doc_->structs().find(client);
  if (found == doc_->structs().end()) return;
  const crdt::ClientStructs& list = found->second;
  for (std::size_t i = crdt::find_struct_index(list, clock); i != crdt::kNoIndex && i < list.size();
       ++i) {
    const crdt::Item& it = *list[i];
    if (!it.is_item() || it.deleted || it.content.kind != crdt::ContentKind::String) continue;
    const crdt::Item* format = stamp_format_before(it, kNearStamp);
    std::optional<std::string> stamp = format ? format_stamp(*format) : std::nullopt;
    if (!stamp) continue;
    const auto [actor, session] = parse_author(*stamp);
    if (actor == 0 || *stamp != stamp_text(actor, session)) continue;
    const std::uint64_t from = std::max(it.id.clock, clock);
    // A frame that carries the client's structs had them from here: the client is new to the
    // document's history, made by this merge.
    first_takes_.took(it.id.client, from, it.id.clock + it.len - from, std::move(*stamp), 0,
                      client);
  }
}

void CoeditDoc::note_rewritten() {
  if (!rewritten_) return;
  rewritten_ = false;
  typed_.rewritten(doc_->state_vector());
}

Result<crdt::DeleteSet> CoeditDoc::stamp_change(const std::string* mine,
                                                const std::function<Result<void>()>& apply) {
  crdt::Text t = content();
  inserted_stamps_.clear();
  crdt::Transaction txn(*doc_);
  const crdt::Doc::SinceInTxn since(*doc_);
  const crdt::StateVector& before = since.before();
  // The text before with its stamps: kept from the previous update, or read now.
  std::optional<Scan<FlatStamp>> scan_before;
  const bool was_kept = kept_ && kept_->revision == doc_->revision();
  if (!was_kept) {
    // Read again whole: another road changed the document since the last update.
    if (incremental_) ++whole_text_scans_;
    kept_.reset();
    const std::string text_before = t.to_string();
    // Values a peer put into the text count as embedded values: they are kept and indexed, never a
    // reason to refuse what comes after them.
    scan_before = scan_runs<FlatStamp>(t, &text_before, raw_author, true);
    if (scan_before->indexable) {
      kept_ = Kept{0, StampedText::from_scan(*scan_before), std::nullopt, {}};
      const FormatKinds kinds = format_kinds(*t.raw());
      kept_->odd_stamps = kinds.odd_stamps;
      kept_->other_keys = kinds.other_keys;
      scan_before.reset();
    }
  }

  VANTREL_TRY(apply());

  std::optional<ChangedWindow> window;
  if (kept_ && incremental_)
    window = find_changed_window(*doc_, t.raw(), before, doc_->txn()->ds, kept_->text,
                                 kept_->anchor, kept_->marks);
  std::vector<DivergingRange<FlatStamp>> diverging;
  if (window) {
    // Only the stretch the update changed is read and compared.
    diverging = attribute_window(kept_->text, *window, senders_, mine);
    note_restamp([&] { return kept_->text.text(); }, diverging, mine != nullptr);
    kept_->anchor = window->anchor;
    move_marks(kept_->marks, *window);
    kept_->odd_stamps = kept_->odd_stamps || window->odd_stamps;
    kept_->other_keys = kept_->other_keys || window->other_keys;
    // Formatting walks from the unchanged text before the window, not from the text's start.
    crdt::Text::Cursor cursor;
    if (!diverging.empty() && window->left) cursor = cursor_after(*window->left, window->start);
    for (const DivergingRange<FlatStamp>& d : diverging) {
      const std::uint64_t start = kept_->text.index_of(d.start);
      const std::uint64_t end = kept_->text.index_of(d.start + d.length);
      crdt::Attrs attrs{attr_or_null(kAuthorKey, d.required)};
      // Formatting adds no index units, so the later ranges' indices stay valid.
      (void)t.format_from(txn, cursor, start, end - start, attrs, kStampOnly);
    }
  } else {
    ++whole_text_scans_;
    std::string text_before;
    RunList<FlatStamp> old_runs;
    if (scan_before) {
      text_before = std::move(scan_before->text);
      old_runs = runs_of(*scan_before);
    } else {
      text_before = kept_->text.text();
      old_runs = kept_->text.runs();
    }
    kept_.reset();
    const std::string text_after = t.to_string();
    Scan<FlatStamp> scan_after = scan_runs<FlatStamp>(t, &text_after, raw_author, true);
    if (!scan_after.indexable)
      return VantrelError::InvalidArgument(
          "co-edit update left the document unindexable; refusing to attribute it");
    // Old and new text are paired on the characters the update kept, and inserted text takes
    // its sender's stamp.
    std::optional<ItemEdits> edits = kept_item_edits(
        *t.raw(), UpdatedItems(before, doc_->txn()->ds), text_before, scan_after.text);
    if (!edits) {
      // Items that do not spell the text before (no transaction makes them): the texts alone.
      edits.emplace();
      edits->edits = char_edits(text_before, scan_after.text);
    } else if (edits->old_text) {
      old_runs = respell_runs(old_runs, edits->respelled, FlatStamp{});
    }
    RunReader<std::uint32_t> tags(edits->senders);
    const RunList<FlatStamp> actual = runs_of(scan_after);
    RunReader<FlatStamp> as_read(actual);
    const RunList<FlatStamp> required = intended_stamps_at<FlatStamp>(
        edits->edits, old_runs, FlatStamp{},
        [&](std::uint64_t at, std::uint64_t n, RunList<FlatStamp>& out) {
          if (!mine) {
            as_read.pieces(at, n,
                           [&](const FlatStamp& s, std::uint64_t len) { push_run(out, s, len); });
            return;
          }
          tags.pieces(at, n, [&](std::uint32_t tag, std::uint64_t len) {
            push_run(out, senders_.stamp(tag, *mine), len);
          });
        });
    diverging = diverging_runs(required, actual);
    note_restamp([&] { return scan_after.text; }, diverging, mine != nullptr);
    // The ranges ascend: one pass over the runs finds their indices and one walk over the
    // text formats them.
    ByteIndexer<FlatStamp> index(scan_after.runs);
    crdt::Text::Cursor cursor;
    for (const DivergingRange<FlatStamp>& d : diverging) {
      const auto start = index(d.start);
      const auto end = index(d.start + d.length);
      if (!start || !end || *end < *start) continue;
      crdt::Attrs attrs{attr_or_null(kAuthorKey, d.required)};
      if (!incremental_) cursor = crdt::Text::Cursor();
      (void)t.format_from(txn, cursor, *start, *end - *start, attrs, kStampOnly);
    }
    kept_ = Kept{0, StampedText::from_scan(scan_after), std::nullopt, {}};
    const FormatKinds kinds = format_kinds(*t.raw());
    kept_->odd_stamps = kinds.odd_stamps;
    kept_->other_keys = kinds.other_keys;
  }
  set_aside_.give_back(*doc_);
  // Formatting made the actual stamps the required ones.
  for (const DivergingRange<FlatStamp>& d : diverging)
    kept_->text.restamp(d.start, d.length, d.required);
  if (window)
    for (const ChangedWindow::Inserted& in : window->inserted)
      if (const FlatStamp& s = kept_->text.stamp_at(window->start + in.at))
        inserted_stamps_.push_back({in.id.client, in.id.clock, in.len, *s});

  crdt::DeleteSet deleted = doc_->txn()->ds;
  txn.commit();
  senders_.settle(*doc_);
  kept_->revision = doc_->revision();
  if (!incremental_ && !was_kept) kept_.reset();
  return deleted;
}

void CoeditDoc::note_restamp(const std::function<std::string()>& text,
                             const std::vector<DivergingRange<FlatStamp>>& diverging,
                             bool from_client) {
  if (!doc_->txn()->before.empty()) {
    // The change brought structs: a state of its own.
    last_restamp_.reset();
    restamp_repeats_ = 0;
    restamp_state_answered_ = false;
    return;
  }
  if (diverging.empty()) return;
  std::string key = text();
  for (const DivergingRange<FlatStamp>& d : diverging) {
    key += '\0';
    key += std::to_string(d.start) + "," + std::to_string(d.length);
    key += d.required ? "=" + *d.required : "-";
  }
  const Hash h = Hash::of(key);
  restamp_repeats_ = last_restamp_ == h ? restamp_repeats_ + 1 : 0;
  if (restamp_repeats_) restamped_again_ = true;
  if (!restamp_repeats_) restamp_state_answered_ = false;
  last_restamp_ = h;
  // A restamp its sender may not get back goes under the set-aside id (answer_restamp_again).
  // Only a client's message has a sender to withhold it from: a relayed frame's restamp is the
  // repair that goes to everyone, under the document's own id.
  if (from_client && restamp_repeats_ >= 2 && restamp_state_answered_) set_aside_.lend(*doc_);
}

Result<void> CoeditDoc::reconcile_alike(std::span<const std::uint8_t> from, std::string_view target,
                                        std::span<const AuthorSpan> spans, bool restamp_kept) {
  reconciled_client_ = derived_client_id(target, spans, Hash::of(from));
  doc_->set_client_id(reconciled_client_);
  Result<void> done = reconcile_with(target, spans);
  if (done.ok() && restamp_kept) done = restamp_to(spans);
  // Edits from here on are this document's own.
  doc_->redraw_client_id();
  return done;
}

namespace {

// The stretches of the scanned text whose stamps differ from what the spans ask for; where a span
// names no author, the text keeps what it has.
std::vector<DivergingRange<FlatStamp>> restamped_stretches(const Scan<FlatStamp>& scan,
                                                           std::span<const AuthorSpan> spans) {
  const RunList<FlatStamp> actual = runs_of(scan);
  RunList<FlatStamp> required;
  std::size_t ia = 0;
  std::uint64_t oa = 0;
  for (const AuthorSpan& s : spans) {
    std::uint64_t left = s.len;
    while (left > 0 && ia < actual.size()) {
      const std::uint64_t piece = std::min(left, actual[ia].second - oa);
      push_run(required,
               s.actor != 0 ? FlatStamp(stamp_text(s.actor, s.session)) : actual[ia].first, piece);
      left -= piece;
      oa += piece;
      if (oa == actual[ia].second) ++ia, oa = 0;
    }
  }
  return diverging_runs(required, actual);
}

}  // namespace

bool CoeditDoc::stamped_as(std::span<const AuthorSpan> spans) const {
  crdt::Text t = content();
  const std::string current = t.to_string();
  const Scan<FlatStamp> scan = scan_runs<FlatStamp>(t, &current, raw_author, true);
  return !scan.indexable || restamped_stretches(scan, spans).empty();
}

Result<void> CoeditDoc::restamp_to(std::span<const AuthorSpan> spans) {
  rewriting();
  crdt::Text t = content();
  const std::string current = t.to_string();
  const Scan<FlatStamp> scan = scan_runs<FlatStamp>(t, &current, raw_author, true);
  if (!scan.indexable) return ok();
  const std::vector<DivergingRange<FlatStamp>> diverging = restamped_stretches(scan, spans);
  if (diverging.empty()) return ok();
  crdt::Transaction txn(*doc_);
  ByteIndexer<FlatStamp> index(scan.runs);
  // The ranges ascend: each walks on from the end of the one before.
  crdt::Text::Cursor from;
  for (const DivergingRange<FlatStamp>& d : diverging) {
    const auto start = index(d.start);
    const auto end = index(d.start + d.length);
    if (!start || !end || *end < *start) continue;
    // Formatting adds no index units, so the later ranges' indices stay valid.
    (void)t.format_from(txn, from, *start, *end - *start,
                        crdt::Attrs{attr_or_null(kAuthorKey, d.required)}, kStampOnly);
  }
  txn.commit();
  kept_.reset();
  return ok();
}

Result<void> CoeditDoc::reconcile_with(std::string_view target, std::span<const AuthorSpan> spans) {
  rewriting();
  crdt::Text t = content();
  const std::string current = t.to_string();
  if (current == target) return ok();
  // Embedded values take index units but no bytes, and the text's own removal steps over values
  // a peer put into it: byte positions of the text before map to indices through its chunks, and
  // what the write deletes is removed a chunk at a time, so those values stay where they are.
  std::vector<DocRun<FlatStamp>> chunks;
  for (DocRun<FlatStamp>& r : scan_runs<FlatStamp>(t, &current, raw_author, true).runs) {
    // Neighbouring chunks of text, whoever wrote them, are removed in one step.
    if (r.bytes > 0 && !chunks.empty() && chunks.back().bytes > 0) {
      chunks.back().bytes += r.bytes;
      chunks.back().units += r.units;
    } else {
      chunks.push_back(std::move(r));
    }
  }
  ByteIndexer<FlatStamp> index(chunks);
  // Bytes of the text before passed so far, and what the edits made so far moved the indices.
  std::uint64_t old_off = 0;
  std::int64_t moved = 0;
  auto index_at = [&](std::uint64_t byte) -> std::uint64_t {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(index(byte).value_or(0)) + moved);
  };
  crdt::Transaction txn(*doc_);
  std::size_t span = 0;
  std::uint64_t span_off = 0;
  auto advance_spans = [&](std::uint64_t n) {
    while (n > 0 && span < spans.size()) {
      const std::uint64_t piece = std::min(spans[span].len - span_off, n);
      span_off += piece;
      n -= piece;
      if (span_off == spans[span].len) ++span, span_off = 0;
    }
    // Spans of no bytes never hold the cursor.
    while (span < spans.size() && spans[span].len == 0)
      ++span;
  };
  advance_spans(0);
  struct Pending {
    std::string text;
    std::int64_t actor = 0;
    std::int64_t session = 0;
  };
  std::optional<Pending> pending;
  // Stamped insertions walk on from where the last one ended: an insertion whose authors change
  // every few characters costs one walk over the text, not one per author. Where that walk is not
  // at hand (after a removal, an unstamped insertion, or at the first edit) the edit walks from
  // `walked`, right after the last character an edit placed or kept before it: the same place a
  // walk from the text's start reaches, so a write that changes many places costs one walk over
  // the text, not one per change.
  crdt::Text::Cursor cursor;
  bool chained = false;
  crdt::Text::Cursor walked;
  auto flush = [&] {
    if (!pending) return;
    crdt::Status st;
    const std::uint64_t at = index_at(old_off);
    if (pending->actor != 0) {
      if (!chained) cursor = walked;
      st = t.insert_from(txn, cursor, at, pending->text,
                         author_attrs(pending->actor, pending->session), &walked);
      chained = true;
    } else {
      st = t.insert_placed_from(txn, walked, at, pending->text, nullptr);
      chained = false;
    }
    (void)st;  // positions come from the document's own text, so they lie inside it
    moved += static_cast<std::int64_t>(pending->text.size());
    pending.reset();
  };
  std::uint64_t new_off = 0;
  // The difference is bounded in work as within an update: past the bound the common ends (and
  // the lines both keep) stay, and the rest is deleted and inserted whole, as the outside writer's.
  for (const CharEdit& e : outside_edits(current, target)) {
    switch (e.kind) {
      case textdiff::OpKind::kEqual:
        flush();
        old_off += e.bytes;
        advance_spans(e.bytes);
        new_off += e.bytes;
        break;
      case textdiff::OpKind::kDelete: {
        flush();
        const std::uint64_t end = old_off + e.bytes;
        while (old_off < end) {
          const std::uint64_t at = index_at(old_off);
          const std::uint64_t n = std::min(end, index.chunk_end()) - old_off;
          (void)t.remove_from(txn, walked, at, n);
          moved -= static_cast<std::int64_t>(n);
          old_off += n;
        }
        chained = false;
        break;
      }
      case textdiff::OpKind::kInsert: {
        // Each character takes the author of the span it starts in: a span's stretch of the
        // insertion runs on to the end of the character its last byte starts.
        const std::uint64_t end = new_off + e.bytes;
        while (new_off < end) {
          const std::int64_t actor = span < spans.size() ? spans[span].actor : 0;
          const std::int64_t session = span < spans.size() ? spans[span].session : 0;
          std::uint64_t piece = span < spans.size()
                                    ? std::min(spans[span].len - span_off, end - new_off)
                                    : end - new_off;
          while (new_off + piece < end && !char_boundary(target, new_off + piece))
            ++piece;
          if (!pending || pending->actor != actor || pending->session != session) {
            flush();
            pending = Pending{{}, actor, session};
          }
          pending->text.append(target.substr(new_off, piece));
          advance_spans(piece);
          new_off += piece;
        }
        break;
      }
    }
  }
  flush();
  return ok();
}

}  // namespace vantrel::coedit
