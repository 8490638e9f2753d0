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
#include <cstdint>
#include <memory>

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

// The length argument of a range read (a Python int). A length worth assembling in place comes
// with an empty bytes object of that size, made while the arguments are converted, under the lock
// the caller holds: the body then needs no lock to start filling it, where taking the lock right
// after the call would wait for the caller's loop to let go of it. A range the file's end cuts
// short makes its own object and the spare one is dropped.
struct RangeLength {
  // Spare objects are made up to this length; a longer read takes the lock once, which its copy
  // outweighs.
  static constexpr std::uint64_t kSpareMax = 16 << 20;

  std::uint64_t value = 0;
  // Owns the spare bytes object (none when not worth one); the last holder drops it under the
  // lock.
  std::shared_ptr<const void> spare;
  std::uint8_t* spare_data = nullptr;
};

template <>
struct FromPy<RangeLength> {
  static bool convert(PyObject* o, RangeLength& out);
};

// The allocator for one read; each buffer it hands out is recorded in `out`. A spare object of
// the exact size asked for is used first.
BodyAllocator body_allocator(PyBody& out, RangeLength spare = {});

template <>
struct ToPy<PyBody> {
  static PyObject* convert(PyBody&& b);
};

}  // namespace vantrel::py
