// VantrelError: the one error type of every operation, returned as a value (see core/result.h).
//
// Seventeen variants, each with a fixed display text (message()). Backend failures carry a class
// (which decides whether the retry helper tries again), an origin (metadata or content store) and
// the underlying library error as a shared, immutable `BackendSource`. An error is a plain value:
// copy it, move it between threads; copies of a Backend error share one source.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel {

// The variants, in their fixed order (the Python mapping and NFS status mapping switch on it).
enum class ErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  NotEmpty,
  InvalidPath,
  InvalidArgument,
  Conflict,
  Denied,
  TooLarge,
  Corrupt,
  UnsupportedFormat,
  ContentMissing,
  Metadata,
  Content,
  Backend,
  Io,
};

// How a backend failure may be answered: Retryable (the same attempt may succeed if repeated),
// Unavailable (cannot be reached or read now; also retried), Fatal (repeating will not help).
enum class ErrorClass : std::uint8_t { Retryable, Unavailable, Fatal };

// Which store raised a backend failure.
enum class BackendOrigin : std::uint8_t { Metadata, Content };

// "retryable", "unavailable", "fatal"; "metadata", "content".
std::string_view to_string(ErrorClass c);
std::string_view to_string(BackendOrigin o);
// The variant's name, e.g. "NotFound" (for diagnostics and test output).
std::string_view to_string(ErrorKind k);

// The underlying error of a Backend failure (a SQLite, PostgreSQL, pool or object-store error),
// owned by the VantrelError. Implementations are immutable after construction, so message() may be
// called from any thread; subsystems derive their own (and may dynamic_cast to read details back).
class BackendSource {
 public:
  virtual ~BackendSource() = default;
  // The library's own message, the last part of the Backend display text.
  virtual std::string message() const = 0;
};

// A source that is only a text (for failures found by our own code, e.g. a missing row).
class TextBackendSource final : public BackendSource {
 public:
  explicit TextBackendSource(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class VantrelError {
 public:
  // Text variants: the payload is inserted into the variant's message template.
  static VantrelError NotFound(std::string text);         // "not found: {}"
  static VantrelError AlreadyExists(std::string text);    // "already exists: {}"
  static VantrelError NotADirectory(std::string text);    // "not a directory: {}"
  static VantrelError IsADirectory(std::string text);     // "is a directory: {}"
  static VantrelError NotEmpty(std::string text);         // "directory not empty: {}"
  static VantrelError InvalidPath(std::string text);      // "invalid path: {}"
  static VantrelError InvalidArgument(std::string text);  // "invalid argument: {}"
  static VantrelError Conflict(std::string text);         // "conflict: {}"
  static VantrelError Denied(std::string text);           // "denied: {}"
  static VantrelError TooLarge(std::string text);         // "too large: {}"
  static VantrelError Corrupt(std::string text);          // "corrupt object: {}"
  static VantrelError ContentMissing(std::string text);   // "content missing for hash {}"
  static VantrelError Metadata(std::string text);         // "metadata store error: {}"
  static VantrelError Content(std::string text);          // "content store error: {}"

  // kind names the format read ("manifest", "store descriptor", "store", "metadata schema", ...);
  // found is the version byte read, max the highest version this build reads.
  static VantrelError UnsupportedFormat(std::string kind, std::uint8_t found, std::uint8_t max);

  // "{class} {origin} backend error: {source message}". A null source displays as an empty text.
  static VantrelError Backend(ErrorClass error_class, BackendOrigin origin,
                              std::shared_ptr<const BackendSource> source);
  // Same, with a TextBackendSource holding text.
  static VantrelError Backend(ErrorClass error_class, BackendOrigin origin, std::string text);

  // A system I/O error. With an operating-system code (system or generic category) it displays as
  // "{description} (os error {code})"; with another category as the category's message.
  static VantrelError Io(std::error_code code);
  // Io from an errno value (system category).
  static VantrelError Io(int errno_value);
  // An I/O error without an operating-system code: code gives its kind, text is the whole display.
  static VantrelError Io(std::error_code kind, std::string text);

  // A body stopped by cancellation unwinds with this Io error (operation_canceled). The result is
  // discarded by the caller that cancelled, so no variant of its own is needed.
  static VantrelError cancelled();
  bool is_cancelled() const;

  ErrorKind kind() const { return kind_; }
  // The payload text of a text variant; UnsupportedFormat's kind; Io's own text when it has one.
  const std::string& text() const { return text_; }

  // Backend only.
  ErrorClass error_class() const { return error_class_; }
  BackendOrigin origin() const { return origin_; }
  const std::shared_ptr<const BackendSource>& source() const { return source_; }
  // UnsupportedFormat only.
  std::uint8_t found_version() const { return found_; }
  std::uint8_t max_version() const { return max_; }
  // Io only.
  std::error_code io_code() const { return io_code_; }

  // True for Backend errors of class Retryable or Unavailable: the ones the retry helper repeats.
  bool is_retryable() const;

  // The whole display text. Never fails; allocates only for the text.
  std::string message() const;
  std::string to_string() const { return message(); }

 private:
  VantrelError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  ErrorClass error_class_ = ErrorClass::Fatal;
  BackendOrigin origin_ = BackendOrigin::Metadata;
  std::uint8_t found_ = 0;
  std::uint8_t max_ = 0;
  bool io_has_text_ = false;
  std::string text_;
  std::shared_ptr<const BackendSource> source_;
  std::error_code io_code_;
};

std::ostream& operator<<(std::ostream& os, const VantrelError& e);

}  // namespace vantrel
