/*
 * Implements the non-template conversions between Python objects and C++ values. The Python-to-C++
 * side checks the exact kind of each object and sets a TypeError or OverflowError with a readable
 * message on refusal. It writes to out only on success. For bytes it tries a ladder: a bytes
 * object (borrowed when large), a bytearray, str (refused), anything not a sequence (refused), a
 * flat unsigned-byte buffer, and finally element by element. The C++-to-Python side turns Value
 * trees into objects recursively. It also builds the inode and directory-entry dicts, whose key
 * strings are kept in file-scope slots shared across calls.
 */
#include "python/convert.h"

#include <cstring>

#include "core/text.h"
#include "python/gil.h"

namespace vantrel::py {

namespace {

// Used only for message text, so a failed encoding is cleared and shown as "?" rather than letting
// the error escape.
std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, std::size_t(n));
}

// NumPy's boolean scalar (numpy.bool_, named numpy.bool from NumPy 2), recognised without
// importing NumPy.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  // The module is read from the type, not the instance, so an instance attribute cannot make an
  // object pass.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  // The module must be exactly "numpy", so a type of the same name from another module is refused.
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name = Ref::steal(PyType_GetName(t));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// One element of a byte sequence.
bool convert_byte(PyObject* item, std::uint8_t& out) {
  // PyNumber_Index accepts any object with __index__ and refuses a float with a TypeError.
  Ref index = Ref::steal(PyNumber_Index(item));
  if (!index) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // 256, -1 and 2**70 (which only sets overflow) all end in the same OverflowError.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "byte value out of range 0 to 255");
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// A one-dimensional contiguous buffer of unsigned bytes (memoryview, array('B'), NumPy uint8)
// gives the same bytes as walking its elements; take it in one copy. False (no error set) when
// the object offers no such buffer.
bool convert_byte_buffer(PyObject* o, Bytes& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  // An exporter that cannot give a C-contiguous view with its format has its error cleared, and
  // the caller falls back to walking elements.
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  // By the buffer protocol a null format means unsigned bytes. array('b') has format "b", so it is
  // refused here and walked element by element, where a negative element raises OverflowError.
  const bool bytes = view.itemsize == 1 && view.ndim == 1 &&
                     (view.format == nullptr || std::strcmp(view.format, "B") == 0);
  if (bytes) {
    out = Bytes::copy_of(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf),
                                                       std::size_t(view.len)));
  }
  PyBuffer_Release(&view);
  return bytes;
}

}  // namespace

// Out of line: inlined at call sites, g++ 12 warns about the moved variant (a false positive).
Dict& Dict::set(std::string key, Value value) {
  // Appends without checking for a key already present. value_to_py later sets keys in order, so
  // the last duplicate wins.
  items.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return utf8_of(name.get());
}

bool fail_not_instance(PyObject* o, std::string_view expected) {
  // None gets its own wording because its type name would read oddly in the message.
  std::string message = o == Py_None
                            ? fmt("'None' is not an instance of '{}'", expected)
                            : fmt("'{}' object is not an instance of '{}'", type_name(o), expected);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool convert_str(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return fail_not_instance(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);  // lone surrogates: UnicodeEncodeError
  if (s == nullptr) return false;
  out.assign(s, std::size_t(n));
  return true;
}

bool convert_bytes(PyObject* o, Bytes& out) {
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(o));
    const auto size = std::size_t(PyBytes_Size(o));
    // A 100 KiB bytes object is copied; one of 262144 bytes or more is borrowed.
    if (size < kBorrowBytesFrom) {
      out = Bytes::copy_of(std::span<const std::uint8_t>(data, size));
      return true;
    }
    // A bytes object never changes: its buffer is used in place, kept alive by a reference that
    // is dropped under the interpreter lock by whichever thread lets go of it last.
    Py_INCREF(o);
    std::shared_ptr<const void> owner(
        o, [](const void* p) { gil::drop(static_cast<PyObject*>(const_cast<void*>(p))); });
    out = Bytes::from_owner(std::move(owner), data, size);
    return true;
  }
  if (PyByteArray_Check(o)) {
    // A bytearray can change after the call returns, so it is always copied, whatever its size.
    out =
        Bytes::copy_of(std::string_view(PyByteArray_AsString(o), std::size_t(PyByteArray_Size(o))));
    return true;
  }
  // Checked before the sequence test, since a str is itself a sequence of characters.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(
        PyExc_TypeError,
        "a str is not taken as a byte sequence: pass bytes (for example text.encode())");
    return false;
  }
  if (!PySequence_Check(o)) {
    std::string message = fmt(
        "'{}' object is not a byte sequence (bytes, bytearray or a sequence of integers 0 to 255)",
        type_name(o));
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  if (convert_byte_buffer(o, out)) return true;
  // A negative size means the sequence's __len__ failed, and its error is left set.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  std::vector<std::uint8_t> buf(std::size_t(n), 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    // Any bad element stops the loop before out is assigned, so out keeps its earlier value.
    if (!item || !convert_byte(item.get(), buf[std::size_t(i)])) return false;
  }
  out = Bytes(std::move(buf));
  return true;
}

bool convert_i64(PyObject* o, std::int64_t& out) {
  long long v = PyLong_AsLongLong(o);  // __index__; TypeError or OverflowError on failure
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_u64(PyObject* o, std::uint64_t& out) {
  // Going through PyNumber_Index lets objects with __index__ through. A negative value makes
  // PyLong_AsUnsignedLongLong raise OverflowError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the valid 2**64-1, so only PyErr_Occurred tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert_u32(PyObject* o, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!convert_u64(o, v)) return false;
  // 2**32 (4294967296) passes the 64-bit conversion but fails here.
  if (v > 0xffffffffu) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool convert_bool(PyObject* o, bool& out) {
  // Only the two singletons are taken, so the ints 0 and 1 are refused.
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return fail_not_instance(o, "bool");
}

PyObject* str_to_py(std::string_view s) {
  // A null errors argument means strict decoding, so invalid UTF-8 gives null with
  // UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
}

PyObject* value_to_py(const Value& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Value::None>) {
          Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<V, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return str_to_py(v);
        } else if constexpr (std::is_same_v<V, Bytes>) {
          return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                           Py_ssize_t(v.size()));
        } else if constexpr (std::is_same_v<V, List>) {
          const Py_ssize_t n = Py_ssize_t(v.items.size());
          Ref list = Ref::steal(v.tuple ? PyTuple_New(n) : PyList_New(n));
          if (!list) return nullptr;
          for (std::size_t i = 0; i < v.items.size(); ++i) {
            PyObject* item = value_to_py(v.items[i]);
            // Returning here drops the Ref, which releases the container and every item already
            // stored in it.
            if (item == nullptr) return nullptr;
            // The SetItem calls steal item, which is why it is held without a Ref.
            if (v.tuple)
              PyTuple_SetItem(list.get(), Py_ssize_t(i), item);
            else
              PyList_SetItem(list.get(), Py_ssize_t(i), item);
          }
          return list.release();
        } else {
          Ref dict = Ref::steal(PyDict_New());
          if (!dict) return nullptr;
          for (const auto& [key, item] : v.items) {
            Ref k = Ref::steal(str_to_py(key));
            if (!k) return nullptr;
            Ref o = Ref::steal(value_to_py(item));
            // PyDict_SetItem does not steal, so o and k keep their own references and release them
            // at the end of each iteration.
            if (!o || PyDict_SetItem(dict.get(), k.get(), o.get()) != 0) return nullptr;
          }
          return dict.release();
        }
      },
      value.v);
}

namespace {

// Builds a dict whose keys are made once per process (interned, kept): the stat and listing
// shapes are made for every call, and the keys are the same each time.
class KeyedDict {
 public:
  // If PyDict_New fails, dict_ starts null and every set only releases its value.
  KeyedDict() : dict_(Ref::steal(PyDict_New())) {}

  // Adds value (a new reference, or null with an error set) under the key in slot.
  KeyedDict& set(PyObject*& slot, const char* key, PyObject* value) {
    // The value is taken over first so it is released even when an earlier step already failed.
    Ref v = Ref::steal(value);
    if (!dict_) return *this;
    PyObject* k = interned(slot, key);
    // Any failure clears dict_, so later sets do nothing and release returns null with the first
    // failure's error.
    if (!v || k == nullptr || PyDict_SetItem(dict_.get(), k, v.get()) != 0) dict_ = Ref();
    return *this;
  }

  // The dict (new reference), or null with the first failure's error set.
  PyObject* release() { return dict_.release(); }

 private:
  Ref dict_;
};

// The ino and kind slots serve both inode_dict and dir_entry_dict, so each key is made once for
// both shapes.
PyObject* k_ino = nullptr;
PyObject* k_kind = nullptr;
PyObject* k_mode = nullptr;
PyObject* k_nlink = nullptr;
PyObject* k_size = nullptr;
PyObject* k_content = nullptr;
PyObject* k_mtime = nullptr;
PyObject* k_ctime = nullptr;
PyObject* k_uid = nullptr;
PyObject* k_gid = nullptr;
PyObject* k_name = nullptr;

PyObject* kind_to_py(InodeKind kind) {
  return str_to_py(to_string(kind));
}

}  // namespace

PyObject* inode_dict(const Inode& inode) {
  // Content is hex text or None. None gets a new reference because set takes over the value it is
  // given.
  PyObject* content = nullptr;
  if (inode.content) {
    content = str_to_py(inode.content->to_hex());
  } else {
    content = Py_None;
    Py_INCREF(content);
  }
  // The chain order fixes the key order: ino, kind, mode, nlink, size, content, mtime, ctime, uid,
  // gid.
  return KeyedDict()
      .set(k_ino, "ino", PyLong_FromLongLong(inode.ino))
      .set(k_kind, "kind", kind_to_py(inode.kind))
      .set(k_mode, "mode", PyLong_FromUnsignedLong(inode.mode))
      .set(k_nlink, "nlink", PyLong_FromLongLong(inode.nlink))
      .set(k_size, "size", PyLong_FromUnsignedLongLong(inode.size))
      .set(k_content, "content", content)
      .set(k_mtime, "mtime", PyLong_FromLongLong(inode.mtime))
      .set(k_ctime, "ctime", PyLong_FromLongLong(inode.ctime))
      .set(k_uid, "uid", PyLong_FromUnsignedLong(inode.uid))
      .set(k_gid, "gid", PyLong_FromUnsignedLong(inode.gid))
      .release();
}

PyObject* dir_entry_dict(const DirEntry& entry) {
  return KeyedDict()
      .set(k_name, "name", str_to_py(entry.name))
      .set(k_ino, "ino", PyLong_FromLongLong(entry.ino))
      .set(k_kind, "kind", kind_to_py(entry.kind))
      .release();
}

}  // namespace vantrel::py
