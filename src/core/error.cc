/*
 * Implements the error value: the named constructors set a kind plus that kind's payload fields,
 * the predicates classify cancellation and retryability, and message() renders the display text by
 * switching on the kind. Text variants put a fixed prefix before the payload. UnsupportedFormat
 * builds a whole sentence from the format name and both version bytes. Backend joins class, origin
 * and the source's own message. Io picks between its own text, an operating-system description
 * with its code, and the category's message. The to_string helpers supply the words used in
 * Backend text and in diagnostics.
 */
#include "core/error.h"

#include <ostream>

namespace vantrel {

// An enum value outside the listed cases falls out of the switch and is shown as fatal, so
// converting never fails.
std::string_view to_string(ErrorClass c) {
  switch (c) {
    case ErrorClass::Retryable:
      return "retryable";
    case ErrorClass::Unavailable:
      return "unavailable";
    case ErrorClass::Fatal:
      return "fatal";
  }
  return "fatal";
}

// A value outside the two listed origins is shown as metadata.
std::string_view to_string(BackendOrigin o) {
  switch (o) {
    case BackendOrigin::Metadata:
      return "metadata";
    case BackendOrigin::Content:
      return "content";
  }
  return "metadata";
}

// Any value not listed falls through to the Io name.
std::string_view to_string(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::NotADirectory:
      return "NotADirectory";
    case ErrorKind::IsADirectory:
      return "IsADirectory";
    case ErrorKind::NotEmpty:
      return "NotEmpty";
    case ErrorKind::InvalidPath:
      return "InvalidPath";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    case ErrorKind::Conflict:
      return "Conflict";
    case ErrorKind::Denied:
      return "Denied";
    case ErrorKind::TooLarge:
      return "TooLarge";
    case ErrorKind::Corrupt:
      return "Corrupt";
    case ErrorKind::UnsupportedFormat:
      return "UnsupportedFormat";
    case ErrorKind::ContentMissing:
      return "ContentMissing";
    case ErrorKind::Metadata:
      return "Metadata";
    case ErrorKind::Content:
      return "Content";
    case ErrorKind::Backend:
      return "Backend";
    case ErrorKind::Io:
      return "Io";
  }
  return "Io";
}

// Each text constructor only records the kind and moves the payload in. The prefix is added later
// by message(), so text() returns the payload alone.
VantrelError VantrelError::NotFound(std::string text) {
  return {ErrorKind::NotFound, std::move(text)};
}
VantrelError VantrelError::AlreadyExists(std::string text) {
  return {ErrorKind::AlreadyExists, std::move(text)};
}
VantrelError VantrelError::NotADirectory(std::string text) {
  return {ErrorKind::NotADirectory, std::move(text)};
}
VantrelError VantrelError::IsADirectory(std::string text) {
  return {ErrorKind::IsADirectory, std::move(text)};
}
VantrelError VantrelError::NotEmpty(std::string text) {
  return {ErrorKind::NotEmpty, std::move(text)};
}
VantrelError VantrelError::InvalidPath(std::string text) {
  return {ErrorKind::InvalidPath, std::move(text)};
}
VantrelError VantrelError::InvalidArgument(std::string text) {
  return {ErrorKind::InvalidArgument, std::move(text)};
}
VantrelError VantrelError::Conflict(std::string text) {
  return {ErrorKind::Conflict, std::move(text)};
}
VantrelError VantrelError::Denied(std::string text) {
  return {ErrorKind::Denied, std::move(text)};
}
VantrelError VantrelError::TooLarge(std::string text) {
  return {ErrorKind::TooLarge, std::move(text)};
}
VantrelError VantrelError::Corrupt(std::string text) {
  return {ErrorKind::Corrupt, std::move(text)};
}
VantrelError VantrelError::ContentMissing(std::string text) {
  return {ErrorKind::ContentMissing, std::move(text)};
}
VantrelError VantrelError::Metadata(std::string text) {
  return {ErrorKind::Metadata, std::move(text)};
}
VantrelError VantrelError::Content(std::string text) {
  return {ErrorKind::Content, std::move(text)};
}

// The format name goes into text_, which message() places in the middle of the sentence. found and
// max are single bytes, so they render as numbers from 0 to 255.
VantrelError VantrelError::UnsupportedFormat(std::string kind, std::uint8_t found,
                                             std::uint8_t max) {
  VantrelError e{ErrorKind::UnsupportedFormat, std::move(kind)};
  e.found_ = found;
  e.max_ = max;
  return e;
}

// text_ stays empty because the Backend display is built from class, origin and source. A null
// source leaves only the prefix.
VantrelError VantrelError::Backend(ErrorClass error_class, BackendOrigin origin,
                                   std::shared_ptr<const BackendSource> source) {
  VantrelError e{ErrorKind::Backend, std::string()};
  e.error_class_ = error_class;
  e.origin_ = origin;
  e.source_ = std::move(source);
  return e;
}

// Wraps the text in a TextBackendSource so that string failures render like library ones. For
// example, Fatal, Metadata and "no row" give "fatal metadata backend error: no row".
VantrelError VantrelError::Backend(ErrorClass error_class, BackendOrigin origin, std::string text) {
  return Backend(error_class, origin, std::make_shared<const TextBackendSource>(std::move(text)));
}

// io_has_text_ stays false, so message() derives the display from io_code_.
VantrelError VantrelError::Io(std::error_code code) {
  VantrelError e{ErrorKind::Io, std::string()};
  e.io_code_ = code;
  return e;
}

// errno values are taken in the system category, which message() renders with the "(os error N)"
// suffix.
VantrelError VantrelError::Io(int errno_value) {
  return Io(std::error_code(errno_value, std::system_category()));
}

// io_has_text_ makes message() return text as the whole display. The code still answers io_code()
// comparisons such as errc::io_error.
VantrelError VantrelError::Io(std::error_code kind, std::string text) {
  VantrelError e{ErrorKind::Io, std::move(text)};
  e.io_code_ = kind;
  e.io_has_text_ = true;
  return e;
}

// Cancellation reuses the Io variant with operation_canceled. is_cancelled() recognises it by kind
// and code rather than by a separate flag.
VantrelError VantrelError::cancelled() {
  return Io(std::make_error_code(std::errc::operation_canceled));
}

bool VantrelError::is_cancelled() const {
  return kind_ == ErrorKind::Io && io_code_ == std::errc::operation_canceled;
}

// Only Backend errors of class Retryable or Unavailable qualify. Every other kind, cancellation
// included, gives false.
bool VantrelError::is_retryable() const {
  return kind_ == ErrorKind::Backend &&
         (error_class_ == ErrorClass::Retryable || error_class_ == ErrorClass::Unavailable);
}

std::string VantrelError::message() const {
  // Reserves the exact combined length, then appends the fixed prefix and the payload.
  auto with = [this](std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + text_.size());
    out.append(prefix).append(text_);
    return out;
  };
  switch (kind_) {
    case ErrorKind::NotFound:
      return with("not found: ");
    case ErrorKind::AlreadyExists:
      return with("already exists: ");
    case ErrorKind::NotADirectory:
      return with("not a directory: ");
    case ErrorKind::IsADirectory:
      return with("is a directory: ");
    case ErrorKind::NotEmpty:
      return with("directory not empty: ");
    case ErrorKind::InvalidPath:
      return with("invalid path: ");
    case ErrorKind::InvalidArgument:
      return with("invalid argument: ");
    case ErrorKind::Conflict:
      return with("conflict: ");
    case ErrorKind::Denied:
      return with("denied: ");
    case ErrorKind::TooLarge:
      return with("too large: ");
    case ErrorKind::Corrupt:
      return with("corrupt object: ");
    // Here with() is not used, because text_ is the format name in the middle of the sentence. For
    // example, manifest, 2 and 1 give "unsupported manifest format version 2 (this build reads up
    // to v1)" followed by the upgrade advice.
    case ErrorKind::UnsupportedFormat:
      return "unsupported " + text_ + " format version " + std::to_string(found_) +
             " (this build reads up to v" + std::to_string(max_) +
             "): the object was written by a newer vantrel \u2014 upgrade vantrel to read it";
    case ErrorKind::ContentMissing:
      return with("content missing for hash ");
    case ErrorKind::Metadata:
      return with("metadata store error: ");
    case ErrorKind::Content:
      return with("content store error: ");
    // text_ plays no part here. A null source_ leaves the message ending at "backend error: ".
    case ErrorKind::Backend: {
      std::string out;
      out.append(vantrel::to_string(error_class_))
          .append(" ")
          .append(vantrel::to_string(origin_))
          .append(" backend error: ");
      if (source_) out.append(source_->message());
      return out;
    }
    case ErrorKind::Io: {
      // An Io error built with its own text shows that text alone, without any code suffix.
      if (io_has_text_) return text_;
      const auto& cat = io_code_.category();
      // Only the system and generic categories carry operating-system numbers, so only they get
      // the "(os error N)" suffix.
      if (cat == std::system_category() || cat == std::generic_category()) {
        return io_code_.message() + " (os error " + std::to_string(io_code_.value()) + ")";
      }
      return io_code_.message();
    }
  }
  // Reached only for a kind outside the switch, in which case the raw payload is returned.
  return text_;
}

// Lets an error be streamed directly, printing its display text.
std::ostream& operator<<(std::ostream& os, const VantrelError& e) {
  return os << e.message();
}

}  // namespace vantrel
