// Hashing and signing helpers over OpenSSL for request signing (SigV4) and service-account JWTs.
// Stateless functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/objstore/error.h"

namespace vantrel::objstore::crypto {

std::string sha256(std::string_view data);                             // 32 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string hex(std::string_view raw);                                 // lower case
std::string base64url(std::string_view raw);                           // no padding (JWT form)
// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with a PEM private key (PKCS#8 or PKCS#1).
Result<std::string> rs256_sign(std::string_view pem_private_key, std::string_view data);

}  // namespace vantrel::objstore::crypto
