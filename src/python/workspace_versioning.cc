// Workspace methods of versioning: commits, the log, status and diffs, branches and checkout,
// merges and their conflicts, and the versioning mode. Only commit, commit_as, create_branch_as
// and checkout_as append a change-feed event.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/text.h"
#include "python/workspace.h"
#include "versioning/history.h"

namespace vantrel::py {

namespace {

// A commit named by its hex text, parsed while the arguments are bound: no ref name is looked up.
struct HexCommit {
  // Filled by FromPy<HexCommit>::convert. A text that does not parse as a hash stops the call
  // before merge runs.
  Hash hash;
};

// A versioning mode named exactly by its text, parsed while the arguments are bound.
struct ModeText {
  // Native is only the value the slot is constructed with. convert either overwrites it or fails.
  VersioningMode mode = VersioningMode::Native;
};

}  // namespace

template <>
struct FromPy<HexCommit> {
  // Works in two steps. The object must convert to str, or convert_str's error stands. Then
  // parse_hash must accept the text; its PyError is raised here and false is returned. Example:
  // "main" fails to parse instead of being resolved as a branch.
  static bool convert(PyObject* o, HexCommit& out) {
    std::string text;
    if (!convert_str(o, text)) return false;
    PyResult<Hash> parsed = parse_hash(text);
    if (!parsed.ok()) {
      raise(parsed.error());
      return false;
    }
    out.hash = parsed.value();
    return true;
  }
};

template <>
struct FromPy<ModeText> {
  // Compares the text with to_string of each mode, so only exact spellings pass. Example: "Git" or
  // " git" raises ValueError naming the three accepted texts.
  static bool convert(PyObject* o, ModeText& out) {
    std::string text;
    if (!convert_str(o, text)) return false;
    // A mode absent from this list cannot be set by text, even if to_string names it.
    for (VersioningMode m : {VersioningMode::Off, VersioningMode::Native, VersioningMode::Git}) {
      if (text == to_string(m)) {
        out.mode = m;
        return true;
      }
    }
    raise(PyError::value_error(
        fmt("unknown versioning mode {:?}; expected \"off\", \"native\", or \"git\"", text)));
    return false;
  }
};

namespace {

// "parents" holds one hex string per parent, in the order c.parents holds them.
Value commit_dict(const CommitInfo& c) {
  List parents;
  parents.items.reserve(c.parents.size());
  for (const Hash& p : c.parents)
    parents.items.emplace_back(p.to_hex());
  Dict d;
  d.set("hash", c.hash.to_hex())
      .set("author", c.author)
      .set("message", c.message)
      .set("timestamp", c.timestamp)
      .set("parents", std::move(parents));
  return d;
}

// Shared by status, diff and diff_as, so all three resolve to the same {"path", "status"} list,
// kept in the order given.
Value diff_list(const std::vector<DiffEntry>& entries) {
  List out;
  out.items.reserve(entries.size());
  for (const DiffEntry& e : entries) {
    Dict d;
    d.set("path", e.path).set("status", std::string(to_string(e.status)));
    out.items.emplace_back(std::move(d));
  }
  return out;
}

// Takes path and kind by value so callers can move strings in. Used both for merge outcomes and
// for conflicts().
Value conflict_dict(std::string path, std::string kind) {
  Dict d;
  d.set("path", std::move(path)).set("kind", std::move(kind));
  return d;
}

// Takes the outcome by value so its conflict strings can be moved out. "commit" is the hex hash,
// or None when the outcome has no commit.
Value merge_outcome_dict(MergeOutcome outcome) {
  List conflicts;
  for (Conflict& c : outcome.conflicts)
    conflicts.items.push_back(conflict_dict(std::move(c.path), std::move(c.kind)));
  Dict d;
  d.set("outcome", std::string(to_string(outcome.kind)))
      .set("commit", outcome.commit ? Value(outcome.commit->to_hex()) : Value())
      .set("conflicts", std::move(conflicts));
  return d;
}

// diff_result, hex_result and outcome_result each unwrap a Result, return its error as is, and
// otherwise convert the value.
Result<Value> diff_result(Result<std::vector<DiffEntry>> entries) {
  VANTREL_TRY_ASSIGN(std::vector<DiffEntry> list, std::move(entries));
  return diff_list(list);
}

Result<std::string> hex_result(Result<Hash> hash) {
  VANTREL_TRY_ASSIGN(Hash h, std::move(hash));
  return h.to_hex();
}

Result<Value> outcome_result(Result<MergeOutcome> outcome) {
  VANTREL_TRY_ASSIGN(MergeOutcome o, std::move(outcome));
  return merge_outcome_dict(std::move(o));
}

// ---- Commits and history ---------------------------------------------------------------------

constexpr auto kCommit =
    awaitable("commit($self, author, message)",
              "Snapshot the working tree into a commit; returns the commit hash in hexadecimal.",
              [](sdk::Workspace ws, std::string author, std::string message) {
                // Calls the Workspace method rather than ws.fs, as commit_as, create_branch_as,
                // checkout_as, merge and merge_branch also do.
                return hex_result(ws.commit(author, message));
              });

constexpr auto kCommitAs =
    awaitable("commit_as($self, ctx, author, message)",
              "As `commit`, attributed to `ctx` and subject to its write policy.",
              [](sdk::Workspace ws, WriteCtx ctx, std::string author, std::string message) {
                // ctx goes along with author and message. The write-policy check happens inside
                // commit_as.
                return hex_result(ws.commit_as(ctx, author, message));
              });

constexpr auto kLog =
    awaitable("log($self)",
              "Commit history from `HEAD` along first parents, newest first: dicts with the keys "
              "\"hash\", \"author\", \"message\", \"timestamp\" and \"parents\".",
              [](sdk::Workspace ws) -> Result<Value> {
                // A failing log returns its error. The rows keep the order ws.fs.log gives.
                VANTREL_TRY_ASSIGN(std::vector<CommitInfo> rows, ws.fs.log());
                List out;
                out.items.reserve(rows.size());
                for (const CommitInfo& c : rows)
                  out.items.push_back(commit_dict(c));
                return Value(std::move(out));
              });

constexpr auto kStatus = awaitable(
    "status($self)",
    "Working-tree changes relative to `HEAD`: dicts with the keys \"path\" and \"status\" "
    "(\"added\", \"modified\" or \"deleted\"), sorted by path.",
    [](sdk::Workspace ws) { return diff_result(ws.fs.status()); });

constexpr auto kDiff = awaitable(
    "diff($self, from_, to)",
    "Changed paths between two refs or commits, `from_` to `to` (each a branch name, \"HEAD\" "
    "or a commit hash in hexadecimal), as `status` lists them.",
    [](sdk::Workspace ws, std::string from, std::string to) {
      // from and to pass as text and are resolved by ws.fs.diff. This differs from merge, whose
      // HexCommit argument accepts only a hash.
      return diff_result(ws.fs.diff(from, to));
    });

constexpr auto kDiffAs = awaitable(
    "diff_as($self, ctx, from_, to)", "`diff` with the entries at unreadable paths removed.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string from, std::string to) {
      // The filtering of unreadable paths happens in ws.fs.diff_as; this binding only converts.
      return diff_result(ws.fs.diff_as(ctx, from, to));
    });

constexpr auto kDiffFile = awaitable(
    "diff_file($self, from_, to, path)",
    "A unified line diff of one path between two refs or commits; the empty text when the path "
    "is unchanged or on neither side.",
    [](sdk::Workspace ws, std::string from, std::string to, std::string path) {
      // The diff text passes through as is, with no dict wrapping.
      return ws.fs.diff_file(from, to, path);
    });

constexpr auto kDiffFileAs = awaitable(
    "diff_file_as($self, ctx, from_, to, path)",
    "`diff_file` checked against read at the path, because a unified diff of a file is that "
    "file's content in another arrangement.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string from, std::string to, std::string path) {
      // The read check happens in ws.fs.diff_file_as before any text comes back.
      return ws.fs.diff_file_as(ctx, from, to, path);
    });

// ---- Branches and checkout -------------------------------------------------------------------

constexpr auto kCreateBranch =
    awaitable("create_branch($self, name)", "Create a branch at the current `HEAD` commit.",
              [](sdk::Workspace ws, std::string name) { return ws.fs.create_branch(name); });

constexpr auto kCreateBranchAs =
    awaitable("create_branch_as($self, ctx, name)",
              "As `create_branch`, attributed to `ctx` and subject to its write policy.",
              [](sdk::Workspace ws, WriteCtx ctx, std::string name) {
                // Goes through the Workspace handle, unlike create_branch, which calls ws.fs
                // directly.
                return ws.create_branch_as(ctx, name);
              });

constexpr auto kCheckout = awaitable(
    "checkout($self, name)",
    "Switch the working tree to a branch. The whole working tree is rebuilt from the branch's "
    "commit: uncommitted edits are discarded.",
    [](sdk::Workspace ws, std::string name) { return ws.fs.checkout(name); });

constexpr auto kCheckoutAs = awaitable(
    "checkout_as($self, ctx, branch)",
    "As `checkout`, attributed to `ctx` and subject to its write policy. Checkout truncates and "
    "rematerialises the entire working tree, discarding every uncommitted edit, so this form is "
    "to be preferred over `checkout` whenever an actor is known.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string branch) {
      // The Python parameter is named branch here but name in checkout. The same value reaches
      // ws.checkout_as.
      return ws.checkout_as(ctx, branch);
    });

constexpr auto kBranches = awaitable(
    "branches($self)", "All branches as dicts with the keys \"name\" and \"hash\", by name.",
    [](sdk::Workspace ws) -> Result<Value> {
      // branches is a local value owned by this lambda, so each name can be moved out of it.
      VANTREL_TRY_ASSIGN(auto branches, ws.fs.list_branches());
      List out;
      out.items.reserve(branches.size());
      for (auto& [name, hash] : branches) {
        Dict d;
        d.set("name", std::move(name)).set("hash", hash.to_hex());
        out.items.emplace_back(std::move(d));
      }
      return Value(std::move(out));
    });

constexpr auto kCurrentBranch =
    awaitable("current_branch($self)", "The current branch name, or None if detached.",
              [](sdk::Workspace ws) { return ws.fs.current_branch(); });

// ---- Merges ----------------------------------------------------------------------------------

constexpr auto kMerge = awaitable(
    "merge($self, theirs, author, message)",
    "Merge the commit `theirs` (a hexadecimal hash) into the current branch: the by-hash "
    "counterpart of `merge_branch`, for something with no branch name (a detached head, a "
    "commit read from `log`, a ref another workspace advanced).",
    [](sdk::Workspace ws, HexCommit theirs, std::string author, std::string message) {
      // theirs was already parsed while binding, so a bad hash fails before ws.merge is reached.
      return outcome_result(ws.merge(theirs.hash, author, message));
    });

constexpr auto kMergeBranch = awaitable(
    "merge_branch($self, branch, author, message=None)",
    "Merge `branch` into the current branch; returns outcome, commit and conflicts, the outcome "
    "being one of \"already_up_to_date\", \"fast_forward\", \"merged\" or \"conflicts\".",
    [](sdk::Workspace ws, std::string branch, std::string author,
       std::optional<std::string> message) {
      // The optional string_view points into message, which lives until merge_branch returns. A
      // message of None stays empty, as in merge_branch("dev", "me").
      std::optional<std::string_view> text;
      if (message) text = *message;
      return outcome_result(ws.merge_branch(branch, author, text));
    });

constexpr auto kConflicts = awaitable(
    "conflicts($self)",
    "The unresolved merge conflicts as dicts with the keys \"path\" and \"kind\", by path.",
    [](sdk::Workspace ws) -> Result<Value> {
      // Reads the metadata store directly. Each row is a (path, kind) pair moved into
      // conflict_dict.
      VANTREL_TRY_ASSIGN(auto rows, ws.fs.meta->list_conflicts());
      List out;
      out.items.reserve(rows.size());
      for (auto& [path, kind] : rows)
        out.items.push_back(conflict_dict(std::move(path), std::move(kind)));
      return Value(std::move(out));
    });

// ---- Versioning mode -------------------------------------------------------------------------

constexpr auto kVersioningMode = awaitable(
    "versioning_mode($self)", "The workspace's versioning mode: \"off\", \"native\" or \"git\".",
    [](sdk::Workspace ws) -> Result<std::string> {
      VANTREL_TRY_ASSIGN(VersioningMode mode, ws.fs.versioning_mode());
      // Converts the mode to its text, the same spelling ModeText accepts back.
      return std::string(to_string(mode));
    });

constexpr auto kSetVersioningMode = awaitable(
    "set_versioning_mode($self, mode)",
    "Set the versioning mode; \"off\" disables commits entirely.",
    [](sdk::Workspace ws, ModeText mode) { return ws.fs.set_versioning_mode(mode.mode); });

}  // namespace

void add_versioning_methods(WorkspaceClass& cls) {
  // Registers the nineteen versioning methods in the order they are defined above.
  cls.def<kCommit>()
      .def<kCommitAs>()
      .def<kLog>()
      .def<kStatus>()
      .def<kDiff>()
      .def<kDiffAs>()
      .def<kDiffFile>()
      .def<kDiffFileAs>()
      .def<kCreateBranch>()
      .def<kCreateBranchAs>()
      .def<kCheckout>()
      .def<kCheckoutAs>()
      .def<kBranches>()
      .def<kCurrentBranch>()
      .def<kMerge>()
      .def<kMergeBranch>()
      .def<kConflicts>()
      .def<kVersioningMode>()
      .def<kSetVersioningMode>();
}

}  // namespace vantrel::py
