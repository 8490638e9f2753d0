/*
 * Converts a range read's length from Python, sometimes with an empty bytes object of that size
 * made ahead. It builds the allocator that gives a read its storage: that spare object, a new
 * bytes object made during a brief attach, or heap memory. The allocator records the bytes object
 * it chose in the PyBody. ToPy then hands back that very object when it still holds exactly the
 * body's bytes, and otherwise a copy.
 */
#include "python/body.h"

#include <memory>
#include <utility>

#include "core/text.h"
#include "python/gil.h"

namespace vantrel::py {

namespace {

// Holds a bytes object made here (new reference); the last holder drops it under the lock (or
// leaks it at exit).
std::shared_ptr<const void> own_bytes(PyObject* obj) {
  return std::shared_ptr<const void>(
      obj, [](const void* o) { gil::drop(static_cast<PyObject*>(const_cast<void*>(o))); });
}

}  // namespace

bool FromPy<RangeLength>::convert(PyObject* o, RangeLength& out) {
  if (!convert_u64(o, out.value)) return false;
  // Returns false only when the value is not a u64. Outside [kDirectBodyMin, kSpareMax] no spare
  // is made: a 64 KiB read gets none, a 1 MiB read gets one.
  if (out.value < kDirectBodyMin || out.value > RangeLength::kSpareMax) return true;
  PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(out.value));
  if (obj == nullptr) {
    PyErr_Clear();  // the body makes its own, and reports a failure to
    return true;
  }
  out.spare_data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(obj));
  out.spare = own_bytes(obj);
  return true;
}

BodyAllocator body_allocator(PyBody& out, RangeLength spare) {
  return [&out, spare = std::move(spare)](std::size_t size) mutable -> Result<BodyBuffer> {
    // The spare serves only an exact size match. Moving it out empties spare.spare, so a later
    // request cannot reuse it.
    if (spare.spare && size == spare.value) {
      out.object = static_cast<PyObject*>(const_cast<void*>(spare.spare.get()));
      std::uint8_t* data = spare.spare_data;
      return BodyBuffer{Bytes::from_owner(std::move(spare.spare), data, size), data};
    }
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
    out.object = obj;
    return BodyBuffer{Bytes::from_owner(own_bytes(obj), data, size), data};
  };
}

PyObject* ToPy<PyBody>::convert(PyBody&& b) {
  // An empty body, or an object no longer matching these bytes by pointer and size, is copied
  // instead.
  if (b.object != nullptr && b.bytes.size() != 0 &&
      reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(b.object)) == b.bytes.data() &&
      static_cast<std::size_t>(PyBytes_Size(b.object)) == b.bytes.size()) {
    // The caller gets a new reference; the Bytes owner keeps its own.
    Py_INCREF(b.object);
    return b.object;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.bytes.data()),
                                   static_cast<Py_ssize_t>(b.bytes.size()));
}

}  // namespace vantrel::py
