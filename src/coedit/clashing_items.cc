#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coedit/sync.h"
#include "core/text.h"
#include "platform/crdt/structs.h"

namespace vantrel::coedit {

namespace {

// The first `most` UTF-16 units of `utf8`, as a string's clocks count them, reading at most `left`
// of its bytes (less is taken off `left`); none when they do not hold that many units. Bytes that
// do not decode count as U+FFFD each, as the decoder of updates reads them.
std::optional<std::u16string> utf16_units(std::string_view utf8, std::uint64_t most,
                                          std::uint64_t& left) {
  std::u16string out;
  out.reserve(std::min<std::uint64_t>(most, utf8.size()));
  std::size_t i = 0;
  for (; i < utf8.size() && out.size() < most;) {
    if (i >= left) return std::nullopt;
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80         ? 1
                          : b >> 5 == 0x6  ? 2
                          : b >> 4 == 0xE  ? 3
                          : b >> 3 == 0x1E ? 4
                                           : 0;
    if (n == 0 || i + n > utf8.size()) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  left -= std::min<std::uint64_t>(i, left);
  return out;
}

bool surrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDFFF;
}

// Whether two strings hold the same units over `count` clocks from `a_at` and `b_at`. U+FFFD on
// one side matches half of a surrogate pair on the other: a string split between the halves of a
// pair turns both halves into it, on one peer and not on another that never split there.
bool same_units(const std::u16string& a, std::uint64_t a_at, const std::u16string& b,
                std::uint64_t b_at, std::uint64_t count) {
  if (a_at + count > a.size() || b_at + count > b.size()) return true;  // cannot tell
  for (std::uint64_t k = 0; k < count; ++k) {
    const char16_t x = a[a_at + k];
    const char16_t y = b[b_at + k];
    if (x != y && !(x == u'\uFFFD' && surrogate(y)) && !(y == u'\uFFFD' && surrogate(x)))
      return false;
  }
  return true;
}

// Whether `sent` and `held`, which overlap over the clocks [from, to), hold other content there;
// none when telling would read more than `left` bytes of their text.
std::optional<bool> differ(const crdt::Item& sent, std::optional<std::u16string>& sent_units,
                           const crdt::Item& held, std::uint64_t from, std::uint64_t to,
                           std::uint64_t& left) {
  using crdt::ContentKind;
  if (sent.content.kind != held.content.kind) return true;
  switch (sent.content.kind) {
    case ContentKind::String: {
      // The same item sent again as it is held: its bytes tell, with nothing to decode.
      if (sent.id.clock == held.id.clock && sent.len == held.len && to - from == sent.len &&
          sent.content.str.view() == held.content.str.view())
        return false;
      if (!sent_units) {
        auto units = utf16_units(sent.content.str.view(), sent.len, left);
        if (!units) return std::nullopt;
        sent_units = std::move(units);
      }
      // Only the held units up to `to`: a letter sent again beside a long run held as one item
      // reads the run's start, not all of it.
      const std::optional<std::u16string> held_units =
          utf16_units(held.content.str.view(), to - held.id.clock, left);
      if (!held_units) return std::nullopt;
      return !same_units(*sent_units, from - sent.id.clock, *held_units, from - held.id.clock,
                         to - from);
    }
    case ContentKind::Format:
      return sent.content.str.view() != held.content.str.view() ||
             *sent.content.json != *held.content.json;
    case ContentKind::Embed:
      return *sent.content.json != *held.content.json;
    default:
      return false;
  }
}

}  // namespace

Result<void> check_clashing_items(const crdt::Doc& doc, const crdt::Update& update,
                                  std::uint64_t& reading) {
  for (const auto& [client, list] : update.structs) {
    const std::uint64_t held_to = doc.state(client);
    if (held_to == 0 || list.empty() || list.front()->id.clock >= held_to) continue;
    const auto found = doc.structs().find(client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& held = found->second;
    for (const auto& sent : list) {
      if (sent->id.clock >= held_to) break;
      if (!sent->is_item() || sent->content.kind == crdt::ContentKind::Deleted) continue;
      const std::uint64_t sent_to = std::min(sent->id.clock + sent->len, held_to);
      std::optional<std::u16string> sent_units;
      std::size_t i = crdt::find_struct_index(held, sent->id.clock);
      for (; i != crdt::kNoIndex && i < held.size() && held[i]->id.clock < sent_to; ++i) {
        const crdt::Item& h = *held[i];
        if (!h.is_item() || h.content.kind == crdt::ContentKind::Deleted) continue;
        const std::uint64_t from = std::max(sent->id.clock, h.id.clock);
        const std::uint64_t to = std::min(sent_to, h.id.clock + h.len);
        const std::optional<bool> differs = differ(*sent, sent_units, h, from, to, reading);
        if (!differs) return ok();  // read as much as the message may make it read
        if (!*differs) continue;
        return VantrelError::InvalidArgument(fmt(
            "co-edit update brings text under client id {} at clocks {}..{} other than this "
            "document holds there (another connection sent other text under that client id "
            "first): nothing of the update was taken, and the client's edits there would reach "
            "no one; it must open the document afresh under a new client id and make them again",
            client, from, to - 1));
      }
    }
  }
  return ok();
}

}  // namespace vantrel::coedit
