#include "coedit/coedit_tree.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "coedit/kept_items.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "coedit/tidied_stamps.h"
#include "core/log.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

namespace {

crdt::Doc* new_doc() {
  return new crdt::Doc(crdt::DocOptions{.client_id = std::nullopt,
                                        .client_id_floor = kServerClientIdFloor,
                                        .offset_kind = crdt::OffsetKind::Utf8,
                                        .gc = true});
}

std::string hex(std::uint64_t v) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  return std::string(buf, end);
}

// The elements and text nodes under `root`, in tree order.
std::vector<crdt::XmlNode> walk(const crdt::XmlFragment& root) {
  std::vector<crdt::XmlNode> out;
  for (const crdt::XmlNode& n : root.descendants())
    if (n.is_element() || n.is_text()) out.push_back(n);
  return out;
}

std::optional<std::string> string_attr(const crdt::XmlElement& el, std::string_view key) {
  std::optional<crdt::Any> v = el.get_attribute(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// An element attribute holds the wanted value: both absent, or the same string. Any other value
// (a number a client put there, say) is never right.
bool attr_holds(const crdt::XmlElement& el, std::string_view key,
                const std::optional<std::string>& want) {
  std::optional<crdt::Any> v = el.get_attribute(key);
  if (!v) return !want;
  return want && v->is_string() && v->as_string() == *want;
}

// A value a peer put into a text (which no text edit makes, and a client's listing leaves out)
// counts its units as an embedded value does: the text around it is still reconciled, and the
// node keeps the authors it had. Left out, it would make the whole node unindexable, so that one
// value would take a node's text out of the authors it names.
Scan<TreeStamp> scan_text(const crdt::XmlNode& n) {
  return scan_runs<TreeStamp>(crdt::Text(n.raw()), nullptr, tree_stamp, true);
}

constexpr std::string_view kUnindexable =
    "coedit-tree: node holds an embed that cannot be indexed for attribution; leaving it "
    "unreconciled";

}  // namespace

TreeStamp tree_stamp(const crdt::Attrs& attrs) {
  return {raw_attr(attrs, kAuthorKey), raw_attr(attrs, kNodeKey)};
}

std::ostream& operator<<(std::ostream& os, const TreeRun& r) {
  return os << "TreeRun{\"" << r.text << "\", " << r.node.value_or("(none)") << ", " << r.actor
            << ", " << r.session << "}";
}

Result<void> check_tree_root(std::string_view root) {
  if (root.size() > kMaxTreeRootBytes)
    return VantrelError::InvalidArgument("co-edit tree root name must be at most 255 bytes");
  return ok();
}

CoeditTreeDoc::CoeditTreeDoc(std::string root)
    : doc_(new_doc()),
      root_name_(std::make_shared<const std::string>(std::move(root))),
      tidied_(std::make_unique<TidiedStamps>()) {
  (void)this->root();
  doc_->observe_transaction([tidied = tidied_.get(), doc = doc_.get()](
                                const crdt::TransactionEvent& ev) { tidied->note(*doc, ev); });
}

Result<CoeditTreeDoc> CoeditTreeDoc::create(std::string root) {
  VANTREL_TRY(check_tree_root(root));
  return CoeditTreeDoc(std::move(root));
}

Result<CoeditTreeDoc> CoeditTreeDoc::load(std::string root, std::span<const std::uint8_t> update,
                                          const HeldSenders& senders) {
  VANTREL_TRY(check_tree_root(root));
  CoeditTreeDoc d(std::move(root));
  VANTREL_TRY(apply_stored(*d.doc_, update, senders));
  d.senders_.restore(*d.doc_, senders);
  d.contested_.note_held(*d.doc_);
  d.unsent_ = unsent_of(*d.doc_, senders.owed);
  d.resumed_ = true;
  return d;
}

HeldSenders CoeditTreeDoc::held_senders() const {
  HeldSenders out = senders_.held(*doc_);
  out.owed = owed_to_relay(*doc_, unsent_);
  return out;
}

crdt::XmlFragment CoeditTreeDoc::root() const {
  return doc_->get_xml_fragment(*root_name_);
}

std::string CoeditTreeDoc::next_node_id() {
  const std::uint64_t n = counter_.next.fetch_add(1);
  return hex(doc_->client_id()) + "." + hex(n);
}

Result<std::string> CoeditTreeDoc::append_text(const WriteCtx& ctx, std::string_view tag,
                                               std::string_view text) {
  VANTREL_TRY(registered_.admit(ctx));
  const std::string stamp = stamp_text(ctx);
  // The element and its text node, the text, its stamp and node id set and put back after it, and
  // the element's two attributes: eight structs. A node id is two hex numbers of 64 bits.
  const std::uint64_t ids = 2 * (kAuthorKey.size() + stamp.size() + kNodeKey.size() + 33);
  VANTREL_TRY(
      check_stored_growth(*doc_, edit_growth(8, tag.size() + text.size() + 2 * ids), "append"));
  const std::string text_id = next_node_id();
  crdt::Transaction txn(*doc_);
  crdt::XmlElement el = root().push_element(txn, std::string(tag));
  crdt::XmlText t = el.push_text(txn);
  (void)t.insert(txn, 0, text);
  if (!text.empty()) {
    crdt::Attrs attrs = author_attrs(ctx);
    attrs.emplace_back(std::string(kNodeKey), crdt::Any::string(text_id));
    (void)t.format(txn, 0, text.size(), attrs);
  }
  el.set_attribute(txn, std::string(kAuthorKey), crdt::Any::string(stamp));
  el.set_attribute(txn, std::string(kNodeKey), crdt::Any::string(next_node_id()));
  txn.commit();
  return text_id;
}

AuthorMap CoeditTreeDoc::authors() const {
  AuthorMap out;
  std::unordered_set<std::string> conflicts;
  auto record = [&](const std::string& node, const std::string& stamp) {
    const auto who = parse_author(stamp);
    auto [it, inserted] = out.emplace(node, who);
    if (!inserted && it->second != who) conflicts.insert(node);
  };
  for (const crdt::XmlNode& n : walk(root())) {
    if (n.is_element()) {
      const crdt::XmlElement el(n.raw());
      std::optional<std::string> node = string_attr(el, kNodeKey);
      std::optional<std::string> stamp = string_attr(el, kAuthorKey);
      if (node && stamp) record(*node, *stamp);
      continue;
    }
    // Only text the server reconciled names its author: an embedded value's formatting names
    // nobody, and a node it could not index keeps whatever a client sent.
    const Scan<TreeStamp> scan = scan_text(n);
    if (!scan.indexable) continue;
    for (const DocRun<TreeStamp>& r : scan.runs)
      if (r.bytes > 0 && r.stamp.first && r.stamp.second) record(*r.stamp.second, *r.stamp.first);
  }
  for (const std::string& c : conflicts)
    out.erase(c);
  return out;
}

std::vector<TreeRun> CoeditTreeDoc::runs() const {
  std::vector<TreeRun> out;
  for (const crdt::XmlNode& n : walk(root())) {
    if (!n.is_text()) continue;
    bool joins = false;  // whether the last run ends right before this op
    // Values a peer put into the text come as ops too: they part the runs around them.
    for (const crdt::DeltaOp& op : crdt::Text(n.raw()).delta(true)) {
      if (op.kind != crdt::DeltaOp::Kind::Text) {
        joins = false;
        continue;
      }
      const TreeStamp s = tree_stamp(op.attributes);
      const auto [actor, session] =
          s.first ? parse_author(*s.first) : std::pair<std::int64_t, std::int64_t>{};
      // Stamps are formatted without deleting the formats they override, so one stretch may
      // read as several with the same stamp: it is one run.
      if (joins && out.back().node == s.second && out.back().actor == actor &&
          out.back().session == session) {
        out.back().text += op.text;
        continue;
      }
      out.push_back({op.text, s.second, actor, session});
      joins = true;
    }
  }
  return out;
}

std::string CoeditTreeDoc::plain_text() const {
  std::string out;
  for (const crdt::XmlNode& n : walk(root())) {
    if (!n.is_text()) continue;
    for (const crdt::DeltaOp& op : crdt::Text(n.raw()).delta())
      if (op.kind == crdt::DeltaOp::Kind::Text) out += op.text;
  }
  return out;
}

bool CoeditTreeDoc::is_empty() const {
  return root().child_count() == 0;
}

crdt::Bytes CoeditTreeDoc::state_vector() const {
  return doc_->encode_state_vector();
}

crdt::Bytes CoeditTreeDoc::state_update() const {
  return doc_->encode_state_as_update();
}

crdt::Bytes CoeditTreeDoc::handed_state() const {
  return doc_->encode_sync_reply({});
}

Result<void> CoeditTreeDoc::apply_update(std::span<const std::uint8_t> update) {
  return apply_stored(*doc_, update);
}

Result<void> CoeditTreeDoc::take_in(std::span<const std::uint8_t> update,
                                    const HeldSenders& senders) {
  first_takes_.clear();
  return take_in_stored(*doc_, senders_, update, senders, unsent_);
}

crdt::Bytes CoeditTreeDoc::sync_start() const {
  return coedit::sync_start(*doc_, contested_);
}

Result<CoeditSyncReply> CoeditTreeDoc::handle_sync(const WriteCtx& ctx,
                                                   std::span<const std::uint8_t> payload,
                                                   bool put_off) {
  VANTREL_TRY(registered_.admit(ctx));
  restamped_again_ = false;
  set_aside_.written = false;
  VANTREL_TRY_ASSIGN(
      CoeditSyncReply out,
      drive_sync(
          *doc_, payload,
          {[&](crdt::Update&& update) { return attribute(ctx, std::move(update)); },
           [&](const crdt::StateVector& before, const crdt::DeleteSet& deleted, SenderCut* cut) {
             return delta_with_unsent(*doc_, before, deleted, unsent_, cut);
           },
           stamp_text(ctx), &put_off_asks_, put_off, &contested_}));
  if (restamped_again_)
    answer_restamp_again(*doc_, restamp_repeats_, restamp_state_answered_, set_aside_, out);
  // A state answer taken after the request: from here on a restamp tidied away again is withheld.
  if (out.took_state && restamp_repeats_ > 0) restamp_state_answered_ = true;
  return out;
}

crdt::Bytes CoeditTreeDoc::ask_put_off(std::uint64_t number) {
  if (!put_off_asks_.ask(*doc_, number)) return {};
  return sync_start();
}

Result<crdt::Bytes> CoeditTreeDoc::apply_update_as(const WriteCtx& ctx,
                                                   std::span<const std::uint8_t> update) {
  crdt::WorkBudget work(crdt::work_limit(update.size()), payer_of(stamp_text(ctx)));
  const crdt::Doc::WorkScope scope(*doc_, work);
  VANTREL_TRY_ASSIGN(crdt::Update decoded,
                     decode_client_update(*doc_, update, work, stamp_text(ctx)));
  return apply_decoded_as(ctx, std::move(decoded));
}

Result<crdt::Bytes> CoeditTreeDoc::apply_decoded_as(const WriteCtx& ctx, crdt::Update&& update) {
  const crdt::Doc::Since since(*doc_);
  VANTREL_TRY_ASSIGN(crdt::DeleteSet deleted, attribute(ctx, std::move(update)));
  return delta_with_unsent(*doc_, since.before(), deleted, unsent_);
}

Result<crdt::DeleteSet> CoeditTreeDoc::attribute(const WriteCtx& ctx, crdt::Update&& update) {
  const std::string mine = stamp_text(ctx);
  senders_.tag(update, mine);
  contested_.note(*doc_, update, ctx.actor);
  // The text of an update that brings stamps of others, looked at once it is applied.
  std::vector<TreeMend> texts;
  const std::uint64_t own = doc_->client_id();
  const bool stamps = detail::carries_stamps(*doc_, update, own);
  if (stamps)
    for (const auto& [client, list] : update.structs)
      for (const auto& st : list)
        if (st->is_item() && st->content.kind == crdt::ContentKind::String)
          texts.push_back({client, st->id.clock, st->len, {}, {}});
  // With nothing held back and no stamps of others, the text this update adds came from its
  // sender alone: noted as taken first here (first_takes.h) once stamped.
  std::vector<TreeMend> taken;
  if (!stamps && !doc_->has_pending())
    for (const auto& [client, list] : update.structs) {
      const std::uint64_t held = doc_->state(client);
      for (const auto& st : list)
        if (st->is_item() && st->content.kind == crdt::ContentKind::String &&
            st->id.clock + st->len > held) {
          const std::uint64_t from = std::max(st->id.clock, held);
          taken.push_back({client, from, st->id.clock + st->len - from, {}, {}});
        }
    }
  tidied_->by_own_clients();
  Result<crdt::DeleteSet> out = stamp_change(&mine, [&]() -> Result<void> {
    if (crdt::Status s = doc_->apply_update(std::move(update)); !s.ok())
      return VantrelError::InvalidArgument("co-edit " + s.message());
    if (!texts.empty()) note_brought_stamps(texts);
    return ok();
  });
  tidied_->by_unknown();
  if (out.ok())
    for (const TreeMend& t : taken)
      detail::for_each_live_text(*doc_, t.client, t.clock, t.len,
                                 [&](const crdt::Item& it, std::uint64_t from, std::uint64_t len) {
                                   if (!it.parent || it.parent->kind != crdt::TypeKind::XmlText)
                                     return;
                                   const crdt::Item* format =
                                       detail::stamp_format_before(it, detail::kNearStamp);
                                   if (format && detail::format_stamp(*format) == mine)
                                     first_takes_.took(it.id.client, from, len, mine);
                                 });
  return out;
}

Result<crdt::Bytes> CoeditTreeDoc::relayed_own(std::span<const std::uint8_t> frame,
                                               std::int64_t seq) {
  VANTREL_TRY_ASSIGN(std::vector<crdt::Update> updates, decode_relayed(frame));
  // What the worker's life before this one published, which the document may lack.
  if (brings_news(*doc_, updates)) {
    // No place: the notes of a life that is over say nothing of what this document applied.
    // Its clients, which joined it since, lack the frame as well.
    VANTREL_TRY_ASSIGN(const crdt::Bytes repair, apply_relayed(frame));
    return joined_frames(frame, repair);
  }
  if (!awaits_own_frames(first_takes_, unsent_, *tidied_)) return crdt::Bytes{};
  own_frame_published(*doc_, seq, updates, first_takes_, *tidied_, unsent_);
  return crdt::Bytes{};
}

Result<crdt::DeleteSet> CoeditTreeDoc::stamp_change(const std::string* mine,
                                                    const std::function<Result<void>()>& apply) {
  // What every node carried before the update. A type object stands for the item that created
  // it for the document's whole life, so it keys the node across the update; a node whose change
  // count is still the one recorded is taken as recorded.
  const std::uint64_t call = ++updates_;
  std::size_t nodes = 0;
  for (const crdt::XmlNode& n : walk(root())) {
    ++nodes;
    NodeState& st = known_[n.raw()];
    st.seen = call;
    if (st.valid && st.changes == n.changes()) continue;
    st.changes = n.changes();
    st.valid = true;
    if (n.is_element()) {
      const crdt::XmlElement el(n.raw());
      st.element = {string_attr(el, kAuthorKey), string_attr(el, kNodeKey)};
    } else {
      Scan<TreeStamp> scan = scan_text(n);
      st.runs = runs_of(scan);
      st.text = std::move(scan.text);
      st.unindexable = !scan.indexable;
    }
  }
  // Nodes gone from the tree are forgotten.
  if (known_.size() > nodes)
    std::erase_if(known_, [&](const auto& e) { return e.second.seen != call; });

  crdt::Transaction txn(*doc_);
  const crdt::Doc::SinceInTxn since(*doc_);
  const crdt::StateVector& before = since.before();
  VANTREL_TRY(apply());
  // Read before any fix is written: what the update itself kept, removed and added.
  const UpdatedItems items(before, doc_->txn()->ds);

  // The walk plans every fix first (fresh ids drawn in tree order), then the fixes are written.
  // Nodes the update left alone hold what they held, which is what they must hold; the others'
  // records are brought up to date, and those that get fixed are read again next time. What the
  // update created takes its sender's stamp: text held back until this update arrived is
  // stamped with whoever sent it.
  struct Range {
    std::uint32_t start;
    std::uint32_t length;
    TreeStamp required;
  };
  std::vector<std::pair<crdt::Text, std::vector<Range>>> text_fixes;
  // Whether the change brought no struct, only deletions; then the text fixes as a key.
  const bool only_deleted = doc_->txn()->before.empty();
  std::string restamp_key;
  std::vector<std::pair<crdt::XmlElement, TreeStamp>> element_fixes;
  const NodeState created;
  for (const crdt::XmlNode& n : walk(root())) {
    auto found = known_.find(n.raw());
    const bool existed = found != known_.end() && found->second.seen == call;
    if (existed && found->second.changes == n.changes()) {
      if (found->second.unindexable) log::warn(kUnindexable);
      continue;
    }
    NodeState& st = existed ? found->second : known_[n.raw()];
    st.seen = call;
    st.valid = false;
    if (n.is_element()) {
      const crdt::XmlElement el(n.raw());
      if (!mine) {
        // A relayed element's stamps are its worker's to set; a tidy-up never touches them.
        st.element = {string_attr(el, kAuthorKey), string_attr(el, kNodeKey)};
      } else if (!existed) {
        const crdt::Item* made = n.raw()->item;
        st.element = {senders_.stamp(made ? made->sender : 0, *mine), next_node_id()};
      }
      if (attr_holds(el, kAuthorKey, st.element.first) &&
          attr_holds(el, kNodeKey, st.element.second)) {
        st.changes = n.changes();
        st.valid = true;
      } else {
        element_fixes.emplace_back(el, st.element);
      }
      continue;
    }
    Scan<TreeStamp> scan = scan_text(n);
    if (!scan.indexable) {
      log::warn(kUnindexable);
      st.runs = runs_of(scan);
      st.text = std::move(scan.text);
      st.unindexable = true;
      st.changes = n.changes();
      st.valid = true;
      continue;
    }
    const NodeState& prior = existed ? st : created;
    std::optional<ItemEdits> edits = kept_item_edits(*n.raw(), items, prior.text, scan.text);
    RunList<TreeStamp> prior_runs;
    if (!edits) {
      // Items that do not spell the text before (no transaction makes them): the texts alone.
      edits.emplace();
      edits->edits = char_edits(prior.text, scan.text);
    } else if (edits->old_text) {
      prior_runs = respell_runs(prior.runs, edits->respelled, TreeStamp{});
    }
    RunReader<std::uint32_t> tags(edits->senders);
    RunList<TreeStamp> actual = runs_of(scan);
    RunReader<TreeStamp> as_read(actual);
    const RunList<TreeStamp> required = intended_stamps_at<TreeStamp>(
        edits->edits, edits->old_text ? prior_runs : prior.runs, TreeStamp{},
        [&](std::uint64_t at, std::uint64_t bytes, RunList<TreeStamp>& out) {
          if (!mine) {
            as_read.pieces(at, bytes,
                           [&](const TreeStamp& s, std::uint64_t len) { push_run(out, s, len); });
            return;
          }
          tags.pieces(at, bytes, [&](std::uint32_t tag, std::uint64_t len) {
            push_run(out, TreeStamp{senders_.stamp(tag, *mine), next_node_id()}, len);
          });
        });
    std::vector<Range> ranges;
    for (DivergingRange<TreeStamp>& d : diverging_runs(required, actual)) {
      const auto start = byte_to_index(scan.runs, d.start);
      const auto end = byte_to_index(scan.runs, d.start + d.length);
      if (!start || !end || *end < *start) continue;
      ranges.push_back({*start, *end - *start, std::move(d.required)});
    }
    // Embedded values carry no bytes, so the runs above never see their formatting: whatever
    // stamp or node id a client put on one is stripped (written after the text's ranges, which
    // may span it).
    // A relayed frame's were stripped by its worker.
    std::uint32_t at = 0;
    for (const DocRun<TreeStamp>& r : scan.runs) {
      if (mine && r.bytes == 0 && r.units > 0 && (r.stamp.first || r.stamp.second))
        ranges.push_back({at, r.units, TreeStamp{}});
      at += r.units;
    }
    st.unindexable = false;
    if (ranges.empty()) {
      st.runs = std::move(actual);
      st.text = std::move(scan.text);
      st.changes = n.changes();
      st.valid = true;
    } else if (!only_deleted) {
      text_fixes.emplace_back(crdt::Text(n.raw()), std::move(ranges));
    } else {
      if (const crdt::Item* made = n.raw()->item) {
        restamp_key += std::to_string(made->id.client) + "." + std::to_string(made->id.clock);
      }
      restamp_key += '\0' + scan.text;
      for (const Range& r : ranges) {
        restamp_key += '\0' + std::to_string(r.start) + "," + std::to_string(r.length);
        for (const std::optional<std::string>* v : {&r.required.first, &r.required.second})
          restamp_key += *v ? "=" + **v : "-";
      }
      text_fixes.emplace_back(crdt::Text(n.raw()), std::move(ranges));
    }
  }
  // A change that only deleted and asks for the very restamp the last such change got came from
  // a client that tidies away formats stamping nothing in its view (one holding a deletion this
  // document lacks deletes every restamp of the text it deleted), or from one that deletes stamps
  // on purpose. The restamp is made each time, and the client is asked for its state: the
  // deletion it answers with ends the exchange (answer_restamp_again).
  if (!only_deleted) {
    last_restamp_.reset();
    restamp_repeats_ = 0;
    restamp_state_answered_ = false;
  } else if (!text_fixes.empty()) {
    const Hash h = Hash::of(restamp_key);
    restamp_repeats_ = last_restamp_ == h ? restamp_repeats_ + 1 : 0;
    if (restamp_repeats_) restamped_again_ = true;
    if (!restamp_repeats_) restamp_state_answered_ = false;
    last_restamp_ = h;
    // A restamp its sender may not get back goes under the set-aside id (answer_restamp_again).
    // Only a client's message has a sender to withhold it from: a relayed frame's restamp is the
    // repair that goes to everyone, under the document's own id.
    if (mine && restamp_repeats_ >= 2 && restamp_state_answered_) set_aside_.lend(*doc_);
  }

  for (auto& [text, ranges] : text_fixes) {
    for (const Range& r : ranges) {
      // Formatting adds no index units, so the later ranges' indices stay valid.
      const crdt::Attrs attrs{attr_or_null(kAuthorKey, r.required.first),
                              attr_or_null(kNodeKey, r.required.second)};
      crdt::Text::Cursor from;
      (void)text.format_from(txn, from, r.start, r.length, attrs, kStampOnly);
    }
  }
  for (auto& [el, required] : element_fixes) {
    for (const auto& [key, want] :
         {std::pair{kAuthorKey, &required.first}, std::pair{kNodeKey, &required.second}}) {
      if (attr_holds(el, key, *want)) continue;
      if (*want)
        el.set_attribute(txn, std::string(key), crdt::Any::string(**want));
      else
        el.remove_attribute(txn, key);
    }
  }
  set_aside_.give_back(*doc_);

  crdt::DeleteSet deleted = doc_->txn()->ds;
  txn.commit();
  senders_.settle(*doc_);
  return deleted;
}

Result<std::vector<attribution::BlameRun>> tile_spans(std::string_view body,
                                                      std::span<const TreeSpan> spans,
                                                      const AuthorMap& authors,
                                                      const WriteCtx& ctx) {
  const std::int64_t actor = ctx.actor;
  const std::int64_t session = ctx.session.value_or(0);
  std::vector<attribution::BlameRun> out;
  auto push = [&](std::int64_t a, std::int64_t s, std::uint64_t len) {
    if (len == 0) return;
    if (!out.empty() && out.back().actor == a && out.back().session == s)
      out.back().len += len;
    else
      out.push_back({a, s, len});
  };
  auto boundary = [&](std::uint64_t pos) {
    return pos == 0 || pos == body.size() ||
           (pos < body.size() && (static_cast<unsigned char>(body[pos]) & 0xC0) != 0x80);
  };
  std::uint64_t prev = 0;
  for (const TreeSpan& s : spans) {
    if (s.byte_end < s.byte_start)
      return VantrelError::InvalidArgument("co-edit tree span " + std::to_string(s.byte_start) +
                                           ".." + std::to_string(s.byte_end) +
                                           " ends before it starts");
    if (s.byte_start < prev)
      return VantrelError::InvalidArgument(
          "co-edit tree spans must be ordered and non-overlapping: " +
          std::to_string(s.byte_start) + ".." + std::to_string(s.byte_end) +
          " starts before the previous span ended at " + std::to_string(prev));
    if (s.byte_end > body.size())
      return VantrelError::InvalidArgument("co-edit tree span " + std::to_string(s.byte_start) +
                                           ".." + std::to_string(s.byte_end) + " runs past the " +
                                           std::to_string(body.size()) + "-byte body");
    for (const std::uint64_t pos : {s.byte_start, s.byte_end})
      if (!boundary(pos))
        return VantrelError::InvalidArgument(
            "co-edit tree span boundary " + std::to_string(pos) +
            " is not a character boundary (byte offsets, not UTF-16 code units)");
    push(actor, session, s.byte_start - prev);
    if (s.byte_end > s.byte_start) {
      auto it = authors.find(s.node);
      if (it != authors.end())
        push(it->second.first, it->second.second, s.byte_end - s.byte_start);
      else
        push(actor, session, s.byte_end - s.byte_start);
    }
    prev = s.byte_end;
  }
  push(actor, session, body.size() - prev);
  return out;
}

}  // namespace vantrel::coedit
