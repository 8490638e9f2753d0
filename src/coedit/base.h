// CoeditBase: the file body a co-editing document last agreed with, which a checkpoint lands over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/hash.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/lib0.h"

namespace vantrel::coedit {

// The file body a document last agreed with: the one it was loaded from, merged with or landed.
// A checkpoint lands only over that body, merging first what was written over it meanwhile.
struct CoeditBase {
  std::optional<Hash> content;  // the file's content hash; none for a missing or empty file
  Hash digest;                  // BLAKE3 of the body's bytes
  bool text = true;             // the body is UTF-8 (a binary file opens empty and never lands)
  // A state that holds exactly that body's text and shares the document's history: the common
  // base of a merge when no sidecar describes the body.
  std::shared_ptr<const crdt::Bytes> state;
  // The content address of the sidecar this document last landed: while the sidecar is still
  // that one, no other document of the path stored anything since.
  std::optional<Hash> stored;
  // The clients and clocks the document's last checkpoint landed, whose starters it noted; a
  // persist (which notes none) keeps them, so its clients are noted at the next checkpoint. None:
  // those of `state`.
  std::shared_ptr<const crdt::StateVector> clocks = nullptr;
  // The state was read with no sidecar at the path (what an open kept over none): no landing is
  // behind it, so a sidecar missing later is no sidecar lost, and a write outside merges from it.
  bool over_no_sidecar = false;
};

// Where a document was opened: the store (its registry's id, and its copy's mark when the store is
// a copy of another), the workspace (its root directory) and the path, written as the engine reads
// it (no empty components). The document lands and is proposed only there, through any handle on
// that store.
struct OpenedOn {
  std::string store;
  std::int64_t root = 0;
  std::string path;
  friend bool operator==(const OpenedOn&, const OpenedOn&) = default;
};

}  // namespace vantrel::coedit
