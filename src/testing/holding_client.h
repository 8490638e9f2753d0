// An object client that passes every request on, except that the first deletion of one chosen key
// first runs a function beside it (which may take as long as it likes), as a deletion held up on
// its way and delivered later would land. Only tests include it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "testing/forwarding_client.h"

namespace vantrel::engine_testing {

class HoldingClient final : public ForwardingClient {
 public:
  explicit HoldingClient(std::shared_ptr<objstore::ObjectClient> inner)
      : ForwardingClient(std::move(inner)) {}

  // The next deletion of key runs beside first.
  void hold(std::string key, std::function<void()> beside) {
    std::lock_guard lk(mu_);
    held_ = std::move(key);
    beside_ = std::move(beside);
  }
  // Whether the held deletion came.
  bool held() const {
    std::lock_guard lk(mu_);
    return !beside_;
  }

  objstore::Status delete_(std::string_view key) override {
    run_beside(key);
    return inner()->delete_(key);
  }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    run_beside(key);
    return inner()->delete_seen(key, seen, late_until);
  }
  std::chrono::seconds late_deletion_window() const override {
    return inner()->late_deletion_window();
  }

 private:
  void run_beside(std::string_view key) {
    std::function<void()> beside;
    {
      std::lock_guard lk(mu_);
      if (key == held_) beside = std::exchange(beside_, nullptr);
    }
    if (beside) beside();
  }

  mutable std::mutex mu_;
  std::string held_;
  std::function<void()> beside_;
};

}  // namespace vantrel::engine_testing
