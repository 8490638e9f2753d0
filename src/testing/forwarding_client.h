// An object client that passes every request on to another. Tests derive from it to watch, hold
// or reroute the few requests they care about and override only those. delete_seen is left to the
// base class's default (a plain delete_), so that a subclass watching delete_ sees those too; a
// subclass that must pass delete_seen on as it is overrides it. Only tests include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/objstore/object_client.h"

namespace vantrel::engine_testing {

class ForwardingClient : public objstore::ObjectClient {
 public:
  explicit ForwardingClient(std::shared_ptr<objstore::ObjectClient> inner)
      : inner_(std::move(inner)) {}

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
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    return inner_->put_if_match(key, body, current);
  }
  objstore::Status delete_(std::string_view key) override { return inner_->delete_(key); }
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    return inner_->redate(key);
  }
  objstore::Result<objstore::ListPage> list_page(std::string_view raw_prefix,
                                                 std::string_view page_token,
                                                 uint32_t max_keys) override {
    return inner_->list_page(raw_prefix, page_token, max_keys);
  }
  bool remote() const override { return inner_->remote(); }

 protected:
  const std::shared_ptr<objstore::ObjectClient>& inner() const { return inner_; }

 private:
  std::shared_ptr<objstore::ObjectClient> inner_;
};

}  // namespace vantrel::engine_testing
