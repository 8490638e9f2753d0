// Python exceptions of the module: the module's exception classes, the mapping of engine errors
// (to_pyerr) and host-file errors (io_err) onto Python classes, PyResult (a value or a Python
// exception to raise), and the two argument parsers that raise ValueError themselves.
//
// A PyError is a plain value naming a class and a message; the exception object is created only
// when it reaches Python (raise() or instantiate(), under the lock). So a body running without the
// lock can produce one, and a delivery thread turns it into the exception it sets on a future.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/hash.h"
#include "core/result.h"
#include "python/py.h"

namespace vantrel::py {

// The module's exception classes, created once per process on first use (needs the lock).
// Borrowed references; null with a Python error set when creation fails.
PyObject* vantrel_error_class();   // "vantrel.VantrelError", base Exception
PyObject* conflict_error_class();  // "vantrel.ConflictError", base VantrelError
// The bridge's panic exception: a body stopped on a broken invariant (a defect).
PyObject* internal_error_class();
inline constexpr std::string_view kInternalErrorPrefix =
    "vantrel operation stopped on an internal error: ";

// Makes this copy of the Python layer use the classes of an already imported module (its
// VantrelError and ConflictError attributes), so a second extension in the process raises the
// very classes that callers catch. Needs the lock; false with a Python error set on failure.
bool adopt_exception_classes(PyObject* module);

// A Python exception to raise: its class (looked up when raised) and its message. The
// exception is constructed with the message as its only argument, or, for an error of a host
// file, as Python's own OSError is: (errno, description, file name), which sets those attributes
// and names the file in its text.
struct PyError {
  using ClassFn = PyObject* (*)();

  PyError() = default;
  PyError(ClassFn c, std::string text) : cls(c), message(std::move(text)) {}
  PyError(ClassFn c, std::string description, int code, std::string file)
      : cls(c), message(std::move(description)), os_errno(code), filename(std::move(file)) {}

  ClassFn cls = nullptr;
  std::string message;
  int os_errno = 0;      // non-zero for a host file's error
  std::string filename;  // the host file, with os_errno

  static PyError value_error(std::string message);
  static PyError type_error(std::string message);
  static PyError file_not_found(std::string message);
  static PyError os_error(std::string message);
};

// The exception of an engine error: its class chosen by the variant alone, its message the
// error's text. Any thread.
PyError to_pyerr(const VantrelError& error);

// The exception of a host-file I/O error, by the error's kind: not found, permission denied,
// already exists, not a directory, is a directory, or OSError for any other. The message is the
// error's own text ("{description} (os error {code})" when it has an operating-system code).
PyError io_err(std::error_code code);
PyError io_err(std::error_code kind, std::string text);
// The exception of a host file that could not be used, as Python's own OSError reports it: the
// class by the error's kind (as io_err), errno and filename set, the text "[Errno {code}]
// {description}: {path quoted}". An error without an operating-system code goes to io_err.
PyError host_file_err(std::error_code code, std::string_view text, std::string path);

// Sets the error indicator to the exception and returns null (for `return raise(...)`).
PyObject* raise(const PyError& error);
PyObject* raise(const VantrelError& error);
// The exception object itself (new reference), or null with a Python error set.
PyObject* instantiate(const PyError& error);

// Either a value or a Python exception to raise. Engine errors are mapped when stored.
template <class T>
class PyResult {
 public:
  template <class U = T>
  requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, PyResult> &&
           !std::is_same_v<std::remove_cvref_t<U>, PyError> &&
           !std::is_same_v<std::remove_cvref_t<U>, VantrelError>) PyResult(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  PyResult(PyError error) : v_(std::in_place_index<1>, std::move(error)) {}
  PyResult(const VantrelError& error) : v_(std::in_place_index<1>, to_pyerr(error)) {}
  // T need not be default-constructible (a handle is not).
  PyResult(Result<T>&& r) : v_(from_result(std::move(r))) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const PyError& error() const { return std::get<1>(v_); }

 private:
  static std::variant<T, PyError> from_result(Result<T>&& r) {
    if (r.ok()) return std::variant<T, PyError>(std::in_place_index<0>, std::move(r).value());
    return std::variant<T, PyError>(std::in_place_index<1>, to_pyerr(r.error()));
  }

  std::variant<T, PyError> v_;
};

// A hash from its 64-character lower-case hexadecimal text; ValueError "not a hash: {:?}" quoting
// the text as passed for anything else.
PyResult<Hash> parse_hash(std::string_view text);

// (parent path, final name) of a path: trailing '/' removed, then split at the last '/'; the
// parent of a top-level name is "/". ValueError "{:?} is not an absolute path to a name" quoting
// the path as passed when no '/' remains or nothing follows it.
PyResult<std::pair<std::string, std::string>> split_parent(std::string_view path);

}  // namespace vantrel::py
