#include "platform/crdt/doc.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>

#include "platform/crdt/held_bytes.h"
#include "platform/crdt/types.h"
#include "platform/crdt/undo.h"

namespace vantrel::crdt {

using detail::held_size;

uint64_t random_client_id(uint64_t floor) {
  constexpr uint64_t kTop = uint64_t{1} << 53;
  if (floor == 0) {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
    }
    return v;
  }
  uint64_t v = 0;
  while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
  }
  return floor >= kTop ? kTop - 1 : floor + v % (kTop - floor);
}

Doc::Doc(DocOptions options)
    : client_id_(options.client_id ? *options.client_id
                                   : random_client_id(options.client_id_floor)),
      client_id_floor_(options.client_id_floor),
      offset_kind_(options.offset_kind),
      gc_(options.gc) {}

Doc::~Doc() = default;

// ---- roots and types ----

Type* Doc::new_type(TypeKind kind, std::string name) const {
  auto t = std::make_unique<Type>();
  t->doc = const_cast<Doc*>(this);
  t->kind = kind;
  t->name = std::move(name);
  types_.push_back(std::move(t));
  return types_.back().get();
}

Type* Doc::root(std::string_view name, TypeKind kind) {
  auto it = roots_.find(name);
  if (it != roots_.end()) {
    if (it->second->kind == TypeKind::Undefined) it->second->kind = kind;
    return it->second;
  }
  Type* t = new_type(kind);
  if (undo_) undo_->roots.emplace_back(name);
  t->is_root = true;
  t->root_name = std::string(name);
  roots_.emplace(std::string(name), t);
  return t;
}

Type* Doc::type_of(const Item& it) const {
  // Made on first use: most types a peer sends stay empty, and an empty one needs nothing its
  // item does not hold already.
  if (!it.content.type) {
    Type* t = new_type(it.content.type_kind, it.content.str.string());
    t->item = const_cast<Item*>(&it);
    const_cast<Item&>(it).content.type = t;
  }
  return it.content.type;
}

Type* Doc::find_root(std::string_view name) const {
  auto it = roots_.find(name);
  return it == roots_.end() ? nullptr : it->second;
}

Text Doc::get_text(std::string_view name) {
  return Text(root(name, TypeKind::Text));
}
XmlText Doc::get_xml_text(std::string_view name) {
  return XmlText(root(name, TypeKind::XmlText));
}
Map Doc::get_map(std::string_view name) {
  return Map(root(name, TypeKind::Map));
}
Array Doc::get_array(std::string_view name) {
  return Array(root(name, TypeKind::Array));
}
XmlFragment Doc::get_xml_fragment(std::string_view name) {
  return XmlFragment(root(name, TypeKind::XmlFragment));
}

// ---- store ----

uint64_t Doc::state(uint64_t client) const {
  auto it = structs_.find(client);
  if (it == structs_.end() || it->second.empty()) return 0;
  const Item& last = *it->second.back();
  return last.id.clock + last.len;
}

StateVector Doc::state_vector() const {
  StateVector sv;
  for (const auto& [client, list] : structs_)
    if (!list.empty()) sv[client] = list.back()->id.clock + list.back()->len;
  return sv;
}

Item* Doc::find_item(ID id) const {
  auto it = structs_.find(id.client);
  if (it == structs_.end()) return nullptr;
  size_t idx = find_struct_index(it->second, id.clock);
  return idx == kNoIndex ? nullptr : it->second[idx].get();
}

void Doc::add_struct(std::unique_ptr<Item> item) {
  if (undo_) undo_->first_new.try_emplace(item->id.client, item->id.clock);
  pass_credit_ += kPassesPaid;
  if (undo_) undo_->credit_added += kPassesPaid;
  ++structs_held_;
  ClientStructs& list = structs_[item->id.client];
  const uint64_t was = list.empty() ? 0 : list.back()->id.clock + list.back()->len;
  if (txn_) txn_->before.try_emplace(item->id.client, was);
  for (StateVector* m : marks_)
    m->try_emplace(item->id.client, was);
  note_added(*item, list.empty());
  list.push_back(std::move(item));
}

Doc::Since::Since(Doc& doc) : doc_(doc) {
  (doc_.txn_ ? doc_.marks_ : doc_.outside_marks_).push_back(&before_);
}

Doc::Since::~Since() {
  std::erase(doc_.marks_, &before_);
  std::erase(doc_.outside_marks_, &before_);
}

uint64_t Doc::content_index_len(const Item& item) const {
  if (item.content.kind == ContentKind::String && offset_kind_ == OffsetKind::Utf8)
    return item.content.str.size();
  return item.len;
}

namespace {

// What one step of a walk placing an item with no neighbours costs, beyond the one walk a message
// is granted.
constexpr uint64_t kLoneWalkStep = 8;

// A set of items for one placement walk: open addressing over a table of pointers, cleared by
// the slots it used. A walk inserts every item it passes, so a node allocated per insert (as a
// standard set does) would cost more than the rest of the step.
class ItemSet {
 public:
  void insert(const Item* p) {
    if (2 * (used_.size() + 1) > slots_.size()) grow();
    size_t i = slot(p);
    while (slots_[i] && slots_[i] != p)
      i = (i + 1) & (slots_.size() - 1);
    if (slots_[i]) return;
    slots_[i] = p;
    used_.push_back(i);
  }
  bool contains(const Item* p) const {
    if (slots_.empty()) return false;
    for (size_t i = slot(p); slots_[i]; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i] == p) return true;
    return false;
  }
  void clear() {
    for (const size_t i : used_)
      slots_[i] = nullptr;
    used_.clear();
  }

 private:
  size_t slot(const Item* p) const {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ULL) >> 20) &
           (slots_.size() - 1);
  }
  void grow() {
    std::vector<const Item*> old;
    old.reserve(used_.size());
    for (const size_t i : used_)
      old.push_back(slots_[i]);
    slots_.assign(std::max<size_t>(16, 2 * slots_.size()), nullptr);
    used_.clear();
    for (const Item* p : old)
      insert(p);
  }
  std::vector<const Item*> slots_;
  std::vector<size_t> used_;
};

// Puts `s` at `pos` of `list`; the list moves at most a block of its pointers for it.
void insert_struct(ClientStructs& list, size_t pos, std::unique_ptr<Item> s) {
  list.insert(list.begin() + std::ptrdiff_t(pos), std::move(s));
}

}  // namespace

Item* Doc::split(Item* left, uint64_t diff) {
  ClientStructs& list = structs_[left->id.client];
  size_t idx = find_struct_index(list, left->id.clock);
  // The new piece moves the list's tail along: a step per block of the pointers it moves, about
  // what a step of integration costs; or a step per pointer where the update being landed points
  // backwards inside one piece (moved_in_full_).
  const bool in_full =
      !moved_in_full_.empty() &&
      std::binary_search(moved_in_full_.begin(), moved_in_full_.end(), left->id.client);
  spend_or_stop(1 + (list.size() - idx) / (in_full ? 1 : 64));
  std::unique_ptr<Item> right = split_off(left, diff);
  Item* r = right.get();
  insert_struct(list, idx + 1, std::move(right));
  return r;
}

std::unique_ptr<Item> Doc::split_off(Item* left, uint64_t diff) {
  auto right = std::make_unique<Item>();
  right->id = {left->id.client, left->id.clock + diff};
  right->len = left->len - diff;
  right->origin = ID{left->id.client, left->id.clock + diff - 1};
  right->right_origin = left->right_origin;
  right->left = left;
  right->right = left->right;
  right->parent = left->parent;
  right->parent_sub = left->parent_sub;
  right->deleted = left->deleted;
  right->keep = left->keep;
  right->sender = left->sender;
  uint64_t before = content_index_len(*left);
  // A split inside a surrogate pair rewrites both halves: an apply that may be undone keeps what
  // the item held before, unless the item is its own.
  std::optional<Content> whole;
  if (undo_ && left->content.kind == ContentKind::String) {
    auto f = undo_->first_new.find(left->id.client);
    if (f == undo_->first_new.end() || left->id.clock < f->second) whole = left->content;
  }
  const uint64_t whole_len = left->len;
  right->content = left->content.split(diff);
  left->len = diff;
  if (whole && left->content.str.size() + right->content.str.size() != whole->str.size())
    undo_->rewritten.push_back({left, std::move(*whole), whole_len});
  Type* parent = left->parent;
  if (parent && left->content.kind == ContentKind::String && offset_kind_ == OffsetKind::Utf8 &&
      !left->deleted && !left->parent_sub) {
    // A split inside a surrogate pair turns 4 bytes into two 3-byte replacement characters.
    uint64_t after = content_index_len(*left) + content_index_len(*right);
    if (after != before) {
      parent->length += after - before;
      parent->marker.item = nullptr;
      ++parent->changes;
    }
  }
  if (left->right) left->right->left = right.get();
  left->right = right.get();
  Item* r = right.get();
  if (parent && r->parent_sub && !r->right) parent->map[*r->parent_sub] = r;
  note_split();
  ++structs_held_;
  if (txn_) txn_->merge_structs.push_back(r->id);
  return right;
}

Item* Doc::get_item_clean_start(ID id) {
  Item* s = find_item(id);
  if (s->id.clock < id.clock && s->is_item()) return split(s, id.clock - s->id.clock);
  return s;
}

Item* Doc::get_item_clean_end(ID id) {
  Item* s = find_item(id);
  if (id.clock != s->id.clock + s->len - 1 && s->is_item()) split(s, id.clock - s->id.clock + 1);
  return s;
}

DeleteSet Doc::store_delete_set() const {
  DeleteSet ds;
  for (const auto& [client, list] : structs_) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i]->deleted) continue;
      uint64_t clock = list[i]->id.clock;
      uint64_t len = list[i]->len;
      while (i + 1 < list.size() && list[i + 1]->deleted)
        len += list[++i]->len;
      ds.clients[client].push_back({clock, len});
    }
  }
  return ds;
}

// ---- integration ----

std::optional<uint64_t> Doc::resolve_missing(Item* it) {
  if (!it->is_item()) return std::nullopt;
  auto missing = [&](const std::optional<ID>& ref) {
    return ref && ref->client != it->id.client && ref->clock >= state(ref->client);
  };
  if (missing(it->origin)) return it->origin->client;
  if (missing(it->right_origin)) return it->right_origin->client;
  if (it->wire_parent == Item::WireParent::Id && it->wire_parent_id.client != it->id.client &&
      it->wire_parent_id.clock >= state(it->wire_parent_id.client))
    return it->wire_parent_id.client;
  if (it->origin) {
    it->left = get_item_clean_end(*it->origin);
    it->origin = it->left->last_id();
  }
  if (it->right_origin) {
    it->right = get_item_clean_start(*it->right_origin);
    it->right_origin = it->right->id;
  }
  it->parent = nullptr;
  if ((it->left && it->left->kind == StructKind::GC) ||
      (it->right && it->right->kind == StructKind::GC)) {
    // A neighbour was collected, and so was the parent: this becomes a GC struct.
  } else if (it->wire_parent == Item::WireParent::None) {
    Item* from = it->left && it->left->is_item()     ? it->left
                 : it->right && it->right->is_item() ? it->right
                                                     : nullptr;
    if (from) {
      it->parent = from->parent;
      it->parent_sub = from->parent_sub;
    }
  } else if (it->wire_parent == Item::WireParent::Root) {
    it->parent = root(*it->wire_parent_name, TypeKind::Undefined);
  } else {
    Item* p = find_item(it->wire_parent_id);
    if (p && p->is_item() && p->content.kind == ContentKind::Type) it->parent = type_of(*p);
  }
  return std::nullopt;
}

void Doc::integrate(std::unique_ptr<Item> up, uint64_t offset) {
  Item* it = up.get();
  if (offset > 0) {
    it->id.clock += offset;
    if (it->is_item()) {
      it->left = get_item_clean_end({it->id.client, it->id.clock - 1});
      it->origin = it->left->last_id();
      it->content.drop_front(offset);
    }
    it->len -= offset;
  }
  if (it->is_item() && !it->parent) {
    // Its parent was collected: keep only the clock range.
    it->kind = StructKind::GC;
    it->content = Content();
  }
  if (!it->is_item()) {
    it->deleted = true;
    it->left = it->right = nullptr;
    it->origin.reset();
    it->right_origin.reset();
    it->parent_sub.reset();
    it->parent = nullptr;
    add_struct(std::move(up));
    note_deleted();  // a state's delete set names collected structs too
    return;
  }
  Type* parent = it->parent;
  Item* left = it->left;
  // Something sits between the neighbours it was created with: order by YATA.
  const bool between =
      (!left && (!it->right || it->right->left)) || (left && left->right != it->right);
  if (between && follows_last_walk(*it)) {
    // Typed just before a struct of its own client that rests on the same left neighbour, with
    // nothing placed in the sequence since that one was: its walk would pass exactly what that
    // one's walk passed up to where it settled, deciding alike at each item (same origin, same
    // client, and none of them names that struct, which came after them), so it settles at the
    // same place. A client that typed several letters at one place before another sender's run
    // landed there sends each resting on the one before; placed so, they walk past the run
    // once, as a message of theirs is charged.
    it->left = last_walked_->left;
  } else if (between) {
    Item* o;
    if (left) {
      o = left->right;
    } else if (it->parent_sub) {
      auto f = parent->map.find(*it->parent_sub);
      o = f == parent->map.end() ? nullptr : f->second;
      while (o && o->left) {
        spend_or_stop(1);
        o = o->left;
      }
    } else {
      o = parent->start;
    }
    // An item with no neighbours at all (typed into a text its client saw empty) is placed by a
    // walk over the whole text, as every peer places it: the protocol asks that of one item, and
    // a message is charged for the walks of any more.
    const bool lone = !it->origin && !it->right_origin && !it->parent_sub;
    const bool asked = work_ && !walk_granted_ && lone;
    if (asked) walk_granted_ = true;
    // Any more such walks in one message are what no client sends in honest use (a client sees
    // each sequence empty once): each step of theirs counts as several, so that a message made
    // of them is refused for about what an honest message of its size costs.
    const uint64_t step = lone && !asked ? kLoneWalkStep : 1;
    // Likewise the walks of an apply past what other clients landed before it (a struct typed at
    // a place before another sender's run there arrived) are the protocol's, and cost no more
    // than those walks over the text: they are taken whatever other messages walked there, and
    // leave the credit those items bought to the further walks of a message. They are its first
    // two walks whatever they pass, and then as many steps as the document held structs when
    // the message came: letters typed at several places each walk past what landed at theirs,
    // distinct items each of which paid for a pass when it landed, so a message walks past each
    // about once on what they paid. They are the message's own: its structs', and those of its
    // clients that waited for them. Others' structs that it releases walk on what they brought
    // and their senders' shares. Whatever grants and credit its walks take, a message walks the
    // document about once so for its own clients' structs, and once for each sender of the
    // others' it releases (whose budget pays for them now), however many clients they came under.
    const bool mine =
        work_ && std::binary_search(apply_clients_.begin(), apply_clients_.end(), it->id.client);
    const bool own = mine && !lone;
    uint64_t no_walk = 0;
    uint64_t& walk_left =
        !work_ ? no_walk
        : mine ? own_walk_left_
               : released_walk_left_.try_emplace(work_->payer(), apply_walk_).first->second;
    const bool whole_walk = own && pass_walks_granted_ < kPassWalksGranted;
    bool passed_free = false;
    ItemSet before_origin, conflicting;
    // The item holding `o`'s origin: most often the one just left of it.
    auto origin_item = [&](const Item* x) -> const Item* {
      const Item* l = x->left;
      const ID& id = *x->origin;
      if (l && l->id.client == id.client && l->id.clock <= id.clock &&
          id.clock < l->id.clock + l->len)
        return l;
      return find_item(id);
    };
    while (o && o != it->right) {
      if (!pass_paid_by_sender(*o, it->id.client, step)) {
        if (asked && walk_left > 0) {
          --walk_left;
          work_->grant(1);
          spend_or_stop(step);
        } else if (own && walk_left > 0 &&
                   (whole_walk || pass_steps_taken_ < pass_steps_granted_) &&
                   passes_earlier(*o, it->id.client)) {
          --walk_left;
          ++work_done_;
          ++pass_steps_taken_;
          // Counted as it starts: a walk its struct's budget stops after the run (a struct that
          // waited, dropped while its message lands) was made all the same.
          if (whole_walk && !passed_free) ++pass_walks_granted_;
          passed_free = true;
        } else if (!(step == 1 && pass_credited(*o, it->id.client, walk_left))) {
          spend_or_stop(step);
        }
      }
      before_origin.insert(o);
      conflicting.insert(o);
      if (it->origin == o->origin) {
        if (o->id.client < it->id.client) {
          left = o;
          conflicting.clear();
        } else if (it->right_origin == o->right_origin) {
          break;
        }
      } else if (const Item* oo = o->origin ? origin_item(o) : nullptr;
                 oo && before_origin.contains(oo)) {
        if (!conflicting.contains(oo)) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    it->left = left;
  }
  if (it->left) {
    it->right = it->left->right;
    it->left->right = it;
  } else {
    Item* r;
    if (it->parent_sub) {
      auto f = parent->map.find(*it->parent_sub);
      r = f == parent->map.end() ? nullptr : f->second;
      while (r && r->left) {
        spend_or_stop(1);
        r = r->left;
      }
    } else {
      r = parent->start;
      parent->start = it;
    }
    it->right = r;
  }
  if (it->right) {
    it->right->left = it;
  } else if (it->parent_sub) {
    parent->map[*it->parent_sub] = it;
    if (it->left) delete_item(it->left);
  }
  if (!it->parent_sub && it->countable() && !it->deleted) parent->length += content_index_len(*it);
  parent->marker.item = nullptr;
  ++parent->changes;
  if (between && !it->parent_sub) {
    last_walked_ = it;
    last_walked_changes_ = parent->changes;
  }
  add_struct(std::move(up));
  switch (it->content.kind) {
    case ContentKind::Deleted:
      txn_->ds.add(it->id.client, it->id.clock, it->len);
      it->deleted = true;
      note_deleted();
      break;
    case ContentKind::Type:
      if (it->content.type) it->content.type->item = it;
      break;
    case ContentKind::Format:
      parent->has_formatting = true;
      break;
    default:
      break;
  }
  if ((parent->item && parent->item->deleted) || (it->parent_sub && it->right)) delete_item(it);
}

bool Doc::follows_last_walk(const Item& it) const {
  const Item* y = last_walked_;
  return y && it.right == y && !it.parent_sub && it.id.client == y->id.client &&
         it.origin == y->origin && it.parent == y->parent && y->parent &&
         y->parent->changes == last_walked_changes_;
}

Item* Doc::insert_local(Type* parent, Item* left, Item* right, std::optional<std::string> key,
                        Content content) {
  auto up = std::make_unique<Item>();
  Item* it = up.get();
  own_id_used_ = true;
  it->id = {client_id_, state(client_id_)};
  it->left = left;
  it->right = right;
  if (left) it->origin = left->last_id();
  if (right) it->right_origin = right->id;
  it->parent = parent;
  it->parent_sub = std::move(key);
  it->content = std::move(content);
  it->len = it->content.length();
  integrate(std::move(up), 0);
  return it;
}

void Doc::delete_item(Item* top) {
  if (top->deleted) return;
  // Depth first with a stack of its own: a peer can nest types as deep as its update is long.
  std::vector<Item*> todo{top};
  while (!todo.empty()) {
    Item* it = todo.back();
    todo.pop_back();
    if (it->deleted) {
      // A child deleted before: it may merge with its neighbours once this transaction ends.
      if (existed_before_txn(*it)) txn_->merge_structs.push_back(it->id);
      continue;
    }
    Type* parent = it->parent;
    if (parent && it->countable() && !it->parent_sub) parent->length -= content_index_len(*it);
    it->deleted = true;
    txn_->ds.add(it->id.client, it->id.clock, it->len);
    note_deleted();
    note_shrink(*it);
    if (parent) {
      parent->marker.item = nullptr;
      ++parent->changes;
    }
    if (it->content.kind == ContentKind::Type && it->content.type) {
      Type* t = it->content.type;
      // Pushed in reverse so that children are visited in order, list before map entries.
      size_t first = todo.size();
      for (Item* c = t->start; c; c = c->right)
        todo.push_back(c);
      for (auto& [key, c] : t->map)
        todo.push_back(c);
      std::reverse(todo.begin() + long(first), todo.end());
    }
  }
}

void Doc::for_each_held(const std::function<void(Item&)>& fn) {
  if (!pending_) return;
  for (auto& [client, list] : pending_->structs)
    for (auto& s : list)
      fn(*s);
}

void Doc::for_each_held(const std::function<void(const Item&)>& fn) const {
  if (!pending_) return;
  for (const auto& [client, list] : pending_->structs)
    for (const auto& s : list)
      fn(*s);
}

bool Doc::client_known(uint64_t client) const {
  if (state(client) > 0) return true;
  return pending_ && pending_->structs.contains(client);
}

void Doc::redraw_client_id() {
  own_id_used_ = false;
  do {
    client_id_ = random_client_id(client_id_floor_);
  } while (client_known(client_id_));
}

// ---- transactions ----

Transaction::Transaction(Doc& doc) : doc_(&doc), owner_(!doc.in_transaction()) {
  if (owner_) doc.begin_transaction(true);
}

Transaction::~Transaction() {
  if (owner_ && std::uncaught_exceptions() > unwinding_) {
    // Left by an exception (memory ran out halfway): what was integrated stays, but no
    // end-of-transaction work runs, and the document is free for the next transaction.
    owner_ = false;
    doc_->txn_.reset();
    return;
  }
  commit();
}

void Transaction::commit() {
  if (owner_) {
    owner_ = false;
    try {
      doc_->finish_transaction();
    } catch (...) {
      doc_->txn_.reset();
      throw;
    }
  }
}

void Doc::begin_transaction(bool local) {
  // What a walk placed is remembered within one transaction: merging at its end frees structs.
  last_walked_ = nullptr;
  txn_ = std::make_unique<TxnState>();
  txn_->local = local;
}

int Doc::observe_update(UpdateObserver fn) {
  update_observers_.emplace_back(next_observer_, std::move(fn));
  return next_observer_++;
}

int Doc::observe_transaction(TransactionObserver fn) {
  txn_observers_.emplace_back(next_observer_, std::move(fn));
  return next_observer_++;
}

void Doc::unobserve(int id) {
  std::erase_if(update_observers_, [&](const auto& p) { return p.first == id; });
  std::erase_if(txn_observers_, [&](const auto& p) { return p.first == id; });
}

void Doc::gc_item(Item* top, bool parent_collected) {
  // A stack of its own, as in delete_item: nested types can be arbitrarily deep.
  std::vector<std::pair<Item*, bool>> todo{{top, parent_collected}};
  while (!todo.empty()) {
    auto [it, collected] = todo.back();
    todo.pop_back();
    if (it->content.kind == ContentKind::Type && it->content.type) {
      Type* t = it->content.type;
      // Children are queued before any is collected: collecting one unlinks it.
      for (Item* c = t->start; c; c = c->right)
        todo.emplace_back(c, true);
      for (auto& [key, value] : t->map)
        for (Item* c = value; c; c = c->left)
          todo.emplace_back(c, true);
      t->start = nullptr;
      t->map.clear();
      t->length = 0;
      t->marker.item = nullptr;
      ++t->changes;
    }
    note_shrink(*it);
    if (collected) {
      it->kind = StructKind::GC;
      it->deleted = true;
      it->content = Content();
      it->left = it->right = nullptr;
      it->origin.reset();
      it->right_origin.reset();
      it->parent = nullptr;
      it->parent_sub.reset();
    } else {
      Content c;
      c.kind = ContentKind::Deleted;
      c.deleted_len = it->len;
      it->content = std::move(c);
    }
  }
}

namespace {

// One client's list while a transaction's merges are folded: a struct merged away stays in place
// until every merge is done, and the list drops them all in one pass. Erasing each run as it
// merged moved the list's tail once per run, which with many deleted ranges of one client made a
// transaction cost their count times the list's length. Positions are those in the list as it
// stood; a run's first struct stands for the whole run.
class FoldedList {
 public:
  explicit FoldedList(ClientStructs& list) : list_(list) {}

  Item* at(size_t h) const { return list_[h].get(); }
  // The struct holding original position i, as the list now stands.
  size_t head(size_t i) const {
    auto it = runs_.upper_bound(i);
    if (it == runs_.begin()) return i;
    --it;
    return i <= it->second ? it->first : i;
  }
  size_t prev(size_t h) const { return h == 0 ? kNoIndex : head(h - 1); }
  size_t next(size_t h) const {
    auto it = runs_.find(h);
    size_t after = (it == runs_.end() ? h : it->second) + 1;
    return after < list_.size() ? after : kNoIndex;
  }
  size_t last() const { return list_.empty() ? kNoIndex : head(list_.size() - 1); }
  size_t find(uint64_t clock) const {
    size_t i = find_struct_index(list_, clock);
    return i == kNoIndex ? i : head(i);
  }
  // The run now ending at `last` (from `first`, both as the list now stands) became one struct.
  void folded(size_t first, size_t last) {
    auto l = runs_.find(last);
    size_t end = l == runs_.end() ? last : l->second;
    runs_.erase(runs_.upper_bound(first), runs_.upper_bound(last));
    runs_[first] = end;
  }
  // Drops what merged away: one by one when that moves fewer pointers than a pass over the list
  // from the first run on, which moves each kept struct at most once.
  void compact() {
    if (runs_.empty()) return;
    size_t dropped = 0;
    for (const auto& [first, last] : runs_)
      dropped += last - first;
    if (dropped * list_.moves_per_erase() < list_.size() - runs_.begin()->first) {
      for (auto r = runs_.rbegin(); r != runs_.rend(); ++r)
        for (size_t i = r->second; i > r->first; --i)
          list_.erase(list_.begin() + std::ptrdiff_t(i));
      runs_.clear();
      return;
    }
    size_t out = runs_.begin()->first;
    size_t in = out;
    auto keep = [&] {
      if (out != in) list_[out] = std::move(list_[in]);
      ++out;
      ++in;
    };
    for (const auto& [first, last] : runs_) {
      while (in <= first)
        keep();
      in = last + 1;
    }
    while (in < list_.size())
      keep();
    list_.resize(out);
    runs_.clear();
  }

 private:
  ClientStructs& list_;
  std::map<size_t, size_t> runs_;  // first position of a run merged into one -> its last
};

}  // namespace

bool Doc::can_merge(const Item* l, const Item* r) const {
  if (l->kind != r->kind || l->deleted != r->deleted) return false;
  if (l->id.client != r->id.client || l->id.clock + l->len != r->id.clock) return false;
  if (l->kind == StructKind::GC) return true;
  if (!l->is_item()) return false;
  return r->origin == std::optional<ID>(l->last_id()) && l->right == r &&
         l->right_origin == r->right_origin && l->content.kind == r->content.kind &&
         l->content.mergeable() && l->keep == r->keep;
}

void Doc::merge(Item* l, Item* r) {
  --structs_held_;
  if (l->kind == StructKind::GC) {
    l->len += r->len;
    return;
  }
  Type* parent = l->parent;
  if (parent) {
    if (r->parent_sub) {
      auto f = parent->map.find(*r->parent_sub);
      if (f != parent->map.end() && f->second == r) f->second = l;
    }
    if (parent->marker.item == r) {
      // The marker moves to the merged item, which starts where `l` started.
      parent->marker.item = l;
      parent->marker.index -= index_len(*l);
    }
  }
  l->content.append(std::move(r->content));
  r->content = Content();
  l->len += r->len;
  l->right = r->right;
  if (l->right) l->right->left = l;
}

void Doc::collect_and_merge(TxnState& t, const StateVector& after) {
  const DeleteSet& ds = t.ds;
  if (gc_) {
    for (const auto& [client, ranges] : ds.clients) {
      ClientStructs& list = structs_[client];
      for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
        size_t si = find_struct_index(list, r->clock);
        for (; si != kNoIndex && si < list.size() && list[si]->id.clock < r->clock + r->len; ++si) {
          Item* s = list[si].get();
          if (s->deleted && s->is_item() && !s->keep) gc_item(s, false);
        }
      }
    }
  }
  // Merges the struct at pos with the run of mergeable structs before it: where the run starts
  // and the number merged away. The run is found first and then folded into its first struct
  // from left to right: folding from the right end would copy the growing tail into each struct
  // on the way, which for a long chain of one-unit items costs memory quadratic in its length.
  auto try_merge_with_lefts = [this](FoldedList& list, size_t pos) -> std::pair<size_t, size_t> {
    size_t first = pos;
    size_t merged = 0;
    for (size_t p = list.prev(first); p != kNoIndex && can_merge(list.at(p), list.at(first));
         p = list.prev(first)) {
      first = p;
      ++merged;
    }
    if (merged == 0) return {pos, 0};
    Item* into = list.at(first);
    for (size_t k = list.next(first);; k = list.next(k)) {
      merge(into, list.at(k));
      if (k == pos) break;
    }
    list.folded(first, pos);
    return {first, merged};
  };
  std::map<uint64_t, FoldedList> folding;
  auto folded = [&](uint64_t client) -> FoldedList& {
    return folding.try_emplace(client, structs_[client]).first->second;
  };
  for (const auto& [client, ranges] : ds.clients) {
    FoldedList& list = folded(client);
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      size_t last = list.find(r->clock + r->len - 1);
      if (last == kNoIndex) continue;
      size_t si = list.next(last);
      if (si == kNoIndex) si = last;
      while (si != kNoIndex && si > 0 && list.at(si)->id.clock >= r->clock)
        si = list.prev(try_merge_with_lefts(list, si).first);
    }
  }
  for (const auto& [client, clock] : after) {
    auto b = t.before.find(client);
    uint64_t before = b == t.before.end() ? 0 : b->second;
    if (before == clock) continue;
    FoldedList& list = folded(client);
    size_t first = list.find(before);
    if (first == kNoIndex || first == 0) first = list.next(0);
    if (first == kNoIndex) continue;
    for (size_t i = list.last(); i != kNoIndex && i >= first;)
      i = list.prev(try_merge_with_lefts(list, i).first);
  }
  // From the right, so that a run of pieces is found from its end.
  std::sort(t.merge_structs.begin(), t.merge_structs.end(), [](const ID& a, const ID& b) {
    return a.client != b.client ? a.client > b.client : a.clock > b.clock;
  });
  for (const ID& id : t.merge_structs) {
    FoldedList& list = folded(id.client);
    size_t pos = list.find(id.clock);
    if (pos == kNoIndex) continue;
    // A merge of the next struct already carried on leftwards from pos, so pos is tried on its
    // own only when nothing merged into it.
    size_t merged = 0;
    if (size_t n = list.next(pos); n != kNoIndex) merged = try_merge_with_lefts(list, n).second;
    if (merged == 0 && pos > 0) try_merge_with_lefts(list, pos);
  }
  for (auto& [client, list] : folding)
    list.compact();
}

void Doc::finish_transaction() {
  std::unique_ptr<TxnState> t = std::move(txn_);
  // Deletions made while cleaning up (none today) would need a transaction: keep one visible.
  t->ds.sort_and_merge();
  StateVector after;
  for (const auto& [client, clock] : t->before)
    after.emplace_hint(after.end(), client, state(client));
  bool changed = !t->ds.empty() || after != t->before;
  if (changed) ++revision_;
  if (changed && !txn_observers_.empty()) {
    TransactionEvent ev{t->before, after, t->ds, t->local};
    auto observers = txn_observers_;
    for (auto& [id, fn] : observers)
      fn(ev);
  }
  txn_ = std::move(t);
  collect_and_merge(*txn_, after);
  t = std::move(txn_);
  if (!t->local && t->remote_wrote_own_client) {
    // Someone else wrote under our client id: stop using it for our own edits.
    redraw_client_id();
  }
  if (changed && !update_observers_.empty()) {
    Bytes update = encode_named_since(t->before, t->ds);
    auto observers = update_observers_;
    for (auto& [id, fn] : observers)
      fn(update, t->local);
  }
  // Marks made outside take the record whole: the first transaction after a mark hands its record
  // over instead of copying it entry by entry.
  for (size_t i = 0; i < outside_marks_.size(); ++i) {
    StateVector& m = *outside_marks_[i];
    if (m.empty() && i + 1 == outside_marks_.size()) {
      m = std::move(t->before);
      break;
    }
    for (const auto& [client, clock] : t->before)
      m.try_emplace(client, clock);
  }
}

// ---- encoding ----

namespace {

// Adds to `slices` the structs of `list`, a client's, from clock `start` on.
void slices_from(SliceMap& slices, uint64_t client, const ClientStructs& list, uint64_t start) {
  if (list.empty() || list.back()->id.clock + list.back()->len <= start) return;
  size_t idx = find_struct_index(list, start);
  if (idx == kNoIndex) idx = 0;
  auto& out = slices[client];
  uint64_t offset = start > list[idx]->id.clock ? start - list[idx]->id.clock : 0;
  out.push_back(slice_of(*list[idx], offset));
  for (size_t i = idx + 1; i < list.size(); ++i)
    out.push_back(slice_of(*list[i], 0));
}

}  // namespace

Bytes Doc::encode_slices(const StateVector& from, const DeleteSet& ds, bool with_pending,
                         bool all_held) const {
  SliceMap slices;
  for (const auto& [client, list] : structs_) {
    auto f = from.find(client);
    slices_from(slices, client, list, f == from.end() ? 0 : f->second);
  }
  DeleteSet all = ds;
  if (with_pending && pending_) {
    for (const auto& [client, list] : pending_->structs) {
      auto f = from.find(client);
      // Clocks the store holds are written from the store: a parked struct that overlaps them
      // (sent partly known, or claiming different content under known ids) must not replace them.
      uint64_t start = std::max(f == from.end() ? 0 : f->second, state(client));
      for (const auto& item : list) {
        if (item->id.clock + item->len <= start) continue;
        uint64_t offset = start > item->id.clock ? start - item->id.clock : 0;
        slices[client].push_back(slice_of(*item, offset));
      }
    }
    normalize_slices(slices);
  }
  if (with_pending)
    for (const auto& [payer, held] : pending_ds_)
      if (all_held || payer == 0) all.merge_from(held.ds);
  Encoder enc;
  write_update(enc, slices, all);
  return enc.take();
}

Bytes Doc::encode_named_since(const StateVector& from, const DeleteSet& ds) const {
  SliceMap slices;
  for (const auto& [client, start] : from)
    if (auto found = structs_.find(client); found != structs_.end())
      slices_from(slices, client, found->second, start);
  Encoder enc;
  write_update(enc, slices, ds);
  return enc.take();
}

Bytes Doc::encode_state_as_update(const StateVector& sv) const {
  return encode_slices(sv, store_delete_set(), true);
}

Bytes Doc::encode_sync_reply(const StateVector& sv) const {
  return encode_slices(sv, store_delete_set(), true, false);
}

Result<Bytes> Doc::encode_state_as_update(ByteView encoded_sv) const {
  auto sv = decode_state_vector(encoded_sv);
  if (!sv.ok()) return sv.status();
  return encode_state_as_update(sv.value());
}

}  // namespace vantrel::crdt
