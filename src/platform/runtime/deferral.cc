/*
 * Keeps, per thread, the current Deferral and how many Allow objects are open, and stores one
 * waiter's key, kept object and arm function per Deferral. Scope saves and restores the outer
 * pair, so a nested scope starts with no Allow and unwinds back to the outer state.
 */
#include "platform/runtime/deferral.h"

#include <utility>

namespace vantrel::rt {

namespace {

thread_local Deferral* t_current = nullptr;
thread_local int t_allowed = 0;

}  // namespace

Deferral::Scope::Scope(Deferral* d) : outer_(t_current), outer_allowed_(t_allowed) {
  t_current = d;
  t_allowed = 0;
}

Deferral::Scope::~Scope() {
  t_current = outer_;
  t_allowed = outer_allowed_;
}

Deferral::Allow::Allow() {
  ++t_allowed;
}

Deferral::Allow::~Allow() {
  --t_allowed;
}

Deferral* Deferral::current() {
  // A call deferred once already in this run is not deferred again before it has unwound.
  if (t_current == nullptr || t_allowed == 0 || t_current->deferred_) return nullptr;
  return t_current;
}

std::shared_ptr<void> Deferral::held(const void* key) const {
  // A different key gets null, so only the waiter that deferred finds what it kept.
  return key == key_ ? kept_ : nullptr;
}

void Deferral::release(const void* key) {
  if (key != key_) return;
  key_ = nullptr;
  kept_.reset();
}

void Deferral::defer(const void* key, std::shared_ptr<void> kept, Arm arm) {
  key_ = key;
  kept_ = std::move(kept);
  arm_ = std::move(arm);
  deferred_ = true;
}

bool Deferral::take_deferred() {
  return std::exchange(deferred_, false);
}

void Deferral::arm(Resume resume) {
  // arm_ is moved out and cleared before the call, so a second arm() does nothing.
  Arm arm = std::move(arm_);
  arm_ = nullptr;
  if (arm) arm(std::move(resume));
}

}  // namespace vantrel::rt
