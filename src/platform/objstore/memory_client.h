// MemoryClient: an ObjectClient over an in-process ordered map, for tests and the in-memory store.
//
// Objects are stamped with the injected clock (the system clock by default), so tests can age
// them. Safe for concurrent use: one reader-writer lock guards the map; bodies are copied in and
// out under it. Nothing is durable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/objstore/object_client.h"

namespace vantrel::objstore {

class MemoryClient final : public ObjectClient {
 public:
  using Clock = std::function<SystemTime()>;

  explicit MemoryClient(Clock clock = nullptr);

  Result<ObjectMeta> head(std::string_view key) override;
  Result<std::string> get(std::string_view key) override;
  Result<std::string> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<PutResult> put(std::string_view key, std::string_view body) override;
  Result<PutResult> put_if_absent(std::string_view key, std::string_view body) override;
  Result<PutResult> put_if_match(std::string_view key, std::string_view body,
                                 const PutResult& current) override;
  Status delete_(std::string_view key) override;
  Result<SystemTime> redate(std::string_view key) override;
  Result<ListPage> list_page(std::string_view raw_prefix, std::string_view page_token,
                             uint32_t max_keys) override;
  bool remote() const override { return false; }

 private:
  struct Entry {
    std::string body;
    SystemTime modified;
    uint64_t generation;
  };
  static ObjectMeta meta_of(const std::string& key, const Entry& e);
  // if_match: the entity tag the object must still have (not null: absent is NotFound).
  Result<PutResult> store(std::string_view key, std::string_view body, bool create_only,
                          const std::string* if_match);

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> objects_;
  uint64_t next_generation_ = 1;
};

}  // namespace vantrel::objstore
