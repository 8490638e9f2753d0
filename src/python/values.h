// The value classes WriteCtx, WriteOutcome and Scope: immutable, without constructors, made by
// their static factories or returned by methods.
#pragma once

#include <cstdint>
#include <optional>

#include "core/records.h"
#include "core/scope.h"
#include "python/py.h"

namespace vantrel::py {

// The answer of a policy-governed edit: written directly (wrote, no id) or queued for review as
// a suggestion (not wrote, the suggestion's id).
struct WriteOutcome {
  bool wrote = false;
  std::optional<std::int64_t> suggestion_id;
};

// Each creates its class once per process: a new reference, or null with a Python error set.
PyObject* create_write_ctx_class(PyObject* module);
PyObject* create_write_outcome_class(PyObject* module);
PyObject* create_scope_class(PyObject* module);

}  // namespace vantrel::py
