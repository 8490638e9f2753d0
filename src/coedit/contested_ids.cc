#include "coedit/contested_ids.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"

namespace vantrel::coedit {

namespace {

// The client whose content `s` names the author of, and the stamp it names: a text's opening
// stamp format stands right before the text it stamps (the closing one, after it, puts back the
// stamp in force there, someone else's), an element's author is an attribute of the element.
std::optional<std::pair<std::uint64_t, const std::string*>> names_author(const crdt::Item& s) {
  std::optional<std::uint64_t> client;
  if (detail::is_stamp_format(s) && s.right_origin) {
    client = s.right_origin->client;
  } else if (s.is_item() && s.content.kind == crdt::ContentKind::Any && s.parent_sub &&
             *s.parent_sub == kAuthorKey) {
    // As sent (not integrated yet), or as the document holds it.
    if (s.wire_parent == crdt::Item::WireParent::Id)
      client = s.wire_parent_id.client;
    else if (s.parent && s.parent->item)
      client = s.parent->item->id.client;
  }
  if (!client || *client >= kServerClientIdFloor || s.content.values.empty() ||
      !s.content.values.front().is_string())
    return std::nullopt;
  return std::pair{*client, &s.content.values.front().as_string()};
}

// The actor of a stamp a worker writes; 0 for any other value.
std::int64_t stamp_actor(const std::string& stamp) {
  const auto [actor, session] = parse_author(stamp);
  return actor != 0 && stamp == stamp_text(actor, session) ? actor : 0;
}

// By client, the one actor the stamps among `structs` (a client's list of structs each) name for
// its text; 0 where they name more than one. Stamps mostly repeat one value: each is read once.
template <typename Structs>
std::unordered_map<std::uint64_t, std::int64_t> named_actors(const Structs& structs) {
  std::unordered_map<std::uint64_t, std::int64_t> actors;
  std::unordered_map<std::string_view, std::int64_t> read;
  for (const auto& [client, list] : structs)
    for (const auto& s : list) {
      if (s->deleted) continue;
      const auto named = names_author(*s);
      if (!named) continue;
      const auto [known, unread] = read.try_emplace(*named->second, 0);
      if (unread) known->second = stamp_actor(*named->second);
      if (known->second == 0) continue;
      const auto [at, fresh] = actors.try_emplace(named->first, known->second);
      if (!fresh && at->second != known->second) at->second = 0;
    }
  return actors;
}

}  // namespace

void ContestedIds::note_client(const crdt::Doc& doc, std::uint64_t client,
                               const crdt::ClientStructs& list, std::int64_t actor) {
  if (client >= kServerClientIdFloor || list.empty() || contested_.contains(client)) return;
  const std::uint64_t held = doc.state(client);
  if (list.back()->id.clock + list.back()->len <= held) return;  // nothing new
  // Structs that wait, under an id the document holds nothing of, take memory the document
  // charges as they wait; the note of who sent them is kept for a few such ids only.
  const bool waits = held == 0 && list.front()->id.clock > 0 && !first_.contains(client);
  if (waits && waiting_ >= kMostWaiting) return;
  waiting_ += waits;
  const auto [at, fresh] = first_.try_emplace(client, actor);
  if (actor == 0) return;
  if (fresh ? held > 0 : (at->second != 0 && at->second != actor))
    contested_.insert(client);
  else
    at->second = actor;
}

void ContestedIds::note(const crdt::Doc& doc, const crdt::Update& update, std::int64_t actor) {
  for (const auto& [client, list] : update.structs)
    note_client(doc, client, list, actor);
}

void ContestedIds::note_held(const crdt::Doc& doc) {
  for (const auto& [client, actor] : named_actors(doc.structs())) {
    if (actor == 0)
      contested_.insert(client);
    else
      first_.try_emplace(client, actor);
  }
}

void ContestedIds::note_relayed(const crdt::Doc& doc, const std::vector<crdt::Update>& updates) {
  for (const crdt::Update& u : updates) {
    // A frame naming none, or more than one, says nothing.
    const auto actors = named_actors(u.structs);
    for (const auto& [client, list] : u.structs) {
      const auto at = actors.find(client);
      note_client(doc, client, list, at == actors.end() ? 0 : at->second);
    }
  }
}

}  // namespace vantrel::coedit
