/*
 * Turns a libpq connection string into an ordered list of keyword/value pairs and keeps every text
 * that may be a password, so error messages and later redact calls can mask them. parse gathers
 * those texts first by scanning the raw string itself, then adds the parsed password values, so
 * even a string libpq rejects is masked in its own error. Redaction replaces secrets longest first
 * with a fixed mask, and parse errors also have their quoted fragments masked unless they are
 * keywords. The rest reads pool sizes and timeouts from the environment and turns a number of
 * seconds into a steady-clock deadline.
 */
#include "platform/pg/settings.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vantrel::pg {
namespace {

constexpr std::string_view kMask = "********";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes that byte and anything else is copied as is: "a%41b"
// gives "aAb", while "a%4" stays unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Both the text as written and its percent-decoded form are kept, as either may appear in a
// message; an empty text is skipped.
void add_secret(std::vector<std::string>& out, std::string_view s) {
  if (s.empty()) return;
  out.emplace_back(s);
  std::string decoded = percent_decode(s);
  if (decoded != s && !decoded.empty()) out.push_back(std::move(decoded));
}

// Every text of the raw string that may be (part of) a password: the URI's user-info password
// (up to the first and up to the last "@", as a malformed URI may hold an unencoded "@" or "/"),
// "password" query parameters, and "password" keyword values (quoted or not).
std::vector<std::string> password_candidates(std::string_view raw) {
  std::vector<std::string> out;
  // At most one prefix matches, since neither scheme string starts with the other.
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (raw.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = raw.substr(scheme.size());
    std::size_t first_at = rest.find('@');
    std::size_t last_at = rest.rfind('@');
    if (first_at != std::string_view::npos) {
      // For "u:p@ss@host" the first "@" gives the user info "u:p" and the last gives "u:p@ss", so
      // both "p" and "p@ss" are kept.
      for (std::size_t at : {first_at, last_at}) {
        std::string_view userinfo = rest.substr(0, at);
        std::size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) add_secret(out, userinfo.substr(colon + 1));
      }
    }
    std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        std::size_t eq = item.find('=');
        // The key is decoded before comparing, so a percent-encoded "password" key is caught as
        // well.
        if (eq != std::string_view::npos && percent_decode(item.substr(0, eq)) == "password") {
          add_secret(out, item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
  }
  // Keyword/value form; also scanned for URIs, which costs nothing and catches odd mixtures.
  constexpr std::string_view kKey = "password";
  for (std::size_t pos = raw.find(kKey); pos != std::string_view::npos;
       pos = raw.find(kKey, pos + 1)) {
    std::size_t i = pos + kKey.size();
    while (i < raw.size() && is_space(raw[i]))
      ++i;
    // Only an occurrence followed, after blanks, by "=" counts; this also matches the tail of
    // "sslpassword".
    if (i >= raw.size() || raw[i] != '=') continue;
    ++i;
    while (i < raw.size() && is_space(raw[i]))
      ++i;
    // For password='a\'b' both the raw inner text a\'b and the unescaped a'b are kept; an unclosed
    // quote runs to the end of the string.
    if (i < raw.size() && raw[i] == '\'') {
      std::string unescaped;
      std::size_t start = ++i;
      while (i < raw.size() && raw[i] != '\'') {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        unescaped.push_back(raw[i]);
        ++i;
      }
      add_secret(out, raw.substr(start, i - start));
      add_secret(out, unescaped);
    } else {
      std::size_t start = i;
      // An unquoted value ends at a blank or at "&", the URI query separator.
      while (i < raw.size() && !is_space(raw[i]) && raw[i] != '&')
        ++i;
      add_secret(out, raw.substr(start, i - start));
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` returns at once, as it would match at every position.
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

bool is_keyword_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `word` stands in `raw` in keyword position: at the start or after a blank, "?" or "&",
// and followed (after blanks) by "=".
bool is_keyword_in(std::string_view word, std::string_view raw) {
  // A fragment with anything but letters, digits or '_' cannot be a keyword.
  if (word.empty() || !std::all_of(word.begin(), word.end(), is_keyword_char)) return false;
  for (std::size_t pos = raw.find(word); pos != std::string_view::npos;
       pos = raw.find(word, pos + 1)) {
    // The start of the string counts as a blank.
    char before = pos == 0 ? ' ' : raw[pos - 1];
    if (!is_space(before) && before != '?' && before != '&') continue;
    std::size_t i = pos + word.size();
    while (i < raw.size() && is_space(raw[i]))
      ++i;
    if (i < raw.size() && raw[i] == '=') return true;
  }
  return false;
}

// The client library quotes fragments of the connection string in its parse errors; any of them
// may be a piece of a password, so only keywords survive.
std::string redact_quoted(std::string text, std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  // Walks pairs of double quotes, copying the text between them unchanged and replacing each
  // quoted fragment by the mask unless it passes the check below.
  while (i < text.size()) {
    std::size_t open = text.find('"', i);
    if (open == std::string::npos) break;
    std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string_view inner(text.data() + open + 1, close - open - 1);
    out.append(text, i, open + 1 - i);
    // "=" and "]" are the library's own literals ("missing "=" after ...").
    if (inner == "=" || inner == "]" || is_keyword_in(inner, raw)) {
      out.append(inner);
    } else {
      out.append(kMask);
    }
    out.push_back('"');
    i = close + 1;
  }
  // Text after the last complete pair is copied as is.
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace

Result<ConnectSettings> ConnectSettings::parse(std::string_view conninfo) {
  ConnectSettings s;
  // Secrets are collected before any parsing, so every error returned below can be redacted.
  s.secrets_ = password_candidates(conninfo);
  auto finish_secrets = [&s] {
    // Longest first, so a secret that contains a shorter one is masked whole before the shorter
    // one could split it.
    std::sort(s.secrets_.begin(), s.secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    s.secrets_.erase(std::unique(s.secrets_.begin(), s.secrets_.end()), s.secrets_.end());
  };
  finish_secrets();
  // The string reaches libpq as a C string, which would end at a NUL and parse only part of it.
  if (conninfo.find('\0') != std::string_view::npos) {
    return Error{ErrorKind::kParse, "invalid connection string: contains a NUL byte", {}, false};
  }
  std::string text(conninfo);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    // libpq gives no message only when it ran out of memory.
    std::string msg = err != nullptr ? std::string(trim(err)) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    // Quoted fragments are masked first, then any remaining occurrence of a known secret.
    msg = s.redact(redact_quoted(std::move(msg), conninfo));
    return Error{ErrorKind::kParse, "invalid connection string: " + msg, {}, false};
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // Options without a value are left out; the rest keep libpq's order.
    if (o->val != nullptr) s.params_.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  for (const char* key : {"password", "sslpassword"}) {
    // Parsed values are added to the scanned ones, and the list is sorted again.
    if (auto pw = s.get(key); pw && !pw->empty()) s.secrets_.push_back(*pw);
  }
  finish_secrets();
  if (auto mode = s.get("sslmode")) {
    static constexpr std::string_view kModes[] = {"disable", "allow",     "prefer",
                                                  "require", "verify-ca", "verify-full"};
    // An unknown sslmode is rejected, and the value is redacted in the message as it might hold a
    // secret.
    if (std::find(std::begin(kModes), std::end(kModes), *mode) == std::end(kModes)) {
      return Error{ErrorKind::kParse,
                   "invalid connection string: invalid sslmode value: \"" + s.redact(*mode) + "\"",
                   {},
                   false};
    }
  }
  return s;
}

std::optional<std::string> ConnectSettings::get(std::string_view keyword) const {
  // Linear search; the first match wins.
  for (const auto& [k, v] : params_) {
    if (k == keyword) return v;
  }
  return std::nullopt;
}

void ConnectSettings::set(std::string_view keyword, std::string value) {
  // An existing keyword keeps its position and a new one is appended.
  for (auto& [k, v] : params_) {
    if (k == keyword) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::string(keyword), std::move(value));
}

TlsMode ConnectSettings::tls_mode() const {
  // Precedence: sslmode, then requiressl=1, then PGSSLMODE, then "prefer"; "allow" is treated like
  // "prefer".
  std::string mode;
  if (auto m = get("sslmode")) {
    mode = *m;
  } else if (auto r = get("requiressl"); r && *r == "1") {
    mode = "require";
  } else if (const char* env = std::getenv("PGSSLMODE"); env != nullptr) {
    mode = env;
  } else {
    mode = "prefer";
  }
  if (mode == "disable") return TlsMode::kDisable;
  if (mode == "allow" || mode == "prefer") return TlsMode::kPrefer;
  return TlsMode::kRequire;  // require, verify-*, and anything unknown: the safe side
}

void ConnectSettings::add_statement_timeout(std::string_view text) {
  // With no options yet, "+150" gives " -c statement_timeout=+150", trimmed to "-c
  // statement_timeout=+150"; existing options stay before it.
  std::string options = get("options").value_or("");
  options += " -c statement_timeout=";
  options += text;
  set("options", std::string(trim(options)));
}

std::string ConnectSettings::redact(std::string text) const {
  return redact_secrets(std::move(text), secrets_);
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Each secret is replaced everywhere in turn, so the order of `secrets` decides which of two
  // overlapping secrets is masked.
  for (const std::string& secret : secrets)
    replace_all(text, secret, kMask);
  return text;
}

std::optional<std::uint64_t> parse_env_number(std::string_view text) {
  // Accepts an optional '+' and then only decimal digits: "+42" gives 42, while "", "+", "-1" and
  // "4 2" give no value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying when value * 10 + digit would pass the maximum:
    // 18446744073709551615 parses, 18446744073709551616 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

PoolSettings PoolSettings::from_env() {
  // Each variable left unset or not a plain number keeps the default.
  PoolSettings s;
  auto read = [](const char* name) -> std::optional<std::uint64_t> {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : parse_env_number(v);
  };
  if (auto v = read("VANTREL_PG_POOL_SIZE")) s.max_size = *v;
  if (auto v = read("VANTREL_PG_WAIT_TIMEOUT_SECS")) s.wait_timeout_secs = *v;
  if (auto v = read("VANTREL_PG_CONNECT_TIMEOUT_SECS")) s.create_timeout_secs = *v;
  if (auto v = read("VANTREL_PG_RECYCLE_TIMEOUT_SECS")) s.recycle_timeout_secs = *v;
  if (const char* v = std::getenv("VANTREL_PG_STATEMENT_TIMEOUT_MS")) {
    // The text itself is stored, '+' included, and only when its number is above zero, so "0"
    // leaves the statement timeout unset.
    if (auto ms = parse_env_number(v); ms && *ms > 0) s.statement_timeout_ms = v;
  }
  return s;
}

std::chrono::steady_clock::time_point deadline_after(std::uint64_t secs) {
  // A century is "never" for a wait and keeps the nanosecond clock far from overflow.
  constexpr std::uint64_t kCap = 100ULL * 365 * 24 * 3600;
  // Zero seconds gives now, which makes a wait give up at once.
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kCap)));
}

}  // namespace vantrel::pg
