// The change-feed events the workspace handle appends: one table row per mutating method, each
// run on a fresh workspace and compared with the single event it must leave (or none).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/blame.h"
#include "core/text.h"
#include "python/sdk/workspace.h"
#include "sqlite/test_util.h"

namespace vantrel::sdk {
namespace {

using sqlite::testing::must;
using sqlite::testing::TempDir;

// Copies the text into a fresh Bytes so each call hands the workspace its own buffer.
Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// The single event a row expects; actor and session stay empty for the plain methods and are 1 and
// 5 for the _as methods, matching the WriteCtx the loop builds.
struct Expected {
  std::string kind;
  std::string path;
  std::optional<std::string> detail;
  std::optional<std::int64_t> actor;
  std::optional<std::int64_t> session;
};

// One table entry: method labels the failure trace, and the event is compared field by field with
// the only event the fresh workspace's feed may hold.
struct Row {
  const char* method;
  // Runs the method on ws (set up by the row's own steps first); the result must be ok.
  std::function<Result<void>(const Workspace& ws, const WriteCtx& ctx, const TempDir& tmp)> run;
  std::optional<Expected> event;  // none: the method appends nothing
};

// lock and unlock report through a bool whether they changed anything; the row only needs the call
// to succeed, because the events read afterwards show whether anything happened.
Result<void> ok_of(Result<bool> r) {
  if (!r.ok()) return r.error();
  return {};
}

TEST(HandleEvents, EveryMutatingMethodAppendsItsEvent) {
  const std::vector<Row> rows = {
      {"write",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) {
         return ws.write("/f", bytes("x"));
       },
       Expected{"write", "/f", std::nullopt, std::nullopt, std::nullopt}},
      {"write_path",
       [](const Workspace& ws, const WriteCtx&, const TempDir& tmp) -> Result<void> {
         const std::string src = tmp.file("src.txt");
         std::ofstream(src) << "host";
         // Opens the host file through the engine's import path so write_reader gets the same kind
         // of source a host-path write would.
         VANTREL_TRY_ASSIGN(HostFile f, engine::open_import_source(src));
         return ws.write_reader("/h", std::move(f));
       },
       Expected{"write", "/h", std::nullopt, std::nullopt, std::nullopt}},
      {"mkdir_p",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) { return ws.mkdir_p("/d/e"); },
       Expected{"mkdir", "/d/e", std::nullopt, std::nullopt, std::nullopt}},
      {"remove",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) -> Result<void> {
         // Setup goes through ws.fs rather than the handle, and the row still expects exactly one
         // event, so this write must leave nothing in the feed.
         VANTREL_TRY(ws.fs.write("/gone", bytes("g")));
         return ws.remove("/gone");
       },
       Expected{"remove", "/gone", std::nullopt, std::nullopt, std::nullopt}},
      {"rename",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) -> Result<void> {
         VANTREL_TRY(ws.fs.write("/a", bytes("a")));
         return ws.rename("/a", "/b");
       },
       Expected{"rename", "/a", "/b", std::nullopt, std::nullopt}},
      {"symlink",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) { return ws.symlink("t", "/l"); },
       Expected{"symlink", "/l", "t", std::nullopt, std::nullopt}},
      {"lock",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) {
         return ok_of(ws.lock("/k", "me"));
       },
       Expected{"lock", "/k", "me", std::nullopt, std::nullopt}},
      {"lock already held",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) -> Result<void> {
         // The lock is already held by another owner, so the handle's lock for "me" still succeeds
         // but changes nothing and must append no event.
         VANTREL_TRY(engine::lock(ws.fs, "/k", "other"));
         return ok_of(ws.lock("/k", "me"));
       },
       std::nullopt},
      {"unlock",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) -> Result<void> {
         // Taken through the engine so that only the handle's unlock can account for the single
         // expected event.
         VANTREL_TRY(engine::lock(ws.fs, "/k", "me"));
         return ok_of(ws.unlock("/k", "me"));
       },
       Expected{"unlock", "/k", "me", std::nullopt, std::nullopt}},
      {"unlock releasing nothing",
       [](const Workspace& ws, const WriteCtx&, const TempDir&) {
         // Nothing is locked at /k, so the unlock releases nothing and the feed must stay empty.
         return ok_of(ws.unlock("/k", "me"));
       },
       std::nullopt},
      {"write_as",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) {
         return ws.write_as(ctx, "/w", bytes("w"));
       },
       Expected{"write", "/w", std::nullopt, 1, 5}},
      {"write_as_blamed",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) {
         const std::vector<attribution::BlameRun> runs = {{ctx.actor, 5, 2}};
         return ws.write_as_blamed(ctx, "/wb", bytes("ab"), runs);
       },
       Expected{"write", "/wb", std::nullopt, 1, 5}},
      {"write_path_as",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir& tmp) -> Result<void> {
         const std::string src = tmp.file("src.txt");
         std::ofstream(src) << "host";
         VANTREL_TRY_ASSIGN(HostFile f, engine::open_import_source(src));
         return ws.write_reader_as(ctx, "/ha", std::move(f));
       },
       Expected{"write", "/ha", std::nullopt, 1, 5}},
      {"mkdir_as",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) {
         return ws.mkdir_as(ctx, "/m");
       },
       Expected{"mkdir", "/m", std::nullopt, 1, 5}},
      {"rename_as",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) -> Result<void> {
         VANTREL_TRY(ws.fs.write("/a", bytes("a")));
         return ws.rename_as(ctx, "/a", "/b");
       },
       Expected{"rename", "/a", "/b", 1, 5}},
      {"symlink_as",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) {
         return ws.symlink_as(ctx, "t", "/l");
       },
       Expected{"symlink", "/l", "t", 1, 5}},
      {"write_or_propose (written)",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) -> Result<void> {
         VANTREL_TRY(ws.write_or_propose(ctx, "/d/x", bytes("x"), std::nullopt));
         return {};
       },
       Expected{"write", "/d/x", std::nullopt, 1, 5}},
      {"write_or_propose (proposed)",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) -> Result<void> {
         // Switching this actor to the Propose policy turns the write into a suggestion; in a
         // fresh workspace it is the first, which is why the detail reads "suggestion #1".
         VANTREL_TRY(ws.fs.set_write_policy(ctx.actor, WritePolicy::Propose));
         VANTREL_TRY(ws.write_or_propose(ctx, "/x", bytes("x"), std::nullopt));
         return {};
       },
       Expected{"suggest", "/x", "suggestion #1", 1, 5}},
      {"remove_or_propose (removed)",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) -> Result<void> {
         VANTREL_TRY(ws.fs.write("/r", bytes("r")));
         VANTREL_TRY(ws.remove_or_propose(ctx, "/r", std::nullopt));
         return {};
       },
       Expected{"remove", "/r", std::nullopt, 1, 5}},
      {"remove_or_propose (missing)",
       [](const Workspace& ws, const WriteCtx& ctx, const TempDir&) -> Result<void> {
         // Removing a missing path must fail; success is turned into an error so the row fails,
         // and a failure is the expected outcome, with no event left behind.
         if (ws.remove_or_propose(ctx, "/none", std::nullopt).ok()) {
           return VantrelError::Metadata("removed a missing path");
         }
         return {};
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // Each row gets its own temporary directory and workspace, so events from one row can never
    // reach the next.
    TempDir tmp;
    Workspace ws = must(Workspace::open_local(tmp.file("ws.db"), tmp.file("cas")));
    ActorInit init;
    init.display_name = "editor";
    // The expected actor 1 relies on this being the first actor the fresh workspace creates; 5 is
    // the session every _as row expects.
    const WriteCtx ctx{must(ws.fs.create_actor(init)), 5, std::nullopt};
    ASSERT_OK(row.run(ws, ctx, tmp));
    // Reads from the start of the feed; 100 is far above the at most one event a row may leave, so
    // a surplus shows up as a size mismatch.
    const std::vector<Event> got = must(ws.fs.meta->events_since(0, 100));
    if (!row.event) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const Event& e = got[0];
    EXPECT_EQ(e.kind, row.event->kind);
    EXPECT_EQ(e.path, row.event->path);
    EXPECT_EQ(e.detail, row.event->detail);
    EXPECT_EQ(e.actor_id, row.event->actor);
    EXPECT_EQ(e.session_id, row.event->session);
    // Every event must carry the branch name, and a fresh workspace writes on "main".
    EXPECT_EQ(e.branch, std::optional<std::string>("main"));
  }
}

}  // namespace
}  // namespace vantrel::sdk
