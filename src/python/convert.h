// Conversions between Python objects and C++ values, chosen by the C++ type.
//
//   from_py<T>(obj, out)  Python -> C++, under the lock; false with a Python error set.
//   to_py(value)          C++ -> Python (new reference), under the lock; null with an error set.
//
// from_py: std::string (str only), Bytes (bytes, bytearray, or a sequence of integers 0-255; str
// refused), std::int64_t / std::uint64_t / std::uint32_t (Python's own integer rules), bool
// (True/False and NumPy's boolean scalar), std::optional<T> (None is absent), PyObject*
// (borrowed, as is), and any boxed class (box.h), copied out of its object.
//
// to_py: void results (Unit), bool, integers, double, std::string, Bytes, Hash (hex text),
// std::optional, std::vector (list), std::pair and std::tuple (tuple), Value (below), Inode
// (inode_dict), DirEntry (dir_entry_dict), Ref (passed through), and boxed classes (a new object).
//
// Value is a Python value built without the lock (a body may return one; it becomes Python objects
// at delivery): None, bool, integers, float, str, bytes, list and dict with keys in insertion
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/types.h"
#include "platform/runtime/task.h"
#include "python/box.h"
#include "python/py.h"

namespace vantrel::py {

using Unit = rt::Unit;

// ---- Value ---------------------------------------------------------------------------------

struct Value;

struct List {
  std::vector<Value> items;
  // Delivered as a tuple rather than a list.
  bool tuple = false;
};

struct Dict {
  std::vector<std::pair<std::string, Value>> items;
  Dict& set(std::string key, Value value);
};

struct Value {
  using None = std::monostate;
  std::variant<None, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, List, Dict> v;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool b) : v(b) {}
  Value(std::int64_t i) : v(i) {}
  Value(std::int32_t i) : v(std::int64_t(i)) {}
  Value(std::uint64_t u) : v(u) {}
  Value(std::uint32_t u) : v(std::uint64_t(u)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Dict d) : v(std::move(d)) {}
  template <class T>
  Value(std::optional<T> o) {
    if (o) *this = Value(std::move(*o));
  }
};

// ---- Python -> C++ -------------------------------------------------------------------------

// The type name of an object, as messages show it ("int", "NoneType"...).
std::string type_name(PyObject* o);
// TypeError "'{}' object is not an instance of '{}'", or "'None' is not an instance of '{}'".
bool fail_not_instance(PyObject* o, std::string_view expected);

bool convert_str(PyObject* o, std::string& out);
// A bytes object at least this long is used in place rather than copied. Below it a copy costs
// less than taking the interpreter lock again on the thread that drops the last view.
inline constexpr std::size_t kBorrowBytesFrom = 256 * 1024;
bool convert_bytes(PyObject* o, Bytes& out);
bool convert_i64(PyObject* o, std::int64_t& out);
bool convert_u64(PyObject* o, std::uint64_t& out);
bool convert_u32(PyObject* o, std::uint32_t& out);
bool convert_bool(PyObject* o, bool& out);

template <class T>
struct FromPy {
  // Any other class type: a boxed class.
  static bool convert(PyObject* o, T& out) {
    if (!is_instance<T>(o)) return fail_not_instance(o, PyClass<T>::name);
    out = unbox<T>(o);
    return true;
  }
};
template <>
struct FromPy<std::string> {
  static bool convert(PyObject* o, std::string& out) { return convert_str(o, out); }
};
template <>
struct FromPy<Bytes> {
  static bool convert(PyObject* o, Bytes& out) { return convert_bytes(o, out); }
};
template <>
struct FromPy<std::int64_t> {
  static bool convert(PyObject* o, std::int64_t& out) { return convert_i64(o, out); }
};
template <>
struct FromPy<std::uint64_t> {
  static bool convert(PyObject* o, std::uint64_t& out) { return convert_u64(o, out); }
};
template <>
struct FromPy<std::uint32_t> {
  static bool convert(PyObject* o, std::uint32_t& out) { return convert_u32(o, out); }
};
template <>
struct FromPy<bool> {
  static bool convert(PyObject* o, bool& out) { return convert_bool(o, out); }
};
template <>
struct FromPy<PyObject*> {
  static bool convert(PyObject* o, PyObject*& out) {
    out = o;
    return true;
  }
};
template <class T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!FromPy<T>::convert(o, v)) return false;
    out.emplace(std::move(v));
    return true;
  }
};

template <class T>
bool from_py(PyObject* o, T& out) {
  return FromPy<T>::convert(o, out);
}

// ---- C++ -> Python -------------------------------------------------------------------------

PyObject* str_to_py(std::string_view s);
PyObject* value_to_py(const Value& v);
// The Python shapes of an inode and a directory entry: dicts with their keys in a fixed order.
PyObject* inode_dict(const Inode& inode);
PyObject* dir_entry_dict(const DirEntry& entry);

template <class T>
PyObject* to_py(T&& v);

template <class T>
struct ToPy {
  // Any other class type: a new object of its boxed class.
  static PyObject* convert(T&& v) { return box(std::move(v)); }
};
template <>
struct ToPy<Unit> {
  static PyObject* convert(Unit&&) { Py_RETURN_NONE; }
};
template <>
struct ToPy<bool> {
  static PyObject* convert(bool&& b) { return PyBool_FromLong(b ? 1 : 0); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ToPy<T> {
  static PyObject* convert(T&& v) {
    if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(static_cast<long long>(v));
    } else {
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    }
  }
};
template <>
struct ToPy<double> {
  static PyObject* convert(double&& d) { return PyFloat_FromDouble(d); }
};
template <>
struct ToPy<std::string> {
  static PyObject* convert(std::string&& s) { return str_to_py(s); }
};
template <>
struct ToPy<Bytes> {
  static PyObject* convert(Bytes&& b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), Py_ssize_t(b.size()));
  }
};
template <>
struct ToPy<Hash> {
  static PyObject* convert(Hash&& h) { return str_to_py(h.to_hex()); }
};
template <>
struct ToPy<Value> {
  static PyObject* convert(Value&& v) { return value_to_py(v); }
};
template <>
struct ToPy<Dict> {
  static PyObject* convert(Dict&& d) { return value_to_py(Value(std::move(d))); }
};
template <>
struct ToPy<Inode> {
  static PyObject* convert(Inode&& i) { return inode_dict(i); }
};
template <>
struct ToPy<DirEntry> {
  static PyObject* convert(DirEntry&& e) { return dir_entry_dict(e); }
};
template <>
struct ToPy<Ref> {
  static PyObject* convert(Ref&& r) { return r.release(); }
};
template <class T>
struct ToPy<std::optional<T>> {
  static PyObject* convert(std::optional<T>&& o) {
    if (!o) Py_RETURN_NONE;
    return to_py(std::move(*o));
  }
};
template <class T>
struct ToPy<std::vector<T>> {
  static PyObject* convert(std::vector<T>&& v) {
    Ref list = Ref::steal(PyList_New(Py_ssize_t(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyObject* item = to_py(std::move(v[i]));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), Py_ssize_t(i), item);  // steals item
    }
    return list.release();
  }
};
template <class... Ts>
struct ToPy<std::tuple<Ts...>> {
  static PyObject* convert(std::tuple<Ts...>&& t) {
    Ref tuple = Ref::steal(PyTuple_New(Py_ssize_t(sizeof...(Ts))));
    if (!tuple) return nullptr;
    bool ok = true;
    Py_ssize_t i = 0;
    std::apply(
        [&](auto&... item) {
          ((ok = ok &&
                 [&] {
                   PyObject* o = to_py(std::move(item));
                   if (o == nullptr) return false;
                   PyTuple_SetItem(tuple.get(), i++, o);  // steals o
                   return true;
                 }()),
           ...);
        },
        t);
    return ok ? tuple.release() : nullptr;
  }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
  static PyObject* convert(std::pair<A, B>&& p) {
    return ToPy<std::tuple<A, B>>::convert(
        std::tuple<A, B>(std::move(p.first), std::move(p.second)));
  }
};

template <class T>
PyObject* to_py(T&& v) {
  using V = std::remove_cvref_t<T>;
  V copy_or_move(std::forward<T>(v));
  return ToPy<V>::convert(std::move(copy_or_move));
}

}  // namespace vantrel::py
