// Author stamps: the formatting attribute "a" that every run of co-edited text carries, naming the
// actor and session that wrote it as "{actor},{session}" (session 0 without one). Only the server
// writes it; whatever a client sends in it is re-derived. Plain functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records.h"
#include "platform/crdt/any.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {

inline constexpr std::string_view kAuthorKey = "a";
inline constexpr std::string_view kContentName = "content";

// Where the server's own client ids start: above every 32-bit id editors draw. Two inserts made
// at one place at once are ordered by client id, lowest first, so a stamp the server writes
// before a client's text then stays just before that text, past whatever another worker's clients
// typed at the same place meanwhile, instead of bracketing their text too.
inline constexpr std::uint64_t kServerClientIdFloor = std::uint64_t{1} << 32;

// How the server formats stamps: it deletes no format item. A stamp another worker wrote at the
// same time may be what text typed beside it rests on; deleting it as redundant where this worker
// stands would hand that text to whichever stamp comes before.
inline constexpr crdt::Text::FormatRemoves kStampOnly = crdt::Text::FormatRemoves::None;

// The stamp of one run of flat text: absent, or the attribute's text as it stands (unparsed, so a
// forged or malformed stamp is still seen as different from the right one).
using FlatStamp = std::optional<std::string>;

// "{actor},{session}", the session 0 without one; the tool call is not part of a stamp.
std::string stamp_text(std::int64_t actor, std::int64_t session);
std::string stamp_text(const WriteCtx& ctx);

// The attribute map that stamps text with the context: exactly {"a": stamp}.
crdt::Attrs author_attrs(const WriteCtx& ctx);
crdt::Attrs author_attrs(std::int64_t actor, std::int64_t session);

// A stamp text read back as (actor, session): pieces split at commas, each a strict signed decimal
// 64-bit integer (optional sign, digits only); an unreadable actor gives 0, an unreadable or
// missing session 0, further pieces are ignored. Actor 0 means no author.
std::pair<std::int64_t, std::int64_t> parse_author(std::string_view text);

// Who a document charges for what a message of the sender stamped `stamp` makes it do
// (crdt::WorkBudget::payer): its actor, whichever of the actor's sessions sent it, since a
// session costs an actor nothing to open.
std::uint64_t payer_of(std::string_view stamp);

// One attribute of a chunk of formatted content: present only when it holds a string.
std::optional<std::string> raw_attr(const crdt::Attrs& attrs, std::string_view key);
inline FlatStamp raw_author(const crdt::Attrs& attrs) {
  return raw_attr(attrs, kAuthorKey);
}

// One entry of a formatting call: the string when given, else null, which removes the attribute.
std::pair<std::string, crdt::Any> attr_or_null(std::string_view key,
                                               const std::optional<std::string>& value);

// The bytes of the first `clocks` clocks (UTF-16 units) of a piece of text.
std::uint64_t bytes_of_clocks(std::string_view text, std::uint64_t clocks);

}  // namespace vantrel::coedit
