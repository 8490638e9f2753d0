// What the benchmark programs share: a failed step ends the run with its message.
#pragma once

#include <stdexcept>
#include <utility>

#include "core/result.h"

namespace vantrel::bench {

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

inline void must(Result<void> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
}

}  // namespace vantrel::bench
