// Workspace methods of the trash: the retention setting, listing and dropping kept entries, and
// the removal that captures what it removes. None appends a change-feed event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// Builds one list_trash entry. "content" is the hex of the content hash, or None when content_hash
// is empty. The other fields are copied as stored.
Value trash_dict(const TrashEntry& e) {
  Dict d;
  d.set("id", e.id)
      .set("path", e.path)
      .set("kind", std::string(to_string(e.kind)))
      .set("mode", e.mode)
      .set("size", e.size)
      .set("content", e.content_hash ? Value(e.content_hash->to_hex()) : Value())
      .set("symlink_target", e.symlink_target)
      .set("uid", e.uid)
      .set("gid", e.gid)
      .set("actor_id", e.actor_id)
      .set("session_id", e.session_id)
      .set("deleted_at", e.deleted_at);
  return d;
}

// Returns the stored setting directly. This binding does no conversion of its own; awaitable turns
// the result into the Python value.
constexpr auto kTrashRetention = awaitable(
    "trash_retention($self)",
    "How long removed paths are kept, in seconds, or None while the trash is off (the default).",
    [](sdk::Workspace ws) { return ws.fs.trash_retention(); });

constexpr auto kSetTrashRetention = awaitable(
    "set_trash_retention($self, secs)",
    "Turns the trash on for removals from now on, keeping entries secs seconds; None, 0 or a "
    "negative number turns it off. Entries already kept stay either way.",
    [](sdk::Workspace ws, std::optional<std::int64_t> secs) {
      // secs is an empty optional when Python passes None. The value goes to set_trash_retention
      // unchanged, and this binding does no range check, so 0 and negative values are judged
      // there.
      return ws.fs.set_trash_retention(secs);
    });

constexpr auto kListTrash = awaitable(
    "list_trash($self)",
    "The kept removals of this workspace, newest first: dicts with the keys \"id\", \"path\", "
    "\"kind\", \"mode\", \"size\", \"content\", \"symlink_target\", \"uid\", \"gid\", "
    "\"actor_id\", \"session_id\" and \"deleted_at\".",
    [](sdk::Workspace ws) -> Result<Value> {
      // A failing listing returns its error at once through VANTREL_TRY_ASSIGN. The order of
      // entries is the order list_trash returns, and this loop keeps it.
      VANTREL_TRY_ASSIGN(std::vector<TrashEntry> entries, ws.fs.meta->list_trash());
      List out;
      // Reserves one slot per entry so the list does not regrow during conversion.
      out.items.reserve(entries.size());
      for (const TrashEntry& e : entries)
        out.items.push_back(trash_dict(e));
      return Value(std::move(out));
    });

constexpr auto kPurgeTrash = awaitable(
    "purge_trash($self, id)",
    "Drops one kept entry: True when it existed in this workspace. Its content is freed later by "
    "garbage collection once nothing refers to it.",
    [](sdk::Workspace ws, std::int64_t id) { return ws.fs.meta->delete_trash(id); });

// Goes through ws.fs.empty_trash rather than the metadata store that purge_trash uses. The count
// covers only entries this call dropped.
constexpr auto kEmptyTrash =
    awaitable("empty_trash($self)",
              "Drops every kept entry whatever its age and returns how many this call dropped.",
              [](sdk::Workspace ws) { return ws.fs.empty_trash(); });

constexpr auto kRemoveTrashing = awaitable(
    "remove_trashing($self, path)",
    "Removes a file, a symbolic link or an empty directory as remove does, first keeping it in "
    "the trash while the trash is on. A removal that fails keeps nothing. Appends no event.",
    [](sdk::Workspace ws, std::string path) { return ws.fs.remove_trashing(path); });

constexpr auto kRestoreTrash = awaitable(
    "restore_trash($self, id, ctx)",
    "Puts a kept entry back at the path it was removed from, on behalf of ctx's actor, and "
    "resolves to that path. Refused with FileExistsError while anything stands there. A "
    "directory is made with its missing parents; a file or link needs its parent directory; "
    "each needs `write` at the path. The file's bytes, mode and owner come back, its blame goes "
    "to the actor and session, and the entry is dropped. Appends no event.",
    [](sdk::Workspace ws, std::int64_t id, WriteCtx ctx) { return ws.fs.restore_trash(id, ctx); });

}  // namespace

void add_trash_methods(WorkspaceClass& cls) {
  // Registers the seven trash methods in the order they are defined above.
  cls.def<kTrashRetention>()
      .def<kSetTrashRetention>()
      .def<kListTrash>()
      .def<kPurgeTrash>()
      .def<kEmptyTrash>()
      .def<kRemoveTrashing>()
      .def<kRestoreTrash>();
}

}  // namespace vantrel::py
