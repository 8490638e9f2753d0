/*
 * Parses the signature lines of the binder's descriptors into a Binding and matches Python call
 * arguments against them. The constructor splits a line such as "f($self, a, b=None)" into a name,
 * an optional leading `$self` and parameters, each either required or with a default object. bind
 * (vectorcall) and bind_tuple (argument tuple and keyword dict) reduce their inputs to one shape
 * and pass it to bind_core. bind_core fills one borrowed slot per parameter, or sets a TypeError
 * worded like CPython's own. The rest are shared helpers: attaching a note to the pending
 * exception, keeping strings alive for method tables, and adding a class to a module.
 */
#include "python/binder.h"

#include <cctype>
#include <stdexcept>

#include "core/text.h"

namespace vantrel::py {

namespace {

// Strips only spaces: a tab or newline stays part of the text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

// ASCII letters, digits and '_' only, not starting with a digit; the empty text is rejected.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The object of a default written in a signature line: None, True, False, an integer or a text
// in quotes (no escapes). New reference.
PyObject* parse_default(std::string_view text) {
  if (text == "None") return Py_NewRef(Py_None);
  if (text == "True") return Py_NewRef(Py_True);
  if (text == "False") return Py_NewRef(Py_False);
  // A quoted text keeps everything between its outer quotes, so "'a,b'" gives the string a,b;
  // nothing is unescaped.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return str_to_py(text.substr(1, text.size() - 2));
  }
  std::string digits(text);
  // An optional leading '-' is skipped before the digit check: "-12" becomes -12, while "-" alone,
  // "+5" or "1.5" fall through to the throw.
  std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
  if (digits.size() > start && digits.find_first_not_of("0123456789", start) == std::string::npos) {
    return PyLong_FromString(digits.c_str(), nullptr, 10);
  }
  throw std::logic_error("unsupported default in a signature line: " + std::string(text));
}

// Splits the parameter text at top-level commas (commas inside quotes belong to a default).
std::vector<std::string_view> split_params(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      out.push_back(trim(p.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(p.substr(start));
  // Empty parameter text gives no entries, so "f()" has no parameters; a trailing comma as in "a,"
  // leaves an empty last entry, which the constructor then rejects as malformed.
  if (!last.empty() || !out.empty()) out.push_back(last);
  return out;
}

std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

std::string utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) {
    // Clears the failed conversion's error so it cannot replace the TypeError the caller is about
    // to raise.
    PyErr_Clear();
    return "?";
  }
  return std::string(s, std::size_t(n));
}

// Returns false so binding code can write `return type_error(...)`.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

Binding::Binding(std::string_view signature, std::string_view doc) {
  const std::size_t open = signature.find('(');
  if (open == std::string_view::npos || signature.back() != ')') {
    throw std::logic_error("malformed signature line: " + std::string(signature));
  }
  name_ = std::string(signature.substr(0, open));
  if (!is_identifier(name_)) {
    throw std::logic_error("malformed name in signature line: " + std::string(signature));
  }
  bool first = true;
  for (std::string_view item : split_params(binder_detail::params_text(signature))) {
    // `$self` is recognised only as the first item; elsewhere it fails the identifier check.
    if (first && item == "$self") {
      has_self_ = true;
      first = false;
      continue;
    }
    first = false;
    Param param;
    const std::size_t eq = item.find('=');
    param.name = std::string(trim(item.substr(0, eq)));
    if (!is_identifier(param.name)) {
      throw std::logic_error("malformed parameter in signature line: " + std::string(signature));
    }
    if (eq != std::string_view::npos) {
      // The default object is created once here and never released, so bind_core can hand out
      // borrowed pointers to it.
      param.default_value = parse_default(trim(item.substr(eq + 1)));
      if (param.default_value == nullptr) {
        throw std::logic_error("default could not be created: " + std::string(signature));
      }
    } else {
      // required_ equals params_.size() only while no default has been seen yet, which keeps every
      // required parameter ahead of the defaulted ones.
      if (required_ != params_.size()) {
        throw std::logic_error("required parameter after a default: " + std::string(signature));
      }
      ++required_;
    }
    params_.push_back(std::move(param));
  }
  callable_ = name_ + "()";
  // The "signature\n--\n\n" prefix is the docstring layout from which Python derives
  // __text_signature__.
  doc_ = std::string(signature) + "\n--\n\n" + std::string(doc);
}

void Binding::set_owner(std::string_view class_name) {
  callable_ = std::string(class_name) + "." + name_ + "()";
}

void Binding::set_constructor_of(std::string_view class_name) {
  callable_ = std::string(class_name) + ".__new__()";
}

bool Binding::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) const {
  if (kwnames == nullptr) return bind_core(args, nargs, {}, {}, out);
  const Py_ssize_t nkw = PyTuple_Size(kwnames);
  // PyTuple_Size returns -1 with an error set when kwnames is not a tuple.
  if (nkw < 0) return false;
  std::vector<PyObject*> names(std::size_t(nkw), nullptr);
  for (Py_ssize_t i = 0; i < nkw; ++i)
    names[std::size_t(i)] = PyTuple_GetItem(kwnames, i);
  // In a vectorcall the keyword values follow the positional ones in args, one per name in
  // kwnames.
  return bind_core(args, nargs, names, std::span<PyObject* const>(args + nargs, std::size_t(nkw)),
                   out);
}

bool Binding::bind_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
  // A null args tuple counts as no positional arguments.
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs < 0) return false;
  std::vector<PyObject*> positional(std::size_t(nargs), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i)
    positional[std::size_t(i)] = PyTuple_GetItem(args, i);
  std::vector<PyObject*> names;
  std::vector<PyObject*> values;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Keys and values are borrowed from the dict; non-string keys are passed on and rejected in
    // bind_core.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  return bind_core(positional.data(), nargs, names, values, out);
}

bool Binding::bind_core(PyObject* const* args, Py_ssize_t nargs, std::span<PyObject* const> kwnames,
                        std::span<PyObject* const> kwvalues, PyObject** out) const {
  const std::size_t n = params_.size();
  // With three parameters, one required, and four arguments, the message is "f() takes from 1 to 3
  // positional arguments but 4 were given"; self is not counted.
  if (std::size_t(nargs) > n) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (required_ != n) {
      return type_error(fmt("{} takes from {} to {} positional arguments but {} {} given",
                            callable_, required_, n, nargs, verb));
    }
    return type_error(
        fmt("{} takes {} positional arguments but {} {} given", callable_, n, nargs, verb));
  }
  // Positional arguments fill the first slots; the rest start null so keywords and defaults can
  // fill them.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = i < std::size_t(nargs) ? args[i] : nullptr;

  for (std::size_t k = 0; k < kwnames.size(); ++k) {
    PyObject* key = kwnames[k];
    std::size_t index = n;
    if (PyUnicode_Check(key)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params_[i].name.c_str()) == 0) {
          index = i;
          break;
        }
      }
    }
    if (index == n) {
      // A non-string key is shown as '?'.
      const std::string shown = PyUnicode_Check(key) ? utf8(key) : "?";
      return type_error(fmt("{} got an unexpected keyword argument '{}'", callable_, shown));
    }
    // A slot already set, whether by a positional argument or an earlier keyword, is a duplicate.
    if (out[index] != nullptr) {
      return type_error(
          fmt("{} got multiple values for argument '{}'", callable_, params_[index].name));
    }
    out[index] = kwvalues[k];
  }

  std::vector<std::string_view> missing;
  // Defaults are applied only after all keywords, so a keyword can override a default. Names
  // without either are collected so one error lists them all: "f() missing 2 required positional
  // arguments: 'a' and 'b'".
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] != nullptr) continue;
    if (params_[i].default_value != nullptr) {
      out[i] = params_[i].default_value;
    } else {
      missing.push_back(params_[i].name);
    }
  }
  if (!missing.empty()) {
    return type_error(fmt("{} missing {} required positional {}: {}", callable_, missing.size(),
                          missing.size() == 1 ? "argument" : "arguments", quoted_names(missing)));
  }
  return true;
}

void note_while_processing(std::string_view name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Without a pending exception there is nothing to annotate.
  if (type == nullptr) return;
  // Normalising makes value an exception instance, so add_note can be looked up on it.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    Ref note = Ref::steal(str_to_py(fmt("while processing '{}'", name)));
    Ref r = Ref::steal(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    if (!r) PyErr_Clear();  // the original error matters more than its note
  }
  // Hands the fetched references back, leaving the same exception pending.
  PyErr_Restore(type, value, tb);
}

namespace binder_detail {

const char* keep(std::string text) {
  // A deque never moves existing elements on push_back, so every pointer returned earlier stays
  // valid; the strings are never freed.
  static auto* kept = new std::deque<std::string>;  // guarded by the interpreter lock
  kept->push_back(std::move(text));
  return kept->back().c_str();
}

}  // namespace binder_detail

bool add_class(PyObject* module, const char* name, PyObject* cls) {
  if (cls == nullptr) return false;
  // PyModule_AddObjectRef takes its own reference. The decref then drops the caller's reference
  // from create() whether or not adding succeeded.
  const int r = PyModule_AddObjectRef(module, name, cls);
  Py_DECREF(cls);
  return r == 0;
}

}  // namespace vantrel::py
