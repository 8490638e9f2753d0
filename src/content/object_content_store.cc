#include "content/object_content_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "content/object_error.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/wait.h"

namespace vantrel::content {

namespace {

constexpr std::string_view kHealthProbe = "vantrel-health-probe";
constexpr std::string_view kClockProbe = "clockprobe";
constexpr std::string_view kConditionProbe = "conditionprobe";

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

ObjectContentStore::~ObjectContentStore() {
  if (!keeper_) return;
  // In a forked child the keeper's thread does not run: its lock may stay taken and its wait
  // never ends there, so neither is touched (destroying that wait would block for good).
  if (keeper_->pid != ::getpid()) {
    (void)keeper_.release();
    return;
  }
  {
    std::lock_guard lk(sweep_mu_);
    keeper_->stop = true;
  }
  keeper_->cv.notify_all();
  keeper_->thread.join();
}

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
      // Only a measured offset dates the client's signatures: an expiry it shortens for a known
      // clock must not rest on the local clock's guess. The probe was stamped somewhere between
      // the two readings: the further apart they are, the less the offset is known (whole
      // seconds of rounding are already counted where the window is used).
      client_->set_clock_offset(std::chrono::seconds(offset),
                                std::chrono::seconds((after - before) / 2));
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
  first_marker_read();
  // Read before the request, on the local clock (the offset need not be known yet): the stamp
  // the store gives the object is no earlier (a second taken off covers the rounding).
  const std::int64_t before = local_now() - 1;
  const std::uint64_t epoch = dated_.epoch();
  VANTREL_TRY(rewrite(path_for(address), data));
  dated_.note(address, before, before, epoch);
  return ok();
}

Result<bool> ObjectContentStore::redate_object(const Hash& address) {
  first_marker_read();
  const std::int64_t before = local_now() - 1;  // as for rewrite_object
  const std::uint64_t epoch = dated_.epoch();
  auto r = client_->redate(path_for(address));
  if (!r.ok()) {
    if (r.error().is_not_found()) {
      told_absent(address);
      return false;
    }
    return from_object_error(std::move(r).error());
  }
  dated_.note(address, before, before, epoch);
  return true;
}

void ObjectContentStore::told_absent(const Hash& address) {
  std::lock_guard lk(absent_mu_);
  if (absent_.size() >= kAbsentKept) absent_.clear();
  absent_.insert(address);
}

bool ObjectContentStore::take_absent(const Hash& address) {
  std::lock_guard lk(absent_mu_);
  return absent_.erase(address) != 0;
}

Result<void> ObjectContentStore::put_unless_fresh(const Hash& address, const Bytes& data) {
  first_marker_read();
  // A copy has just found it missing: the bytes go up at once (a put of these bytes is right
  // whatever is there by now).
  if (take_absent(address)) return rewrite_object(address, data);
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
  // Done only once no deletion this value gave up on can still land: a call that reads "done"
  // asks nothing more. Cancelled meanwhile, the marker stays "under way".
  if (done) VANTREL_TRY(let_late_deletions_pass());
  // Refused before the marker says "under way": a collection that could not say "done" again
  // would leave every other value asking storage for good.
  if (!done) VANTREL_TRY(confirm_conditions());
  const std::string marker = collection_marker(done);
  {
    // Only over the marker this value wrote last: a write of it given up on and landing late
    // (a collection's "done" after the next one began) never replaces a newer one.
    std::lock_guard writing(marker_mu_);
    VANTREL_TRY(write_slot_over(kCollectionSlot, marker, marker_slot_, /*over_any=*/true));
  }
  std::lock_guard lk(sweep_mu_);
  if (done) {
    running_.clear();
    declared_list_.clear();
    declared_.clear();
    declared_text_.clear();
  } else {
    running_ = marker;
  }
  return ok();
}

Result<void> ObjectContentStore::see_collections() {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> marker, get_meta(kCollectionSlot));
  dated_.saw_marker(marker ? marker->view() : std::string_view());
  marker_read_.store(true, std::memory_order_release);
  return ok();
}

Result<void> ObjectContentStore::see_removals() {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> token, get_meta(kRemovalSlot));
  dated_.saw_removals(token ? token->view() : std::string_view());
  removals_read_.store(true, std::memory_order_release);
  return ok();
}

Result<void> ObjectContentStore::tell_removal() {
  // Only over the token this value wrote last (or found there): a write of one given up on and
  // delivered late never brings back a token a value has read already, which would hide from it
  // every removal told since.
  VANTREL_TRY(confirm_conditions());
  for (;;) {
    // The lock is held only to copy the state, never across a request: soundness rests on the
    // rule below, not on one writer at a time, and a child forked meanwhile must find it free.
    // A state made stale by another thread's write costs one more read of the slot.
    std::optional<objstore::PutResult> state;
    {
      std::lock_guard lk(removal_mu_);
      state = removal_slot_;
    }
    const bool read_first = !state;
    // A fresh token each attempt: one whose earlier attempt may have landed unanswered is never
    // written again over a newer one.
    Result<bool> written =
        write_slot_over(kRemovalSlot, removal_token(), state, /*over_any=*/false);
    {
      std::lock_guard lk(removal_mu_);
      removal_slot_ = state;
    }
    VANTREL_TRY(written);
    // Refused over the state just read: another token landed since that read, which came after
    // everything this token must follow (the deletion, for the write after it), so a value that
    // reads the slot learns of this removal from that token. Only a state kept from an earlier
    // write is read again.
    if (*written || read_first) return ok();
  }
}

void ObjectContentStore::first_marker_read() {
  // Best effort: should it fail, this value's notes stay unsettled and settle heads them.
  if (!marker_read_.load(std::memory_order_acquire)) (void)see_collections();
  // Read before the first note too, so that the next read tells the removals since: should it
  // fail, that next read drops every note instead.
  if (!removals_read_.load(std::memory_order_acquire)) (void)see_removals();
}

namespace {

// A declaration as stored: the marker of the collection that wrote it, its batch number, then one
// address per line. A sweep that keeps its declaration alive says so on a line "kept {lapse}"
// before the addresses: a waiting call may take it for dead once storage dated its last write
// lapse seconds ago. Readers that know no such line skip it as they skip any line that is not an
// address, and wait as they always did.
constexpr std::string_view kKeptLine = "kept ";

struct Declaration {
  std::string marker;
  std::string batch;
  std::optional<std::int64_t> lapse;
  std::unordered_set<Hash> hashes;
};

Declaration parse_declaration(std::string_view text) {
  Declaration d;
  int line = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view one = text.substr(0, end);
    if (line == 0) {
      d.marker = std::string(one);
    } else if (line == 1) {
      d.batch = std::string(one);
    } else if (one.starts_with(kKeptLine)) {
      std::int64_t lapse = 0;
      const std::string_view digits = one.substr(kKeptLine.size());
      const auto [end_of, err] =
          std::from_chars(digits.data(), digits.data() + digits.size(), lapse);
      if (err == std::errc() && end_of == digits.data() + digits.size() && lapse > 0) {
        d.lapse = lapse;
      }
    } else if (std::optional<Hash> h = Hash::from_hex(one)) {
      d.hashes.insert(*h);
    }
    ++line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return d;
}

}  // namespace

bool ObjectContentStore::declaration_stale() const {
  return std::chrono::steady_clock::now() - declared_at_ >= std::chrono::seconds(kRedeclareSecs);
}

bool ObjectContentStore::declaration_kept() {
  if (!kept_lost_ &&
      std::chrono::steady_clock::now() - kept_at_ >= std::chrono::seconds(2 * kDeclarationKeepSecs))
    kept_lost_ = true;
  return !kept_lost_;
}

bool ObjectContentStore::window_declared() const {
  return client_->late_deletion_window().count() <= declared_window_;
}

Result<void> ObjectContentStore::write_declaration(std::unique_lock<std::mutex>& lk) {
  // A deletion goes out at most 2 * kDeclarationKeepSecs after the last write of the declaration
  // began, and an attempt of it the client gave up on may land late_deletion_window after that,
  // give or take the offset's rounding to whole seconds that its expiry was dated by (as in
  // delete_seen); a second more for the whole-second stamps storage dates the write with.
  const std::int64_t window = client_->late_deletion_window().count();
  const std::int64_t lapse = 2 * kDeclarationKeepSecs + window + 3;
  std::string text = fmt("{}\n{}\n{}{}\n", running_, ++batch_, kKeptLine, lapse);
  text.reserve(text.size() + declared_list_.size() * 65);
  for (const Hash& h : declared_list_) {
    text += h.to_hex();
    text += '\n';
  }
  // Dated from before the request: a waiting call starts counting no earlier than it lands.
  const auto at = std::chrono::steady_clock::now();
  lk.unlock();
  Result<bool> written = write_slot_over(kSweepingSlot, text, declaration_slot_, /*over_any=*/true);
  lk.lock();
  VANTREL_TRY(written);
  declared_at_ = at;
  kept_at_ = at;
  kept_lost_ = false;
  declared_text_ = std::move(text);
  declared_window_ = window;
  if (keeper_ && keeper_->pid != ::getpid()) (void)keeper_.release();  // a forked child's copy
  if (!keeper_) {
    keeper_ = std::make_unique<Keeper>();
    keeper_->thread = std::thread([this, keeper = keeper_.get()] { keep_declarations(*keeper); });
  }
  return ok();
}

Result<bool> ObjectContentStore::write_slot_over(std::string_view name, const std::string& text,
                                                 std::optional<objstore::PutResult>& state,
                                                 bool over_any) {
  VANTREL_TRY(validate_slot_name(name));
  const std::string key = meta_path(name);
  // Each late write lands at most once, and only over the state it was made on: a slot that
  // keeps changing past these tries is written by someone else.
  constexpr int kTries = 4;
  for (int tries = 1;; ++tries) {
    if (!state) {
      auto head = client_->head(key);
      if (head.ok()) {
        state = objstore::PutResult{head->etag, head->version};
      } else if (!head.error().is_not_found()) {
        return from_object_error(std::move(head).error());
      }
    }
    auto put = state ? client_->put_if_match(key, text, *state) : client_->put_if_absent(key, text);
    // Unknown after a failure: the request may still land.
    state.reset();
    if (put.ok()) {
      state = std::move(*put);
      return true;
    }
    if (put.error().kind == objstore::ErrorKind::Unsupported)
      return conditions_refused(put.error().message);
    const bool changed = put.error().is_already_exists() || put.error().is_not_found();
    if (!changed) return from_object_error(std::move(put).error());
    if (!over_any) return false;
    if (tries == kTries) {
      return VantrelError::Backend(
          ErrorClass::Retryable, BackendOrigin::Content,
          fmt("{} changed under every write of it; another process writes it", key));
    }
  }
}

Result<void> ObjectContentStore::confirm_conditions() {
  std::optional<std::string> refused;
  {
    std::lock_guard lk(conditions_mu_);
    if (conditions_known_ && !refused_) return ok();
    refused = refused_;
  }
  if (refused) return conditions_refused(*refused);
  // Names a version no object has (an entity tag no body hashes to, a generation no write gets):
  // a service that takes the condition answers that the object is absent or changed.
  auto probe = client_->put_if_match(meta_path(kConditionProbe), "conditions",
                                     objstore::PutResult{"\"vantrel-condition-probe\"", "1"});
  if (!probe.ok()) {
    if (probe.error().kind == objstore::ErrorKind::Unsupported)
      return conditions_refused(probe.error().message);
    if (!probe.error().is_not_found() && !probe.error().is_already_exists())
      return from_object_error(std::move(probe).error());
  }
  std::lock_guard lk(conditions_mu_);
  conditions_known_ = true;
  return ok();
}

VantrelError ObjectContentStore::conditions_refused(std::string_view answer) {
  {
    std::lock_guard lk(conditions_mu_);
    if (!refused_) refused_ = std::string(answer);
    conditions_known_ = true;
  }
  return VantrelError::Backend(
      ErrorClass::Fatal, BackendOrigin::Content,
      fmt("this object store does not take conditional writes (a PUT with If-Match), which "
          "garbage collection, repack and the removal of objects need: each of their records is "
          "written only over the one before it, so that a write given up on and delivered late "
          "never replaces a newer one; nothing was changed (the service answered: {})",
          answer));
}

void ObjectContentStore::keep_declarations(Keeper& keeper) {
  std::unique_lock lk(sweep_mu_);
  // Whether the declaration is due for a write now, from what sweep_mu_ guards.
  auto due = [&](std::chrono::steady_clock::time_point now) {
    if (keeper.stop || running_.empty() || declared_text_.empty()) return false;
    if (now - declared_at_ >= std::chrono::seconds(kDeclarationHeldSecs)) return false;
    if (now - kept_at_ < std::chrono::seconds(kDeclarationKeepSecs)) return false;
    // Lost already (this thread or the whole process stood still, writes failed): a call may
    // have taken the sweep for dead meanwhile, and a write now would not bring it back.
    return declaration_kept();
  };
  while (!keeper.stop) {
    keeper.cv.wait_for(lk, std::chrono::seconds(kDeclarationKeepSecs) / 4);
    if (!due(std::chrono::steady_clock::now())) continue;
    lk.unlock();
    // Under declaration_mu_, as a new declaration is: this text never lands after a newer one.
    std::lock_guard writing(declaration_mu_);
    lk.lock();
    const auto now = std::chrono::steady_clock::now();
    if (!due(now)) continue;
    const std::string text = declared_text_;
    const std::uint64_t batch = batch_;
    lk.unlock();
    // Only over the write it renews: a renewal that lands late never brings back a batch a
    // newer declaration replaced; one that finds the slot changed counts as not kept.
    Result<bool> renewed =
        write_slot_over(kSweepingSlot, text, declaration_slot_, /*over_any=*/false);
    const bool written = renewed.ok() && *renewed;
    lk.lock();
    // Counted from before the request, and only while nothing changed meanwhile: a write that
    // fails, or answers only once the declaration was lost, leaves kept_at_ as it was or too old
    // to count, so the sweep sends no deletion once waiting calls may have stopped counting on it.
    if (written && batch_ == batch && declared_text_ == text && !kept_lost_) kept_at_ = now;
  }
}

Result<void> ObjectContentStore::declare_sweep(std::span<const Hash> next) {
  // Measured before the lapse is written: a client that knows the service's clock signs
  // deletions that live shorter, and calls waiting on the batch may go on that much sooner.
  (void)clock_offset();
  bool marked = false;
  {
    std::lock_guard lk(sweep_mu_);
    marked = !running_.empty();
  }
  // The batch declared before passes with this declaration: calls waiting for it put again at
  // once, so none of its deletions may land any more.
  VANTREL_TRY(let_late_deletions_pass());
  // A declaration counts only while the marker says a collection is under way.
  if (!marked) VANTREL_TRY(mark_collection(false));
  std::lock_guard writing(declaration_mu_);
  std::unique_lock lk(sweep_mu_);
  declared_list_.assign(next.begin(), next.end());
  declared_ = std::unordered_set<Hash>(next.begin(), next.end());
  return write_declaration(lk);
}

Result<Swept> ObjectContentStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  if (min_age == 0) return ContentStore::sweep_if_older_than(hash, 0);  // a quiet store only
  // Measured before a declaration's lapse is written, as in declare_sweep.
  (void)clock_offset();
  bool own = false;
  {
    std::lock_guard lk(sweep_mu_);
    own = running_.empty();
  }
  // Called outside a collection's batches: it declares the object alone, and says when it is done.
  if (own) VANTREL_TRY(mark_collection(false));
  // Set when a deletion was refused because the client came to sign it for longer than the
  // declaration allows for: the object is judged again under one that does.
  bool window_grew = false;
  auto sweep_once = [&]() -> Result<Swept> {
    window_grew = false;
    bool redeclare = false;
    // The declaration the age below is judged under: a waiting call may go on once a newer one
    // is written, so the deletion goes out only while this one is current and kept.
    std::uint64_t judged_under = 0;
    {
      std::lock_guard lk(sweep_mu_);
      redeclare = !declared_.contains(hash) || declaration_stale() || !declaration_kept() ||
                  !window_declared();
    }
    // A declaration written again ends the batch for the calls waiting on it, as a new batch does.
    if (redeclare) VANTREL_TRY(let_late_deletions_pass());
    {
      std::lock_guard writing(declaration_mu_);
      std::unique_lock lk(sweep_mu_);
      if (!declared_.contains(hash)) {
        declared_list_.push_back(hash);
        declared_.insert(hash);
        VANTREL_TRY(write_declaration(lk));
      } else if (declaration_stale() || !declaration_kept() || !window_declared()) {
        VANTREL_TRY(write_declaration(lk));
      }
      judged_under = batch_;
    }
    const std::string key = path_for(hash);
    auto head = client_->head(key);
    if (!head.ok()) {
      if (head.error().is_not_found()) return Swept{Swept::Outcome::Young};
      return from_object_error(std::move(head).error());
    }
    const std::optional<std::uint64_t> age = non_negative(age_from(*head));
    if (!age || *age < min_age) return Swept{Swept::Outcome::Young};
    {
      // Checked too late for a deletion to land before calls stop waiting for this batch, or
      // while its declaration was not kept alive lately enough for a waiting call to count on
      // this sweep, or once another took its place: kept (the next object's check declares the
      // batch again).
      std::lock_guard lk(sweep_mu_);
      if (batch_ != judged_under || declaration_stale() || !declaration_kept())
        return Swept{Swept::Outcome::Young};
    }
    // Looked at last, just before the request: a run stopped (its lease taken over) while it
    // stood still after its own check deletes nothing more.
    if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
    dated_.forget(hash);
    // An attempt given up on may land until its expiry: the batch waits for the latest of them
    // once, before it passes (the next declaration or the marker saying done), while its other
    // deletions go on meanwhile.
    // Asked again before each attempt is signed: one made after this sweep stood still past what
    // a waiting call counts on (a stopped process resumed, a long retry), or signed to live
    // longer than the declaration allows for, is never sent.
    VANTREL_TRY_ASSIGN(const bool removed,
                       delete_seen(key, *head, /*wait_late=*/false, [this, judged_under] {
                         std::lock_guard lk(sweep_mu_);
                         return batch_ == judged_under && declaration_kept() && window_declared();
                       }));
    if (!removed) {
      std::lock_guard lk(sweep_mu_);
      window_grew = !window_declared();
      // Written again or re-dated since its check, where the service tells: it stays.
      return Swept{Swept::Outcome::Young};
    }
    return Swept{Swept::Outcome::Deleted, head->size};
  };
  // The window grows a bounded number of times (up to the client's connect time-out).
  Result<Swept> swept = sweep_once();
  for (int again = 0; swept.ok() && window_grew && again < 8; ++again)
    swept = sweep_once();
  if (own) {
    Result<void> done = mark_collection(true);
    if (!done.ok() && swept.ok()) return std::move(done).error();
  }
  return swept;
}

Result<void> ObjectContentStore::wait_for_batch(const std::string& marker, const std::string& batch,
                                                std::optional<std::int64_t> lapse) {
  const std::string which = marker + "\n" + batch;
  {
    std::lock_guard lk(sweep_mu_);
    if (stalled_ == which) return ok();
  }
  // Counted from when storage dated the declaration's last write, not from when this call began
  // to wait: a batch whose collection died long ago holds no call, in this process or any other.
  // Its age is read between two of storage's own stamps (the declaration's and a probe's written
  // now), so no host's clock, or its jumps, bears on it. None when the declaration is gone.
  auto storage_age = [&]() -> Result<std::optional<std::int64_t>> {
    auto head = client_->head(meta_path(kSweepingSlot));
    if (!head.ok()) {
      if (head.error().is_not_found()) return std::optional<std::int64_t>();
      return from_object_error(std::move(head).error());
    }
    std::int64_t age = 0;
    const std::string probe = meta_path(kClockProbe);
    // Not empty, as measure_offset's probe: some services refuse an empty upload outright, and a
    // probe that never lands leaves the age unknown until kSweepStallSecs.
    if (client_->put(probe, fmt("{}", local_now())).ok()) {
      if (auto now = client_->head(probe); now.ok()) {
        age = std::clamp<std::int64_t>(
            whole_secs(now->last_modified) - whole_secs(head->last_modified), 0, kSweepStallSecs);
      }
    }
    return std::optional<std::int64_t>(age);
  };
  auto dead = [&](const char* why) {
    log::warn(why, {{"prefix", prefix_}});
    std::lock_guard lk(sweep_mu_);
    stalled_ = which;
  };
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> declared_age, storage_age());
  if (!declared_age) return ok();
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(*declared_age);
  // A sweep that keeps its declaration alive is dead once the last write is lapse old: no
  // deletion of it, or attempt given up on, can land any more.
  constexpr const char* kLapsed =
      "a collection declared objects to delete and stopped keeping its declaration alive; "
      "taking it for dead";
  if (lapse && *declared_age >= *lapse) {
    dead(kLapsed);
    return ok();
  }
  auto measured = std::chrono::steady_clock::now();
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= std::chrono::seconds(kSweepStallSecs)) {
      dead(
          "a collection declared objects to delete and has not moved on for a long while; "
          "taking it for dead");
      return ok();
    }
    if (lapse && now - measured >= std::chrono::seconds(kDeclarationKeepSecs)) {
      measured = now;
      VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> age, storage_age());
      if (!age) return ok();
      if (*age >= *lapse) {
        dead(kLapsed);
        return ok();
      }
    }
    if (!rt::sleep_for(pause)) return VantrelError::cancelled();
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
    VANTREL_TRY_ASSIGN(const std::optional<Bytes> now_marker, get_meta(kCollectionSlot));
    if (!now_marker || now_marker->view() != marker) return ok();
    VANTREL_TRY_ASSIGN(const std::optional<Bytes> declared, get_meta(kSweepingSlot));
    if (!declared) return ok();
    const Declaration d = parse_declaration(declared->view());
    if (d.marker != marker || d.batch != batch) return ok();
  }
}

Result<std::vector<std::size_t>> ObjectContentStore::settle(std::span<const Hash> hashes) {
  std::vector<std::size_t> gone;
  // Settled already, and not asked about since: nothing a collection does now can change that.
  if (std::all_of(hashes.begin(), hashes.end(), [&](const Hash& h) { return dated_.settled(h); }))
    return gone;
  const std::uint64_t seq = dated_.next_seq();
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> read, get_meta(kCollectionSlot));
  const std::string marker = read ? std::string(read->view()) : std::string();
  const bool changed = dated_.saw_marker(marker);
  marker_read_.store(true, std::memory_order_release);
  const bool under_way = collection_under_way(marker);
  // Unchanged since a read made before every request noted so far, and no collection under way
  // then or now: no collection checked an age between that read and this one, and one that
  // checks later sees the dates those requests left.
  if (!changed && !under_way) dated_.settle_below(seq);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (!dated_.settled(hashes[i])) pending.push_back(i);
  if (pending.empty()) return gone;
  const std::uint64_t epoch = dated_.epoch();
  if (under_way) {
    // A batch declared now may still delete what it judged before a request of this call: wait
    // for it to pass. One declared later judges ages after those requests; one that has passed
    // left its deletions for the heads below to find.
    VANTREL_TRY_ASSIGN(const std::optional<Bytes> declared, get_meta(kSweepingSlot));
    if (declared) {
      const Declaration d = parse_declaration(declared->view());
      const bool named = d.marker == marker &&
                         std::any_of(pending.begin(), pending.end(),
                                     [&](std::size_t i) { return d.hashes.contains(hashes[i]); });
      if (named) VANTREL_TRY(wait_for_batch(marker, d.batch, d.lapse));
    }
  }
  for (const std::size_t i : pending) {
    auto head = client_->head(path_for(hashes[i]));
    if (!head.ok()) {
      if (!head.error().is_not_found()) return from_object_error(std::move(head).error());
      gone.push_back(i);
      continue;
    }
    const std::int64_t now = local_now();
    dated_.mark_settled(hashes[i], now - std::max<std::int64_t>(age_from(*head), 0) - 1, now,
                        epoch);
  }
  return gone;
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
  VANTREL_TRY(tell_removal());
  Result<bool> removed = delete_seen(key, *head);
  VANTREL_TRY(tell_removal());
  if (!removed.ok()) return std::move(removed).error();
  return *removed ? head->size : std::uint64_t{0};
}

Result<bool> ObjectContentStore::delete_seen(const std::string& key,
                                             const objstore::ObjectMeta& seen, bool wait_late,
                                             const std::function<bool()>& may_send) {
  // Measured before the deletion is signed: the client dates its signature by the service's
  // clock, so a host whose clock runs behind sends none already expired there.
  (void)clock_offset();
  std::optional<objstore::SystemTime> late;
  objstore::Result<bool> removed = may_send ? client_->delete_seen_while(key, seen, late, may_send)
                                            : client_->delete_seen(key, seen, late);
  if (late) {
    // The service refuses a late attempt once its own clock passes the signature's expiry, which
    // the client dated by the offset measured above: late is on this host's clock, give or take
    // the offset's rounding to whole seconds.
    const auto behind = std::chrono::seconds(2);
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        *late - std::chrono::system_clock::now() + behind);
    const auto until = std::chrono::steady_clock::now() + left;
    std::lock_guard lk(late_mu_);
    late_until_ = std::max(late_until_, until);
  }
  if (wait_late) VANTREL_TRY(let_late_deletions_pass());
  if (!removed.ok()) {
    if (removed.error().is_not_found()) return true;
    return from_object_error(std::move(removed).error());
  }
  return *removed;
}

Result<void> ObjectContentStore::let_late_deletions_pass() {
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lk(late_mu_);
    until = late_until_;
  }
  if (std::chrono::steady_clock::now() >= until) return ok();
  late_waits_.fetch_add(1, std::memory_order_relaxed);
  if (!rt::sleep_until(until)) return VantrelError::cancelled();
  return ok();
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
  // What the deletion below may remove: the copy as it stood before its bytes were read. The
  // caller puts the object again once this returns, so the deletion is the sweep's (delete_seen):
  // a copy written meanwhile stays where the service can tell, and this returns only once no
  // attempt given up on can still land on the copy put next.
  auto seen = client_->head(key);
  if (!seen.ok()) {
    if (seen.error().is_not_found()) return ok();
    return from_object_error(std::move(seen).error());
  }
  auto body = client_->get(key);
  if (!body.ok()) {
    if (body.error().is_not_found()) return ok();
    return from_object_error(std::move(body).error());
  }
  // A good copy written since the damaged read (or bytes damaged on the way) stays.
  if (Hash::of(std::string_view(*body)) == hash) return ok();
  // Refused before the damage is kept aside: nothing is changed on a service that cannot take
  // the object out of service.
  VANTREL_TRY(confirm_conditions());
  auto kept = client_->put(damaged_path_for(hash), *body);
  if (!kept.ok()) return from_object_error(std::move(kept).error());
  VANTREL_TRY(tell_removal());
  Result<bool> removed = delete_seen(key, *seen);
  VANTREL_TRY(tell_removal());
  if (!removed.ok()) return std::move(removed).error();
  return ok();
}

Result<void> ObjectContentStore::ping() {
  auto head = client_->head(path_for(Hash::of(kHealthProbe)));
  if (head.ok() || head.error().is_not_found()) return ok();
  return from_object_error(std::move(head).error());
}

}  // namespace vantrel::content
