// File bodies read for Python, assembled inside the bytes object that is returned.
//
// A read of a large body asks the engine for storage of the result's exact size (BodyAllocator);
// body_allocator() answers with the inside of a new bytes object, created under the interpreter
// lock on the worker thread that runs the read (briefly attached) and filled there without the
// lock. The body reaches Python as that very object: no copy after the chunks land. Bodies
// smaller than kDirectBodyMin live on the heap and are copied once when delivered, which costs
// less than attaching to the interpreter.
#pragma once

#include <cstddef>

#include "core/engine.h"
#include "python/convert.h"
#include "python/py.h"

namespace vantrel::py {

// Bodies at least this long are assembled inside their bytes object.
inline constexpr std::size_t kDirectBodyMin = 128 * 1024;

// A read's result: the bytes, and the bytes object holding them when they were assembled in one
// (kept alive by the Bytes' owner, so the pointer is borrowed).
struct PyBody {
  Bytes bytes;
  PyObject* object = nullptr;
};

// The allocator for one read; each buffer it hands out is recorded in `out`.
BodyAllocator body_allocator(PyBody& out);

template <>
struct ToPy<PyBody> {
  static PyObject* convert(PyBody&& b);
};

}  // namespace vantrel::py
