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

#include "platform/objstore/object_client.h"

namespace vantrel::engine_testing {

class HoldingClient final : public objstore::ObjectClient {
 public:
  explicit HoldingClient(std::shared_ptr<objstore::ObjectClient> inner)
      : inner_(std::move(inner)) {}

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

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    return inner_->head(key);
  }
  objstore::Result<std::string> get(std::string_view key) override { return inner_->get(key); }
  objstore::Result<std::string> get_range(std::string_view key, uint64_t start,
                                          uint64_t end) override {
    return inner_->get_range(key, start, end);
  }
  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    return inner_->put(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    return inner_->put_if_absent(key, body);
  }
  objstore::Status delete_(std::string_view key) override {
    run_beside(key);
    return inner_->delete_(key);
  }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    run_beside(key);
    return inner_->delete_seen(key, seen, late_until);
  }
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    return inner_->redate(key);
  }
  objstore::Result<objstore::ListPage> list_page(std::string_view raw_prefix,
                                                 std::string_view page_token,
                                                 uint32_t max_keys) override {
    return inner_->list_page(raw_prefix, page_token, max_keys);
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

  std::shared_ptr<objstore::ObjectClient> inner_;
  mutable std::mutex mu_;
  std::string held_;
  std::function<void()> beside_;
};

}  // namespace vantrel::engine_testing
