// Bringing a document to a target text with its blame: the edits, and the restamps.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_detail.h"
#include "coedit/runs.h"
#include "coedit/stamps.h"

namespace vantrel::coedit {

using namespace detail;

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
