// The binder: every function, method, constructor and property of the module is declared once, as
// a constexpr descriptor, and the binder derives the rest from it.
//
//   inline constexpr auto kChmod = py::awaitable(
//       "chmod($self, path, mode)",                       // signature line: names and defaults
//       "Sets the permission bits of path.",              // docstring prose
//       [](sdk::Workspace ws, std::string path, std::uint32_t mode) -> Result<Inode> {
//         return ws.chmod(path, mode);                    // body: runs on the runtime, no lock
//       });
//   ClassBuilder<sdk::Workspace>("vantrel.Workspace", "...").def<kChmod>() ... .create(module);
//
// - The signature line gives the Python name, `$self` for an instance method (a method without it
//   is static), and each parameter with its default: `=None`, `=True`, `=False`, an integer or a
//   quoted text. Its parameters match the body's (after self) one to one: a static_assert checks
//   the count.
// - The body's parameter types choose the converters (convert.h): std::string, Bytes, integers,
//   bool, std::optional<T> (None is absent), boxed classes; a parameter with a default is bound
//   to that default object when omitted and converted like a passed one.
// - The body's result type chooses the result converter: T, Result<T>, PyResult<T> or void, T
//   one of the to_py types (convert.h). Engine errors are mapped by to_pyerr.
// - py::sync runs the body at once under the lock; its self parameter may be `const T&`.
//   py::awaitable binds and converts under the lock, copies (clones) the self value, and runs the
//   body on the runtime through the bridge (bridge.h): its self parameter is taken by value.
//
// Binding raises TypeError with the messages below ("{}" is "Class.method()" or "function()"):
//   missing:        "{} missing {n} required positional argument(s): 'a', 'b', and 'c'"
//   unknown:        "{} got an unexpected keyword argument '{}'"
//   duplicate:      "{} got multiple values for argument '{}'"
//   too many:       "{} takes {n} positional arguments but {k} was/were given"
//                   ("takes from {m} to {n}" when some parameters have defaults)
// A conversion failure is raised as the converter left it, with the note "while processing
// '{name}'" attached through add_note. Docstrings are the signature line, "--", an empty line and
// the prose, so Python derives each callable's text signature.
//
// All of it runs under the interpreter lock, on the calling thread.
#pragma once

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/box.h"
#include "python/bridge.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/py.h"

namespace vantrel::py {

// ---- Descriptors -----------------------------------------------------------------------------

enum class CallKind { Sync, Awaitable };

template <CallKind K, class F>
struct Method {
  static constexpr CallKind kind = K;
  const char* signature;
  const char* doc;
  F body;
};

// A function or method that runs under the lock and returns its value.
template <class F>
constexpr Method<CallKind::Sync, F> sync(const char* signature, const char* doc, F body) {
  return {signature, doc, body};
}

// A function or method that returns an asyncio future; the body runs on the runtime.
template <class F>
constexpr Method<CallKind::Awaitable, F> awaitable(const char* signature, const char* doc, F body) {
  return {signature, doc, body};
}

// A read-only property: get(const T&) -> a to_py type (or Result / PyResult of one).
template <class F>
struct Property {
  const char* name;
  const char* doc;
  F get;
};
template <class F>
constexpr Property<F> property(const char* name, const char* doc, F get) {
  return {name, doc, get};
}

// ---- Signatures and binding ------------------------------------------------------------------

namespace binder_detail {

constexpr std::string_view params_text(std::string_view sig) {
  const std::size_t open = sig.find('(');
  const std::size_t close = sig.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return sig.substr(open + 1, close - open - 1);
}

constexpr bool has_self(std::string_view sig) {
  return params_text(sig).starts_with("$self");
}

// The number of parameters, `$self` not counted.
constexpr std::size_t param_count(std::string_view sig) {
  std::string_view p = params_text(sig);
  std::size_t n = 0;
  bool any = false;
  char quote = 0;
  for (char c : p) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == ',') ++n;
    if (c != ' ') any = true;
  }
  if (!any) return 0;
  return n + 1 - (has_self(sig) ? 1 : 0);
}

template <class F>
struct Traits : Traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> {
  using Ret = R;
  using Raw = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct Traits<R (*)(A...)> {
  using Ret = R;
  using Raw = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class Tuple>
struct Decayed;
template <class... A>
struct Decayed<std::tuple<A...>> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <class Tuple>
struct Tail;
template <>
struct Tail<std::tuple<>> {
  using type = std::tuple<>;
};
template <class H, class... R>
struct Tail<std::tuple<H, R...>> {
  using type = std::tuple<R...>;
};

}  // namespace binder_detail

struct Param {
  std::string name;
  PyObject* default_value = nullptr;  // null: required; otherwise kept for the process's life
};

// A parsed signature line and the callable's name as messages show it.
class Binding {
 public:
  // Parses the line; throws std::logic_error when it is malformed (a defect in a declaration).
  Binding(std::string_view signature, std::string_view doc);

  const std::string& name() const { return name_; }
  bool has_self() const { return has_self_; }
  const std::vector<Param>& params() const { return params_; }
  const char* doc() const { return doc_.c_str(); }
  // "name()" until set_owner names the class: "Class.name()".
  void set_owner(std::string_view class_name);
  // For a constructor: "Class.__new__()".
  void set_constructor_of(std::string_view class_name);

  // Binds positional and keyword arguments to the parameters: out[i] is the argument given for
  // parameter i or its default (borrowed). False with TypeError set on a binding error.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // The same from an argument tuple and keyword dict (tp_new).
  bool bind_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  bool bind_core(PyObject* const* args, Py_ssize_t nargs, std::span<PyObject* const> kwnames,
                 std::span<PyObject* const> kwvalues, PyObject** out) const;

  std::string name_;
  bool has_self_ = false;
  std::vector<Param> params_;
  std::size_t required_ = 0;
  std::string callable_;
  std::string doc_;
};

// Attaches the note "while processing '{name}'" to the pending exception (skipped when the
// exception has no add_note).
void note_while_processing(std::string_view name);

// Runs fn, turning a C++ exception escaping it into a Python error (MemoryError, or InternalError
// for anything else: a defect). For every entry point Python calls.
//
// The one exception let through is the thread's own end: a thread that takes the interpreter lock
// while the interpreter finalises is ended with pthread_exit, which unwinds its stack with
// abi::__forced_unwind. Swallowing that (or a noexcept frame on its way) kills the process.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return bridge::raise_internal(bridge::describe_exception(std::current_exception()));
  }
}

// The binding of one descriptor, parsed on first use (under the lock) and kept.
template <const auto& M>
Binding& binding() {
  static Binding b(M.signature, M.doc);
  return b;
}

namespace binder_detail {

template <const auto& M, class Tuple, std::size_t... I>
bool convert_all([[maybe_unused]] PyObject** slots, [[maybe_unused]] Tuple& values,
                 std::index_sequence<I...>) {
  bool ok = true;
  ((ok = ok &&
         [&] {
           if (from_py(slots[I], std::get<I>(values))) return true;
           note_while_processing(binding<M>().params()[I].name);
           return false;
         }()),
   ...);
  return ok;
}

template <const auto& M>
constexpr bool kHasSelf = has_self(M.signature);

// The converted arguments of M (self excluded).
template <const auto& M>
using ArgsOf = typename Decayed<
    std::conditional_t<kHasSelf<M>, typename Tail<typename Traits<decltype(M.body)>::Raw>::type,
                       typename Traits<decltype(M.body)>::Raw>>::type;

template <const auto& M>
void check_declaration() {
  using Tr = Traits<decltype(M.body)>;
  static_assert(Tr::arity == param_count(M.signature) + (kHasSelf<M> ? 1 : 0),
                "the body's parameters must match the signature line's (plus self)");
}

// Binds and converts M's arguments, then runs it: at once (sync) or on the runtime (awaitable).
template <const auto& M>
PyObject* dispatch(PyObject* self, PyObject** slots) {
  using Tr = Traits<decltype(M.body)>;
  using Args = ArgsOf<M>;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  Args values;
  if (!convert_all<M>(slots, values, std::make_index_sequence<n>())) return nullptr;
  if constexpr (kHasSelf<M>) {
    using SelfArg = std::tuple_element_t<0, typename Tr::Raw>;
    using S = std::remove_cvref_t<SelfArg>;
    // A value that may be used only in some processes (a handle on stores, after fork) says so.
    if constexpr (requires(const S& s) { s.usable_here(); }) {
      Result<void> usable = unbox<S>(self).usable_here();
      if (!usable.ok()) return raise(usable.error());
    }
    if constexpr (std::remove_cvref_t<decltype(M)>::kind == CallKind::Sync) {
      auto body = M.body;
      return bridge::finish(bridge::invoke_body(
          body, std::tuple_cat(std::forward_as_tuple(unbox<S>(self)), std::move(values))));
    } else {
      static_assert(!std::is_reference_v<SelfArg>,
                    "an awaitable body takes its self by value: a clone of the handle");
      S clone = unbox<S>(self);
      return bridge::spawn(bridge::make_work(
          M.body, std::tuple_cat(std::make_tuple(std::move(clone)), std::move(values))));
    }
  } else {
    (void)self;
    if constexpr (std::remove_cvref_t<decltype(M)>::kind == CallKind::Sync) {
      auto body = M.body;
      return bridge::finish(bridge::invoke_body(body, std::move(values)));
    } else {
      return bridge::spawn(bridge::make_work(M.body, std::move(values)));
    }
  }
}

template <const auto& M>
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  check_declaration<M>();
  return guarded([&]() -> PyObject* {
    constexpr std::size_t n = std::tuple_size_v<ArgsOf<M>>;
    std::array<PyObject*, (n == 0 ? 1 : n)> slots{};
    if (!binding<M>().bind(args, nargs, kwnames, slots.data())) return nullptr;
    return dispatch<M>(self, slots.data());
  });
}

template <const auto& M>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  check_declaration<M>();
  static_assert(!kHasSelf<M> && std::remove_cvref_t<decltype(M)>::kind == CallKind::Sync,
                "a constructor is a sync static body");
  return guarded([&]() -> PyObject* {
    using Args = ArgsOf<M>;
    constexpr std::size_t n = std::tuple_size_v<Args>;
    std::array<PyObject*, (n == 0 ? 1 : n)> slots{};
    if (!binding<M>().bind_tuple(args, kwargs, slots.data())) return nullptr;
    Args values;
    if (!convert_all<M>(slots.data(), values, std::make_index_sequence<n>())) return nullptr;
    auto body = M.body;
    auto r = bridge::invoke_body(body, std::move(values));
    if (!r.ok()) return raise(r.error());
    using T = std::remove_cvref_t<decltype(r.value())>;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (o == nullptr) return nullptr;
    new (&reinterpret_cast<Box<T>*>(o)->value) T(std::move(r.value()));
    return o;
  });
}

template <const auto& P>
PyObject* get(PyObject* self, void*) {
  using S = std::remove_cvref_t<std::tuple_element_t<0, typename Traits<decltype(P.get)>::Raw>>;
  return guarded([&]() -> PyObject* {
    auto get_fn = P.get;
    return bridge::finish(bridge::invoke_body(get_fn, std::forward_as_tuple(unbox<S>(self))));
  });
}

template <class T, auto Fn>
PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* { return str_to_py(Fn(unbox<T>(self))); });
}

template <class T, bool kReleaseGil>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (kReleaseGil) {
    gil::Release unlocked;
    unbox<T>(self).~T();
  } else {
    unbox<T>(self).~T();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

template <class Fn>
PyCFunction as_cfunction(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Strings that PyMethodDef and friends point to: kept for the process's lifetime.
const char* keep(std::string text);

}  // namespace binder_detail

// The method table entry of a module function (static storage).
template <const auto& M>
PyMethodDef* function_def() {
  static PyMethodDef def = {binding<M>().name().c_str(),
                            binder_detail::as_cfunction(&binder_detail::call<M>),
                            METH_FASTCALL | METH_KEYWORDS, binding<M>().doc()};
  return &def;
}

// The function object of a module function (new reference), or null with an error set.
template <const auto& M>
PyObject* function_object(PyObject* module) {
  static_assert(!binder_detail::kHasSelf<M>, "a module function has no $self");
  return guarded([&]() -> PyObject* {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(function_def<M>(), module, name.get());
  });
}

// Builds the Python class of a boxed C++ value T. The class is created once per process: later
// create() calls return the same class.
template <class T>
class ClassBuilder {
 public:
  // qualified_name: "vantrel.Name" (a literal: the class keeps pointing to it).
  ClassBuilder(const char* qualified_name, const char* doc)
      : qualified_name_(qualified_name), doc_(doc) {
    std::string_view q(qualified_name);
    short_name_ = std::string(q.substr(q.rfind('.') + 1));
  }

  // A method: an instance method when its signature has $self, else a static method.
  template <const auto& M>
  ClassBuilder& def() {
    binding<M>().set_owner(short_name_);
    const int flags = METH_FASTCALL | METH_KEYWORDS | (binding<M>().has_self() ? 0 : METH_STATIC);
    methods_.push_back(PyMethodDef{binding<M>().name().c_str(),
                                   binder_detail::as_cfunction(&binder_detail::call<M>), flags,
                                   binding<M>().doc()});
    return *this;
  }

  // The constructor (__new__): M is a sync static body returning T; its signature line is the
  // class's ("Name(a, b=None)") and begins the class docstring. Without one, calling the class
  // raises TypeError.
  template <const auto& M>
  ClassBuilder& init() {
    binding<M>().set_constructor_of(short_name_);
    new_ = reinterpret_cast<void*>(&binder_detail::construct<M>);
    signature_ = M.signature;
    return *this;
  }

  template <const auto& P>
  ClassBuilder& property() {
    getsets_.push_back(PyGetSetDef{P.name, &binder_detail::get<P>, nullptr, P.doc, nullptr});
    return *this;
  }

  // __repr__ from a function std::string(const T&).
  template <auto Fn>
  ClassBuilder& repr() {
    repr_ = reinterpret_cast<void*>(&binder_detail::repr<T, Fn>);
    return *this;
  }

  // T's destructor may wait (join threads, close connections): run it without the lock.
  ClassBuilder& release_gil_on_drop() {
    release_gil_ = true;
    return *this;
  }

  // The class (new reference), or null with a Python error set.
  PyObject* create(PyObject* module) {
    if (PyClass<T>::type != nullptr) {
      return Py_NewRef(reinterpret_cast<PyObject*>(PyClass<T>::type));
    }
    std::string doc =
        signature_ == nullptr ? std::string(doc_) : std::string(signature_) + "\n--\n\n" + doc_;
    // The tables outlive the class, which is never freed.
    auto* methods = new std::vector<PyMethodDef>(methods_);
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    auto* getsets = new std::vector<PyGetSetDef>(getsets_);
    getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(binder_detail::keep(std::move(doc)))},
        {Py_tp_dealloc, release_gil_ ? reinterpret_cast<void*>(&binder_detail::dealloc<T, true>)
                                     : reinterpret_cast<void*>(&binder_detail::dealloc<T, false>)},
        {Py_tp_methods, methods->data()},
        {Py_tp_getset, getsets->data()},
    };
    if (new_ != nullptr) slots.push_back({Py_tp_new, new_});
    if (repr_ != nullptr) slots.push_back({Py_tp_repr, repr_});
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (new_ == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec = {qualified_name_, static_cast<int>(sizeof(Box<T>)), 0, flags, slots.data()};
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return nullptr;
    PyClass<T>::type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));  // kept for good
    PyClass<T>::name = short_name_;
    return type;
  }

 private:
  const char* qualified_name_;
  const char* doc_;
  std::string short_name_;
  const char* signature_ = nullptr;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  void* new_ = nullptr;
  void* repr_ = nullptr;
  bool release_gil_ = false;
};

// Adds a class to the module under its short name. False with an error set.
bool add_class(PyObject* module, const char* name, PyObject* cls);

}  // namespace vantrel::py
