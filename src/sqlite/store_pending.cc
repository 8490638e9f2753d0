// The operations on the dump, grant, trash, identity, feed, presence, co-editing and review
// tables. Their bodies are not written yet: each refuses with a fatal Backend error naming
// itself, so a caller fails plainly instead of seeing a wrong answer.
#include "sqlite/sqlite_store.h"

namespace vantrel::sqlite {

namespace {
VantrelError not_built(std::string_view op) {
  return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata,
                               "not built yet: " + std::string(op));
}
}  // namespace

Result<std::vector<Row>> SqliteMetadataStore::export_table(std::string_view) {
  return not_built("export_table");
}
Result<void> SqliteMetadataStore::import_table(std::string_view, const std::vector<Row>&) {
  return not_built("import_table");
}
Result<void> SqliteMetadataStore::reset_for_load() {
  return not_built("reset_for_load");
}
Result<void> SqliteMetadataStore::set_acl(std::int64_t, std::string_view, Perms, std::int64_t,
                                          std::optional<std::int64_t>) {
  return not_built("set_acl");
}
Result<bool> SqliteMetadataStore::remove_acl(std::int64_t, std::string_view) {
  return not_built("remove_acl");
}
Result<std::vector<AclGrant>> SqliteMetadataStore::list_acl(std::optional<std::int64_t>) {
  return not_built("list_acl");
}
Result<std::int64_t> SqliteMetadataStore::push_trash(const TrashInit&) {
  return not_built("push_trash");
}
Result<std::optional<TrashEntry>> SqliteMetadataStore::get_trash(std::int64_t) {
  return not_built("get_trash");
}
Result<std::vector<TrashEntry>> SqliteMetadataStore::list_trash() {
  return not_built("list_trash");
}
Result<bool> SqliteMetadataStore::delete_trash(std::int64_t) {
  return not_built("delete_trash");
}
Result<std::uint64_t> SqliteMetadataStore::purge_trash_before(std::int64_t) {
  return not_built("purge_trash_before");
}
Result<std::vector<Hash>> SqliteMetadataStore::trash_content_hashes() {
  return not_built("trash_content_hashes");
}
Result<std::int64_t> SqliteMetadataStore::create_actor(const ActorInit&) {
  return not_built("create_actor");
}
Result<std::optional<Actor>> SqliteMetadataStore::get_actor(std::int64_t) {
  return not_built("get_actor");
}
Result<void> SqliteMetadataStore::set_write_policy(std::int64_t, WritePolicy) {
  return not_built("set_write_policy");
}
Result<std::optional<Actor>> SqliteMetadataStore::actor_by_subject(std::string_view) {
  return not_built("actor_by_subject");
}
Result<std::vector<Actor>> SqliteMetadataStore::list_actors() {
  return not_built("list_actors");
}
Result<std::int64_t> SqliteMetadataStore::create_session(std::int64_t,
                                                         std::optional<std::string_view>,
                                                         std::int64_t) {
  return not_built("create_session");
}
Result<std::int64_t> SqliteMetadataStore::record_tool_call(const ToolCallInit&) {
  return not_built("record_tool_call");
}
Result<std::int64_t> SqliteMetadataStore::append_edit_op(const EditOpInit&) {
  return not_built("append_edit_op");
}
Result<std::vector<EditOp>> SqliteMetadataStore::list_edit_ops(std::int64_t,
                                                               std::optional<std::int64_t>) {
  return not_built("list_edit_ops");
}
Result<void> SqliteMetadataStore::set_blob_blame(const Hash&, std::string_view) {
  return not_built("set_blob_blame");
}
Result<std::optional<std::string>> SqliteMetadataStore::get_blob_blame(const Hash&) {
  return not_built("get_blob_blame");
}
Result<std::int64_t> SqliteMetadataStore::append_event(const EventInit&, std::int64_t) {
  return not_built("append_event");
}
Result<std::vector<Event>> SqliteMetadataStore::events_since(std::int64_t, std::int64_t) {
  return not_built("events_since");
}
Result<void> SqliteMetadataStore::touch_presence(std::int64_t, std::int64_t,
                                                 std::optional<std::string_view>, std::int64_t) {
  return not_built("touch_presence");
}
Result<std::vector<Presence>> SqliteMetadataStore::active_presence(std::int64_t) {
  return not_built("active_presence");
}
Result<std::uint64_t> SqliteMetadataStore::reap_presence(std::int64_t) {
  return not_built("reap_presence");
}
Result<void> SqliteMetadataStore::set_live_doc(std::string_view, std::optional<std::int64_t>,
                                               std::int64_t, std::optional<std::string_view>,
                                               std::int64_t, std::optional<std::int64_t>) {
  return not_built("set_live_doc");
}
Result<std::optional<LiveDoc>> SqliteMetadataStore::get_live_doc(std::string_view) {
  return not_built("get_live_doc");
}
Result<std::vector<LiveDoc>> SqliteMetadataStore::list_live_docs() {
  return not_built("list_live_docs");
}
Result<void> SqliteMetadataStore::clear_live_doc(std::string_view) {
  return not_built("clear_live_doc");
}
Result<std::int64_t> SqliteMetadataStore::create_suggestion(const SuggestionInit&, std::int64_t) {
  return not_built("create_suggestion");
}
Result<std::optional<Suggestion>> SqliteMetadataStore::get_suggestion(std::int64_t) {
  return not_built("get_suggestion");
}
Result<std::vector<Suggestion>> SqliteMetadataStore::list_suggestions(
    std::optional<SuggestionStatus>, std::optional<std::string_view>) {
  return not_built("list_suggestions");
}
Result<bool> SqliteMetadataStore::resolve_suggestion(std::int64_t, SuggestionStatus,
                                                     std::optional<std::int64_t>, std::int64_t) {
  return not_built("resolve_suggestion");
}

// The transaction's operations on the same tables.
Result<void> SqliteTxn::set_blob_blame(const Hash&, std::string_view) {
  (void)db();
  return not_built("set_blob_blame");
}
Result<std::int64_t> SqliteTxn::append_edit_op(const EditOpInit&) {
  (void)db();
  return not_built("append_edit_op");
}
Result<std::int64_t> SqliteTxn::append_event(const EventInit&, std::int64_t) {
  (void)db();
  return not_built("append_event");
}
Result<bool> SqliteTxn::resolve_suggestion(std::int64_t, SuggestionStatus,
                                           std::optional<std::int64_t>, std::int64_t) {
  (void)db();
  return not_built("resolve_suggestion");
}

}  // namespace vantrel::sqlite
