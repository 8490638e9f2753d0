// The transaction's operations on the blame, edit-operation, feed and review tables. Their bodies
// are not written yet: each refuses with a fatal Backend error naming itself, so a caller fails
// plainly instead of seeing a wrong answer. The statements they are to run are the shared ones of
// table_statements.h (stmt::set_blob_blame, append_edit_op, append_event, resolve_suggestion).
#include "sqlite/sqlite_store.h"

namespace vantrel::sqlite {

namespace {
VantrelError not_built(std::string_view op) {
  return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata,
                               "not built yet: " + std::string(op));
}
}  // namespace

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
