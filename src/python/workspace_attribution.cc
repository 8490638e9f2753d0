// Workspace methods of attribution: the write with explicit byte-range authorship, blame, the
// edit-operation log and session revert. Only write_as_blamed appends a change-feed event.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/blame.h"
#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// The spans of write_as_blamed: an iterable of (actor_id, session_id, byte_len) tuples of ints,
// byte_len not negative.
struct Spans {
  // Holds one BlameRun per tuple, kept in the caller's order. That order is the order in which the
  // runs cover data.
  std::vector<attribution::BlameRun> runs;
};

}  // namespace

// A template specialisation has to live in the namespace of the primary template. That is why it
// sits outside the anonymous namespace that holds Spans.
template <>
struct FromPy<Spans> {
  static bool convert(PyObject* o, Spans& out) {
    // str and bytes are iterable, so without this test an empty "" or b"" would iterate zero times
    // and convert to an empty span list. Refusing them up front gives the same message as a badly
    // shaped item.
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
      PyErr_SetString(PyExc_TypeError,
                      "spans must be a sequence of (actor_id, session_id, byte_len) tuples");
      return false;
    }
    // Ref::steal takes over the new reference. A non-iterable makes PyObject_GetIter return null
    // with Python's TypeError already set, and that error is left for the caller.
    Ref iter = Ref::steal(PyObject_GetIter(o));
    if (!iter) return false;
    // PyIter_Next returns null both at the end and on an error, so the loop stops in either case.
    // The PyErr_Occurred test at the end tells the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      // Only real tuples of exactly three items pass. A list such as [3, 7, 10] or a pair is
      // refused with TypeError.
      if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "spans must be a sequence of (actor_id, session_id, byte_len) tuples");
        return false;
      }
      attribution::BlameRun run;
      // PyTuple_GetItem returns a borrowed reference, which stays valid because item holds the
      // tuple for the whole iteration. The first field that fails to convert ends the whole
      // conversion.
      if (!convert_i64(PyTuple_GetItem(item.get(), 0), run.actor)) return false;
      if (!convert_i64(PyTuple_GetItem(item.get(), 1), run.session)) return false;
      // The length goes through the unsigned converter, while both ids are signed.
      if (!convert_u64(PyTuple_GetItem(item.get(), 2), run.len)) return false;
      out.runs.push_back(run);
    }
    // Returns false only when iteration stopped on an error rather than at the end.
    return !PyErr_Occurred();
  }
};

namespace {

// The actor is nested as the dict built by actor_dict, not as a bare id.
Dict blame_dict(const BlameRange& r) {
  Dict d;
  d.set("byte_start", r.byte_start)
      .set("byte_end", r.byte_end)
      .set("line_start", r.line_start)
      .set("line_end", r.line_end)
      .set("session", r.session)
      .set("actor", actor_dict(r.actor));
  return d;
}

// Takes the engine's Result directly so both blame methods can pass their call straight in. A
// failure comes back as it is before any dict is built. On success there is one dict per range, in
// the engine's order.
Result<std::vector<Dict>> blame_dicts(Result<std::vector<BlameRange>> ranges) {
  VANTREL_TRY_ASSIGN(std::vector<BlameRange> found, std::move(ranges));
  std::vector<Dict> out;
  out.reserve(found.size());
  for (const BlameRange& r : found)
    out.push_back(blame_dict(r));
  return out;
}

// Copies each field of the op under its own name, one key per member.
Dict edit_op_dict(const EditOp& op) {
  Dict d;
  d.set("id", op.id)
      .set("actor_id", op.actor_id)
      .set("session_id", op.session_id)
      .set("path", op.path)
      .set("op", op.op)
      .set("byte_start", op.byte_start)
      .set("byte_len", op.byte_len)
      .set("pre_hash", op.pre_hash)
      .set("post_hash", op.post_hash)
      .set("ts", op.ts);
  return d;
}

// The returned view borrows the caller's string. It is valid only as long as that optional string
// lives and is not changed.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

constexpr auto kWriteAsBlamed = awaitable(
    "write_as_blamed($self, ctx, path, data, spans)",
    "Attributed write with **explicit** byte-range authorship \u2014 the path an editor "
    "integration takes when it already knows who typed what. `spans` is a list of "
    "`(actor_id, session_id, byte_len)` runs summing to `len(data)`, so co-edited content lands "
    "with each collaborator's spans attributed exactly \u2014 sub-line and interleaved \u2014 "
    "instead of going through the line-diff heuristic `write_as` uses. `ctx` is the actor "
    "performing the checkpoint, recorded on the op-log and the feed.\n\n`checkpoint_coedit` does "
    "this for you for a `CoeditDoc`. Reach for this one when the document lives in *your* editor "
    "rather than in vantrel's CRDT.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, Bytes data, Spans spans) {
      // Runs are passed in the order given. This binding checks neither their count nor their sum
      // against the length of data.
      return ws.write_as_blamed(ctx, path, data, spans.runs);
    });

constexpr auto kBlame = awaitable(
    "blame($self, path)",
    "Per-byte-range authorship for a path (each span carries `byte_start`/ `byte_end`, the "
    "derived `line_start`/`line_end`, `session`, and `actor`).",
    [](sdk::Workspace ws, std::string path) { return blame_dicts(ws.fs.blame(path)); });

constexpr auto kBlameAs = awaitable(
    "blame_as($self, ctx, path)",
    "`blame`, checked against `read` at the path \u2014 blame reports who wrote which bytes, so "
    "it is a read of the file by another name.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) {
      return blame_dicts(ws.fs.blame_as(ctx, path));
    });

// A session_id of None reaches edit_ops as an empty optional. That asks for the actor's ops across
// every session.
constexpr auto kEditOps = awaitable(
    "edit_ops($self, actor_id, session_id=None)",
    "The append-only edit-op log for an actor (optionally one session) \u2014 the ground truth "
    "behind blame, as a list of dicts.",
    [](sdk::Workspace ws, std::int64_t actor_id,
       std::optional<std::int64_t> session_id) -> Result<std::vector<Dict>> {
      // On success each op becomes one dict, in the order edit_ops returned them. A failure is
      // returned before the loop runs.
      VANTREL_TRY_ASSIGN(std::vector<EditOp> ops, ws.fs.edit_ops(actor_id, session_id));
      std::vector<Dict> out;
      out.reserve(ops.size());
      for (const EditOp& op : ops)
        out.push_back(edit_op_dict(op));
      return out;
    });

constexpr auto kRevertSession = awaitable(
    "revert_session($self, actor_id, session_id, path_prefix=None)",
    "Remove exactly the lines an actor authored in one session, across every file that session "
    "touched, leaving other actors' edits intact. Returns the list of paths changed.\n\n"
    "`path_prefix` bounds the revert to one subtree, matched on directory boundaries \u2014 "
    "`/tenant-a` covers `/tenant-a/notes.txt` and never `/tenant-abc/notes.txt`. A multi-tenant "
    "host needs the bound: the undo button for an agent's work lives in one tenant's interface, "
    "while an unscoped revert would follow the session wherever else it wrote. Filtering inside "
    "the operation, rather than pre-flighting with `edit_ops`, also closes the window in which a "
    "write lands between the check and the revert.\n\n"
    "```python\n"
    "changed = await ws.revert_session(agent, session, path_prefix=\"/tenant-a\")\n"
    "```",
    [](sdk::Workspace ws, std::int64_t actor_id, std::int64_t session_id,
       std::optional<std::string> path_prefix) {
      // Goes through the sdk handle rather than ws.fs. A path_prefix of None becomes an empty
      // view, meaning the revert is unbounded; "/tenant-a" bounds it to that subtree.
      return ws.revert_session(actor_id, session_id, view_of(path_prefix));
    });

constexpr auto kRevertSessionAs = awaitable(
    "revert_session_as($self, ctx, actor_id, session_id, path_prefix=None)",
    "[`revert_session`](Self::revert_session), authorized against `ctx`.\n\n"
    "The target actor/session stay parameters \u2014 a revert is a review action performed on "
    "someone else's work \u2014 while `ctx` is the reviewer performing it, who must hold write "
    "permission over what is being reverted: the named subtree, or the whole workspace when "
    "`path_prefix` is `None`.\n\n"
    "**A surface serving possibly-untrusted callers wants this one.**\n\n"
    "```python\n"
    "changed = await ws.revert_session_as(reviewer, agent, session, path_prefix=\"/tenant-a\")\n"
    "```",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t actor_id, std::int64_t session_id,
       std::optional<std::string> path_prefix) {
      // The actor and session being reverted stay separate arguments, while ctx is passed only as
      // the actor whose permission is checked.
      return ws.revert_session_as(ctx, actor_id, session_id, view_of(path_prefix));
    });

}  // namespace

// Registers the six attribution descriptors on the Workspace builder.
void add_attribution_methods(WorkspaceClass& cls) {
  cls.def<kWriteAsBlamed>()
      .def<kBlame>()
      .def<kBlameAs>()
      .def<kEditOps>()
      .def<kRevertSession>()
      .def<kRevertSessionAs>();
}

}  // namespace vantrel::py
