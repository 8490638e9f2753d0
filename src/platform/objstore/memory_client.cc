/*
 * Keeps objects in an ordered map of key to body, modification time and generation, under one
 * shared mutex: reads lock it shared, writes exclusively. Every write goes through store or
 * redate, which take the next number from a counter shared by all keys. meta_of turns that number
 * into both the entity tag and the version. As a result, any later write or redate of a key makes
 * an older tag stale, and listing resumes in key order after the previous page's last key.
 */
#include "platform/objstore/memory_client.h"

#include <algorithm>
#include <utility>

namespace vantrel::objstore {

namespace {
constexpr uint32_t kDefaultPageSize = 1000;

Error not_found(std::string_view key) {
  return Error::make(ErrorKind::NotFound, "object not found: " + std::string(key), false, 404);
}
}  // namespace

MemoryClient::MemoryClient(Clock clock) : clock_(std::move(clock)) {
  // A null clock falls back to the system clock, so clock_ is never empty when store or redate
  // call it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

ObjectMeta MemoryClient::meta_of(const std::string& key, const Entry& e) {
  // The tag is the generation in double quotes and the version is the bare number: generation 7
  // gives the etag "7" with its quotes and the version 7 without them.
  return ObjectMeta{key, e.body.size(), e.modified, "\"" + std::to_string(e.generation) + "\"",
                    std::to_string(e.generation)};
}

Result<ObjectMeta> MemoryClient::head(std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return not_found(key);
  return meta_of(it->first, it->second);
}

Result<std::string> MemoryClient::get(std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return not_found(key);
  return it->second.body;
}

Result<std::string> MemoryClient::get_range(std::string_view key, uint64_t start, uint64_t end) {
  std::shared_lock lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return not_found(key);
  const std::string& body = it->second.body;
  // Both ends are clamped to the body. With a 10-byte body, [8, 20) gives bytes 8 and 9, and [12,
  // 20) gives s = e = 10, which is empty. An end below start is raised to start, so substr never
  // gets a start past the size.
  const uint64_t s = std::min<uint64_t>(start, body.size());
  const uint64_t e = std::min<uint64_t>(std::max(end, s), body.size());
  return body.substr(s, e - s);
}

Result<PutResult> MemoryClient::store(std::string_view key, std::string_view body, bool create_only,
                                      const std::string* if_match) {
  // The clock is read outside the lock: it may be a test hook that blocks or takes its own lock.
  const SystemTime now = clock_();
  std::unique_lock lock(mu_);
  auto it = objects_.find(key);
  // Checks run in this order: an existing key refuses a create-only put, an absent key refuses a
  // conditional one, then the tag must match. A refused call changes neither the map nor the
  // counter.
  if (it != objects_.end() && create_only) {
    return Error::make(ErrorKind::AlreadyExists, "object already exists: " + std::string(key),
                       false, 412);
  }
  if (if_match != nullptr) {
    if (it == objects_.end()) return not_found(key);
    if (meta_of(it->first, it->second).etag != *if_match) {
      return Error::make(ErrorKind::AlreadyExists, "object written since: " + std::string(key),
                         false, 412);
    }
  }
  // The generation is drawn only once the write is certain. Because the counter is shared and
  // starts at 1, a key that is deleted and created again never gets back an old tag.
  Entry entry{std::string(body), now, next_generation_++};
  if (it == objects_.end()) {
    it = objects_.emplace(std::string(key), std::move(entry)).first;
  } else {
    it->second = std::move(entry);
  }
  const ObjectMeta meta = meta_of(it->first, it->second);
  return PutResult{meta.etag, meta.version};
}

Result<PutResult> MemoryClient::put(std::string_view key, std::string_view body) {
  return store(key, body, false, nullptr);
}

Result<PutResult> MemoryClient::put_if_absent(std::string_view key, std::string_view body) {
  return store(key, body, true, nullptr);
}

Result<PutResult> MemoryClient::put_if_match(std::string_view key, std::string_view body,
                                             const PutResult& current) {
  if (current.etag.empty()) return store(key, body, false, nullptr);
  return store(key, body, false, &current.etag);
}

Status MemoryClient::delete_(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = objects_.find(key);
  if (it != objects_.end()) objects_.erase(it);
  return {};
}

Result<SystemTime> MemoryClient::redate(std::string_view key) {
  const SystemTime now = clock_();  // outside the lock, as for a put
  std::unique_lock lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return not_found(key);
  it->second.modified = now;
  // The new generation changes the etag, so a put_if_match still holding the pre-redate tag is
  // refused.
  it->second.generation = next_generation_++;
  return now;
}

Result<ListPage> MemoryClient::list_page(std::string_view raw_prefix, std::string_view page_token,
                                         uint32_t max_keys) {
  const uint32_t limit = max_keys == 0 ? kDefaultPageSize : max_keys;
  ListPage page;
  std::shared_lock lock(mu_);
  // The token is the last key of the previous page; the next page starts after it.
  auto it = page_token.empty() ? objects_.lower_bound(raw_prefix)
                               : objects_.upper_bound(std::max(page_token, raw_prefix));
  for (; it != objects_.end() && it->first.starts_with(raw_prefix); ++it) {
    // A token is set only when one more matching key exists beyond a full page. With limit 2 and
    // keys a/1, a/2, a/3, the first page ends with token a/2, and upper_bound then resumes at a/3.
    if (page.objects.size() == limit) {
      page.next_token = page.objects.back().key;
      break;
    }
    page.objects.push_back(meta_of(it->first, it->second));
  }
  return page;
}

}  // namespace vantrel::objstore
