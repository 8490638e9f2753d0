#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coedit/sync.h"
#include "core/text.h"
#include "platform/crdt/structs.h"

namespace vantrel::coedit {

namespace {

// The UTF-16 units [from, from + count) of `utf8`, a string of `units` units as a string's clocks
// count them, reading at most `left` of its bytes (what is read is taken off `left`); none when
// telling would read more, fewer when it does not hold them all. Bytes that do not decode count as
// U+FFFD each, as the decoder of updates reads them. A string of as many bytes as units holds no
// character of more than one byte, so its units are read where they stand, whatever comes before
// them: a long run is not read from its start.
std::optional<std::u16string> utf16_units(std::string_view utf8, std::uint64_t units,
                                          std::uint64_t from, std::uint64_t count,
                                          std::uint64_t& left) {
  std::u16string out;
  if (from + count > units) return out;
  if (utf8.size() == units) {
    if (count > left) return std::nullopt;
    left -= count;
    out.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto b = static_cast<unsigned char>(utf8[from + k]);
      out.push_back(b < 0x80 ? char16_t(b) : u'\uFFFD');
    }
    return out;
  }
  out.reserve(std::min<std::uint64_t>(count, utf8.size()));
  std::uint64_t at = 0;  // units before byte i
  std::size_t i = 0;
  const auto keep = [&](char16_t u) {
    if (at >= from && at < from + count) out.push_back(u);
    ++at;
  };
  for (; i < utf8.size() && at < from + count;) {
    if (i >= left) return std::nullopt;
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80         ? 1
                          : b >> 5 == 0x6  ? 2
                          : b >> 4 == 0xE  ? 3
                          : b >> 3 == 0x1E ? 4
                                           : 0;
    if (n == 0 || i + n > utf8.size()) {
      keep(u'\uFFFD');
      ++i;
      continue;
    }
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      keep(static_cast<char16_t>(0xD800 + (cp >> 10)));
      keep(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      keep(static_cast<char16_t>(cp));
    }
    i += n;
  }
  left -= std::min<std::uint64_t>(i, left);
  return out;
}

bool surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDFFF;
}

// Whether two runs of units are the same. U+FFFD on one side matches half of a surrogate pair on
// the other: a string split between the halves of a pair turns both halves into it, on one peer
// and not on another that never split there.
bool same_units(const std::u16string& a, const std::u16string& b) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    const char16_t x = a[k];
    const char16_t y = b[k];
    if (x != y && !(x == u'\uFFFD' && surrogate(y)) && !(y == u'\uFFFD' && surrogate(x)))
      return false;
  }
  return true;
}

// Whether an embed or a format value is the same on both sides: compared as values, since a
// client encodes what it holds its own way (a number another client wrote "2.0" it writes "2"),
// by its JSON text where either was not read as one.
bool same_value(const crdt::Item& sent, const crdt::Item& held) {
  if (sent.content.values.size() == 1 && held.content.values.size() == 1)
    return sent.content.values.front() == held.content.values.front();
  return *sent.content.json == *held.content.json;
}

// Whether `sent` and `held`, which overlap over the clocks [from, to), hold other content there;
// none when telling would read more than `left` bytes of their text. Only the overlap is read
// where it can be found without reading what comes before it.
std::optional<bool> differ(const crdt::Item& sent, const crdt::Item& held, std::uint64_t from,
                           std::uint64_t to, std::uint64_t& left) {
  using crdt::ContentKind;
  if (sent.content.kind != held.content.kind) return true;
  switch (sent.content.kind) {
    case ContentKind::String: {
      // The same item sent again as it is held: its bytes tell, with nothing to decode.
      if (sent.id.clock == held.id.clock && sent.len == held.len && to - from == sent.len &&
          sent.content.str.view() == held.content.str.view())
        return false;
      const auto sent_units =
          utf16_units(sent.content.str.view(), sent.len, from - sent.id.clock, to - from, left);
      if (!sent_units) return std::nullopt;
      const auto held_units =
          utf16_units(held.content.str.view(), held.len, from - held.id.clock, to - from, left);
      if (!held_units) return std::nullopt;
      if (sent_units->size() != to - from || held_units->size() != to - from)
        return false;  // cannot tell
      return !same_units(*sent_units, *held_units);
    }
    case ContentKind::Format:
      return sent.content.str.view() != held.content.str.view() || !same_value(sent, held);
    case ContentKind::Embed:
      return !same_value(sent, held);
    default:
      return false;
  }
}

}  // namespace

void find_clashing_items(const crdt::Doc& doc, const crdt::Update& update, std::uint64_t& reading,
                         std::vector<ClashingItems>& found) {
  for (const auto& [client, list] : update.structs) {
    const std::uint64_t held_to = doc.state(client);
    if (held_to == 0 || list.empty() || list.front()->id.clock >= held_to) continue;
    const auto at = doc.structs().find(client);
    if (at == doc.structs().end()) continue;
    const crdt::ClientStructs& held = at->second;
    std::optional<ClashingItems> clash;
    for (const auto& sent : list) {
      if (sent->id.clock >= held_to) break;
      if (!sent->is_item() || sent->content.kind == crdt::ContentKind::Deleted) continue;
      const std::uint64_t sent_to = std::min(sent->id.clock + sent->len, held_to);
      std::size_t i = crdt::find_struct_index(held, sent->id.clock);
      for (; i != crdt::kNoIndex && i < held.size() && held[i]->id.clock < sent_to; ++i) {
        const crdt::Item& h = *held[i];
        if (!h.is_item() || h.content.kind == crdt::ContentKind::Deleted) continue;
        const std::uint64_t from = std::max(sent->id.clock, h.id.clock);
        const std::uint64_t to = std::min(sent_to, h.id.clock + h.len);
        const std::optional<bool> differs = differ(*sent, h, from, to, reading);
        if (!differs) {  // read as much as the message may make it read
          if (clash) found.push_back(*clash);
          return;
        }
        if (!*differs) continue;
        if (!clash) clash = ClashingItems{client, from, to - 1};
        clash->first = std::min(clash->first, from);
        clash->last = std::max(clash->last, to - 1);
      }
    }
    if (clash) found.push_back(*clash);
  }
}

Result<void> check_clashing_items(const crdt::Doc& doc, const crdt::Update& update,
                                  std::uint64_t& reading) {
  std::vector<ClashingItems> found;
  find_clashing_items(doc, update, reading, found);
  if (found.empty()) return ok();
  const ClashingItems& c = found.front();
  return VantrelError::InvalidArgument(
      fmt("co-edit update brings text under client id {} at clocks {}..{} other than this "
          "document holds there (another connection sent other text under that client id "
          "first): nothing of the update was taken, and the client's edits there would reach "
          "no one; it must open the document afresh under a new client id and make them again",
          c.client, c.first, c.last));
}

}  // namespace vantrel::coedit
