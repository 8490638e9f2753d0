// The conversion of object-store client errors into VantrelError, shared by every store that
// talks to an object client.
//
//   NotFound         -> ContentMissing carrying the client's own message
//   InvalidArgument  -> InvalidArgument carrying the client's message (a settings record the
//                       client refuses outright, such as half of a static key pair)
//   anything else    -> Backend, class Fatal, origin Content, the client error kept as source
//
// Fatal because the clients already retried transient failures within their own budget; the
// engine's retry of whole attempts must not multiply that. Pure function: any thread.
#pragma once

#include "core/error.h"
#include "platform/objstore/error.h"

namespace vantrel::content {

// The client error kept whole as the source of a Backend error (read it back by dynamic_cast).
class ObjectStoreErrorSource final : public BackendSource {
 public:
  explicit ObjectStoreErrorSource(objstore::Error error) : error_(std::move(error)) {}
  std::string message() const override { return error_.message; }
  const objstore::Error& error() const { return error_; }

 private:
  objstore::Error error_;
};

VantrelError from_object_error(objstore::Error error);

}  // namespace vantrel::content
