#include "platform/crdt/doc.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "platform/crdt/held_bytes.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt {

using detail::held_size;

// What an apply under a budget changed, to undo it when the budget runs out: the first clock it
// added per client (structs come in clock order, so everything from there on is its own), the
// types and roots it made, and what it may have moved of the transaction and the kept bounds.
// Its deletions are the transaction's while it runs. What waits is changed only once nothing can
// stop the apply.
struct Doc::Undo {
  std::map<uint64_t, uint64_t> first_new;
  // Items from before it that a split inside a surrogate pair rewrote, with what they held.
  struct Rewritten {
    Item* item;
    Content content;
    uint64_t len;
  };
  std::vector<Rewritten> rewritten;
  size_t types = 0;
  std::vector<std::string> roots;
  DeleteSet outer_ds;
  bool remote_wrote_own_client = false;
  Footprint footprint;
  bool footprint_known = false;
  uint64_t measured_bytes = 0;
  uint64_t shrunk = 0;
};

uint64_t random_client_id() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
  }
  return v;
}

Doc::Doc(DocOptions options)
    : client_id_(options.client_id ? *options.client_id : random_client_id()),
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
  ClientStructs& list = structs_[item->id.client];
  note_added(*item, list.empty());
  list.push_back(std::move(item));
}

uint64_t Doc::content_index_len(const Item& item) const {
  if (item.content.kind == ContentKind::String && offset_kind_ == OffsetKind::Utf8)
    return item.content.str.size();
  return item.len;
}

namespace {

// Puts `s` at `pos` of `list`, moving the tail along by one as bytes: a unique_ptr's move
// assignment would test and reset every element it passes, and a split near the front of a long
// list passes all of them. A unique_ptr with the default deleter is its pointer and nothing else,
// so the bytes are the whole of it: the null appended last is written over by the tail, and the
// slot at `pos`, whose pointer moved one up, takes the new one without being destroyed.
void insert_struct(ClientStructs& list, size_t pos, std::unique_ptr<Item> s) {
  static_assert(sizeof(std::unique_ptr<Item>) == sizeof(Item*));
  list.emplace_back();
  std::memmove(static_cast<void*>(list.data() + pos + 1),
               static_cast<const void*>(list.data() + pos),
               (list.size() - 1 - pos) * sizeof(Item*));
  Item* raw = s.release();
  std::memcpy(static_cast<void*>(list.data() + pos), &raw, sizeof raw);
}

}  // namespace

Item* Doc::split(Item* left, uint64_t diff) {
  ClientStructs& list = structs_[left->id.client];
  size_t idx = find_struct_index(list, left->id.clock);
  // The new piece moves the list's tail along: a step per block of the pointers it moves, about
  // what a step of integration costs.
  spend_or_stop(1 + (list.size() - idx) / 64);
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
  insert_struct(list, idx + 1, std::move(right));
  note_split();
  if (txn_) txn_->merge_structs.push_back(r->id);
  return r;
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
  if ((!left && (!it->right || it->right->left)) || (left && left->right != it->right)) {
    // Something sits between the neighbours it was created with: order by YATA.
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
    std::unordered_set<const Item*> before_origin, conflicting;
    while (o && o != it->right) {
      spend_or_stop(1);
      before_origin.insert(o);
      conflicting.insert(o);
      if (it->origin == o->origin) {
        if (o->id.client < it->id.client) {
          left = o;
          conflicting.clear();
        } else if (it->right_origin == o->right_origin) {
          break;
        }
      } else if (o->origin && before_origin.count(find_item(*o->origin))) {
        if (!conflicting.count(find_item(*o->origin))) {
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
      auto b = txn_->before.find(it->id.client);
      if (b != txn_->before.end() && it->id.clock < b->second)
        txn_->merge_structs.push_back(it->id);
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

namespace {

// Ends an apply whose budget ran out; the apply is then undone.
struct WorkExhausted {};

uint64_t var_uint_size(uint64_t v) {
  uint64_t n = 1;
  for (; v >= 0x80; v >>= 7)
    ++n;
  return n;
}

// What one client's held deletions add to an encoded delete set.
uint64_t ranges_bytes(uint64_t client, const std::vector<DeleteRange>& ranges) {
  uint64_t n = var_uint_size(client) + var_uint_size(ranges.size());
  for (const DeleteRange& r : ranges)
    n += var_uint_size(r.clock) + var_uint_size(r.len);
  return n;
}

bool same_struct(const std::unique_ptr<Item>& a, const std::unique_ptr<Item>& b) {
  return a->id.clock == b->id.clock && a->len == b->len;
}

// Puts one client's structs in clock order and drops the same struct sent twice.
void sort_unique(ClientStructs& list) {
  auto by_clock = [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; };
  if (!std::is_sorted(list.begin(), list.end(), by_clock))
    std::stable_sort(list.begin(), list.end(), by_clock);
  list.erase(std::unique(list.begin(), list.end(), same_struct), list.end());
}

}  // namespace

bool Doc::spend(uint64_t steps) const {
  work_done_ += steps;
  return !work_ || work_->charge(steps);
}

void Doc::spend_or_stop(uint64_t steps) const {
  if (!spend(steps) && undo_) throw WorkExhausted{};
}

Doc::Pending Doc::integrate_structs(StructMap structs) {
  struct Refs {
    ClientStructs* list;
    size_t i = 0;
  };
  std::map<uint64_t, Refs> refs;
  std::vector<uint64_t> order;  // ascending; the highest client is processed first
  for (auto& [client, list] : structs) {
    refs[client] = {&list, 0};
    order.push_back(client);
  }
  Pending rest;
  auto take = [](Refs& r) { return std::move((*r.list)[r.i++]); };
  auto next_target = [&]() -> Refs* {
    while (!order.empty()) {
      Refs& r = refs[order.back()];
      if (r.i < r.list->size()) return &r;
      order.pop_back();
    }
    return nullptr;
  };
  std::vector<std::unique_ptr<Item>> stack;
  // Parks the stack with what follows each of its structs in its client's list: all of it waits,
  // itself or through the structs above it, for `dep`'s state to pass `clock`. A parked client's
  // list is used up, so the walk over clients passes it by.
  auto park_stack = [&](uint64_t dep, uint64_t clock) {
    auto m = rest.missing.find(dep);
    if (m == rest.missing.end() || m->second > clock) rest.missing[dep] = clock;
    std::vector<uint64_t>& waiting = rest.waiters[dep];
    for (auto& s : stack) {
      const uint64_t client = s->id.client;
      ClientStructs& out = rest.structs[client];
      spend_or_stop(1);
      out.push_back(std::move(s));
      auto r = refs.find(client);
      if (r != refs.end()) {
        ClientStructs& list = *r->second.list;
        spend_or_stop(list.size() - r->second.i);
        for (size_t k = r->second.i; k < list.size(); ++k)
          out.push_back(std::move(list[k]));
        r->second.i = list.size();
      }
      if (waiting.empty() || waiting.back() != client) waiting.push_back(client);
    }
    stack.clear();
  };

  Refs* target = next_target();
  if (!target) return rest;
  std::unique_ptr<Item> cur = take(*target);
  while (true) {
    spend_or_stop(1);
    uint64_t client = cur->id.client;
    uint64_t local = state(client);
    if (cur->id.clock > local) {
      // A gap in this client's own history.
      uint64_t clock = cur->id.clock;
      stack.push_back(std::move(cur));
      park_stack(client, clock - 1);
    } else {
      uint64_t offset = local - cur->id.clock;
      if (offset > 0 && offset < cur->len && cur->is_item()) {
        // Only the part past what is known is new. It continues the item before it, as it is
        // written when sent on (origin there, no parent), so what the struct says about its
        // known first part (its origin, its parent) is no longer a dependency.
        cur->id.clock = local;
        cur->origin = ID{client, local - 1};
        cur->wire_parent = Item::WireParent::None;
        cur->wire_parent_name.reset();
        cur->parent_sub.reset();
        cur->content.drop_front(offset);
        cur->len -= offset;
        offset = 0;
      }
      std::optional<uint64_t> dep = offset < cur->len ? resolve_missing(cur.get()) : std::nullopt;
      if (dep) {
        stack.push_back(std::move(cur));
        auto r = refs.find(*dep);
        if (r != refs.end() && r->second.i < r->second.list->size()) {
          cur = take(r->second);
          continue;  // integrate the dependency first, then come back
        }
        park_stack(*dep, state(*dep));
      } else if (offset < cur->len) {
        if (client == client_id_ && txn_) txn_->remote_wrote_own_client = true;
        integrate(std::move(cur), offset);
      }
      // else: already known, dropped
    }
    if (!stack.empty()) {
      cur = std::move(stack.back());
      stack.pop_back();
    } else if (target && target->i < target->list->size()) {
      cur = take(*target);
    } else {
      target = next_target();
      if (!target) break;
      cur = take(*target);
    }
  }
  return rest;
}

DeleteSet Doc::apply_delete_set(const DeleteSet& ds) {
  DeleteSet rest;
  for (const auto& [client, ranges] : ds.clients) {
    uint64_t st = state(client);
    for (const DeleteRange& r : ranges) {
      spend_or_stop(1);
      uint64_t end = r.clock + r.len;
      if (r.clock >= st) {
        rest.add(client, r.clock, r.len);
        continue;
      }
      if (st < end) rest.add(client, st, end - st);
      ClientStructs& list = structs_[client];
      size_t idx = find_struct_index(list, r.clock);
      Item* s = list[idx].get();
      if (!s->deleted && s->id.clock < r.clock) {
        split(s, r.clock - s->id.clock);
        ++idx;
      }
      for (; idx < list.size(); ++idx) {
        s = list[idx].get();
        if (s->id.clock >= end) break;
        if (s->deleted) {
          // Deleting a struct is paid for by the update that made it; deleting it again is not.
          spend_or_stop(1);
          continue;
        }
        if (end < s->id.clock + s->len) split(s, end - s->id.clock);
        delete_item(s);
      }
    }
  }
  rest.sort_and_merge();
  return rest;
}

// What one apply gathers before what waits changes: what it parked, the parked clients it took
// out to try again (copied out of what waits, or moved when nothing can stop the apply), the
// clients whose awaited clock passed, the held deletions it took out and the deletions that
// still wait.
struct Doc::Landing {
  Pending parked;
  std::unordered_set<uint64_t> retried;
  std::unordered_set<uint64_t> passed;
  std::unordered_set<uint64_t> parked_passed;  // clients of parked.missing past their clock
  std::unordered_set<uint64_t> ds_taken;
  uint64_t released_bytes = 0, released_memory = 0, released_count = 0;
  DeleteSet held;

  Landing copy() const {
    Landing c;
    for (const auto& [client, list] : parked.structs) {
      ClientStructs& into = c.parked.structs[client];
      for (const auto& s : list)
        into.push_back(std::make_unique<Item>(*s));
    }
    c.parked.missing = parked.missing;
    c.parked.waiters = parked.waiters;
    c.retried = retried;
    c.passed = passed;
    c.parked_passed = parked_passed;
    c.ds_taken = ds_taken;
    c.released_bytes = released_bytes;
    c.released_memory = released_memory;
    c.released_count = released_count;
    c.held = held;
    return c;
  }
};

std::vector<uint64_t> Doc::land(Landing& l, StructMap structs, DeleteSet ds) {
  // Only the clients whose structs come can move on, and only what waits for them may be due:
  // an update costs what it brings, not what is held. The document's own edits move its own
  // client on between updates.
  std::vector<uint64_t> arriving{client_id_};
  arriving.reserve(structs.size() + 1);
  for (const auto& [client, list] : structs)
    arriving.push_back(client);
  Pending rest = integrate_structs(std::move(structs));
  for (auto& [client, list] : rest.structs) {
    ClientStructs& into = l.parked.structs[client];
    for (auto& s : list)
      into.push_back(std::move(s));
  }
  for (const auto& [client, clock] : rest.missing) {
    auto m = l.parked.missing.find(client);
    if (m == l.parked.missing.end() || m->second > clock) l.parked.missing[client] = clock;
  }
  for (auto& [client, clients] : rest.waiters) {
    std::vector<uint64_t>& into = l.parked.waiters[client];
    into.insert(into.end(), clients.begin(), clients.end());
  }

  l.held.merge_from(apply_delete_set(ds));
  for (const uint64_t client : arriving) {
    const uint64_t st = state(client);
    if (auto h = l.held.clients.find(client); h != l.held.clients.end()) {
      bool due = false;
      for (const DeleteRange& r : h->second)
        due = due || r.clock < st;
      if (due) {
        DeleteSet again;
        again.clients[client] = std::move(h->second);
        l.held.clients.erase(h);
        l.held.merge_from(apply_delete_set(again));
      }
    }
    if (!pending_ds_ || l.ds_taken.contains(client)) continue;
    // Each client's held ranges are sorted: none can apply until the client's state passes the
    // first.
    auto p = pending_ds_->clients.find(client);
    if (p == pending_ds_->clients.end() || p->second.empty() || p->second.front().clock >= st)
      continue;
    l.ds_taken.insert(client);
    spend_or_stop(p->second.size());
    DeleteSet again;
    again.clients[client] = p->second;
    l.held.merge_from(apply_delete_set(again));
  }
  return arriving;
}

StructMap Doc::release(Landing& l, std::span<const uint64_t> arriving) {
  StructMap structs;
  auto retry = [&](uint64_t waiter) {
    if (!pending_ || l.retried.contains(waiter)) return;
    auto p = pending_->structs.find(waiter);
    if (p == pending_->structs.end()) return;
    l.retried.insert(waiter);
    // Landing what waited was paid for by the messages that parked it, at their rate.
    uint64_t bytes = 0;
    for (const auto& s : p->second)
      bytes += held_size(*s);
    if (work_) work_->grant(kWorkPerByte * bytes);
    spend_or_stop(p->second.size());
    l.released_bytes += bytes;
    ClientStructs& into = structs[waiter];
    for (auto& s : p->second) {
      l.released_memory += detail::held_memory(*s);
      ++l.released_count;
      into.push_back(undo_ ? std::make_unique<Item>(*s) : std::move(s));
    }
  };
  for (const uint64_t client : arriving) {
    const uint64_t st = state(client);
    if (pending_ && !l.passed.contains(client)) {
      auto m = pending_->missing.find(client);
      if (m != pending_->missing.end() && m->second < st) {
        l.passed.insert(client);
        if (auto w = pending_->waiters.find(client); w != pending_->waiters.end())
          for (const uint64_t waiter : w->second)
            retry(waiter);
      }
    }
    auto m = l.parked.missing.find(client);
    if (m == l.parked.missing.end() || m->second >= st) continue;
    l.parked.missing.erase(m);
    l.parked_passed.insert(client);
    auto w = l.parked.waiters.find(client);
    if (w == l.parked.waiters.end()) continue;
    const std::vector<uint64_t> waiting = std::move(w->second);
    l.parked.waiters.erase(w);
    for (const uint64_t waiter : waiting) {
      auto p = l.parked.structs.find(waiter);
      if (p == l.parked.structs.end()) continue;
      ClientStructs& into = structs[waiter];
      for (auto& s : p->second)
        into.push_back(std::move(s));
      l.parked.structs.erase(p);
    }
  }
  // A client may come back both from what waited before and from what this apply parked.
  for (auto& [client, list] : structs)
    sort_unique(list);
  return structs;
}

void Doc::apply_in_transaction(Update&& update) {
  // What waits changes only once everything has landed, so that an apply stopped halfway finds
  // it as it was.
  Landing l;
  std::vector<uint64_t> arriving = land(l, std::move(update.structs), std::move(update.ds));
  // What the update releases lands on a budget of its own making (what it brought, and what the
  // released structs brought when they were parked). Released structs whose landing runs out of
  // it are put back as they were, and no longer wait for what released them: the update itself
  // is taken, and nothing an update parks can make later ones that release it fail.
  Undo* outer = undo_;
  std::optional<Landing> saved;
  std::optional<Undo> inner;
  auto due = [&] {
    for (const uint64_t client : arriving) {
      const uint64_t st = state(client);
      auto m = l.parked.missing.find(client);
      if (m != l.parked.missing.end() && m->second < st) return true;
      if (!pending_ || l.passed.contains(client)) continue;
      m = pending_->missing.find(client);
      if (m != pending_->missing.end() && m->second < st) return true;
    }
    return false;
  };
  if (outer && due()) {
    saved.emplace(l.copy());
    inner.emplace(begin_undo());
    undo_ = &*inner;
  }
  try {
    while (true) {
      StructMap structs = release(l, arriving);
      if (structs.empty()) break;
      arriving = land(l, std::move(structs), DeleteSet());
    }
  } catch (const WorkExhausted&) {
    undo_ = nullptr;
    undo(*inner);
    std::unordered_set<uint64_t> passed = std::move(l.passed);
    std::unordered_set<uint64_t> parked_passed = std::move(l.parked_passed);
    l = std::move(*saved);
    l.passed = std::move(passed);
    for (const uint64_t client : parked_passed) {
      l.parked.missing.erase(client);
      l.parked.waiters.erase(client);
    }
    // The budget is spent: what follows is charged but stops nothing.
    outer = nullptr;
    inner.reset();
  }
  if (inner) {
    end_undo(*inner, *outer);
    inner.reset();
  }
  undo_ = outer;
  commit(l);
}

void Doc::commit(Landing& l) {
  // Merging into what waits is charged before anything of it changes; from here on nothing
  // stops the apply.
  for (auto& [client, list] : l.parked.structs) {
    sort_unique(list);
    if (!pending_ || l.retried.contains(client)) continue;
    auto p = pending_->structs.find(client);
    if (p != pending_->structs.end() && list.front()->id.clock <= p->second.back()->id.clock)
      spend_or_stop(p->second.size());
  }
  if (pending_ds_) {
    for (const auto& [client, ranges] : l.held.clients) {
      auto p = pending_ds_->clients.find(client);
      if (p != pending_ds_->clients.end() && !l.ds_taken.contains(client))
        spend_or_stop(p->second.size());
    }
  }

  if (pending_) {
    for (const uint64_t client : l.retried) {
      pending_->structs.erase(client);
      pending_->memory -= detail::kParkedClientMemory;
    }
    pending_->bytes -= l.released_bytes;
    pending_->memory -= l.released_memory;
    pending_->count -= l.released_count;
    for (const uint64_t client : l.passed) {
      pending_->missing.erase(client);
      pending_->waiters.erase(client);
    }
  }
  park(std::move(l.parked));

  auto drop_entry = [&](const uint64_t client, const std::vector<DeleteRange>& ranges) {
    pending_ds_entries_ -= ranges_bytes(client, ranges);
    pending_ds_memory_ -= detail::held_memory(ranges);
    pending_ds_ranges_ -= ranges.size();
  };
  if (pending_ds_) {
    for (const uint64_t client : l.ds_taken) {
      auto p = pending_ds_->clients.find(client);
      drop_entry(client, p->second);
      pending_ds_->clients.erase(p);
    }
  }
  for (auto& [client, ranges] : l.held.clients) {
    if (ranges.empty()) continue;
    if (!pending_ds_) pending_ds_.emplace();
    DeleteSet one;
    auto p = pending_ds_->clients.find(client);
    if (p != pending_ds_->clients.end()) {
      drop_entry(client, p->second);
      one.clients[client] = std::move(p->second);
      pending_ds_->clients.erase(p);
    }
    std::vector<DeleteRange>& into = one.clients[client];
    into.insert(into.end(), ranges.begin(), ranges.end());
    one.sort_and_merge();
    if (one.clients.empty()) continue;
    std::vector<DeleteRange>& merged = one.clients.begin()->second;
    pending_ds_entries_ += ranges_bytes(client, merged);
    pending_ds_memory_ += detail::held_memory(merged);
    pending_ds_ranges_ += merged.size();
    pending_ds_->clients.emplace(client, std::move(merged));
  }
  if (pending_ds_ && pending_ds_->clients.empty()) pending_ds_.reset();
  // The count of clients stands once before them all.
  pending_ds_bytes_ =
      pending_ds_ ? pending_ds_entries_ + var_uint_size(pending_ds_->clients.size()) : 0;
}

void Doc::park(Pending&& rest) {
  for (auto& [client, list] : rest.structs) {
    if (list.empty()) continue;
    if (!pending_) pending_ = Pending();
    auto [p, added] = pending_->structs.try_emplace(client);
    if (added) pending_->memory += detail::kParkedClientMemory;
    ClientStructs& into = p->second;
    const size_t before = into.size();
    const bool after_all = added || list.front()->id.clock > into.back()->id.clock;
    for (auto& s : list) {
      pending_->bytes += held_size(*s);
      pending_->memory += detail::held_memory(*s);
      ++pending_->count;
      into.push_back(std::move(s));
    }
    if (after_all) continue;
    // The same parked struct sent again adds nothing (nor counts: unique drops the later).
    std::inplace_merge(into.begin(), into.begin() + long(before), into.end(),
                       [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; });
    for (size_t k = 1; k < into.size(); ++k)
      if (same_struct(into[k], into[k - 1])) {
        pending_->bytes -= held_size(*into[k]);
        pending_->memory -= detail::held_memory(*into[k]);
        --pending_->count;
      }
    into.erase(std::unique(into.begin(), into.end(), same_struct), into.end());
  }
  if (!pending_) return;
  for (const auto& [client, clock] : rest.missing) {
    auto m = pending_->missing.find(client);
    if (m == pending_->missing.end() || m->second > clock) pending_->missing[client] = clock;
  }
  for (const auto& [client, clients] : rest.waiters) {
    std::vector<uint64_t>& into = pending_->waiters[client];
    for (const uint64_t waiter : clients)
      if (into.empty() || into.back() != waiter) into.push_back(waiter);
  }
  if (pending_->structs.empty()) pending_.reset();
}

Status Doc::apply_update(ByteView bytes) {
  auto decoded = decode_update(bytes);
  if (!decoded.ok()) return decoded.status();
  return apply_update(std::move(decoded).value());
}

Doc::Undo Doc::begin_undo() {
  Undo u;
  u.types = types_.size();
  u.outer_ds = std::move(txn_->ds);
  txn_->ds = DeleteSet();
  u.remote_wrote_own_client = txn_->remote_wrote_own_client;
  u.footprint = footprint_;
  u.footprint_known = footprint_known_;
  u.measured_bytes = measured_bytes_;
  u.shrunk = shrunk_;
  return u;
}

void Doc::end_undo(Undo& inner, Undo& outer) {
  for (const auto& [client, clock] : inner.first_new)
    outer.first_new.try_emplace(client, clock);
  outer.roots.insert(outer.roots.end(), inner.roots.begin(), inner.roots.end());
  if (inner.outer_ds.empty()) return;
  DeleteSet mine = std::move(txn_->ds);
  txn_->ds = std::move(inner.outer_ds);
  txn_->ds.merge_from(mine);
}

void Doc::undo(Undo& u) {
  // Types made on first use for items from before go with the rest of what it made.
  for (size_t k = u.types; k < types_.size(); ++k)
    if (Item* it = types_[k]->item; it && it->content.type == types_[k].get())
      it->content.type = nullptr;
  // Structs it added leave their parents' lists and maps (a map's key goes back to the value
  // before, which the deletions below bring back) and the store.
  for (const auto& [client, first] : u.first_new) {
    auto found = structs_.find(client);
    if (found == structs_.end()) continue;
    ClientStructs& list = found->second;
    size_t from = find_struct_index(list, first);
    if (from == kNoIndex) from = list.size();
    for (size_t k = list.size(); k-- > from;) {
      Item* it = list[k].get();
      Type* p = it->is_item() ? it->parent : nullptr;
      if (!p) continue;
      if (it->left) {
        it->left->right = it->right;
      } else if (!it->parent_sub && p->start == it) {
        p->start = it->right;
      }
      if (it->right) it->right->left = it->left;
      if (it->parent_sub) {
        auto f = p->map.find(*it->parent_sub);
        if (f != p->map.end() && f->second == it) {
          if (it->left)
            f->second = it->left;
          else
            p->map.erase(f);
        }
      }
      if (!it->parent_sub && it->countable() && !it->deleted) p->length -= content_index_len(*it);
      p->marker.item = nullptr;
      ++p->changes;
    }
    list.resize(from);
    if (list.empty()) structs_.erase(found);
  }
  // What it deleted of the structs before it lives again.
  for (const auto& [client, ranges] : txn_->ds.clients) {
    auto found = structs_.find(client);
    if (found == structs_.end()) continue;
    ClientStructs& list = found->second;
    for (const DeleteRange& r : ranges) {
      size_t idx = find_struct_index(list, r.clock);
      for (; idx < list.size() && list[idx]->id.clock < r.clock + r.len; ++idx) {
        Item* s = list[idx].get();
        if (!s->deleted || !s->is_item()) continue;
        s->deleted = false;
        if (Type* p = s->parent) {
          if (s->countable() && !s->parent_sub) p->length += content_index_len(*s);
          p->marker.item = nullptr;
          ++p->changes;
        }
      }
    }
  }
  // Items a split inside a surrogate pair rewrote are whole again, latest first: the pieces after
  // each, up to its end, leave the lists.
  for (auto r = u.rewritten.rbegin(); r != u.rewritten.rend(); ++r) {
    Item* it = r->item;
    ClientStructs& list = structs_[it->id.client];
    const size_t at = find_struct_index(list, it->id.clock);
    Type* p = it->parent;
    const bool counted = p && !it->deleted && !it->parent_sub;
    uint64_t pieces_len = counted ? content_index_len(*it) : 0;
    size_t end = at + 1;
    for (; end < list.size() && list[end]->id.clock < it->id.clock + r->len; ++end) {
      Item* piece = list[end].get();
      if (counted) pieces_len += content_index_len(*piece);
      it->right = piece->right;
      if (piece->right) piece->right->left = it;
      if (p && piece->parent_sub) {
        auto f = p->map.find(*piece->parent_sub);
        if (f != p->map.end() && f->second == piece) f->second = it;
      }
    }
    list.erase(list.begin() + long(at + 1), list.begin() + long(end));
    it->content = std::move(r->content);
    it->len = r->len;
    if (p) {
      if (counted) p->length = p->length - pieces_len + content_index_len(*it);
      p->marker.item = nullptr;
      ++p->changes;
    }
  }
  txn_->ds = std::move(u.outer_ds);
  std::erase_if(txn_->merge_structs, [&](const ID& id) {
    auto f = u.first_new.find(id.client);
    return f != u.first_new.end() && id.clock >= f->second;
  });
  for (const std::string& name : u.roots)
    roots_.erase(name);
  types_.resize(u.types);
  txn_->remote_wrote_own_client = u.remote_wrote_own_client;
  footprint_ = u.footprint;
  footprint_known_ = u.footprint_known;
  measured_bytes_ = u.measured_bytes;
  shrunk_ = u.shrunk;
}

Status Doc::apply_update(Update&& update) {
  Transaction t(*this);
  txn_->local = false;
  if (!work_) {
    apply_in_transaction(std::move(update));
  } else {
    Undo u = begin_undo();
    undo_ = &u;
    auto rejoin = [&] {
      // This apply's deletions join the transaction's.
      if (u.outer_ds.empty()) return;
      DeleteSet mine = std::move(txn_->ds);
      txn_->ds = std::move(u.outer_ds);
      txn_->ds.merge_from(mine);
    };
    try {
      apply_in_transaction(std::move(update));
    } catch (const WorkExhausted&) {
      undo_ = nullptr;
      undo(u);
      t.commit();
      return Status::error("update would take more than " + std::to_string(work_->limit()) +
                           " steps of work to apply");
    } catch (...) {
      undo_ = nullptr;
      rejoin();
      throw;
    }
    undo_ = nullptr;
    rejoin();
  }
  // Edits that follow in this same transaction must not go out under an id another peer writes.
  if (txn_->remote_wrote_own_client || (!own_id_used_ && client_known(client_id_))) {
    txn_->remote_wrote_own_client = false;
    redraw_client_id();
  }
  t.commit();
  return Status();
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
    client_id_ = random_client_id();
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
  txn_ = std::make_unique<TxnState>();
  txn_->before = state_vector();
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

size_t Doc::try_merge_with_lefts(ClientStructs& list, size_t pos) {
  // The run is found first and then folded into its first struct from left to right: folding
  // from the right end would copy the growing tail into each struct on the way, which for a
  // long chain of one-unit items costs memory quadratic in its length.
  size_t first = pos;
  while (first > 0 && can_merge(list[first - 1].get(), list[first].get()))
    --first;
  const size_t merged = pos - first;
  if (merged == 0) return 0;
  Item* into = list[first].get();
  for (size_t k = first + 1; k <= pos; ++k)
    merge(into, list[k].get());
  list.erase(list.begin() + long(first + 1), list.begin() + long(pos + 1));
  return merged;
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
  for (const auto& [client, ranges] : ds.clients) {
    ClientStructs& list = structs_[client];
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      size_t last = find_struct_index(list, r->clock + r->len - 1);
      if (last == kNoIndex) continue;
      // Signed: merging may consume every struct down to the list start.
      int64_t si = int64_t(std::min(list.size() - 1, last + 1));
      while (si > 0 && list[size_t(si)]->id.clock >= r->clock)
        si -= 1 + int64_t(try_merge_with_lefts(list, size_t(si)));
    }
  }
  for (const auto& [client, clock] : after) {
    auto b = t.before.find(client);
    uint64_t before = b == t.before.end() ? 0 : b->second;
    if (before == clock) continue;
    ClientStructs& list = structs_[client];
    int64_t first = std::max<int64_t>(int64_t(find_struct_index(list, before)), 1);
    for (int64_t i = int64_t(list.size()) - 1; i >= first;)
      i -= 1 + int64_t(try_merge_with_lefts(list, size_t(i)));
  }
  for (const ID& id : t.merge_structs) {
    ClientStructs& list = structs_[id.client];
    size_t pos = find_struct_index(list, id.clock);
    if (pos == kNoIndex) continue;
    // A merge of pos + 1 already carried on leftwards from pos (and may have shortened the
    // list past pos), so pos is tried on its own only when nothing merged into it.
    size_t merged = 0;
    if (pos + 1 < list.size()) merged = try_merge_with_lefts(list, pos + 1);
    if (merged == 0 && pos > 0) try_merge_with_lefts(list, pos);
  }
}

void Doc::finish_transaction() {
  std::unique_ptr<TxnState> t = std::move(txn_);
  // Deletions made while cleaning up (none today) would need a transaction: keep one visible.
  t->ds.sort_and_merge();
  StateVector after = state_vector();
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
    Bytes update = encode_slices(t->before, t->ds, false);
    auto observers = update_observers_;
    for (auto& [id, fn] : observers)
      fn(update, t->local);
  }
}

// ---- encoding ----

Bytes Doc::encode_slices(const StateVector& from, const DeleteSet& ds, bool with_pending) const {
  SliceMap slices;
  for (const auto& [client, list] : structs_) {
    auto f = from.find(client);
    uint64_t start = f == from.end() ? 0 : f->second;
    if (list.empty() || list.back()->id.clock + list.back()->len <= start) continue;
    size_t idx = find_struct_index(list, start);
    if (idx == kNoIndex) idx = 0;
    auto& out = slices[client];
    uint64_t offset = start > list[idx]->id.clock ? start - list[idx]->id.clock : 0;
    out.push_back(slice_of(*list[idx], offset));
    for (size_t i = idx + 1; i < list.size(); ++i)
      out.push_back(slice_of(*list[i], 0));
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
  if (with_pending && pending_ds_) all.merge_from(*pending_ds_);
  Encoder enc;
  write_update(enc, slices, all);
  return enc.take();
}

Bytes Doc::encode_state_as_update(const StateVector& sv) const {
  return encode_slices(sv, store_delete_set(), true);
}

Result<Bytes> Doc::encode_state_as_update(ByteView encoded_sv) const {
  auto sv = decode_state_vector(encoded_sv);
  if (!sv.ok()) return sv.status();
  return encode_state_as_update(sv.value());
}

}  // namespace vantrel::crdt
