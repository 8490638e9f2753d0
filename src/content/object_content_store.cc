#include "content/object_content_store.h"

#include <algorithm>
#include <chrono>

#include "content/object_error.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"

namespace vantrel::content {

namespace {

constexpr std::string_view kHealthProbe = "vantrel-health-probe";
constexpr std::string_view kClockProbe = "clockprobe";

std::int64_t whole_secs(objstore::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<void> check_put_size(const Bytes& data) {
  if (data.size() > ObjectContentStore::kMaxPutBytes) {
    return VantrelError::TooLarge(
        fmt("object is {} bytes, past the {} byte single-PUT limit and this backend does not use "
            "multipart. Only a manifest reaches this size (~36 bytes per chunk), so the underlying "
            "file is on the order of 9 TiB; split it, or raise the chunk size to shrink the "
            "manifest",
            static_cast<std::uint64_t>(data.size()), ObjectContentStore::kMaxPutBytes));
  }
  return ok();
}

std::optional<std::uint64_t> non_negative(std::int64_t age) {
  if (age < 0) return std::nullopt;
  return static_cast<std::uint64_t>(age);
}

}  // namespace

ObjectContentStore::ObjectContentStore(std::shared_ptr<objstore::ObjectClient> client,
                                       std::string prefix, std::shared_ptr<const Clock> local_clock)
    : client_(std::move(client)),
      prefix_(std::move(prefix)),
      local_clock_(local_clock ? std::move(local_clock) : std::make_shared<SystemClock>()) {}

std::shared_ptr<ObjectContentStore> ObjectContentStore::in_memory() {
  return std::make_shared<ObjectContentStore>(std::make_shared<objstore::MemoryClient>());
}

Result<std::shared_ptr<ObjectContentStore>> ObjectContentStore::s3(S3Config config) {
  // make_s3_client applies allow_http only together with an endpoint.
  auto client =
      objstore::make_s3_client(config, objstore::client_options(), objstore::retry_config());
  if (!client.ok()) return from_object_error(std::move(client).error());
  return std::make_shared<ObjectContentStore>(std::move(*client),
                                              config.prefix.value_or("objects"));
}

Result<std::shared_ptr<ObjectContentStore>> ObjectContentStore::gcs(GcsConfig config) {
  auto client =
      objstore::make_gcs_client(config, objstore::client_options(), objstore::retry_config());
  if (!client.ok()) return from_object_error(std::move(client).error());
  return std::make_shared<ObjectContentStore>(std::move(*client),
                                              config.prefix.value_or("objects"));
}

std::string ObjectContentStore::path_for(const Hash& hash) const {
  const std::string hex = hash.to_hex();
  return fmt("{}/{}/{}", prefix_, std::string_view(hex).substr(0, 2),
             std::string_view(hex).substr(2));
}

std::string ObjectContentStore::meta_path(std::string_view name) const {
  return fmt("{}.meta/{}", prefix_, name);
}

Result<std::string> ObjectContentStore::sidecar_path(std::string_view name) const {
  VANTREL_TRY(validate_sidecar_name(name));
  return fmt("{}-meta/{}", prefix_, name);
}

std::int64_t ObjectContentStore::local_now() const {
  return local_clock_->now_secs();
}

std::optional<std::int64_t> ObjectContentStore::measure_offset() {
  const std::string key = meta_path(kClockProbe);
  const std::int64_t before = local_now();
  bool measured = false;
  std::int64_t offset = 0;
  if (client_->put(key, fmt("{}", before)).ok()) {
    auto head = client_->head(key);
    if (head.ok()) {
      const std::int64_t after = local_now();
      const std::int64_t remote = whole_secs(head->last_modified);
      offset = remote - (before + after) / 2;
      measured = true;
    }
  }
  if (!measured) {
    // A cancelled caller's failure says nothing about the object store: leave it to the next.
    if (rt::CancelToken::current().is_cancelled()) return std::nullopt;
    log::emit(log::Level::Debug,
              "could not measure this object store's clock offset; object ages fall back to the "
              "local clock, so a skewed host may date objects wrongly for garbage collection");
  }
  return offset;
}

std::int64_t ObjectContentStore::clock_offset() {
  if (offset_ready_.load(std::memory_order_acquire)) return offset_;
  std::unique_lock lk(mu_);
  for (;;) {
    if (offset_ready_.load(std::memory_order_relaxed)) return offset_;
    if (!measuring_) break;
    const bool settled = rt::wait(lk, cv_, rt::CancelToken::current(), [this] {
      return offset_ready_.load(std::memory_order_relaxed) || !measuring_;
    });
    // A cancelled waiter's body is unwinding: it reads the local clock and stores nothing.
    if (!settled) return 0;
  }
  measuring_ = true;
  lk.unlock();
  std::optional<std::int64_t> measured = measure_offset();
  lk.lock();
  measuring_ = false;
  if (measured) {
    offset_ = *measured;
    offset_ready_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  return measured.value_or(0);
}

std::int64_t ObjectContentStore::store_now() {
  const std::int64_t local = local_now();  // read before any wait for the probe
  return local + clock_offset();
}

std::int64_t ObjectContentStore::age_from(const objstore::ObjectMeta& meta) {
  return store_now() - whole_secs(meta.last_modified);
}

Result<void> ObjectContentStore::rewrite(std::string_view key, const Bytes& data) {
  auto r = client_->put(key, data.view());
  if (!r.ok()) return from_object_error(std::move(r).error());
  return ok();
}

void ObjectContentStore::note_age(const Hash& address, std::int64_t age, std::uint64_t epoch) {
  const std::int64_t now = local_now();
  dated_.note(address, now - std::max<std::int64_t>(age, 0) - 1, now, epoch);
}

Result<void> ObjectContentStore::rewrite_object(const Hash& address, const Bytes& data) {
  // Read before the request, on the local clock (the offset need not be known yet): the stamp
  // the store gives the object is no earlier (a second taken off covers the rounding).
  const std::int64_t before = local_now() - 1;
  const std::uint64_t epoch = dated_.epoch();
  VANTREL_TRY(rewrite(path_for(address), data));
  dated_.note(address, before, before, epoch);
  return ok();
}

Result<bool> ObjectContentStore::redate_object(const Hash& address) {
  const std::int64_t before = local_now() - 1;  // as for rewrite_object
  const std::uint64_t epoch = dated_.epoch();
  auto r = client_->redate(path_for(address));
  if (!r.ok()) {
    if (r.error().is_not_found()) return false;
    return from_object_error(std::move(r).error());
  }
  dated_.note(address, before, before, epoch);
  return true;
}

Result<void> ObjectContentStore::put_unless_fresh(const Hash& address, const Bytes& data) {
  const std::uint64_t epoch = dated_.epoch();
  auto head = client_->head(path_for(address));
  // Any head failure, not only absence, means "write it": a put that succeeds is the answer.
  if (!head.ok()) return rewrite_object(address, data);
  const std::int64_t age = age_from(*head);
  if (age >= static_cast<std::int64_t>(kRefreshSecs)) return rewrite_object(address, data);
  if (age < static_cast<std::int64_t>(kReuseMarginSecs)) note_age(address, age, epoch);
  return ok();
}

Result<Hash> ObjectContentStore::put(const Bytes& data) {
  VANTREL_TRY(check_put_size(data));
  const Hash h = Hash::of(data.span());
  VANTREL_TRY(put_unless_fresh(h, data));
  return h;
}

Result<void> ObjectContentStore::put_keyed(const Hash& key, const Bytes& data) {
  VANTREL_TRY(check_put_size(data));
  return put_unless_fresh(key, data);
}

Result<void> ObjectContentStore::replace_keyed(const Hash& key, const Bytes& data) {
  VANTREL_TRY(check_put_size(data));
  return rewrite_object(key, data);
}

Result<void> ObjectContentStore::put_meta(std::string_view name, const Bytes& data) {
  VANTREL_TRY(validate_slot_name(name));
  return rewrite(meta_path(name), data);
}

Result<std::optional<Bytes>> ObjectContentStore::get_meta(std::string_view name) {
  VANTREL_TRY(validate_slot_name(name));
  auto r = client_->get(meta_path(name));
  if (!r.ok()) {
    if (r.error().is_not_found()) return std::optional<Bytes>();
    return from_object_error(std::move(r).error());
  }
  return std::optional<Bytes>(Bytes(std::move(*r)));
}

Result<Bytes> ObjectContentStore::get(const Hash& hash) {
  auto r = client_->get(path_for(hash));
  if (!r.ok()) {
    if (r.error().is_not_found()) return VantrelError::ContentMissing(hash.to_hex());
    return from_object_error(std::move(r).error());
  }
  return Bytes(std::move(*r));
}

Result<Bytes> ObjectContentStore::get_range(const Hash& hash, std::uint64_t offset,
                                            std::uint64_t length) {
  const std::string key = path_for(hash);
  auto head = client_->head(key);
  if (!head.ok()) {
    if (head.error().is_not_found()) return VantrelError::ContentMissing(hash.to_hex());
    return from_object_error(std::move(head).error());
  }
  auto [start, end] = clamp_range(head->size, offset, length);
  if (start >= end) return Bytes();
  // A deletion between the two requests surfaces as ContentMissing with the client's text.
  auto r = client_->get_range(key, start, end);
  if (!r.ok()) return from_object_error(std::move(r).error());
  return Bytes(std::move(*r));
}

Result<bool> ObjectContentStore::has(const Hash& hash) {
  auto head = client_->head(path_for(hash));
  if (head.ok()) return true;
  if (head.error().is_not_found()) return false;
  return from_object_error(std::move(head).error());
}

Result<std::vector<AgedHash>> ObjectContentStore::walk(bool with_age) {
  const std::int64_t now = with_age ? store_now() : 0;
  std::vector<AgedHash> out;
  objstore::Status st = client_->list_each(prefix_, [&](objstore::ObjectMeta&& meta) {
    // The address is the last two key segments joined: "P/ab/<62>" and deeper keys alike.
    const std::string_view key = meta.key;
    const std::size_t last = key.rfind('/');
    if (last == std::string_view::npos) return true;
    const std::size_t before = last == 0 ? std::string_view::npos : key.rfind('/', last - 1);
    const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
    std::string joined(key.substr(from, last - from));
    joined.append(key.substr(last + 1));
    std::optional<Hash> h = Hash::from_hex(joined);
    if (!h) return true;
    std::optional<std::uint64_t> age;
    if (with_age) age = non_negative(now - whole_secs(meta.last_modified));
    out.emplace_back(*h, age);
    return true;
  });
  if (!st.ok()) return from_object_error(std::move(st).error());
  return out;
}

Result<std::vector<Hash>> ObjectContentStore::list() {
  VANTREL_TRY_ASSIGN(std::vector<AgedHash> entries, walk(false));
  std::vector<Hash> out;
  out.reserve(entries.size());
  for (const AgedHash& e : entries)
    out.push_back(e.first);
  return out;
}

Result<std::vector<AgedHash>> ObjectContentStore::list_with_age() {
  return walk(true);
}

Result<void> ObjectContentStore::touch(const Hash& hash) {
  auto head = client_->head(path_for(hash));
  if (!head.ok()) return ok();
  if (age_from(*head) < static_cast<std::int64_t>(kRefreshSecs)) return ok();
  VANTREL_TRY(redate_object(hash));  // gone meanwhile: nothing to refresh
  return ok();
}

Result<bool> ObjectContentStore::reuse(const Hash& hash) {
  // Chunks a write has just stored, or found present and young, cost no request.
  if (dated_.lately(hash, local_now())) return true;
  // Otherwise one request whatever the object's age: a head would cost as much as the copy.
  return redate_object(hash);
}

Result<bool> ObjectContentStore::reuse_with(const Hash& hash, const Bytes&) {
  // Copied onto itself on the service, the object costs no upload; gone, the caller puts it.
  return reuse(hash);
}

Result<void> ObjectContentStore::mark_collection(bool done) {
  return put_meta(kCollectionSlot, Bytes(collection_marker(done)));
}

Result<void> ObjectContentStore::see_collections() {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> marker, get_meta(kCollectionSlot));
  dated_.saw_marker(marker ? marker->view() : std::string_view());
  return ok();
}

Result<std::optional<Bytes>> ObjectContentStore::get_sidecar(std::string_view name) {
  VANTREL_TRY_ASSIGN(std::string key, sidecar_path(name));
  auto r = client_->get(key);
  if (!r.ok()) {
    if (r.error().is_not_found()) return std::optional<Bytes>();
    return from_object_error(std::move(r).error());
  }
  return std::optional<Bytes>(Bytes(std::move(*r)));
}

Result<Bytes> ObjectContentStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  VANTREL_TRY_ASSIGN(std::string key, sidecar_path(name));
  auto r = client_->put_if_absent(key, data.view());
  if (r.ok()) return data;
  if (!r.error().is_already_exists()) return from_object_error(std::move(r).error());
  VANTREL_TRY_ASSIGN(std::optional<Bytes> existing, get_sidecar(name));
  if (!existing) {
    return VantrelError::Content(fmt("sidecar {} exists but could not be read back", name));
  }
  return std::move(*existing);
}

Result<std::uint64_t> ObjectContentStore::delete_(const Hash& hash) {
  dated_.forget(hash);
  const std::string key = path_for(hash);
  auto head = client_->head(key);
  if (!head.ok()) {
    if (head.error().is_not_found()) return std::uint64_t{0};
    return from_object_error(std::move(head).error());
  }
  const std::uint64_t size = head->size;
  objstore::Status st = client_->delete_(key);
  if (!st.ok()) {
    if (st.error().is_not_found()) return std::uint64_t{0};
    return from_object_error(std::move(st).error());
  }
  return size;
}

Result<std::optional<std::uint64_t>> ObjectContentStore::size_of(const Hash& hash) {
  auto head = client_->head(path_for(hash));
  if (!head.ok()) {
    if (head.error().is_not_found()) return std::optional<std::uint64_t>();
    return from_object_error(std::move(head).error());
  }
  return std::optional<std::uint64_t>(head->size);
}

Result<std::optional<std::uint64_t>> ObjectContentStore::age_of(const Hash& hash) {
  auto head = client_->head(path_for(hash));
  if (!head.ok()) {
    if (head.error().is_not_found()) return std::optional<std::uint64_t>();
    return from_object_error(std::move(head).error());
  }
  return non_negative(age_from(*head));
}

std::string ObjectContentStore::damaged_path_for(const Hash& hash) const {
  return fmt("{}.damaged/{}", prefix_, hash.to_hex());
}

Result<void> ObjectContentStore::set_aside(const Hash& hash) {
  dated_.forget(hash);
  const std::string key = path_for(hash);
  auto body = client_->get(key);
  if (!body.ok()) {
    if (body.error().is_not_found()) return ok();
    return from_object_error(std::move(body).error());
  }
  // A good copy written since the damaged read (or bytes damaged on the way) stays.
  if (Hash::of(std::string_view(*body)) == hash) return ok();
  auto kept = client_->put(damaged_path_for(hash), *body);
  if (!kept.ok()) return from_object_error(std::move(kept).error());
  objstore::Status st = client_->delete_(key);
  if (!st.ok() && !st.error().is_not_found()) return from_object_error(std::move(st).error());
  return ok();
}

Result<void> ObjectContentStore::ping() {
  auto head = client_->head(path_for(Hash::of(kHealthProbe)));
  if (head.ok() || head.error().is_not_found()) return ok();
  return from_object_error(std::move(head).error());
}

}  // namespace vantrel::content
