// Box<T>: the object layout of a Python class that holds one C++ value, and PyClass<T>, the
// registry entry of that class (its type object, created once per process by ClassBuilder in
// binder.h).
//
// A boxed value is owned by its Python object and lives until the object is freed; the classes
// here are immutable from Python, so any thread holding the lock may read it.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "python/py.h"

namespace vantrel::py {

template <class T>
struct Box {
  PyObject ob_base;
  T value;
};

template <class T>
struct PyClass {
  static inline PyTypeObject* type = nullptr;  // null until the class is created or adopted
  static inline std::string name;              // the class name, as messages show it
};

template <class T>
T& unbox(PyObject* o) {
  return reinterpret_cast<Box<T>*>(o)->value;
}

// True when o is an instance of T's class.
template <class T>
bool is_instance(PyObject* o) {
  return PyClass<T>::type != nullptr && PyObject_TypeCheck(o, PyClass<T>::type);
}

// A new instance of T's class holding value (new reference), or null with a Python error set.
template <class T>
PyObject* box(T&& value) {
  using V = std::remove_cvref_t<T>;
  PyTypeObject* type = PyClass<V>::type;
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "vantrel class used before its registration");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (o == nullptr) return nullptr;
  new (&reinterpret_cast<Box<V>*>(o)->value) V(std::forward<T>(value));
  return o;
}

// Makes this copy of the Python layer use a class already created by another copy (see
// adopt_exception_classes in errors.h): the layouts are the same code.
template <class T>
bool adopt_class(PyObject* module, const char* attribute) {
  PyObject* cls = PyObject_GetAttrString(module, attribute);
  if (cls == nullptr) return false;
  if (!PyType_Check(cls)) {
    Py_DECREF(cls);
    PyErr_Format(PyExc_TypeError, "%s is not a class", attribute);
    return false;
  }
  PyClass<T>::type = reinterpret_cast<PyTypeObject*>(cls);  // kept for the process's lifetime
  PyClass<T>::name = attribute;
  return true;
}

}  // namespace vantrel::py
