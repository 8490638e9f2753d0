#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/chunk.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/cdc/fastcdc.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/pool.h"

namespace vantrel {

namespace engine::detail {

ChunkUploader::ChunkUploader(content::ContentStoreRef store, std::size_t limit)
    : store_(std::move(store)), window_(limit, [](const Result<ChunkRef>& r) { return !r.ok(); }) {}

Result<void> ChunkUploader::take() {
  std::optional<Result<ChunkRef>> r = window_.pop();
  if (!r) return VantrelError::cancelled();
  if (!r->ok()) return std::move(*r).error();
  entries_.push_back(**r);
  return {};
}

Result<void> ChunkUploader::add(Bytes chunk) {
  VANTREL_TRY(checkpoint());
  if (window_.full()) VANTREL_TRY(take());
  const bool started =
      window_.push([store = store_, data = std::move(chunk)]() -> Result<ChunkRef> {
        VANTREL_TRY_ASSIGN(Hash h, store->put(data));
        return ChunkRef{h, static_cast<std::uint32_t>(data.size())};
      });
  if (started) return {};
  // A refused push means an earlier put failed: deliver the results in order up to that error.
  while (!window_.empty())
    VANTREL_TRY(take());
  return VantrelError::cancelled();
}

Result<void> ChunkUploader::add_error(VantrelError error) {
  while (!window_.empty())
    VANTREL_TRY(take());
  return error;
}

Result<std::vector<ChunkRef>> ChunkUploader::finish() {
  while (!window_.empty())
    VANTREL_TRY(take());
  VANTREL_TRY(checkpoint());
  return std::move(entries_);
}

Result<Hash> put_manifest(content::ContentStore& store, std::vector<ChunkRef> entries,
                          std::uint64_t total, Bytes* encoded) {
  Manifest m;
  m.chunks = std::move(entries);
  m.total = total;
  VANTREL_TRY_ASSIGN(Bytes bytes, m.encode());
  // Every chunk is durable before the manifest that names it can be.
  VANTREL_TRY(store.barrier());
  VANTREL_TRY_ASSIGN(Hash h, store.put(bytes));
  if (encoded != nullptr) *encoded = std::move(bytes);
  return h;
}

namespace {

// ask(i) for each i below n, up to limit at a time: the indices, ascending, of those it answered
// false (an object the store could not serve).
template <class Ask>
Result<std::vector<std::size_t>> unserved(std::size_t n, std::size_t limit, Ask ask) {
  VANTREL_TRY_ASSIGN(
      const std::vector<std::uint8_t> served,
      each_in_order<std::uint8_t>(n, limit, [ask](std::size_t i) -> Result<std::uint8_t> {
        VANTREL_TRY_ASSIGN(const bool held, ask(i));
        return static_cast<std::uint8_t>(held);
      }));
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < served.size(); ++i)
    if (served[i] == 0) gone.push_back(i);
  return gone;
}

}  // namespace

Result<std::vector<std::size_t>> reuse_each(const content::ContentStoreRef& store,
                                            std::span<const Hash> hashes, std::size_t limit) {
  return unserved(hashes.size(), limit,
                  [store, hashes](std::size_t i) { return store->reuse(hashes[i]); });
}

Result<void> keep_named(const content::ContentStoreRef& store, std::vector<Named> named,
                        std::size_t limit, std::string_view road) {
  // A body may name one chunk many times (runs of zeros): each is asked once.
  {
    std::unordered_set<Hash> seen;
    std::erase_if(named, [&](const Named& n) { return !seen.insert(n.hash).second; });
  }
  // What the call put itself was dated by that put; dates a store noted of anything else may
  // predate a collection another handle ran since.
  if (std::any_of(named.begin(), named.end(), [](const Named& n) { return n.bytes.empty(); }))
    VANTREL_TRY(store->see_collections());
  // With the bytes in hand a store re-dates without reading the object back.
  VANTREL_TRY_ASSIGN(std::vector<std::size_t> gone,
                     unserved(named.size(), limit, [store, &named](std::size_t i) {
                       return store->reuse_with(named[i].hash, named[i].bytes);
                     }));
  std::vector<Hash> hashes;
  hashes.reserve(named.size());
  for (const Named& n : named)
    hashes.push_back(n.hash);
  for (int round = 0;; ++round) {
    // Collected between its put and now: stored again, in naming order (chunks before the
    // manifest that names them), and made durable before the commit.
    for (const std::size_t i : gone) {
      if (named[i].bytes.empty() || round == kSettleRounds) {
        return VantrelError::ContentMissing(
            fmt("{} (collected {}before the {} naming it committed)", named[i].hash.to_hex(),
                round == 0 ? "" : "again ", road));
      }
      VANTREL_TRY(store->put(named[i].bytes));
    }
    if (!gone.empty()) VANTREL_TRY(store->flush());
    // A collection may have judged one of them old before the requests above dated it, and
    // delete it after: the store makes sure none is deleted so (or reports it gone).
    VANTREL_TRY_ASSIGN(gone, store->settle(hashes));
    if (gone.empty()) return {};
  }
}

Result<void> confirm_body(const Fs& fs, const StoredBody& body, std::int64_t kept_at,
                          std::string_view road) {
  if (!body.content || fs.clock->now_secs() - kept_at < kConfirmAfterSecs) return {};
  Result<Manifest> manifest = fs.load_manifest(*body.content);
  if (!manifest.ok() && manifest.error().kind() == ErrorKind::ContentMissing) {
    return VantrelError::ContentMissing(
        fmt("{} (collected before the {} naming it committed)", body.content->to_hex(), road));
  }
  if (!manifest.ok()) return std::move(manifest).error();
  std::vector<Named> named;
  named.reserve(manifest->chunks.size() + 1);
  for (const ChunkRef& c : manifest->chunks)
    named.push_back({c.hash, Bytes()});
  named.push_back({*body.content, Bytes()});
  return keep_named(fs.content, std::move(named), engine::upload_concurrency(), road);
}

}  // namespace engine::detail

using engine::detail::ChunkUploader;
using engine::detail::guard_alloc;
using engine::detail::keep_named;
using engine::detail::Named;
using engine::detail::put_manifest;

Result<StoredBody> Fs::store_body(const Bytes& body) const {
  if (body.empty()) return StoredBody{};
  return guard_alloc("store a body", [&]() -> Result<StoredBody> {
    // Each chunk is cut just before its put starts, so cutting overlaps the uploads instead of
    // running over the whole body before the first byte is stored.
    static const cdc::Chunker chunker(cdc::kEngineParams);
    const std::span<const std::uint8_t> data = body.span();
    if (data.size() <= cdc::kEngineParams.min_size) {
      // One chunk, put on this thread: handing it to the upload window would only add latency.
      VANTREL_TRY_ASSIGN(Hash chunk, content->put(body));
      Bytes encoded;
      VANTREL_TRY_ASSIGN(
          Hash h, put_manifest(*content, {ChunkRef{chunk, static_cast<std::uint32_t>(body.size())}},
                               body.size(), &encoded));
      VANTREL_TRY(content->flush());
      VANTREL_TRY(keep_named(content, {{chunk, body}, {h, std::move(encoded)}}, 2));
      return StoredBody{h, body.size()};
    }
    ChunkUploader up(content, engine::upload_concurrency());
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < data.size();) {
      const std::size_t length =
          util::blocking_section([&] { return chunker.cut(data.subspan(offset)).length; });
      VANTREL_TRY(Manifest::check_entry_count(++count));
      VANTREL_TRY(up.add(body.slice(offset, length)));
      offset += length;
    }
    VANTREL_TRY_ASSIGN(std::vector<ChunkRef> entries, up.finish());
    std::vector<Named> named;
    named.reserve(entries.size() + 1);
    std::uint64_t at = 0;
    for (const ChunkRef& c : entries) {
      named.push_back({c.hash, body.slice(at, c.len)});
      at += c.len;
    }
    Bytes encoded;
    VANTREL_TRY_ASSIGN(Hash h, put_manifest(*content, std::move(entries), body.size(), &encoded));
    VANTREL_TRY(content->flush());
    named.push_back({h, std::move(encoded)});
    VANTREL_TRY(keep_named(content, std::move(named), engine::upload_concurrency()));
    return StoredBody{h, body.size()};
  });
}

namespace {

// What travels from the reader to the uploads: one chunk's bytes or the reader's failure text.
using StreamItem = std::variant<Bytes, std::string>;

// How the reader stopped.
enum class ReaderEnd { Finished, Failed, ReceiverGone, Cancelled };

// The reader fills blocks of this size and cuts its chunks as views of them: a chunk's bytes are
// copied only when it straddles two blocks.
constexpr std::size_t kReadBlock = 4 << 20;

ReaderEnd read_and_cut(HostFile& file, const rt::Sender<StreamItem>& tx) {
  static const cdc::Chunker chunker(cdc::kEngineParams);
  auto send = [&](StreamItem item) -> std::optional<ReaderEnd> {
    switch (tx.send(std::move(item))) {
      case rt::SendStatus::kSent:
        return std::nullopt;
      case rt::SendStatus::kClosed:
        return ReaderEnd::ReceiverGone;
      case rt::SendStatus::kCancelled:
        return ReaderEnd::Cancelled;
    }
    return ReaderEnd::Cancelled;
  };
  Bytes carry;  // the bytes after the last cut, whose chunk may still grow
  bool eof = false;
  while (!eof) {
    std::string buf(carry.size() + kReadBlock, '\0');
    if (!carry.empty()) std::memcpy(buf.data(), carry.data(), carry.size());  // none at first
    std::size_t len = carry.size();
    while (len < buf.size()) {
      const ssize_t n = ::read(file.fd(), buf.data() + len, buf.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        const VantrelError err = VantrelError::Io(errno);
        std::string text = "chunker error: ";
        if (!file.path().empty()) text += fmt("cannot read {}: ", file.path());
        if (auto stop = send(text + err.message())) return *stop;
        return ReaderEnd::Failed;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      len += static_cast<std::size_t>(n);
    }
    buf.resize(len);
    const Bytes block(std::move(buf));
    std::size_t offset = 0;
    while (offset < block.size()) {
      const std::size_t rest = block.size() - offset;
      const std::size_t length = chunker.cut(block.span().subspan(offset)).length;
      // A cut at the very end of what was read may move once more bytes come.
      if (!eof && length == rest && rest < cdc::kEngineParams.max_size) break;
      if (auto stop = send(block.slice(offset, length))) return *stop;
      offset += length;
    }
    carry = block.slice_from(offset);
  }
  return ReaderEnd::Finished;
}

}  // namespace

Result<StoredBody> Fs::stream_body(HostFile file, std::string_view label) const {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return VantrelError::Io(errno);
  // A directory is let through: its first read fails and reports the host's own error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return VantrelError::InvalidArgument(fmt("source of {} is not a regular file", label));
  }
  const std::size_t limit = engine::upload_concurrency();
  // Named, not a structured binding: the lambdas below capture them (clang 14 cannot).
  auto channel = rt::make_channel<StreamItem>(limit);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // The reader waits on this body (through the channel): it runs on the feeder pool, so neither
  // the bodies nor the uploads they wait for can be starved of threads by readers.
  rt::Task<ReaderEnd> reader =
      rt::feeders().submit([f = std::move(file), tx = std::move(tx)]() mutable {
        const ReaderEnd end = read_and_cut(f, tx);
        f.close();
        tx.close();
        return end;
      });

  std::uint64_t total = 0;
  ChunkUploader up(content, limit);
  Result<std::vector<ChunkRef>> collected =
      guard_alloc(fmt("import {}", label), [&]() -> Result<std::vector<ChunkRef>> {
        while (std::optional<StreamItem> item = rx.recv()) {
          if (auto* text = std::get_if<std::string>(&*item)) {
            VANTREL_TRY(up.add_error(VantrelError::Content(std::move(*text))));
          }
          Bytes& data = std::get<Bytes>(*item);
          total += data.size();
          VANTREL_TRY(up.add(std::move(data)));
        }
        VANTREL_TRY(engine::detail::checkpoint());
        return up.finish();
      });
  // On failure the receiver goes away with this frame: the reader stops at its next send.
  rx.close();
  if (!collected.ok()) return std::move(collected).error();

  std::string failure;
  try {
    std::optional<ReaderEnd> end = reader.wait(rt::CancelToken::none());
    if (!end) {
      failure = "the reader was stopped before it ran";
    } else if (*end == ReaderEnd::Cancelled) {
      failure = "the reader was cancelled";
    } else if (*end == ReaderEnd::ReceiverGone) {
      failure = "the reader lost its receiver";
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the reader failed";
  }
  if (!failure.empty()) {
    return VantrelError::Content(
        fmt("chunking {} failed before the stream ended, so the file was only partially read: {}",
            label, failure));
  }

  std::optional<Hash> h;
  std::vector<Named> named;
  if (total != 0) {
    // The chunks' bytes are gone by now: one collected meanwhile fails the import.
    named.reserve(collected->size() + 1);
    for (const ChunkRef& c : *collected)
      named.push_back({c.hash, Bytes()});
    Bytes encoded;
    VANTREL_TRY_ASSIGN(h, put_manifest(*content, std::move(collected).value(), total, &encoded));
    named.push_back({*h, std::move(encoded)});
  }
  VANTREL_TRY(content->flush());
  VANTREL_TRY(keep_named(content, std::move(named), limit));
  return StoredBody{h, total};
}

Result<Hash> Fs::store_empty_manifest() const {
  Bytes encoded;
  VANTREL_TRY_ASSIGN(Hash h, put_manifest(*content, {}, 0, &encoded));
  VANTREL_TRY(content->flush());
  VANTREL_TRY(keep_named(content, {{h, std::move(encoded)}}, 1));
  return h;
}

}  // namespace vantrel
