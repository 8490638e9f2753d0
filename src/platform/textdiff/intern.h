// Maps token texts to dense ids so that the diff compares integers. Internal to textdiff; one
// interner serves all texts of one diff or merge, so equal texts get equal ids across them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel::textdiff {

class Interner {
 public:
  explicit Interner(std::size_t expected) { ids_.reserve(expected); }

  std::vector<std::uint32_t> intern_all(const std::vector<std::string_view>& tokens) {
    std::vector<std::uint32_t> out;
    out.reserve(tokens.size());
    for (std::string_view t : tokens) {
      out.push_back(ids_.try_emplace(t, static_cast<std::uint32_t>(ids_.size())).first->second);
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

}  // namespace vantrel::textdiff
