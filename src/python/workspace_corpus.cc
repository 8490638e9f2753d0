// The Workspace method passages: a subtree cut into retrieval passages (corpus.h). The options
// and the segmentation name are checked when the method is called; the walk, reads and cuts run
// on the runtime.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "python/sdk/corpus.h"
#include "python/workspace.h"

namespace vantrel::py {

// The `exts` argument: a sequence of str. A bare str is refused rather than read as a sequence
// of one-letter extensions.
struct Extensions {
  // Filled in sequence order, one string per element; a failed conversion leaves it partly filled
  // and the caller gets false.
  std::vector<std::string> items;
};

template <>
struct FromPy<Extensions> {
  // Returns false with a Python exception set on every refusal, so the caller can pass the error
  // on. For ["md", "txt"] items becomes {"md", "txt"}. A tuple or any other sequence of str is
  // taken as well, and each element must convert as a str.
  static bool convert(PyObject* o, Extensions& out) {
    // This test has to come before the sequence test, because a str passes PySequence_Check and
    // "md" would otherwise become {"m", "d"}.
    if (PyUnicode_Check(o)) {
      PyErr_SetString(PyExc_TypeError,
                      "a str is not taken as a sequence of extensions: pass a list such as "
                      "[\"md\", \"txt\"]");
      return false;
    }
    if (!PySequence_Check(o)) {
      std::string message = fmt("'{}' object is not a sequence of str", type_name(o));
      PyErr_SetString(PyExc_TypeError, message.c_str());
      return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    // A negative size means Python has already set the error, so returning false is enough.
    if (n < 0) return false;
    out.items.resize(std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem returns a new reference, so it is stolen for release. A null item means
      // Python raised, and the error stands.
      Ref item = Ref::steal(PySequence_GetItem(o, i));
      if (!item || !convert_str(item.get(), out.items[std::size_t(i)])) return false;
    }
    return true;
  }
};

namespace {

Value actor_dict(const Actor& a) {
  Dict d;
  d.set("id", a.id)
      .set("kind", std::string(to_string(a.kind)))
      .set("display_name", a.display_name)
      .set("auth_subject", a.auth_subject)
      .set("agent_model", a.agent_model)
      .set("agent_vendor", a.agent_vendor)
      .set("controller_actor_id", a.controller_actor_id)
      .set("created_at", a.created_at);
  return d;
}

Value blame_dict(const BlameRange& r) {
  Dict d;
  d.set("byte_start", r.byte_start)
      .set("byte_end", r.byte_end)
      .set("line_start", r.line_start)
      .set("line_end", r.line_end)
      .set("session", r.session)
      .set("actor", actor_dict(r.actor));
  return d;
}

// "text" is None when the passage carries no text, and its bytes are decoded lossily rather than
// refused. "blame" keeps the ranges in the order the passage holds them.
Value passage_dict(const corpus::Passage& p) {
  List blame;
  blame.items.reserve(p.blame.size());
  for (const BlameRange& r : p.blame)
    blame.items.push_back(blame_dict(r));
  Dict d;
  d.set("path", p.path)
      .set("byte_start", p.byte_start)
      .set("byte_end", p.byte_end)
      .set("hash", p.hash.to_hex())
      .set("text", p.text ? Value(text::utf8_lossy(p.text->span())) : Value())
      .set("blame", std::move(blame));
  return d;
}

// The segmentation a name selects, or none for an unknown name (matched exactly).
std::optional<corpus::Segmentation> segmentation_of(const std::optional<std::string>& name,
                                                    std::uint64_t size, std::uint64_t overlap) {
  // No name selects content-defined, with size as the target and a quarter and four times it as
  // the bounds: size 1024 gives content_defined(256, 1024, 4096). Overlap is ignored here and for
  // whole_file.
  if (!name || *name == "content_defined" || *name == "cdc") {
    return corpus::Segmentation::content_defined(size / 4, size, size * 4);
  }
  if (*name == "whole_file" || *name == "whole") return corpus::Segmentation::whole_file();
  if (*name == "fixed" || *name == "fixed_bytes") {
    return corpus::Segmentation::fixed(size, overlap);
  }
  if (*name == "lines") return corpus::Segmentation::lines(size, overlap);
  // Names are compared exactly, so "Fixed" or " lines" fall through to an unknown segmentation.
  return std::nullopt;
}

// Runs on the runtime after the method returns, so the handle and options are held by value.
// Builds one dict per passage, in the order corpus::passages returns them. A failure from passages
// is returned before any dict is built.
Result<Value> run_passages(sdk::Workspace ws, corpus::PassageOptions options) {
  VANTREL_TRY_ASSIGN(std::vector<corpus::Passage> found, corpus::passages(ws.fs, options));
  List out;
  out.items.reserve(found.size());
  for (const corpus::Passage& p : found)
    out.items.push_back(passage_dict(p));
  return Value(std::move(out));
}

constexpr auto kPassages = sync(
    "passages($self, root=None, exts=None, segmentation=None, size=1024, overlap=0, "
    "with_text=True, with_blame=True, max_file_bytes=0)",
    "Cuts every regular file under root (default \"/\"; a file root gives that file alone) into "
    "retrieval passages, files in path byte order: dicts with \"path\", \"byte_start\", "
    "\"byte_end\", \"hash\" (BLAKE3 of exactly those bytes, as content_hash gives), \"text\" "
    "(UTF-8 with U+FFFD for invalid bytes, or None without with_text) and \"blame\" (the "
    "authorship clipped to the passage). exts keeps files whose extension is listed (case and "
    "leading dots ignored); max_file_bytes (0: no limit) skips larger files; empty files give "
    "nothing. segmentation: \"content_defined\"/\"cdc\" (default; chunks around size bytes, at "
    "most 4194304), \"whole_file\"/\"whole\", \"fixed\"/\"fixed_bytes\" (size bytes, overlap "
    "shared) or \"lines\" (size lines, overlap shared). Symbolic links are neither listed nor "
    "followed.",
    [](const sdk::Workspace& ws, std::optional<std::string> root, std::optional<Extensions> exts,
       std::optional<std::string> segmentation, std::uint64_t size, std::uint64_t overlap,
       bool with_text, bool with_blame, std::uint64_t max_file_bytes) -> PyResult<Ref> {
      // Resolved before anything is spawned, so a bad name or size raises at call time rather than
      // from the awaited result.
      std::optional<corpus::Segmentation> seg = segmentation_of(segmentation, size, overlap);
      if (!seg) {
        // Dereferencing segmentation is sound here: an absent name always maps to content-defined,
        // so a failed lookup implies a name was given.
        return PyError::value_error(
            fmt("unknown segmentation {:?} (expected whole_file | fixed | lines | content_defined)",
                *segmentation));
      }
      // Only the content-defined size is bounded here. Fixed and line sizes pass unchecked to the
      // corpus code.
      if (seg->kind == corpus::Segmentation::Kind::ContentDefined &&
          size > corpus::kMaxContentDefinedSize) {
        return PyError::value_error(
            fmt("content-defined size {} is above the chunker's limit of {} bytes", size,
                corpus::kMaxContentDefinedSize));
      }
      corpus::PassageOptions options;
      options.segmentation = *seg;
      // Without a root the walk starts at "/".
      options.root = root.value_or("/");
      // Without exts, options.exts keeps its default.
      if (exts) options.exts = std::move(exts->items);
      options.max_file_bytes = max_file_bytes;
      options.with_text = with_text;
      options.with_blame = with_blame;
      // Null with the error set when there is no running loop; to_py passes it on as is.
      return Ref::steal(
          bridge::spawn(bridge::make_work(&run_passages, std::make_tuple(ws, std::move(options)))));
    });

}  // namespace

// Registers passages on the Workspace class.
void add_corpus_methods(WorkspaceClass& cls) {
  cls.def<kPassages>();
}

}  // namespace vantrel::py
