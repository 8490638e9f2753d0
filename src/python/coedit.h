// The co-editing classes CoeditDoc, CoeditTreeDoc and CoeditSyncReply.
//
// A CoeditDoc or CoeditTreeDoc object holds one co-editing document behind a lock that every method
// of the object (and every workspace method given the object) holds for its whole call, so
// operations on one document never interleave. The lock is waited for on the worker thread, and
// the wait ends when the call is cancelled, leaving the document untouched.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "core/result.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"
#include "python/py.h"

namespace vantrel::py {

// One document shared by every copy of the handle, behind the document's lock.
template <class Doc>
class LockedDoc {
  struct State;

 public:
  // A document of a kind that has no empty form starts without one: the binder's argument
  // slots are made this way and then filled by conversion.
  LockedDoc() : state_(make_empty()) {}
  explicit LockedDoc(Doc doc) : state_(std::make_shared<State>(std::move(doc))) {}

  // Holds the document while it lives.
  class Guard {
   public:
    explicit Guard(State* s) : s_(s) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (s_ == nullptr) return;
      {
        std::lock_guard g(s_->mu);
        s_->busy = false;
      }
      s_->cv.notify_one();
    }
    Doc& doc() { return s_->doc; }

   private:
    State* s_;
  };

  // Waits for the document; a cancelled wait gives the cancellation error.
  Result<Guard> lock() const {
    State* s = state_.get();
    std::unique_lock lk(s->mu);
    if (!rt::wait(lk, s->cv, rt::CancelToken::current(), [&] { return !s->busy; }))
      return VantrelError::cancelled();
    s->busy = true;
    return Guard(s);
  }

 private:
  struct State {
    State() = default;
    explicit State(Doc d) : doc(std::move(d)) {}
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    Doc doc;
  };
  static std::shared_ptr<State> make_empty() {
    if constexpr (std::is_default_constructible_v<Doc>) {
      return std::make_shared<State>();
    } else {
      return nullptr;
    }
  }
  std::shared_ptr<State> state_;
};

using CoeditDocHandle = LockedDoc<coedit::CoeditDoc>;
using CoeditTreeDocHandle = LockedDoc<coedit::CoeditTreeDoc>;

// Each creates its class once per process: a new reference, or null with a Python error set.
PyObject* create_coedit_doc_class(PyObject* module);
PyObject* create_coedit_tree_doc_class(PyObject* module);
PyObject* create_coedit_sync_reply_class(PyObject* module);

}  // namespace vantrel::py
