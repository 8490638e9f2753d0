// A dump written to and read back from a string, for tests that dump and load without a file.
// Only tests include it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "maintenance/dump.h"

namespace vantrel::engine_testing {

class TextSink final : public DumpSink {
 public:
  std::string text;
  Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return ok();
  }
  Result<void> flush() override { return ok(); }
};

// Lines of a dump, one at a time, as a file would give them.
class TextLines final : public DumpLines {
 public:
  explicit TextLines(std::string text) : text_(std::move(text)) {}
  Result<std::optional<std::string>> next_line() override {
    if (at_ >= text_.size()) return std::optional<std::string>();
    const std::size_t end = text_.find('\n', at_);
    std::string line = text_.substr(at_, end - at_);
    at_ = end == std::string::npos ? text_.size() : end + 1;
    return std::optional<std::string>(std::move(line));
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace vantrel::engine_testing
