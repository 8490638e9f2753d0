// The plain records that the metadata-store interface carries for identity and access, the change
// feed and review queue, co-editing markers and table dumps. They hold no behaviour beyond their
// stored words; the subsystems that own them (identity, review, coedit, maintenance) give them
// meaning. Plain values: any thread may copy them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace vantrel {

// ---- Identity, attribution and access ------------------------------------------------------

// The attribution context of an attributed operation: who acts, in which session, for which tool
// call (copied into the tool_call_id of edit-operation rows; contexts made from Python have none).
struct WriteCtx {
  std::int64_t actor = 0;
  std::optional<std::int64_t> session;
  std::optional<std::int64_t> tool_call;

  friend bool operator==(const WriteCtx&, const WriteCtx&) = default;
};

// Stored as "human", "agent", "system".
enum class ActorKind : std::uint8_t { Human, Agent, System };
std::string_view to_string(ActorKind kind);
std::optional<ActorKind> parse_actor_kind(std::string_view word);

// Stored as 0 (direct, the default of a new actor) and 1 (propose).
enum class WritePolicy : std::uint8_t { Direct = 0, Propose = 1 };
std::string_view to_string(WritePolicy policy);  // "direct", "propose"

// Argument of MetadataStore::create_actor; the store adds id, created_at and policy direct.
struct ActorInit {
  ActorKind kind = ActorKind::Human;
  std::string display_name;
  std::optional<std::string> auth_subject;
  std::optional<std::string> agent_model;
  std::optional<std::string> agent_vendor;
  std::optional<std::int64_t> controller_actor_id;

  // The agent shape: kind agent, the model always present (also empty), the controller as given
  // (unchecked), no subject and no vendor. Defined with the actor registry (identity/).
  static ActorInit agent(std::string display_name, std::string model,
                         std::optional<std::int64_t> controller);

  friend bool operator==(const ActorInit&, const ActorInit&) = default;
};

struct Actor {
  std::int64_t id = 0;
  ActorKind kind = ActorKind::Human;
  std::string display_name;
  std::optional<std::string> auth_subject;
  std::optional<std::string> agent_model;
  std::optional<std::string> agent_vendor;
  std::optional<std::int64_t> controller_actor_id;
  std::int64_t created_at = 0;
  WritePolicy write_policy = WritePolicy::Direct;

  friend bool operator==(const Actor&, const Actor&) = default;
};

// A session row as the registry holds it.
struct SessionRecord {
  std::int64_t id = 0;
  std::int64_t actor_id = 0;
  std::optional<std::string> client;
  std::int64_t started_at = 0;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// What tells one store's actor and session registry from every other: an id drawn at random
// once, and the newest session the registry already held when it was drawn (0 when none). A
// store older than these ids, and a copy made of it then, each draw their own, yet hold those
// older sessions alike. An id drawn by a build that noted no session with it says nothing of
// the sessions before it (sessions_noted false).
struct RegistryId {
  std::string id;
  std::int64_t sessions_before = 0;
  bool sessions_noted = false;
  // A copy of a registry (a backup, a dump loaded) keeps its id yet goes on alone from there: it
  // notes a mark of its own and the newest session it held when made. Sessions up to that one are
  // the same in the copy and wherever the registry came from; later ones are each side's own.
  // Empty for a registry never copied.
  std::string copy;
  std::int64_t copied_after = 0;
};

// Reads a copy's mark, "<drawn at random>:<newest session the copy held when made>", into
// out.copy and out.copied_after; a mark of any other shape is a metadata error.
Result<void> read_registry_copy_mark(const std::string& value, RegistryId& out);

// One edit-operation log row before it has an id. Hashes are lower-case hex texts, passed through.
struct EditOpInit {
  std::optional<std::int64_t> session_id;
  std::int64_t actor_id = 0;
  std::optional<std::int64_t> tool_call_id;
  std::int64_t ino = 0;
  std::string path;
  std::string op;  // the operation word: "write", "mkdir", "rename", "symlink", ...
  std::int64_t byte_start = 0;
  std::int64_t byte_len = 0;
  std::optional<std::string> pre_hash;
  std::optional<std::string> post_hash;
  std::int64_t ts = 0;

  friend bool operator==(const EditOpInit&, const EditOpInit&) = default;
};

struct EditOp {
  std::int64_t id = 0;
  std::optional<std::int64_t> session_id;
  std::int64_t actor_id = 0;
  std::optional<std::int64_t> tool_call_id;
  std::int64_t ino = 0;
  std::string path;
  std::string op;
  std::int64_t byte_start = 0;
  std::int64_t byte_len = 0;
  std::optional<std::string> pre_hash;
  std::optional<std::string> post_hash;
  std::int64_t ts = 0;

  friend bool operator==(const EditOp&, const EditOp&) = default;
};

// Argument of MetadataStore::record_tool_call.
struct ToolCallInit {
  std::optional<std::int64_t> session_id;
  std::optional<std::int64_t> actor_id;
  std::string name;
  std::optional<std::string> parameters;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::int64_t started_at = 0;
  std::int64_t completed_at = 0;
  std::int64_t duration_ms = 0;

  friend bool operator==(const ToolCallInit&, const ToolCallInit&) = default;
};

// The permission bit set: read 1, write 2, propose 4 (stored as that integer).
struct Perms {
  static constexpr std::uint8_t kRead = 1;
  static constexpr std::uint8_t kWrite = 2;
  static constexpr std::uint8_t kPropose = 4;
  static constexpr std::uint8_t kAll = kRead | kWrite | kPropose;

  std::uint8_t bits = 0;

  bool read() const { return (bits & kRead) != 0; }
  bool write() const { return (bits & kWrite) != 0; }
  bool propose() const { return (bits & kPropose) != 0; }
  // The bits held, named in the order read, write, propose and joined by "+"; "none" when empty.
  std::string to_string() const;

  friend bool operator==(const Perms&, const Perms&) = default;
};

// One permission grant of a workspace.
struct AclGrant {
  std::int64_t actor_id = 0;
  std::string path_prefix;  // the empty text is the root
  Perms perms;
  std::int64_t granted_at = 0;
  std::optional<std::int64_t> granted_by;

  friend bool operator==(const AclGrant&, const AclGrant&) = default;
};

// ---- Change feed, presence and review ------------------------------------------------------

// One change-feed event before its sequence number; the time is passed beside it.
struct EventInit {
  std::optional<std::int64_t> actor_id;
  std::optional<std::int64_t> session_id;
  std::string kind;
  std::string path;
  std::optional<std::string> detail;
  std::optional<std::string> branch;

  friend bool operator==(const EventInit&, const EventInit&) = default;
};

struct Event {
  std::int64_t seq = 0;
  std::optional<std::int64_t> actor_id;
  std::optional<std::int64_t> session_id;
  std::string kind;
  std::string path;
  std::optional<std::string> detail;
  std::int64_t ts = 0;
  std::optional<std::string> branch;

  friend bool operator==(const Event&, const Event&) = default;
};

// A session's last heartbeat, joined with its actor's name and kind.
struct Presence {
  std::int64_t session_id = 0;
  std::int64_t actor_id = 0;
  std::string display_name;
  ActorKind kind = ActorKind::Human;
  std::optional<std::string> path;
  std::int64_t last_seen = 0;

  friend bool operator==(const Presence&, const Presence&) = default;
};

// Stored as "bytes", "crdt", "crdt-tree".
enum class SuggestionKind : std::uint8_t { Bytes, Crdt, CrdtTree };
std::string_view to_string(SuggestionKind kind);
// Exact, case-sensitive match of the three words; none otherwise.
std::optional<SuggestionKind> parse_suggestion_kind(std::string_view word);
// A stored word as the store reads it back: any unknown word reads as Bytes.
SuggestionKind suggestion_kind_lenient(std::string_view word);

// Stored as "pending", "accepted", "rejected", "superseded".
enum class SuggestionStatus : std::uint8_t {
  Pending = 0,
  Accepted = 1,
  Rejected = 2,
  Superseded = 3
};
std::string_view to_string(SuggestionStatus status);
// Exact, case-sensitive match of the four words; none otherwise.
std::optional<SuggestionStatus> parse_suggestion_status(std::string_view word);
// A stored word as the store reads it back: any unknown word reads as Pending.
SuggestionStatus suggestion_status_lenient(std::string_view word);

// A suggestion before its id; create_suggestion takes the creation time beside it.
struct SuggestionInit {
  std::int64_t actor_id = 0;
  std::optional<std::int64_t> session_id;
  std::optional<std::string> branch;
  std::string path;
  std::optional<std::string> base_hash;      // hex text
  std::optional<std::string> proposed_hash;  // hex text
  std::optional<std::string> summary;
  SuggestionKind kind = SuggestionKind::Bytes;

  friend bool operator==(const SuggestionInit&, const SuggestionInit&) = default;
};

struct Suggestion {
  std::int64_t id = 0;
  std::int64_t actor_id = 0;
  std::optional<std::int64_t> session_id;
  std::optional<std::string> branch;
  std::string path;
  std::optional<std::string> base_hash;
  std::optional<std::string> proposed_hash;
  std::optional<std::string> summary;
  SuggestionStatus status = SuggestionStatus::Pending;
  std::int64_t created_ts = 0;
  std::optional<std::int64_t> resolved_ts;
  std::optional<std::int64_t> resolved_by;
  SuggestionKind kind = SuggestionKind::Bytes;

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// ---- Co-editing ----------------------------------------------------------------------------

// The marker of a path open in a live co-editing session.
struct LiveDoc {
  std::string path;
  std::optional<std::int64_t> session_id;
  std::int64_t actor_id = 0;
  std::optional<std::string> content_hash;  // hex text
  std::int64_t since = 0;
  std::optional<std::int64_t> checkpointed_at;

  friend bool operator==(const LiveDoc&, const LiveDoc&) = default;
};

// ---- Table dumps ---------------------------------------------------------------------------

// One typed column value; the alternatives in order: null, integer, text, bytes.
using Cell = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

// One dumped row: its columns in table order, each a column name with its cell.
using Row = std::vector<std::pair<std::string, Cell>>;

}  // namespace vantrel
