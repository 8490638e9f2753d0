/*
 * Keeps one process-wide sink behind a mutex, with an atomic flag recording whether one is
 * installed. emit reads the flag, copies the sink pointer under the lock, then writes outside it.
 * CaptureSink keeps events under its own mutex.
 */
#include "core/log.h"

#include <atomic>

namespace vantrel::log {

namespace {

// Function-local statics are built on first use, so logging works from any static initializer.
std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

// Lets emit() skip the mutex while no sink is installed (the normal case).
std::atomic<bool> g_has_sink{false};

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

std::string Field::text() const {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

const Field* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    // With duplicate names, the first field wins.
    if (f.name == name) return &f;
  }
  return nullptr;
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  // Set under the lock together with the slot, so an emitter that sees a stale true finds the slot
  // null and returns at the check below.
  g_has_sink.store(sink != nullptr, std::memory_order_release);
  sink_slot() = std::move(sink);
}

bool enabled() {
  return g_has_sink.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled()) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    // Holding a copy keeps the sink alive through its write even if set_sink replaces it
    // meanwhile.
    sink = sink_slot();
  }
  if (!sink) return;
  // The sink runs outside the lock, so a slow sink never blocks set_sink or other emitters.
  sink->write(Event{level, std::string(message), std::vector<Field>(fields)});
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  // A copy, so the caller reads it without holding the lock.
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace vantrel::log
