#include "python/body.h"

#include <memory>
#include <utility>

#include "core/text.h"
#include "python/gil.h"

namespace vantrel::py {

BodyAllocator body_allocator(PyBody& out) {
  return [&out](std::size_t size) -> Result<BodyBuffer> {
    if (size < kDirectBodyMin || size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      return heap_body_buffer(size);
    }
    PyObject* obj = nullptr;
    std::uint8_t* data = nullptr;
    {
      gil::Attach attach;
      if (!attach.ok()) return heap_body_buffer(size);  // exiting: nothing will be delivered
      obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
      if (obj == nullptr) {
        PyErr_Clear();
        return VantrelError::TooLarge(fmt("not enough memory for a body of {} bytes", size));
      }
      data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(obj));
    }
    // The last holder of the bytes drops the object under the lock (or leaks it at exit).
    std::shared_ptr<const void> owner(
        obj, [](const void* o) { gil::drop(static_cast<PyObject*>(const_cast<void*>(o))); });
    out.object = obj;
    return BodyBuffer{Bytes::from_owner(std::move(owner), data, size), data};
  };
}

PyObject* ToPy<PyBody>::convert(PyBody&& b) {
  if (b.object != nullptr && b.bytes.size() != 0 &&
      reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(b.object)) == b.bytes.data() &&
      static_cast<std::size_t>(PyBytes_Size(b.object)) == b.bytes.size()) {
    Py_INCREF(b.object);
    return b.object;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.bytes.data()),
                                   static_cast<Py_ssize_t>(b.bytes.size()));
}

}  // namespace vantrel::py
