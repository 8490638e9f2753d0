// Where one transaction changed a flat document's text. Inside an open transaction that applied a
// client's update, find_changed_window walks the text's item list around the items the
// transaction added or deleted and returns the one stretch of the text outside which the bytes,
// their stamps and the embedded values are as they were: the same bytes before it, the same tail
// after it. It reads the document only; callers hold the document's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coedit/offset_marks.h"
#include "coedit/runs.h"
#include "coedit/senders.h"
#include "coedit/stamped_text.h"
#include "coedit/stamps.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/structs.h"

namespace vantrel::coedit {

// A character of the text before the transaction and its byte offset there: the place from
// which byte offsets of items are counted, so that finding them walks only the items in between.
struct TextAnchor {
  crdt::ID id;
  std::uint64_t offset = 0;
};

struct ChangedWindow {
  std::uint64_t start = 0;     // byte offset of the window in both texts
  std::uint64_t old_len = 0;   // its bytes in the text before
  std::size_t old_embeds = 0;  // and the embedded values in it
  std::string new_text;        // its bytes after, with their stamps and embedded values
  RunList<FlatStamp> new_runs;
  std::vector<std::uint64_t> new_embeds;  // relative to start, ascending
  // Over the new bytes: the sender tag of each inserted byte (Item::sender), 0 for kept text.
  RunList<std::uint32_t> new_senders;
  // What the transaction did to the window's characters, item by item (kept_item_edits): the
  // text before and after the window is all kept.
  std::vector<CharEdit> kept;
  // An unchanged text item the window follows, and the byte offset it starts at; none when the
  // window starts the text. It anchors the next search.
  std::optional<TextAnchor> anchor;
  // That item itself (live until the transaction ends), where formatting the window may start.
  crdt::Item* left = nullptr;
  // Whether the window now holds a live author value that is neither a string nor null.
  bool odd_stamps = false;
  // Whether the window now holds a live format of a key other than the author's.
  bool other_keys = false;
  // The text items the transaction inserted, each with its byte offset relative to start.
  struct Inserted {
    crdt::ID id;
    std::uint64_t len = 0;  // in clocks
    std::uint64_t at = 0;
  };
  std::vector<Inserted> inserted;
};

// `before` names the clients the transaction added structs to, each with its clock when it began
// (crdt::Doc::Since): the items of the others were all there. `marks` (characters of the text
// before with their offsets) may gain entries when the search has to count from the start of the
// text.
// None when the change is not one local stretch (edits far apart), when the walk would grow past
// its budget, when the text holds content that is neither text nor an embedded value, or when the
// items disagree with `before_text` (the text as it stood before the transaction). Callers then
// scan the whole text.
std::optional<ChangedWindow> find_changed_window(const crdt::Doc& doc, const crdt::Type* text,
                                                 const crdt::StateVector& before,
                                                 const crdt::DeleteSet& deleted,
                                                 const StampedText& before_text,
                                                 const std::optional<TextAnchor>& anchor,
                                                 OffsetMarks& marks);

// The byte offset at which the live text item `item` starts in the text as it reads now, whose
// characters `marks` marks at their offsets there (the kept text of the document's revision):
// counted from the nearest mark to its left, leaving marks on the way as the search above does.
std::uint64_t offset_now(const crdt::Doc& doc, const crdt::Item& item, OffsetMarks& marks);

// After the window replaced its stretch, the marks behind it move with the tail and those inside
// it go; the window's anchor becomes a mark.
void move_marks(OffsetMarks& marks, const ChangedWindow& w);

// Attributes the change in `w` as the whole-text attribution does (old and new text paired on the
// kept characters, required against actual stamps), looking only at the window, outside which
// every character is kept with its stamp; inserted text takes its sender's stamp, `mine` where
// none is known, or with no `mine` (a frame another worker stamped) the stamp it reads. Returns
// the diverging ranges, byte offsets of the new text, and leaves `text` holding the new text
// (stamps as they stand, before formatting).
std::vector<DivergingRange<FlatStamp>> attribute_window(StampedText& text, const ChangedWindow& w,
                                                        const Senders& senders,
                                                        const std::string* mine);

}  // namespace vantrel::coedit
