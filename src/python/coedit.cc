#include "python/coedit.h"

#include <string>

#include "core/text.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"
#include "python/binder.h"

namespace vantrel::py {

CoeditDocHandle::Guard::~Guard() {
  if (s_ == nullptr) return;
  {
    std::lock_guard g(s_->mu);
    s_->busy = false;
  }
  s_->cv.notify_one();
}

coedit::CoeditDoc& CoeditDocHandle::Guard::doc() {
  return s_->doc;
}

Result<CoeditDocHandle::Guard> CoeditDocHandle::lock() const {
  State* s = state_.get();
  std::unique_lock lk(s->mu);
  if (!rt::wait(lk, s->cv, rt::CancelToken::current(), [&] { return !s->busy; }))
    return VantrelError::cancelled();
  s->busy = true;
  return Guard(s);
}

namespace {

Bytes out(crdt::Bytes b) {
  return Bytes(std::move(b));
}

// Runs fn(doc) under the document's lock.
template <class Fn>
auto with_doc(const CoeditDocHandle& h, Fn fn) -> decltype(fn(std::declval<coedit::CoeditDoc&>())) {
  auto guard = h.lock();
  if (!guard.ok()) return std::move(guard).error();
  return fn(guard->doc());
}

constexpr auto kNew = sync("CoeditDoc()", "", [] { return CoeditDocHandle(); });

constexpr auto kText = awaitable(
    "text($self)", "The document's plain text.", [](CoeditDocHandle h) -> Result<std::string> {
      return with_doc(h, [](coedit::CoeditDoc& d) -> Result<std::string> { return d.text(); });
    });

constexpr auto kInsert = awaitable(
    "insert($self, ctx, index, chunk)",
    "Inserts chunk at the UTF-8 byte offset index, stamped with the context's actor and session. "
    "An index past the end or inside a character raises ValueError and changes nothing.",
    [](CoeditDocHandle h, WriteCtx ctx, std::uint32_t index, std::string chunk) -> Result<void> {
      return with_doc(h, [&](coedit::CoeditDoc& d) { return d.insert(ctx, index, chunk); });
    });

constexpr auto kRemove = awaitable(
    "remove($self, index, length)",
    "Removes length bytes from the UTF-8 byte offset index. A range past the end or cutting a "
    "character raises ValueError and changes nothing.",
    [](CoeditDocHandle h, std::uint32_t index, std::uint32_t length) -> Result<void> {
      return with_doc(h, [&](coedit::CoeditDoc& d) { return d.remove(index, length); });
    });

constexpr auto kSyncStart = awaitable(
    "sync_start($self)",
    "The server's opening y-sync message to a new client: sync step 1 with the document's state "
    "vector.",
    [](CoeditDocHandle h) -> Result<Bytes> {
      return with_doc(h, [](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.sync_start()); });
    });

constexpr auto kHandleSync = awaitable(
    "handle_sync($self, ctx, data)",
    "Handles one payload of y-sync messages from a client acting as ctx. Text the client adds is "
    "stamped with ctx; stamps the client sets on other text are put back. Send reply to the "
    "client and broadcast to the document's other clients.",
    [](CoeditDocHandle h, WriteCtx ctx, Bytes data) -> Result<coedit::CoeditSyncReply> {
      return with_doc(h, [&](coedit::CoeditDoc& d) { return d.handle_sync(ctx, data.span()); });
    });

constexpr auto kStateUpdate =
    awaitable("state_update($self)", "The whole document as one update (v1 encoding).",
              [](CoeditDocHandle h) -> Result<Bytes> {
                return with_doc(
                    h, [](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.state_update()); });
              });

constexpr auto kStateVector =
    awaitable("state_vector($self)", "The document's state vector (v1 encoding).",
              [](CoeditDocHandle h) -> Result<Bytes> {
                return with_doc(
                    h, [](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.state_vector()); });
              });

constexpr auto kApplyRelayed = awaitable(
    "apply_relayed($self, frame)",
    "Applies the updates of a y-sync frame that another worker already attributed; their stamps "
    "are kept as they are.",
    [](CoeditDocHandle h, Bytes frame) -> Result<void> {
      return with_doc(h, [&](coedit::CoeditDoc& d) { return d.apply_relayed(frame.span()); });
    });

std::string doc_repr(const CoeditDocHandle&) {
  return "CoeditDoc()";
}

// ---- CoeditSyncReply -----------------------------------------------------------------------

constexpr auto kReply = property(
    "reply", "The y-sync messages to send back to the sender, back to back (may be empty).",
    [](const coedit::CoeditSyncReply& r) { return Bytes::copy_of(r.reply); });

constexpr auto kBroadcast = property(
    "broadcast",
    "The y-sync messages to send to every other client of the document, back to back (may be "
    "empty).",
    [](const coedit::CoeditSyncReply& r) { return Bytes::copy_of(r.broadcast); });

constexpr auto kContentChanged =
    property("content_changed", "True when the payload changed the document's content.",
             [](const coedit::CoeditSyncReply& r) { return r.content_changed; });

std::string reply_repr(const coedit::CoeditSyncReply& r) {
  return fmt("CoeditSyncReply(reply={} bytes, broadcast={} bytes, content_changed={})",
             r.reply.size(), r.broadcast.size(), r.content_changed ? "true" : "false");
}

}  // namespace

PyObject* create_coedit_doc_class(PyObject* module) {
  return ClassBuilder<CoeditDocHandle>(
             "vantrel.CoeditDoc",
             "A live co-editing document of one text file. Positions are UTF-8 byte offsets, and "
             "every run of text carries the actor and session that wrote it. Clients speak the "
             "y-sync protocol with it through handle_sync; the server stamps what they add.")
      .init<kNew>()
      .def<kText>()
      .def<kInsert>()
      .def<kRemove>()
      .def<kSyncStart>()
      .def<kHandleSync>()
      .def<kStateUpdate>()
      .def<kStateVector>()
      .def<kApplyRelayed>()
      .repr<&doc_repr>()
      .create(module);
}

PyObject* create_coedit_sync_reply_class(PyObject* module) {
  return ClassBuilder<coedit::CoeditSyncReply>(
             "vantrel.CoeditSyncReply",
             "What one y-sync payload produced: the reply to its sender, the broadcast to the "
             "other clients and whether the content changed.")
      .property<kReply>()
      .property<kBroadcast>()
      .property<kContentChanged>()
      .repr<&reply_repr>()
      .create(module);
}

}  // namespace vantrel::py
