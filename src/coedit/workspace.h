// The workspace side of flat co-editing documents: the conversion of a file's blame into author
// spans, and the engine operations that load, open and checkpoint documents (declared with Fs in
// core/engine.h, defined in workspace.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/registered_senders.h"
#include "core/blame.h"
#include "core/bytes.h"
#include "core/engine.h"

namespace vantrel::coedit {

// Author spans covering `text`, from blame ranges in any order: each character goes to the range
// (sorted stably by start) that covers its first byte, the first of overlapping ranges keeping
// every position up to its own end; gaps go to the default author. Spans never split a character.
std::vector<AuthorSpan> blame_to_spans(std::string_view text, std::vector<BlameRange> ranges,
                                       std::int64_t default_actor,
                                       std::optional<std::int64_t> default_session);

// The content hash the engine gives a body when it stores it (none for an empty body), computed
// without storing anything.
std::optional<Hash> content_address(const Bytes& body);

// The runs with every run whose actor is not registered given to ctx's actor and session instead,
// with a warning per such actor; no unregistered id is stored. ctx's actor must be registered.
Result<std::vector<attribution::BlameRun>> registered_runs(const Fs& fs, const WriteCtx& ctx,
                                                           std::string_view path,
                                                           std::vector<attribution::BlameRun> runs);

// Where a call of `fs` for `path` acts: its store, its workspace, and the path as the engine reads
// it. One read of the store's registry id (drawn the first time it is asked for).
Result<OpenedOn> place_of(const Fs& fs, std::string_view path);

// Where a call of `fs` for `path` acts; refused (InvalidArgument, nothing done) when a document
// opened on another path, in another workspace or in another store is handed to it. A document
// made in memory (none) is refused nowhere: it takes the place of its first landing.
Result<OpenedOn> ensure_opened_on(const Fs& fs, std::string_view path,
                                  const std::optional<OpenedOn>& on);

// A document as the workspace hands it out: opened on `at` (read before the open keeps anything),
// and taking messages only under an actor the workspace registered.
template <class Doc>
Doc handed_out(const Fs& fs, OpenedOn at, Doc doc) {
  doc.set_opened_on(std::move(at));
  doc.set_senders(
      RegisteredSenders([fs](const WriteCtx& ctx) { return fs.ensure_registered(ctx); }));
  return doc;
}

// The refusal of a file that is not UTF-8 text where a document of it would be opened or loaded:
// co-editing holds text only, and is refused before anyone types.
VantrelError not_utf8_text(std::string_view path);

// The conflict a checkpoint raises when the file was written outside the session and cannot be
// merged, with one of the reasons below.
VantrelError out_of_band_conflict(std::string_view path, std::string_view reason);
inline constexpr std::string_view kReasonRemoved = "the file was removed";
inline constexpr std::string_view kReasonNotText =
    "it is no longer valid UTF-8 and cannot be merged as text";
inline constexpr std::string_view kReasonSidecarGone =
    "its CRDT sidecar is gone, leaving no common base to merge from";
inline constexpr std::string_view kReasonSidecarUnreadable = "its CRDT sidecar is unreadable";
inline constexpr std::string_view kReasonMadeApart =
    "the file's co-editing history came in from another branch, where this document's typing "
    "cannot be placed";

}  // namespace vantrel::coedit
