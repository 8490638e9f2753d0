// NotingReads: while one lives on a thread, the engine's path reads made on that thread (walks,
// stats, listings) note what they read, for a checked read to confirm in one view with its
// judgement (MetadataStore::confirm_seen). Scopes nest: an inner one notes for itself and hands
// its notes to the one around it when it ends, so the outer read confirms them too. What runs on
// another thread (the io pool fetching bodies, which are named by hash and never change) notes
// nothing. Owned by the thread that made it; never shared.
#pragma once

#include "core/types.h"

namespace vantrel::engine {

class NotingReads {
 public:
  explicit NotingReads(ReadSeen& seen);
  ~NotingReads();
  NotingReads(const NotingReads&) = delete;
  NotingReads& operator=(const NotingReads&) = delete;

 private:
  ReadSeen* seen_;
  ReadSeen* outer_;
};

// The innermost notes of this thread, or none.
ReadSeen* read_notes();

}  // namespace vantrel::engine
