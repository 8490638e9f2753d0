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

Result<std::optional<Inode>> PostgresMetadataStore::get_inode(std::int64_t) {
  return not_built("get_inode");
}
Result<std::vector<Inode>> PostgresMetadataStore::get_inodes(std::span<const std::int64_t>) {
  return not_built("get_inodes");
}
Result<std::int64_t> PostgresMetadataStore::create_inode(InodeKind, std::uint32_t, std::uint32_t,
                                                         std::uint32_t) {
  return not_built("create_inode");
}
Result<void> PostgresMetadataStore::set_content(std::int64_t, const std::optional<Hash>&,
                                                std::uint64_t) {
  return not_built("set_content");
}
Result<void> PostgresMetadataStore::set_nlink(std::int64_t, std::int64_t) {
  return not_built("set_nlink");
}
Result<void> PostgresMetadataStore::set_mode(std::int64_t, std::uint32_t) {
  return not_built("set_mode");
}
Result<void> PostgresMetadataStore::set_owner(std::int64_t, std::optional<std::uint32_t>,
                                              std::optional<std::uint32_t>) {
  return not_built("set_owner");
}
Result<void> PostgresMetadataStore::delete_inode(std::int64_t) {
  return not_built("delete_inode");
}
Result<std::optional<std::int64_t>> PostgresMetadataStore::lookup(std::int64_t, std::string_view) {
  return not_built("lookup");
}
Result<void> PostgresMetadataStore::add_dentry(std::int64_t, std::string_view, std::int64_t) {
  return not_built("add_dentry");
}
Result<void> PostgresMetadataStore::remove_dentry(std::int64_t, std::string_view) {
  return not_built("remove_dentry");
}
Result<std::vector<DirEntry>> PostgresMetadataStore::list_dir(std::int64_t) {
  return not_built("list_dir");
}
Result<std::vector<DirEntry>> PostgresMetadataStore::list_dir_page(std::int64_t,
                                                                   std::optional<std::string_view>,
                                                                   std::uint64_t) {
  return not_built("list_dir_page");
}
Result<std::optional<std::string>> PostgresMetadataStore::dentry_name(std::int64_t, std::int64_t) {
  return not_built("dentry_name");
}
Result<std::optional<std::int64_t>> PostgresMetadataStore::parent_of(std::int64_t) {
  return not_built("parent_of");
}
Result<std::uint64_t> PostgresMetadataStore::child_count(std::int64_t) {
  return not_built("child_count");
}
Result<Usage> PostgresMetadataStore::workspace_usage() {
  return not_built("workspace_usage");
}
Result<Usage> PostgresMetadataStore::subtree_usage(std::int64_t) {
  return not_built("subtree_usage");
}
Result<std::optional<Bytes>> PostgresMetadataStore::get_xattr(std::int64_t, std::string_view) {
  return not_built("get_xattr");
}
Result<void> PostgresMetadataStore::set_xattr(std::int64_t, std::string_view,
                                              std::span<const std::uint8_t>) {
  return not_built("set_xattr");
}
Result<bool> PostgresMetadataStore::remove_xattr(std::int64_t, std::string_view) {
  return not_built("remove_xattr");
}
Result<std::vector<std::string>> PostgresMetadataStore::list_xattrs(std::int64_t) {
  return not_built("list_xattrs");
}
Result<std::vector<Row>> PostgresMetadataStore::export_table(std::string_view) {
  return not_built("export_table");
}
Result<void> PostgresMetadataStore::import_table(std::string_view, const std::vector<Row>&) {
  return not_built("import_table");
}
Result<void> PostgresMetadataStore::reset_for_load() {
  return not_built("reset_for_load");
}
Result<void> PostgresMetadataStore::reset_and_import(const std::vector<TableRows>&) {
  return not_built("reset_and_import");
}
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
Result<std::int64_t> PostgresMetadataStore::push_trash(const TrashInit&) {
  return not_built("push_trash");
}
Result<std::optional<TrashEntry>> PostgresMetadataStore::get_trash(std::int64_t) {
  return not_built("get_trash");
}
Result<std::vector<TrashEntry>> PostgresMetadataStore::list_trash() {
  return not_built("list_trash");
}
Result<bool> PostgresMetadataStore::delete_trash(std::int64_t) {
  return not_built("delete_trash");
}
Result<std::uint64_t> PostgresMetadataStore::purge_trash_before(std::int64_t) {
  return not_built("purge_trash_before");
}
Result<std::vector<Hash>> PostgresMetadataStore::trash_content_hashes() {
  return not_built("trash_content_hashes");
}
Result<void> PostgresMetadataStore::set_symlink(std::int64_t, std::string_view) {
  return not_built("set_symlink");
}
Result<std::optional<std::string>> PostgresMetadataStore::get_symlink(std::int64_t) {
  return not_built("get_symlink");
}
Result<std::optional<std::string>> PostgresMetadataStore::get_ref(std::string_view) {
  return not_built("get_ref");
}
Result<void> PostgresMetadataStore::set_ref(std::string_view, std::string_view) {
  return not_built("set_ref");
}
Result<bool> PostgresMetadataStore::cas_ref(std::string_view, std::optional<std::string_view>,
                                            std::string_view) {
  return not_built("cas_ref");
}
Result<void> PostgresMetadataStore::delete_ref(std::string_view) {
  return not_built("delete_ref");
}
Result<std::vector<std::pair<std::string, std::string>>> PostgresMetadataStore::list_refs() {
  return not_built("list_refs");
}
Result<std::optional<std::string>> PostgresMetadataStore::get_config(std::string_view) {
  return not_built("get_config");
}
Result<void> PostgresMetadataStore::set_config(std::string_view, std::string_view) {
  return not_built("set_config");
}
Result<std::int64_t> PostgresMetadataStore::bump_counter(std::string_view) {
  return not_built("bump_counter");
}
Result<WorkspaceRoot> PostgresMetadataStore::create_workspace(std::string_view) {
  return not_built("create_workspace");
}
Result<std::optional<WorkspaceRoot>> PostgresMetadataStore::lookup_workspace(std::string_view) {
  return not_built("lookup_workspace");
}
Result<std::vector<WorkspaceInfo>> PostgresMetadataStore::list_workspaces() {
  return not_built("list_workspaces");
}
Result<void> PostgresMetadataStore::truncate_tree() {
  return not_built("truncate_tree");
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
