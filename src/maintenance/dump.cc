// Fs::dump_as and Fs::dump: every row of every dumpable table of the store, written as JSON Lines.
#include <cstdint>
#include <vector>

#include "core/dump_tables.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "identity/acl.h"
#include "maintenance/dump.h"
#include "maintenance/workspaces.h"

namespace vantrel {

Result<std::uint64_t> Fs::dump_as(const WriteCtx& ctx, DumpSink& out) const {
  VANTREL_TRY(ensure_registered(ctx));
  // The dump carries every workspace of the store, so the actor must be allowed to write the
  // whole of each one, not only of the workspace this handle is bound to.
  constexpr std::string_view kOp = "dump the metadata store";
  VANTREL_TRY_ASSIGN(std::vector<Fs> handles, maintenance::every_workspace(*this));
  std::vector<acl::Judged> judged(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    VANTREL_TRY(handles[i].ensure_may_write_workspace(ctx, kOp, &judged[i]));
  }
  VANTREL_TRY_ASSIGN(const std::uint64_t rows, dump(out));
  // The rows stand only under grants that still allow them once they were read: a workspace whose
  // grants moved meanwhile (a withdrawal committed before a row was read) is decided again, and a
  // refusal there withholds the whole dump (the caller commits it only on success).
  for (std::size_t i = 0; i < handles.size(); ++i) {
    VANTREL_TRY_ASSIGN(const std::uint64_t now, handles[i].acl_generation());
    if (now != judged[i].generation) VANTREL_TRY(handles[i].ensure_may_write_workspace(ctx, kOp));
  }
  return rows;
}

Result<std::uint64_t> Fs::dump(DumpSink& out) const {
  // A registry has its id before a copy of it is made (a store older than these ids draws it now):
  // the dump carries it, so a store loaded from it holds the same sessions as this one.
  VANTREL_TRY(meta->draw_registry_id_before_copy());
  VANTREL_TRY_ASSIGN(const std::int64_t version, meta->schema_version());
  VANTREL_TRY(out.write(dump::header_line(version)));
  std::uint64_t count = 0;
  for (std::string_view table : DUMP_TABLES) {
    VANTREL_TRY(engine::detail::checkpoint());
    VANTREL_TRY_ASSIGN(std::vector<Row> rows, meta->export_table(table));
    for (const Row& row : rows) {
      VANTREL_TRY(out.write(dump::record_line(table, row)));
      ++count;
    }
  }
  VANTREL_TRY(out.write(dump::end_line(count)));
  VANTREL_TRY(out.flush());
  return count;
}

}  // namespace vantrel
