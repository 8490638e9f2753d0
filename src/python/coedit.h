// The co-editing classes CoeditDoc and CoeditSyncReply.
//
// A CoeditDoc object holds one flat co-editing document behind a lock that every method of the
// object (and every workspace method given the object) holds for its whole call, so operations on
// one document never interleave. The lock is waited for on the worker thread, and the wait ends
// when the call is cancelled, leaving the document untouched.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "coedit/coedit.h"
#include "core/result.h"
#include "python/py.h"

namespace vantrel::py {

class CoeditDocHandle {
  struct State;

 public:
  CoeditDocHandle() : state_(std::make_shared<State>()) {}
  explicit CoeditDocHandle(coedit::CoeditDoc doc)
      : state_(std::make_shared<State>(std::move(doc))) {}

  // Holds the document while it lives.
  class Guard {
   public:
    explicit Guard(State* s) : s_(s) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    coedit::CoeditDoc& doc();

   private:
    State* s_;
  };
  // Waits for the document; a cancelled wait gives the cancellation error.
  Result<Guard> lock() const;

 private:
  struct State {
    State() = default;
    explicit State(coedit::CoeditDoc d) : doc(std::move(d)) {}
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    coedit::CoeditDoc doc;
  };
  std::shared_ptr<State> state_;
};

// Each creates its class once per process: a new reference, or null with a Python error set.
PyObject* create_coedit_doc_class(PyObject* module);
PyObject* create_coedit_sync_reply_class(PyObject* module);

}  // namespace vantrel::py
