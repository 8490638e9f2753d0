// RegisteredSenders: who may send a document's messages. A document the workspace handed out takes
// them only under an actor that workspace registered, as every other co-editing call does; one
// made in memory belongs to no workspace and asks no one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/records.h"
#include "core/result.h"

namespace vantrel::coedit {

class RegisteredSenders {
 public:
  // Refuses a context whose actor is not registered (the workspace's own refusal).
  using Check = std::function<Result<void>(const WriteCtx&)>;

  RegisteredSenders() = default;
  explicit RegisteredSenders(Check check) : check_(std::move(check)) {}

  Result<void> admit(const WriteCtx& ctx) {
    if (!check_ || known_.contains(ctx.actor)) return {};
    VANTREL_TRY(check_(ctx));
    // An actor once registered stays so: the answer is kept, for as many actors as a busy room
    // sees, then asked afresh.
    if (known_.size() >= kKept) known_.clear();
    known_.insert(ctx.actor);
    return {};
  }

 private:
  static constexpr std::size_t kKept = 1024;
  Check check_;
  std::unordered_set<std::int64_t> known_;
};

}  // namespace vantrel::coedit
