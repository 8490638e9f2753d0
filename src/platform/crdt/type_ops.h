// Operations shared by the handle classes: list positions, list and map edits, search markers.
// Internal to the CRDT layer.
#pragma once

#include <utility>

#include "platform/crdt/doc.h"
#include "platform/crdt/structs.h"

namespace vantrel::crdt::detail {

// Where to start walking a list to reach `index`: an item and the index it starts at. Uses the
// type's marker when the type has no formatting (attributes in force would be lost otherwise).
std::pair<Item*, uint64_t> walk_from(const Doc& doc, Type* t, uint64_t index);
void set_marker(Type* t, Item* item, uint64_t index);

// (left, right) neighbours for inserting at list index `index` (splitting an item if needed).
Result<std::pair<Item*, Item*>> list_position(Doc& doc, Type* t, uint64_t index);
Status list_delete(Doc& doc, Type* t, uint64_t index, uint64_t length);
Item* list_insert_type(Doc& doc, Type* parent, Item* left, Item* right, TypeKind kind,
                       std::string name);

Content value_content(const Any& v);
Content type_content(Doc& doc, TypeKind kind, std::string name);
void map_set(Doc& doc, Type* t, std::string key, Content content);
Item* map_current(Type* t, std::string_view key);

// Clock offset inside `item` of `units` index units; false when that is not a character boundary.
bool clock_offset(const Doc& doc, const Item& item, uint64_t units, uint64_t* clock);
// With byte offsets, `index` must fall on a character boundary of the text.
Status check_boundary(const Doc& doc, Type* t, uint64_t index);

}  // namespace vantrel::crdt::detail
