/*
 * Maps engine and host-file errors onto Python exception classes and raises them. A PyError
 * carries a function that returns its class rather than the class itself, so class_of and
 * io_class_of can run on any thread, while the module's lazily created classes are touched only by
 * raise() or instantiate() under the lock. raise() sets the error indicator and instantiate()
 * returns the object; when an errno is present, both build it through host_file_exception.
 * parse_hash and split_parent report bad input as ValueError inside a PyResult.
 */
#include "python/errors.h"

#include <cerrno>

#include "core/text.h"

namespace vantrel::py {

namespace {

// Created once per process and never freed: pool threads may read them during exit.
PyObject* g_vantrel_error = nullptr;
PyObject* g_conflict_error = nullptr;
PyObject* g_internal_error = nullptr;

// Each of these returns a built-in class and matches PyError::ClassFn, so a PyError can name it
// without touching Python.
PyObject* value_error() {
  return PyExc_ValueError;
}
PyObject* type_error() {
  return PyExc_TypeError;
}
PyObject* os_error() {
  return PyExc_OSError;
}
PyObject* file_not_found() {
  return PyExc_FileNotFoundError;
}
PyObject* file_exists() {
  return PyExc_FileExistsError;
}
PyObject* not_a_directory() {
  return PyExc_NotADirectoryError;
}
PyObject* is_a_directory() {
  return PyExc_IsADirectoryError;
}
PyObject* permission_error() {
  return PyExc_PermissionError;
}

// The class follows from the variant only: NotFound and ContentMissing both become
// FileNotFoundError, NotEmpty a plain OSError, and kinds with no built-in counterpart, such as
// Corrupt or Backend, fall to VantrelError.
PyError::ClassFn class_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
    case ErrorKind::ContentMissing:
      return file_not_found;
    case ErrorKind::AlreadyExists:
      return file_exists;
    case ErrorKind::NotADirectory:
      return not_a_directory;
    case ErrorKind::IsADirectory:
      return is_a_directory;
    case ErrorKind::NotEmpty:
      return os_error;
    case ErrorKind::InvalidPath:
    case ErrorKind::InvalidArgument:
      return value_error;
    case ErrorKind::Conflict:
      return conflict_error_class;
    case ErrorKind::Denied:
      return permission_error;
    case ErrorKind::TooLarge:
    case ErrorKind::Corrupt:
    case ErrorKind::UnsupportedFormat:
    case ErrorKind::Metadata:
    case ErrorKind::Content:
    case ErrorKind::Backend:
    case ErrorKind::Io:
      return vantrel_error_class;
  }
  // Reached only by a value outside the enumerators, which gets the module's base class.
  return vantrel_error_class;
}

PyError::ClassFn io_class_of(std::error_code code) {
  // An errno value means something only in the system or generic category, so a code of any other
  // category is a plain OSError, even one whose value equals ENOENT.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return os_error;
  }
  switch (code.value()) {
    case ENOENT:
      return file_not_found;
    case EACCES:
    case EPERM:
      return permission_error;
    case EEXIST:
      return file_exists;
    case ENOTDIR:
      return not_a_directory;
    case EISDIR:
      return is_a_directory;
    default:
      return os_error;
  }
}

}  // namespace

PyObject* vantrel_error_class() {
  // The slot stays null when creation fails, so a later call tries again; the first call needs the
  // interpreter lock.
  if (g_vantrel_error == nullptr) {
    g_vantrel_error = PyErr_NewException("vantrel.VantrelError", PyExc_Exception, nullptr);
  }
  return g_vantrel_error;
}

PyObject* conflict_error_class() {
  if (g_conflict_error == nullptr) {
    PyObject* base = vantrel_error_class();
    // The subclass is never made without its base, and a failure there leaves the base's error set
    // for the caller.
    if (base == nullptr) return nullptr;
    g_conflict_error = PyErr_NewException("vantrel.ConflictError", base, nullptr);
  }
  return g_conflict_error;
}

PyObject* internal_error_class() {
  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc(
        "vantrel._vantrel.InternalError",
        "A vantrel operation stopped on a broken internal invariant. This is a defect: no input "
        "should reach it.",
        PyExc_Exception, nullptr);
  }
  return g_internal_error;
}

bool adopt_exception_classes(PyObject* module) {
  // Both attributes are new references; when either lookup fails, no global changes and the
  // classes this copy made stay in use.
  PyObject* base = PyObject_GetAttrString(module, "VantrelError");
  if (base == nullptr) return false;
  PyObject* conflict = PyObject_GetAttrString(module, "ConflictError");
  if (conflict == nullptr) {
    Py_DECREF(base);
    return false;
  }
  // Replaces whatever classes this copy had made, so every later raise uses the imported module's
  // classes.
  g_vantrel_error = base;  // references kept for the process's lifetime
  g_conflict_error = conflict;
  return true;
}

PyError PyError::value_error(std::string message) {
  return {py::value_error, std::move(message)};
}
PyError PyError::type_error(std::string message) {
  return {py::type_error, std::move(message)};
}
PyError PyError::file_not_found(std::string message) {
  return {py::file_not_found, std::move(message)};
}
PyError PyError::os_error(std::string message) {
  return {py::os_error, std::move(message)};
}

PyError to_pyerr(const VantrelError& error) {
  // The text first, then the class: the class depends on the variant alone.
  std::string message = error.message();
  return {class_of(error.kind()), std::move(message)};
}

PyError io_err(std::error_code code) {
  // The text is the one VantrelError::Io gives for that code, so a bare I/O failure reads the same
  // as one raised by the engine.
  return {io_class_of(code), VantrelError::Io(code).message()};
}

PyError io_err(std::error_code kind, std::string text) {
  return {io_class_of(kind), std::move(text)};
}

PyError host_file_err(std::error_code code, std::string_view text, std::string path) {
  const bool os_code =
      code.category() == std::system_category() || code.category() == std::generic_category();
  // A code of another category, or value 0, has no errno for OSError to show, so io_err makes an
  // ordinary exception carrying the caller's text. For example, ENOENT with path a.txt gives
  // FileNotFoundError with errno, the code's description and filename a.txt set.
  if (!os_code || code.value() == 0) return io_err(code, std::string(text));
  return {io_class_of(code), code.message(), code.value(), std::move(path)};
}

namespace {

// OSError(errno, description, filename): Python fills errno, strerror and filename from these
// and picks the subclass of the errno itself when cls is OSError. New reference, or null with a
// Python error set.
PyObject* host_file_exception(PyObject* cls, const PyError& error) {
  // Invalid UTF-8 in the message becomes replacement characters rather than a decode error, so
  // building the exception does not fail on it.
  Ref description = Ref::steal(
      PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace"));
  if (!description) return nullptr;
  // File names are bytes to the host: decoded as Python decodes them (surrogateescape).
  Ref filename = Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(error.filename.data(), Py_ssize_t(error.filename.size())));
  if (!filename) return nullptr;
  Ref code = Ref::steal(PyLong_FromLong(error.os_errno));
  if (!code) return nullptr;
  return PyObject_CallFunctionObjArgs(cls, code.get(), description.get(), filename.get(), nullptr);
}

}  // namespace

PyObject* raise(const PyError& error) {
  PyObject* cls = error.cls();
  if (cls == nullptr) return nullptr;  // the class could not be created; that error is set
  if (error.os_errno != 0) {
    Ref exc = Ref::steal(host_file_exception(cls, error));
    if (!exc) return nullptr;
    // The built object's own type is passed, not cls: for OSError Python may have picked a
    // subclass from the errno, and the indicator's type then matches the object.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  }
  Ref message = Ref::steal(
      PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(cls, message.get());
  return nullptr;
}

PyObject* raise(const VantrelError& error) {
  return raise(to_pyerr(error));
}

PyObject* instantiate(const PyError& error) {
  PyObject* cls = error.cls();
  if (cls == nullptr) return nullptr;
  // This is the same construction as raise(), but the object is handed back, for instance to set
  // on a future, instead of being set as the error indicator.
  if (error.os_errno != 0) return host_file_exception(cls, error);
  Ref message = Ref::steal(
      PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace"));
  if (!message) return nullptr;
  return PyObject_CallFunctionObjArgs(cls, message.get(), nullptr);
}

PyResult<Hash> parse_hash(std::string_view text) {
  // Any text that from_hex rejects becomes a ValueError, quoted exactly as passed.
  if (std::optional<Hash> h = Hash::from_hex(text)) return *h;
  return PyError::value_error(fmt("not a hash: {:?}", text));
}

PyResult<std::pair<std::string, std::string>> split_parent(std::string_view path) {
  // Trailing slashes go first: "/a/b/" becomes "/a/b", whose last slash is at 2, giving ("/a",
  // "b"); "/a" splits at 0, so its parent is "/".
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  // With no slash left there is no parent, so "name" and "/" (empty once stripped) are both
  // rejected.
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    return PyError::value_error(fmt("{:?} is not an absolute path to a name", path));
  }
  std::string parent = slash == 0 ? std::string(1, '/') : std::string(rest.substr(0, slash));
  return std::pair<std::string, std::string>(std::move(parent),
                                             std::string(rest.substr(slash + 1)));
}

}  // namespace vantrel::py
