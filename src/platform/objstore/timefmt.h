// Date texts of the object-store protocols: SigV4's basic ISO 8601 form, HTTP dates (Last-Modified)
// and RFC 3339 (S3 listings, GCS metadata, credential expiries). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/object_client.h"

namespace vantrel::objstore {

std::string amz_date(SystemTime t);  // "20261213T120000Z"
// "Sun, 06 Nov 1994 08:49:37 GMT" (the IMF-fixdate form servers send).
std::optional<SystemTime> parse_http_date(std::string_view text);
// "2026-12-13T18:48:55.767Z" or with a numeric offset; fractions down to microseconds kept.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace vantrel::objstore
