/*
 * Maps an object-store client error onto the program's error kinds. Missing keys, bad arguments
 * and cancellations keep their meaning, and every other kind becomes a fatal content backend error
 * carrying the original as its source.
 */
#include "content/object_error.h"

#include <memory>

namespace vantrel::content {

VantrelError from_object_error(objstore::Error error) {
  switch (error.kind) {
    case objstore::ErrorKind::NotFound:
      return VantrelError::ContentMissing(std::move(error.message));
    case objstore::ErrorKind::InvalidArgument:
      return VantrelError::InvalidArgument(std::move(error.message));
    case objstore::ErrorKind::Cancelled:
      return VantrelError::cancelled();
    default:
      return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content,
                                   std::make_shared<ObjectStoreErrorSource>(std::move(error)));
  }
}

}  // namespace vantrel::content
