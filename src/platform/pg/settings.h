// Connection and pool settings.
//
// `ConnectSettings` is a parsed connection string (URI or keyword/value form, as the PostgreSQL
// client library reads it) plus overrides; it keeps the password candidates of the original text so
// that every message about the connection can be redacted. `PoolSettings` holds the pool's limits,
// read once from the VANTREL_PG_* environment variables. Both are immutable values after setup and
// may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pg/error.h"

namespace vantrel::pg {

// Modes that a connection string may ask for. Whenever TLS is used the server's chain and host
// name are verified: `kPrefer` tries verified TLS and goes plain only when the server says it has
// no TLS; `kRequire` fails without verified TLS.
enum class TlsMode : std::uint8_t { kDisable, kPrefer, kRequire };

class ConnectSettings {
 public:
  // Parses with the client library's own parser. A failure is a kParse error whose text has every
  // quoted fragment that could come from the string (other than a known keyword) and every password
  // candidate replaced by "********".
  static Result<ConnectSettings> parse(std::string_view conninfo);

  // The value of a keyword ("host", "options", ...), or none when the string did not set it.
  std::optional<std::string> get(std::string_view keyword) const;
  void set(std::string_view keyword, std::string value);

  // The TLS mode from the string's sslmode (else requiressl, else PGSSLMODE, else prefer):
  // disable -> kDisable; allow and prefer -> kPrefer; require, verify-ca, verify-full -> kRequire.
  TlsMode tls_mode() const;

  // Adds " -c statement_timeout=<text>" to `options` (the text as given), trimmed at both ends.
  void add_statement_timeout(std::string_view text);

  // Replaces every password candidate of the original string in `text` by "********".
  std::string redact(std::string text) const;

  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;  // keyword -> value, as set
  std::vector<std::string> secrets_;                         // longest first
};

// Replaces every occurrence of each secret (longest first) in `text` by "********".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// The number rule of the VANTREL_PG_* variables: an optional single leading "+" and one or more
// ASCII digits fitting in 64 unsigned bits; anything else is none.
std::optional<std::uint64_t> parse_env_number(std::string_view text);

struct PoolSettings {
  std::uint64_t max_size = 16;
  std::uint64_t wait_timeout_secs = 10;
  std::uint64_t create_timeout_secs = 10;
  std::uint64_t recycle_timeout_secs = 10;
  // The variable's text exactly as given when it parses to a value above 0, else none.
  std::optional<std::string> statement_timeout_ms;

  // Reads VANTREL_PG_POOL_SIZE, VANTREL_PG_WAIT_TIMEOUT_SECS, VANTREL_PG_CONNECT_TIMEOUT_SECS,
  // VANTREL_PG_RECYCLE_TIMEOUT_SECS and VANTREL_PG_STATEMENT_TIMEOUT_MS; unusable values fall back
  // to the defaults silently.
  static PoolSettings from_env();
};

// steady_clock::now() + secs, saturating far in the future instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t secs);

}  // namespace vantrel::pg
