// Where the host's own edits and the repairs of stamps land in a flat document's text: the
// place of a byte offset (the item it falls in, the index and every attribute in force there),
// found by a walk from the text's start, or from the nearest mark of the kept text (the stamped
// text attribution keeps, offset_marks.h) where the stamps tell every attribute in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "coedit/offset_marks.h"
#include "coedit/stamped_text.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit::detail {

// Where an insert at byte `pos` goes, with the attributes in force there (an insert with its own
// attributes takes each off before its text and puts it back after).
struct InsertPlace {
  std::uint64_t index = 0;
  std::uint64_t formats = 0;
  std::uint64_t format_memory = 0;  // what their values take
  // Where the text's own walk to `index` may start: right after the last character before it,
  // with every attribute in force there, in the order the walk would hold them.
  crdt::Text::Cursor cursor;
};

// Characters between the marks a walk for a place leaves behind it (as the search of a changed
// window leaves them).
inline constexpr std::size_t kPlaceMarkGap = 32;

// The place of byte `pos`, walking from the text's start; none past the end. With `marks` (of the
// text as it reads now), every so many characters walked are marked. `walked`, when given, counts
// the items walked.
std::optional<InsertPlace> insert_place(const crdt::Doc& doc, const crdt::Text& t,
                                        std::uint64_t pos, OffsetMarks* marks = nullptr,
                                        std::uint64_t* walked = nullptr);

// Where a walk for byte `pos` may start instead of the text's start: right after the text item a
// mark holds that ends at or before `pos`.
struct WalkStart {
  const crdt::Item* from = nullptr;  // the first item to walk
  std::uint64_t bytes = 0;           // bytes and index units before it
  std::uint64_t units = 0;
  // Right after the item the mark holds, with every attribute in force there.
  crdt::Text::Cursor cursor;
};

// The start nearest `pos`, for a text whose only attribute is the author's stamp, none of it other
// than a string or null, kept as `kept` with `marks`: the stamp in force is the one the kept text
// gives the mark's item. None where no mark serves (the caller walks from the start) or past the
// end.
std::optional<WalkStart> walk_start_near(const crdt::Doc& doc, const crdt::Text& t,
                                         const StampedText& kept, const OffsetMarks& marks,
                                         std::uint64_t pos);

// insert_place() going on from walk_start_near() where it serves (none where it does not, or past
// the end).
std::optional<InsertPlace> insert_place_near(const crdt::Doc& doc, const crdt::Text& t,
                                             const StampedText& kept, OffsetMarks& marks,
                                             std::uint64_t pos, std::uint64_t& walked);

// Which formats `text` holds: a live author value that is neither a string nor null, a live
// format of another key.
struct FormatKinds {
  bool odd_stamps = false;
  bool other_keys = false;
};
FormatKinds format_kinds(const crdt::Type& text);

}  // namespace vantrel::coedit::detail
