// The logging facade: structured events (a level, a message, named fields) handed to one
// process-wide sink. No sink is installed by default, so events cost one atomic load and are
// dropped; the host installs a sink if it wants them, and tests install a CaptureSink.
//
// emit() may be called from any thread; the sink is called on the emitting thread and must be
// thread-safe. set_sink() may race with emit(): an event goes to the old or the new sink.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantrel::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
std::string_view to_string(Level level);  // "trace", "debug", "info", "warn", "error"

// A field value keeps its type so a sink can forward numbers as numbers.
using Value = std::variant<std::int64_t, std::uint64_t, bool, std::string>;

struct Field {
  template <class V>
  requires(std::is_convertible_v<V, std::string_view> ||
           (std::is_integral_v<std::remove_cvref_t<V>>)) Field(std::string_view field_name, V&& v)
      : name(field_name), value(to_value(std::forward<V>(v))) {}

  std::string name;
  Value value;

  // The value as text (numbers in decimal, bool as true/false).
  std::string text() const;

 private:
  template <class V>
  static Value to_value(V&& v) {
    using T = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<T, bool>) {
      return Value(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else {
      return Value(std::in_place_type<std::string>, std::string(std::string_view(v)));
    }
  }
};

struct Event {
  Level level;
  std::string message;
  std::vector<Field> fields;

  // The field of that name, or null.
  const Field* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (null removes it).
void set_sink(std::shared_ptr<Sink> sink);

// True while a sink is installed: callers may skip building costly fields when false.
bool enabled();

void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, message, fields);
}

// Keeps every event it is given, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a new CaptureSink for its lifetime and removes it after (tests run one at a time).
class ScopedCapture {
 public:
  ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { set_sink(sink_); }
  ~ScopedCapture() { set_sink(nullptr); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Event> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vantrel::log
