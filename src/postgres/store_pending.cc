// The PostgreSQL store's operations whose bodies are not written yet: each refuses with a fatal
// Backend error naming itself, so a caller fails plainly instead of seeing a wrong answer.
#include "postgres/postgres_store.h"

namespace vantrel::postgres {

namespace {
VantrelError not_built(std::string_view op) {
  return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata,
                               "not built yet: " + std::string(op));
}
}  // namespace

Result<void> PostgresMetadataStore::set_acl(std::int64_t, std::string_view, Perms, std::int64_t,
                                            std::optional<std::int64_t>) {
  return not_built("set_acl");
}
Result<bool> PostgresMetadataStore::remove_acl(std::int64_t, std::string_view) {
  return not_built("remove_acl");
}
Result<std::vector<AclGrant>> PostgresMetadataStore::list_acl(std::optional<std::int64_t>) {
  return not_built("list_acl");
}
Result<void> PostgresMetadataStore::set_conflict(std::string_view, std::string_view) {
  return not_built("set_conflict");
}
Result<std::vector<std::pair<std::string, std::string>>> PostgresMetadataStore::list_conflicts() {
  return not_built("list_conflicts");
}
Result<void> PostgresMetadataStore::clear_conflicts() {
  return not_built("clear_conflicts");
}
Result<bool> PostgresMetadataStore::acquire_lock(std::string_view, std::string_view, std::int64_t) {
  return not_built("acquire_lock");
}
Result<bool> PostgresMetadataStore::release_lock(std::string_view, std::string_view) {
  return not_built("release_lock");
}
Result<std::vector<LockInfo>> PostgresMetadataStore::list_locks() {
  return not_built("list_locks");
}
Result<std::int64_t> PostgresMetadataStore::create_actor(const ActorInit&) {
  return not_built("create_actor");
}
Result<std::optional<Actor>> PostgresMetadataStore::get_actor(std::int64_t) {
  return not_built("get_actor");
}
Result<void> PostgresMetadataStore::set_write_policy(std::int64_t, WritePolicy) {
  return not_built("set_write_policy");
}
Result<std::optional<Actor>> PostgresMetadataStore::actor_by_subject(std::string_view) {
  return not_built("actor_by_subject");
}
Result<std::vector<Actor>> PostgresMetadataStore::list_actors() {
  return not_built("list_actors");
}
Result<std::int64_t> PostgresMetadataStore::create_session(std::int64_t,
                                                           std::optional<std::string_view>,
                                                           std::int64_t) {
  return not_built("create_session");
}
Result<std::int64_t> PostgresMetadataStore::record_tool_call(const ToolCallInit&) {
  return not_built("record_tool_call");
}
Result<std::int64_t> PostgresMetadataStore::append_edit_op(const EditOpInit&) {
  return not_built("append_edit_op");
}
Result<std::vector<EditOp>> PostgresMetadataStore::list_edit_ops(std::int64_t,
                                                                 std::optional<std::int64_t>) {
  return not_built("list_edit_ops");
}
Result<void> PostgresMetadataStore::set_blob_blame(const Hash&, std::string_view) {
  return not_built("set_blob_blame");
}
Result<std::optional<std::string>> PostgresMetadataStore::get_blob_blame(const Hash&) {
  return not_built("get_blob_blame");
}
Result<std::int64_t> PostgresMetadataStore::append_event(const EventInit&, std::int64_t) {
  return not_built("append_event");
}
Result<std::vector<Event>> PostgresMetadataStore::events_since(std::int64_t, std::int64_t) {
  return not_built("events_since");
}
Result<void> PostgresMetadataStore::touch_presence(std::int64_t, std::int64_t,
                                                   std::optional<std::string_view>, std::int64_t) {
  return not_built("touch_presence");
}
Result<std::vector<Presence>> PostgresMetadataStore::active_presence(std::int64_t) {
  return not_built("active_presence");
}
Result<std::uint64_t> PostgresMetadataStore::reap_presence(std::int64_t) {
  return not_built("reap_presence");
}
Result<void> PostgresMetadataStore::set_live_doc(std::string_view, std::optional<std::int64_t>,
                                                 std::int64_t, std::optional<std::string_view>,
                                                 std::int64_t, std::optional<std::int64_t>) {
  return not_built("set_live_doc");
}
Result<std::optional<LiveDoc>> PostgresMetadataStore::get_live_doc(std::string_view) {
  return not_built("get_live_doc");
}
Result<std::vector<LiveDoc>> PostgresMetadataStore::list_live_docs() {
  return not_built("list_live_docs");
}
Result<void> PostgresMetadataStore::clear_live_doc(std::string_view) {
  return not_built("clear_live_doc");
}
Result<std::int64_t> PostgresMetadataStore::create_suggestion(const SuggestionInit&, std::int64_t) {
  return not_built("create_suggestion");
}
Result<std::optional<Suggestion>> PostgresMetadataStore::get_suggestion(std::int64_t) {
  return not_built("get_suggestion");
}
Result<std::vector<Suggestion>> PostgresMetadataStore::list_suggestions(
    std::optional<SuggestionStatus>, std::optional<std::string_view>) {
  return not_built("list_suggestions");
}
Result<bool> PostgresMetadataStore::resolve_suggestion(std::int64_t, SuggestionStatus,
                                                       std::optional<std::int64_t>, std::int64_t) {
  return not_built("resolve_suggestion");
}

}  // namespace vantrel::postgres
