// The attribution of client updates: the stamps their text takes, and the notes kept of it.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coedit/changed_window.h"
#include "coedit/coedit.h"
#include "coedit/kept_items.h"
#include "coedit/runs.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "coedit/text_places.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

using namespace detail;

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

}  // namespace vantrel::coedit
