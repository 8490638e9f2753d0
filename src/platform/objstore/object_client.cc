/*
 * Gives ObjectClient's optional methods their default behaviour and builds whole-listing helpers
 * on list_page. list_each turns a prefix into a segment prefix, then feeds each page's entries to
 * the visitor, passing each page's next_token into the following request. list gathers the same
 * entries into a vector.
 */
#include "platform/objstore/object_client.h"

#include <utility>

namespace vantrel::objstore {

std::string segment_prefix(std::string_view prefix) {
  std::string p(prefix);
  // An empty prefix stays empty, so the listing covers the whole bucket; "a" and "a/" both become
  // "a/".
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p;
}

Result<PutResult> ObjectClient::put_if_match(std::string_view key, std::string_view body,
                                             const PutResult&) {
  return put(key, body);
}

Result<bool> ObjectClient::delete_seen(std::string_view key, const ObjectMeta&,
                                       std::optional<SystemTime>& late_until) {
  // Cleared first, so the caller never sees a window left over from an earlier call.
  late_until.reset();
  Status st = delete_(key);
  if (!st.ok()) return std::move(st).error();
  return true;
}

Result<bool> ObjectClient::delete_seen_while(std::string_view key, const ObjectMeta& seen,
                                             std::optional<SystemTime>& late_until,
                                             const std::function<bool()>& may_send) {
  // may_send is asked once here. A refusal sends nothing, so no attempt can land late.
  if (!may_send()) {
    late_until.reset();
    return false;
  }
  return delete_seen(key, seen, late_until);
}

Status ObjectClient::list_each(std::string_view prefix,
                               const std::function<bool(ObjectMeta&&)>& visit, uint32_t page_size) {
  const std::string raw = segment_prefix(prefix);
  std::string token;
  while (true) {
    Result<ListPage> page = list_page(raw, token, page_size);
    if (!page.ok()) return std::move(page).error();
    for (ObjectMeta& meta : page->objects) {
      if (!visit(std::move(meta))) return {};
    }
    if (page->next_token.empty()) return {};
    // A service that hands back the token it was given would otherwise make this loop request the
    // same page forever.
    if (page->next_token == token) {
      return Error::make(ErrorKind::Protocol, "listing returned the same page token twice");
    }
    token = std::move(page->next_token);
  }
}

Result<std::vector<ObjectMeta>> ObjectClient::list(std::string_view prefix, uint32_t page_size) {
  std::vector<ObjectMeta> out;
  Status st = list_each(
      prefix,
      [&out](ObjectMeta&& meta) {
        out.push_back(std::move(meta));
        return true;
      },
      page_size);
  if (!st.ok()) return std::move(st).error();
  return out;
}

}  // namespace vantrel::objstore
