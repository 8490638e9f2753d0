// ObjectClient: the operations the content store needs from an object store (S3-compatible, Google
// Cloud Storage, or memory).
//
// Keys are plain texts used as object names unchanged; the HTTP clients percent-encode them on the
// wire. Bodies come in as views (read during the call only) and go out as owned strings.
// Implementations are shared by std::shared_ptr and every method may be called from any number of
// threads at once. Each call is synchronous; the HTTP clients retry transient failures inside
// a call within their RetryConfig and return the last error when the budget runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objstore/error.h"

namespace vantrel::objstore {

using SystemTime = std::chrono::system_clock::time_point;

// What the object store reports about one object.
struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  SystemTime last_modified{};  // stamped by the object store's clock
  std::string etag;            // as reported; may be empty
  std::string version;         // S3 version id or GCS generation; may be empty
};

// What a put reports: the new object's entity tag and version, where the service gives them.
struct PutResult {
  std::string etag;
  std::string version;
};

// One page of a listing. An empty next_token means the listing is complete.
struct ListPage {
  std::vector<ObjectMeta> objects;
  std::string next_token;
};

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  // Metadata of the object at `key`; NotFound when absent.
  virtual Result<ObjectMeta> head(std::string_view key) = 0;
  // The whole body; NotFound when absent.
  virtual Result<std::string> get(std::string_view key) = 0;
  // Bytes [start, end) of the object, clipped to its size (a range past the end gives what the
  // object has of it, possibly nothing); NotFound when absent.
  virtual Result<std::string> get_range(std::string_view key, uint64_t start, uint64_t end) = 0;
  // Creates or replaces the whole object in one request; the store stamps it with its clock.
  virtual Result<PutResult> put(std::string_view key, std::string_view body) = 0;
  // Creates the object only if no object is at `key`: AlreadyExists otherwise. Of several
  // concurrent creators exactly one succeeds.
  virtual Result<PutResult> put_if_absent(std::string_view key, std::string_view body) = 0;
  // Replaces the object only while it is still the one `current` names (what a put or a head of it
  // reported: its entity tag on S3, its generation on GCS): AlreadyExists once it was written
  // since, NotFound when it is absent. A copy of the request given up on and delivered late
  // therefore never replaces a later write. Without a tag or generation to name, a plain put.
  // Default: a plain put, for clients whose requests cannot land late.
  virtual Result<PutResult> put_if_match(std::string_view key, std::string_view body,
                                         const PutResult& current);
  // Removes the object. Removing an absent key succeeds (S3 cannot tell the two apart, so no
  // client does).
  virtual Status delete_(std::string_view key) = 0;
  // Removes the object at `key` that `seen` (a head's answer) describes. Where the service can
  // check it (a GCS generation), only while the object is still that one: false when the service
  // kept it because it was written or re-dated since; true when it was removed or was absent.
  // late_until is set, whatever the outcome, when an attempt the call gave up on (a time-out, a
  // lost connection) could still remove the object once the call has returned: the moment, by
  // this host's system clock, past which the service refuses that attempt (when its own clock
  // agrees with this host's). None when no attempt can land late or a late one would find the
  // object changed. Default: delete_, and no attempt counted as late.
  virtual Result<bool> delete_seen(std::string_view key, const ObjectMeta& seen,
                                   std::optional<SystemTime>& late_until);
  // As delete_seen, but each attempt, a retry as much as the first, goes out only while
  // may_send() (asked just before it is signed) says so: the caller counts on no attempt landing
  // later than late_deletion_window() (as read when may_send allowed it) after the last one it
  // allowed. False, as for an object the service kept, once it refused an attempt. Default:
  // asked once, before delete_seen.
  virtual Result<bool> delete_seen_while(std::string_view key, const ObjectMeta& seen,
                                         std::optional<SystemTime>& late_until,
                                         const std::function<bool()>& may_send);
  // How long after it is sent an attempt of delete_seen may still remove the object (the longest
  // late_until lies past an attempt's start); 0 where none can. It may grow over the client's
  // life, never shrink: an attempt is signed for a longer window only once may_send, asked after
  // the window grew, allowed it. Default: 0, as delete_seen's.
  virtual std::chrono::seconds late_deletion_window() const { return std::chrono::seconds(0); }
  // How far the service's clock runs ahead of this host's system clock (negative: behind), as a
  // store measured it, give or take `uncertain` (a measurement whose requests took long knows it
  // only that well). A client whose signatures expire dates them by the service's clock, so
  // that a skewed host neither signs requests already expired there nor lets late ones live
  // longer than late_until and late_deletion_window say. Default: ignored.
  virtual void set_clock_offset(std::chrono::seconds service_ahead,
                                std::chrono::seconds uncertain) {
    (void)service_ahead;
    (void)uncertain;
  }
  // Dates the object at `key` now without its bytes travelling either way (the service copies it
  // onto itself): its new last-modified stamp; NotFound when absent. One request.
  virtual Result<SystemTime> redate(std::string_view key) = 0;
  // One page of the objects whose keys start with `raw_prefix` (a plain string prefix), in key
  // order. `page_token` is empty for the first page; `max_keys` 0 means the service's default.
  virtual Result<ListPage> list_page(std::string_view raw_prefix, std::string_view page_token,
                                     uint32_t max_keys) = 0;
  // Whether each request crosses the network to a service. Default: true.
  virtual bool remote() const { return true; }

  // Every object under `prefix` as whole path segments, at any depth: with prefix "objects",
  // "objects/ab/cd" is listed while "objects.meta/x" and "objects-meta/x" are not. An empty prefix
  // lists the whole bucket. `visit` returning false stops the listing early (still success).
  Status list_each(std::string_view prefix, const std::function<bool(ObjectMeta&&)>& visit,
                   uint32_t page_size = 0);
  // The same, collected. An error on any page fails the whole listing.
  Result<std::vector<ObjectMeta>> list(std::string_view prefix, uint32_t page_size = 0);
};

// The raw prefix that selects whole path segments under `prefix` ("a" -> "a/", "a/" -> "a/").
std::string segment_prefix(std::string_view prefix);

}  // namespace vantrel::objstore
