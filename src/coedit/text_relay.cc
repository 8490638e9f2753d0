// The relay's road into a text document: frames other workers published, the text of this
// worker's clients they release, vouch for or stamp over, and the repairs that give such text back
// its stamps.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/senders.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "coedit/sync.h"
#include "coedit/tidied_stamps.h"
#include "coedit/typed_text.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

using namespace detail;

namespace {

// Whether text a merge of a plain write brought reads, once a frame is applied, a stamp a worker
// put on it for the client that sent it there (a format of a server client), and not one a merge
// of a write put there (a format of the merge's derived client): the frame's worker took the text
// from a client; otherwise it took in a landing holding it, and the stamps the writes left stand.
bool read_as_sent(const crdt::Doc& doc, const FirstTakes::Take& t) {
  const auto found = doc.structs().find(t.client);
  if (found == doc.structs().end()) return false;
  const crdt::ClientStructs& list = found->second;
  for (std::size_t i = crdt::find_struct_index(list, t.clock);
       i != crdt::kNoIndex && i < list.size() && list[i]->id.clock < t.clock + t.len; ++i) {
    const crdt::Item& it = *list[i];
    if (!it.is_item() || it.deleted) continue;
    const crdt::Item* format = stamp_format_before(it, kNearStamp);
    if (format && format->id.client >= kServerClientIdFloor) return true;
  }
  return false;
}

}  // namespace

Result<crdt::Bytes> CoeditDoc::relayed_own(std::span<const std::uint8_t> frame, std::int64_t seq) {
  told_own_ = true;
  VANTREL_TRY_ASSIGN(std::vector<crdt::Update> updates, decode_relayed(frame));
  // A worker started again under its old name is handed back what its life before this one
  // published: the document, opened from what landed, may lack it, and takes it as any worker's.
  if (brings_news(*doc_, updates)) {
    // No place: the notes of a life that is over say nothing of what this document applied.
    // Its clients, which joined it since, lack the frame as well.
    VANTREL_TRY_ASSIGN(const crdt::Bytes repair, apply_relayed(frame));
    return joined_frames(frame, repair);
  }
  if (!awaits_own_frames(first_takes_, unsent_, *tidied_) && left_held_.empty() &&
      early_mends_.empty())
    return crdt::Bytes{};
  // This worker published the text first, as it reads.
  std::erase_if(left_held_, [&](const OwnStamped& o) {
    return carried(updates, o.client, o.clock, o.len) != nullptr;
  });
  own_frame_published(*doc_, seq, updates, first_takes_, *tidied_, unsent_);
  // Text mended while its take had not come back: the take came back first, and the mend stands.
  std::erase_if(early_mends_, [&](const EarlyMend& e) {
    return !first_takes_.pending(e.text.client, e.text.clock, e.text.len);
  });
  return crdt::Bytes{};
}

Result<crdt::Bytes> CoeditDoc::apply_relayed(std::span<const std::uint8_t> frame,
                                             const RelayPlace* place) {
  VANTREL_TRY_ASSIGN(std::vector<crdt::Update> updates, decode_relayed(frame));
  contested_.note_relayed(*doc_, updates);
  note_rewritten();
  // Text this worker published first that the frame's worker took from a client of its own
  // afterwards: it goes back to the sender it was first taken from.
  const std::vector<FirstTakes::Take> taken_again =
      first_takes_.taken_again(place, updates, doc_->client_id());
  std::vector<OwnStamped> senders_first = first_brought_as_senders(updates);
  // The text the frame brings, and where each of its clients stood before it: looked at once
  // applied, when a stamp it may have read was tidied away here.
  std::vector<OwnStamped> brought;
  std::unordered_map<std::uint64_t, std::uint64_t> stood;
  if (place && !tidied_->empty())
    for (const crdt::Update& u : updates)
      tidied_->deleted_by(u.ds, place->origin);
  // A mark of 0 says nothing: a worker that opened a landed state whose notes were already pruned
  // holds what they brought while it has applied none, so its mark can be below what it saw. Its
  // frames are taken as frames without a mark (a repair may be lost, never text moved off its
  // typist).
  if (place && place->applied && *place->applied > 0 && !tidied_->empty())
    for (const crdt::Update& u : updates)
      for (const auto& [client, list] : u.structs) {
        stood.emplace(client, doc_->state(client));
        for (const auto& st : list)
          if (st->is_item() && st->content.kind == crdt::ContentKind::String)
            brought.push_back({client, st->id.clock, st->len, {}});
      }
  std::vector<OwnStamped> mend;
  if (const std::uint64_t own = doc_->client_id(); !claims_.empty())
    for (const crdt::Update& u : updates)
      if (const auto mine = u.structs.find(own); mine != u.structs.end() && !mine->second.empty())
        own_carried_back_ =
            std::max(own_carried_back_, mine->second.back()->id.clock + mine->second.back()->len);
  for (Claim& c : vouched_claims(updates, place))
    mend.push_back(std::move(c.text));
  // A frame that brings text its client sent here too was made with that text in view: the
  // stamps it gives it are its worker's word, as they are for every text it brings.
  std::erase_if(own_stamped_, [&](const OwnStamped& o) {
    return carried(updates, o.client, o.clock, o.len) != nullptr;
  });
  // Only a stamp put in or taken out moves text off its stamp: a frame of typing alone (most of
  // them) leaves every note as it was, and is not made to look at each.
  bool may_move = !own_stamped_.empty() && doc_->has_pending();
  for (const crdt::Update& u : updates) {
    if (may_move || own_stamped_.empty()) break;
    may_move = !u.ds.empty();
    for (auto c = u.structs.begin(); c != u.structs.end() && !may_move; ++c)
      for (const auto& st : c->second)
        if (is_stamp_format(*st)) {
          may_move = true;
          break;
        }
  }
  const HeldRelease released(*doc_, senders_, updates);
  unsent_.landed = {};
  // Likewise for text typed here: a frame that carries it (a host's state, published after it
  // took in a plain write or an acceptance) was made with it in view, and its stamps stand.
  if (!typed_.empty())
    for (const crdt::Update& u : updates)
      for (const auto& [client, list] : u.structs)
        for (const auto& st : list)
          typed_.forget(client, st->id.clock, st->len);
  // Text mended while this worker's take of it had not come back, that another worker's frame
  // brings first: that worker had it first, and its stamps go back.
  std::vector<OwnStamped> unmend;
  std::optional<GivenStamps> given;
  std::erase_if(early_mends_, [&](const EarlyMend& e) {
    if (!carried(updates, e.text.client, e.text.clock, e.text.len)) return false;
    if (!given) given = given_stamps(updates);
    unmended(e, *given, place, unmend);
    return true;
  });
  // The stamp formats the frame brings, and where its clients stood: a stamp its worker put back
  // after its own client's text may now stand in front of text typed here.
  std::vector<crdt::ID> formats;
  std::unordered_map<std::uint64_t, std::uint64_t> typed_stood;
  if (!typed_.empty())
    for (const crdt::Update& u : updates)
      for (const auto& [client, list] : u.structs) {
        typed_stood.emplace(client, doc_->state(client));
        for (const auto& st : list)
          if (is_stamp_format(*st)) formats.push_back(st->id);
      }
  // A stamp the frame deletes hands the text after it to the stamp before it, which the frame's
  // worker may have seen elsewhere than here. What the live ones read is kept: rewritten text
  // after one read it before the frame.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<std::string>> deleted_stamps;
  if (!typed_.empty())
    for (const crdt::Update& u : updates)
      for (const auto& [client, ranges] : u.ds.clients)
        for (const crdt::DeleteRange& r : ranges)
          for (std::uint64_t c = r.clock; c < r.clock + r.len;) {
            formats.push_back(crdt::ID{client, c});
            // One start per struct is enough; the walk finds the struct holding the clock.
            const auto found = doc_->structs().find(client);
            const std::size_t i = found == doc_->structs().end()
                                      ? crdt::kNoIndex
                                      : crdt::find_struct_index(found->second, c);
            if (i == crdt::kNoIndex) break;
            const crdt::Item& st = *found->second[i];
            if (is_stamp_format(st) && !st.deleted)
              deleted_stamps.emplace(std::pair{client, st.id.clock}, format_stamp(st));
            c = st.id.clock + st.len;
          }
  const std::uint64_t own = doc_->client_id();
  const std::uint64_t own_from = doc_->state(own);
  static constexpr std::string_view kStampKeys[] = {kAuthorKey};
  crdt::Bytes repair;
  // What a restamp repair carried, kept for the next broadcast once the mend is written.
  Unsent restamp_carried;
  if (place)
    tidied_->by_relayed(*place);
  else
    tidied_->by_unknown();
  Result<void> applied = [&]() -> Result<void> {
    if (deletes_live_format(*doc_, updates, kStampKeys)) {
      VANTREL_TRY_ASSIGN(repair, relayed_restamped(std::move(updates), restamp_carried));
      return ok();
    }
    return apply_relayed_as_stamped(std::move(updates));
  }();
  // Counts the frame's seq as applied; what follows (the mend) is this document's own edit.
  tidied_->by_own_clients();
  tidied_->by_unknown();
  VANTREL_TRY(std::move(applied));
  const Unsent::Landed landed = std::exchange(unsent_.landed, {});
  auto reads = [](const crdt::Item& it) -> std::optional<std::string> {
    const crdt::Item* format = stamp_format_before(it, kNearStamp);
    return format ? format_stamp(*format) : std::nullopt;
  };
  std::set<std::uint64_t> left_as_read;
  released.for_each(
      reads,
      [&](const crdt::Item& it, const std::string& stamp) {
        if (it.content.kind != crdt::ContentKind::String) return;
        mend.push_back({it.id.client, it.id.clock, it.len, stamp});
      },
      [&](const crdt::Item& it, const std::string& sender) {
        if (it.content.kind != crdt::ContentKind::String) return;
        left_as_read.insert(it.id.client);
        left_held_.push_back({it.id.client, it.id.clock, it.len, sender});
      });
  bound_notes(left_held_, kMaxClaims);
  if (!brought.empty()) tidied_->lost_stamps(*doc_, *place, brought, stood, mend);
  for (const FirstTakes::Take& t : taken_again)
    if (!t.written || read_as_sent(*doc_, t)) mend.push_back({t.client, t.clock, t.len, t.stamp});
  for (OwnStamped& o : senders_first)
    mend.push_back(std::move(o));
  for (OwnStamped& o : unmend)
    mend.push_back(std::move(o));
  if (!typed_.empty()) {
    // The restamp this document made of the text it held pairs a run of one letter by the text
    // alone, and may give a letter typed here the stamp its neighbour reads: its own stamps are
    // looked behind too.
    const std::uint64_t now = doc_->client_id();
    const auto mine = doc_->structs().find(now);
    if (mine != doc_->structs().end())
      for (std::size_t i = crdt::find_struct_index(mine->second, now == own ? own_from : 0);
           i < mine->second.size(); ++i)
        if (is_stamp_format(*mine->second[i])) formats.push_back(mine->second[i]->id);
  }
  // What rewritten text read before the frame: the nearest stamp before it that was in force
  // then (not one the frame or this document put in since; one the frame deleted).
  const std::uint64_t now = doc_->client_id();
  auto is_new = [&](const crdt::ID& id) {
    if (id.client == now) return id.clock >= (now == own ? own_from : 0);
    const auto s = typed_stood.find(id.client);
    return s != typed_stood.end() && id.clock >= s->second;
  };
  auto before = [&](const crdt::Item& it) -> std::optional<std::string> {
    int steps = 0;
    for (const crdt::Item* f = it.left; f && ++steps <= kNearStamp; f = f->left) {
      if (const auto d = deleted_stamps.find({f->id.client, f->id.clock});
          d != deleted_stamps.end())
        return worker_stamp(d->second);
      if (f->deleted || !is_stamp_format(*f) || is_new(f->id)) continue;
      return worker_stamp(format_stamp(*f));
    }
    return std::nullopt;
  };
  // A host that relays with places hands its own notes back (the frames before its first one
  // come before it knows that it does); one without never tells, and nothing waits for it.
  if (!formats.empty())
    moved_typed(formats, typed_stood, before,
                place ? std::optional<std::string>(place->origin)
                      : (told_own_ ? std::optional<std::string>("") : std::nullopt),
                mend);
  if (may_move)
    for (OwnStamped& o : moved_own_stamps())
      mend.push_back(std::move(o));
  Result<crdt::Bytes> mended = mend.empty() ? std::move(repair)
                                            : with_mend(*doc_, unsent_, std::move(repair),
                                                        [&] { return mend_stamps(mend); });
  keep_unsent(unsent_, restamp_carried);
  VANTREL_TRY_ASSIGN(repair, std::move(mended));
  // A repair carries what the frame landed already, as every update this document writes
  // carries its unsent.
  if (!repair.empty()) return repair;
  return landed_unsent(*doc_, landed, left_as_read);
}

std::vector<CoeditDoc::OwnStamped> CoeditDoc::first_brought_as_senders(
    const std::vector<crdt::Update>& updates) {
  std::vector<OwnStamped> out;
  if (left_held_.empty()) return out;
  std::erase_if(left_held_, [&](const OwnStamped& o) {
    if (!carried(updates, o.client, o.clock, o.len)) return false;
    for (const crdt::Update& u : updates)
      for (const auto& [client, list] : u.structs)
        for (const auto& st : list) {
          if (!is_stamp_format(*st) || !st->right_origin) continue;
          const crdt::ID& at = *st->right_origin;
          if (at.client != o.client || at.clock < o.clock || at.clock >= o.clock + o.len) continue;
          if (format_stamp(*st) == o.stamp)
            out.push_back({o.client, at.clock, o.clock + o.len - at.clock, o.stamp});
        }
    return true;
  });
  return out;
}

void CoeditDoc::moved_typed(const std::vector<crdt::ID>& formats,
                            const std::unordered_map<std::uint64_t, std::uint64_t>& stood,
                            const TypedText::Before& before,
                            const std::optional<std::string>& undo_by,
                            std::vector<OwnStamped>& mend) {
  auto is_brought = [&](const crdt::Item& it) {
    const auto s = stood.find(it.id.client);
    return s != stood.end() && it.id.clock >= s->second;
  };
  for (const crdt::ID& id : formats) {
    const auto found = doc_->structs().find(id.client);
    if (found == doc_->structs().end()) continue;
    const std::size_t i = crdt::find_struct_index(found->second, id.clock);
    if (i == crdt::kNoIndex) continue;
    const crdt::Item& f = *found->second[i];
    if (!is_stamp_format(f)) continue;
    // A deleted stamp's text reads the live stamp before it (none near: left as it reads).
    const crdt::Item* in_force = f.deleted ? stamp_format_before(f, kNearStamp) : &f;
    if (!in_force) continue;
    const std::optional<std::string> reads = format_stamp(*in_force);
    // Every live character up to the next live stamp reads this one. The walk looks a short way
    // past the last text it found moved: a long run typed here, among deleted items, is mended
    // whole (what the mend costs anyway), and text of others stops it soon.
    int steps = 0;
    for (const crdt::Item* it = f.right; it && ++steps <= kNearStamp; it = it->right) {
      if (!it->is_item() || it->deleted) continue;
      if (is_stamp_format(*it)) break;
      if (it->content.kind != crdt::ContentKind::String || is_brought(*it)) continue;
      for (TypedText::Stretch& t : typed_.moved(*it, reads, before)) {
        steps = 0;
        OwnStamped o{it->id.client, t.clock, t.len, std::move(t.stamp)};
        // Another worker published earlier text of this client before this worker's take of it
        // came back (a user carries the client's text here), and this worker's own frame of this
        // text has not come back either: another worker's frame of it may stand before it in the
        // relay, and then that worker's stamps are the text's, whatever a frame of its earlier
        // text put in front of it here. It is mended now, so that the mend is out whatever
        // becomes of this worker, and the stamp it reads now is noted: it goes back if another
        // worker's frame brings the text first.
        if (undo_by && first_takes_.carried_here(o.client) &&
            first_takes_.pending(o.client, o.clock, o.len))
          if (const std::optional<std::string> was = worker_stamp(reads))
            early_mends_.push_back({{o.client, o.clock, o.len, *was}, *undo_by});
        mend.push_back(std::move(o));
      }
    }
  }
  bound_notes(early_mends_, kMaxOwnStamped);
}

CoeditDoc::GivenStamps CoeditDoc::given_stamps(const std::vector<crdt::Update>& updates) {
  GivenStamps out;
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs)
      for (const auto& st : list)
        if (is_stamp_format(*st) && st->right_origin)
          out[{st->right_origin->client, st->right_origin->clock}] =
              worker_stamp(format_stamp(*st));
  return out;
}

void CoeditDoc::unmended(const EarlyMend& e, const GivenStamps& given, const RelayPlace* place,
                         std::vector<OwnStamped>& mend) {
  const OwnStamped& o = e.text;
  const bool same = (place ? place->origin : std::string()) == e.moved_by;
  std::uint64_t from = o.clock;
  const std::optional<std::string>* by_frame = nullptr;
  auto piece = [&](std::uint64_t to) {
    if (to <= from) return;
    if (by_frame) {
      if (*by_frame) mend.push_back({o.client, from, to - from, **by_frame});
    } else if (same) {
      mend.push_back({o.client, from, to - from, o.stamp});
    }
  };
  // Where the frame's worker stamped a part of the text as it took it from a client: from there
  // on, to the next such stamp.
  for (auto it = given.lower_bound({o.client, o.clock});
       it != given.end() && it->first < std::pair{o.client, o.clock + o.len}; ++it) {
    piece(it->first.second);
    from = it->first.second;
    by_frame = &it->second;
  }
  piece(o.clock + o.len);
}

void CoeditDoc::note_brought_stamps(const std::string& mine, const std::vector<OwnStamped>& texts) {
  const crdt::StateVector& before = doc_->txn()->before;
  auto is_new = [&](const crdt::ID& id) {
    const auto found = before.find(id.client);
    return found != before.end() && id.clock >= found->second;
  };
  const std::uint64_t own = doc_->client_id();
  const std::int64_t sender = parse_author(mine).first;
  const auto own_stood = before.find(own);
  const std::uint64_t own_from = own_stood == before.end() ? 0 : own_stood->second;
  auto note = [&](const crdt::Item& it, std::uint64_t from, std::uint64_t len) {
    if (!is_new(it.id)) return;
    // Only a stamp the update brought right before its text, made by neither this worker nor
    // its document before.
    const crdt::Item* format = stamp_format_before(it, kNearStamp);
    if (!format || format->id.client == own || !is_new(format->id)) return;
    std::optional<std::string> stamp = format_stamp(*format);
    // Only a stamp as a worker writes it is worth keeping: any other value (a client's own, as
    // long as its message) could never be vouched for or be this sender's.
    if (!stamp) return;
    const auto [actor, session] = parse_author(*stamp);
    if (actor == 0 || *stamp != stamp_text(actor, session)) return;
    OwnStamped text{it.id.client, from, len, std::move(*stamp)};
    if (format->id.client >= kServerClientIdFloor)
      claims_.push_back({format->id, std::move(text), sender, own_from, std::nullopt});
    else if (format->id.client != it.id.client)
      return;
    else if (text.stamp == mine)
      // An undo makes the text and the formats before it in one transaction of the client.
      own_stamped_.push_back(std::move(text));
    else
      // Another client's undo, carried here: the worker that took it from that client let its
      // formats stand only if they named its sender.
      claims_.push_back({format->id, std::move(text), sender, own_from, std::nullopt});
  };
  const std::size_t held = claims_.size();
  for (const OwnStamped& t : texts)
    for_each_live_text(*doc_, t.client, t.clock, t.len, note);
  for (std::size_t i = held; i < claims_.size(); ++i)
    ++claimed_[claims_[i].text.client];
  if (claims_.size() > kMaxClaims) {
    bound_notes_by_sender(claims_, kMaxClaims);
    claimed_.clear();
    for (const Claim& c : claims_)
      ++claimed_[c.text.client];
  }
  bound_notes(own_stamped_, kMaxOwnStamped);
}

namespace {

// Whether `updates` carry, over every live character the document holds in [clock, clock + len)
// of client, the same characters: a client may have sent this worker other text under those
// clocks than its worker took there.
bool carries_same_text(const crdt::Doc& doc, const std::vector<crdt::Update>& updates,
                       std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  bool same = true;
  for_each_live_text(
      doc, client, clock, len, [&](const crdt::Item& ours, std::uint64_t from, std::uint64_t n) {
        for (std::uint64_t c = from; same && c < from + n;) {
          const crdt::Item* theirs = carried(updates, client, c);
          if (!theirs || theirs->content.kind != crdt::ContentKind::String) {
            same = false;
            break;
          }
          const std::uint64_t end = std::min(from + n, theirs->id.clock + theirs->len);
          auto slice = [&](const crdt::Item& it) {
            const std::string_view s = it.content.str.view();
            const std::uint64_t a = bytes_of_clocks(s, c - it.id.clock);
            return s.substr(a, bytes_of_clocks(s, end - it.id.clock) - a);
          };
          same = slice(ours) == slice(*theirs);
          c = end;
        }
      });
  return same;
}

}  // namespace

bool CoeditDoc::read_through(const Claim& c) const {
  const std::uint64_t own = doc_->client_id();
  const std::uint64_t unseen_from = std::max(c.own_from, own_carried_back_);
  bool all = true, any = false;
  for_each_live_text(
      *doc_, c.text.client, c.text.clock, c.text.len,
      [&](const crdt::Item& it, std::uint64_t, std::uint64_t) {
        if (!all) return;
        any = true;
        bool reached = false;
        int steps = 0;
        for (const crdt::Item* f = it.left; f && ++steps <= kNearStamp; f = f->left) {
          if (f->deleted) break;
          // Only letters of the text's own id and workers' stamps are passed: under any other
          // id a user may have sent this worker other content than the frame's worker holds.
          if (!is_stamp_format(*f)) {
            if (f->id.client != c.text.client || f->content.kind != crdt::ContentKind::String)
              break;
            continue;
          }
          if (f->id.client < kServerClientIdFloor) break;
          if (f->id.client == c.format.client && f->id.clock <= c.format.clock &&
              c.format.clock < f->id.clock + f->len) {
            reached = true;
            break;
          }
          if (f->id.client == own && f->id.clock >= unseen_from) continue;
          if (format_stamp(*f) != c.text.stamp) break;
        }
        all = reached;
      });
  return any && all;
}

std::vector<CoeditDoc::Claim> CoeditDoc::vouched_claims(const std::vector<crdt::Update>& updates,
                                                        const RelayPlace* place) {
  std::vector<Claim> out;
  if (claims_.empty()) return out;
  bool may_vouch = false;
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs)
      may_vouch = may_vouch || claimed_.contains(client);
  if (!may_vouch) return out;
  // The frame of the worker that stamped the text first carries that stamp and no other
  // worker's. One that also carries a stamp of another worker may be the broadcast of a worker
  // that took the same claim from its own client and stamped over it: it vouches for nothing.
  const std::optional<std::uint64_t> stamper = sole_stamper(updates);
  // A frame carrying no worker's stamp at all holds text whose worker found the formats its
  // client sent true: that client's own formats before its text are its worker's word too.
  const bool unstamped = !stamper && !carries_worker_stamps(updates);
  if (!stamper && !unstamped) return out;
  std::erase_if(claims_, [&](Claim& c) {
    const bool by_worker = c.format.client >= kServerClientIdFloor;
    const bool carries_text = carries(updates, c.text.client, c.text.clock);
    if (by_worker && place && c.format.client == stamper && !carries_text && !c.format_by)
      if (const crdt::Item* f = carried(updates, c.format.client, c.format.clock);
          f && is_stamp_format(*f) && format_stamp(*f) == c.text.stamp)
        c.format_by = place->origin;
    // Text that read the claimed stamp where the worker whose frame brought that stamp took it.
    if (by_worker && unstamped && carries_text && place && c.format_by == place->origin &&
        read_through(c) &&
        carries_same_text(*doc_, updates, c.text.client, c.text.clock, c.text.len)) {
      out.push_back(c);
      if (const auto n = claimed_.find(c.text.client); n != claimed_.end() && --n->second == 0)
        claimed_.erase(n);
      return true;
    }
    if ((by_worker ? c.format.client != stamper : !unstamped) || !carries_text) return false;
    // The stamp is the one the frame's worker holds under that id: a client may have sent this
    // worker other content under it than it sent there.
    const crdt::Item* format = carried(updates, c.format.client, c.format.clock);
    if (!format || !is_stamp_format(*format) || format_stamp(*format) != c.text.stamp) return false;
    // A client's format is its own word for its own text only where that text is the same.
    if (!by_worker && !carries_same_text(*doc_, updates, c.text.client, c.text.clock, c.text.len))
      return false;
    out.push_back(c);
    if (const auto n = claimed_.find(c.text.client); n != claimed_.end() && --n->second == 0)
      claimed_.erase(n);
    return true;
  });
  return out;
}

std::vector<CoeditDoc::OwnStamped> CoeditDoc::moved_own_stamps() {
  std::vector<OwnStamped> out;
  std::erase_if(own_stamped_, [&](const OwnStamped& o) {
    const auto found = doc_->structs().find(o.client);
    if (found == doc_->structs().end()) return true;
    const crdt::ClientStructs& list = found->second;
    std::size_t i = crdt::find_struct_index(list, o.clock);
    if (i == crdt::kNoIndex) return true;
    bool live = false, moved = false;
    for (; i < list.size() && list[i]->id.clock < o.clock + o.len; ++i) {
      const crdt::Item& it = *list[i];
      if (!it.is_item() || it.deleted) continue;
      live = true;
      // The client's own format sits right before its text: a stamp far from it is not one
      // this note is about.
      const crdt::Item* format = stamp_format_before(it, kNearStamp);
      if (format && format_stamp(*format) != o.stamp) moved = true;
    }
    if (moved) out.push_back(o);
    return moved || !live;
  });
  return out;
}

bool CoeditDoc::reads(const OwnStamped& o) const {
  const auto found = doc_->structs().find(o.client);
  if (found == doc_->structs().end()) return true;
  const crdt::ClientStructs& list = found->second;
  std::size_t i = crdt::find_struct_index(list, o.clock);
  if (i == crdt::kNoIndex) return true;
  for (; i < list.size() && list[i]->id.clock < o.clock + o.len; ++i) {
    const crdt::Item& it = *list[i];
    if (!it.is_item() || it.deleted) continue;
    const crdt::Item* format = stamp_format_before(it, kNearStamp);
    if (!format || format_stamp(*format) != o.stamp) return false;
  }
  return true;
}

Result<crdt::Bytes> CoeditDoc::mend_stamps(const std::vector<OwnStamped>& mend) {
  ItemStamps stamps;
  // Only text that does not read its stamp already (a client that brings what it got on the other
  // worker is mostly stamped alike here).
  for (const OwnStamped& o : mend)
    if (!reads(o)) stamps[o.client].push_back({o.clock, o.len, o.stamp});
  if (stamps.empty()) return crdt::Bytes{};
  for (auto& [client, list] : stamps)
    std::sort(list.begin(), list.end(),
              [](const ItemStamp& a, const ItemStamp& b) { return a.clock < b.clock; });
  const std::uint64_t own = doc_->client_id();
  const std::uint64_t from = doc_->state(own);
  VANTREL_TRY(give_stamps_to(stamps));
  if (doc_->state(own) == from) return crdt::Bytes{};
  return crdt::encode_sync_message(crdt::SyncMessage::update(
      delta_with_unsent(*doc_, crdt::StateVector{{own, from}}, crdt::DeleteSet{}, unsent_)));
}

Result<crdt::Bytes> CoeditDoc::relayed_restamped(std::vector<crdt::Update>&& updates,
                                                 Unsent& carried) {
  // The worker that took the frame made true what its own view held. A client there tidied
  // formats it saw as redundant, and text this worker's view holds beside them (typed here at
  // the same moment) may have rested on one: such text is given its stamp back, and the repair
  // goes to this worker's clients and the other workers.
  return apply_relayed_restamped(
      *doc_, std::move(updates), unsent_, carried,
      [&](const std::function<Result<void>()>& apply) { return stamp_change(nullptr, apply); });
}

Result<void> CoeditDoc::apply_relayed_as_stamped(std::vector<crdt::Update>&& updates) {
  // Without a kept text of this revision there is nothing to mend: the next update reads the text.
  if (!kept_ || !incremental_ || kept_->revision != doc_->revision())
    return apply_relayed_updates(*doc_, std::move(updates), unsent_);
  crdt::Text t = content();
  crdt::Transaction txn(*doc_);
  const crdt::Doc::SinceInTxn since(*doc_);
  Result<void> applied = apply_relayed_updates(*doc_, std::move(updates), unsent_);
  std::optional<ChangedWindow> window;
  if (applied.ok())
    window = find_changed_window(*doc_, t.raw(), since.before(), doc_->txn()->ds, kept_->text,
                                 kept_->anchor, kept_->marks);
  if (window) {
    // The worker that took the frame made its stamps true: the stretch is kept as it reads.
    kept_->text.replace(window->start, window->old_len, window->old_embeds, window->new_text,
                        window->new_runs, window->new_embeds);
    kept_->anchor = window->anchor;
    move_marks(kept_->marks, *window);
    kept_->odd_stamps = kept_->odd_stamps || window->odd_stamps;
    kept_->other_keys = kept_->other_keys || window->other_keys;
  }
  txn.commit();
  // Otherwise the revision moved past the kept text, which the next update reads again.
  if (window) kept_->revision = doc_->revision();
  return applied;
}

}  // namespace vantrel::coedit
