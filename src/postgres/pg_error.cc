/*
 * Converts pg::Error values into VantrelError and back: error_class maps the pg layer's class,
 * pg_error wraps the error as a Backend source, and pg_source and sqlstate_of recover it by
 * checking the source's dynamic type.
 */
#include "postgres/pg_error.h"

#include <memory>

namespace vantrel::postgres {

ErrorClass error_class(const pg::Error& e) {
  switch (e.classify()) {
    case pg::ErrorClass::kRetryable:
      return ErrorClass::Retryable;
    case pg::ErrorClass::kUnavailable:
      return ErrorClass::Unavailable;
    case pg::ErrorClass::kFatal:
      return ErrorClass::Fatal;
  }
  // Reached only for a class value outside the three enumerators, which is then treated as fatal.
  return ErrorClass::Fatal;
}

VantrelError pg_error(pg::Error e) {
  // Cancellation is checked before classing, so it never becomes a Backend error.
  if (e.kind == pg::ErrorKind::kCancelled) return VantrelError::cancelled();
  const ErrorClass c = error_class(e);
  return VantrelError::Backend(c, BackendOrigin::Metadata,
                               std::make_shared<const PgErrorSource>(std::move(e)));
}

const pg::Error* pg_source(const VantrelError& e) {
  if (e.kind() != ErrorKind::Backend) return nullptr;
  // A Backend error from another layer has a different source type, so the cast yields null.
  const auto* src = dynamic_cast<const PgErrorSource*>(e.source().get());
  return src != nullptr ? &src->error() : nullptr;
}

std::string sqlstate_of(const VantrelError& e) {
  const pg::Error* pe = pg_source(e);
  return pe != nullptr ? pe->sqlstate : std::string();
}

}  // namespace vantrel::postgres
