#include "coedit/opened_state.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "coedit/sidecar.h"
#include "core/sidecar_names.h"
#include "core/text.h"

namespace vantrel::coedit::detail {

namespace {

// Version 1 holds the state in hex, twice its size: a state mostly of text is written plain
// (version 2) instead. A tombstone (a row with no state) is version 1, which every reader takes.
constexpr std::string_view kVersion = "1";
constexpr std::string_view kPlainVersion = "2";
constexpr char kDigits[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The state as a configuration value must be text both stores keep: every well-formed UTF-8
// character other than NUL and the escape goes as it is, any other byte as the escape and two hex
// digits. A state is mostly the document's text, so the row costs about what the text does.
constexpr char kEscape = '\\';

void put_plain(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.reserve(out.size() + s.size() + s.size() / 16);
  auto escape = [&](std::uint8_t b) {
    out.push_back(kEscape);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[pos]);
    if (b < 0x80) {
      if (b == 0 || s[pos] == kEscape) {
        escape(b);
      } else {
        out.push_back(s[pos]);
      }
      ++pos;
      continue;
    }
    const text::Utf8Char c = text::decode_utf8(s, pos);
    if (c.valid) {
      out.append(s.substr(pos, c.len));
      pos += c.len;
    } else {
      escape(b);
      ++pos;
    }
  }
}

std::optional<Bytes> from_plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kEscape) {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return Bytes(std::move(out));
}

void put_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return Bytes(std::move(out));
}

std::string over_token(const SidecarSeen& seen) {
  if (!seen.exists) return "-";
  if (!seen.content) return "=";
  return seen.content->to_hex();
}

std::optional<SidecarSeen> parse_over(std::string_view token) {
  if (token == "-") return SidecarSeen{};
  if (token == "=") return SidecarSeen{true, std::nullopt, nullptr};
  const std::optional<Hash> h = Hash::from_hex(token);
  if (!h) return std::nullopt;
  return SidecarSeen{true, *h, nullptr};
}

// The row's fields; the last of at most `most` takes the rest of the row, spaces and all.
std::vector<std::string_view> fields(std::string_view row, std::size_t most) {
  std::vector<std::string_view> out;
  while (true) {
    if (out.size() + 1 == most) {
      out.push_back(row);
      return out;
    }
    const std::size_t sp = row.find(' ');
    out.push_back(row.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    row.remove_prefix(sp + 1);
  }
}

}  // namespace

std::string opened_key(std::string_view sidecar_path) {
  return sidecar::opened_key(sidecar_path);
}

bool keeps_opened_row(std::string_view sidecar_path) {
  const std::size_t slash = sidecar_path.rfind('/');
  const std::string_view name = sidecar_path.substr(slash + 1);
  // Flat sidecars are named by hex alone; tree sidecars and held files by a letter first.
  return !name.empty() && name.front() != 't' && name.front() != 'h';
}

std::optional<SidecarSeen> opened_over(std::string_view row) {
  const std::vector<std::string_view> f = fields(row, 3);
  if (f.size() < 2 || (f[0] != kVersion && f[0] != kPlainVersion)) return std::nullopt;
  return parse_over(f[1]);
}

std::optional<OpenedRow> parse_opened(std::string_view row) {
  const bool plain = row.starts_with(kPlainVersion);
  // A plain state is the last field, and may hold spaces of its own.
  const std::vector<std::string_view> f = fields(row, plain ? 5 : 6);
  if (f.size() != 2 && f.size() != 5) return std::nullopt;
  if (f[0] != (plain ? kPlainVersion : kVersion)) return std::nullopt;
  std::optional<SidecarSeen> over = parse_over(f[1]);
  if (!over) return std::nullopt;
  OpenedRow out{*over, std::nullopt, Bytes(), Bytes()};
  if (f.size() == 2) return out;
  out.digest = Hash::from_hex(f[2]);
  std::optional<Bytes> update = plain ? from_plain(f[4]) : from_hex(f[3]);
  std::optional<Bytes> held = from_hex(plain ? f[3] : f[4]);
  if (!out.digest || !update || !held) return std::nullopt;
  out.update = std::move(*update);
  out.held = std::move(*held);
  return out;
}

std::string frame_opened(const SidecarSeen& over, const Hash& digest,
                         std::span<const std::uint8_t> update, const HeldSenders& senders) {
  std::string held_hex;
  if (!senders.empty()) {
    const std::string held = encode_held(senders);
    put_hex(held_hex, std::span(reinterpret_cast<const std::uint8_t*>(held.data()), held.size()));
  }
  std::string state;
  put_plain(state, update);
  // A state made mostly of ids and stamps (a long editing history) escapes most of its bytes:
  // hex, which every build reads, costs less then.
  const bool plain = state.size() <= 2 * update.size();
  std::string out(plain ? kPlainVersion : kVersion);
  out += ' ';
  out += over_token(over);
  out += ' ';
  out += digest.to_hex();
  out += ' ';
  if (plain) {
    out += held_hex;
    out += ' ';
    out += state;
  } else {
    state.clear();
    state.shrink_to_fit();
    put_hex(out, update);
    out += ' ';
    out += held_hex;
  }
  return out;
}

bool names(const OpenedRow& row, const SidecarSeen& seen) {
  return row.over.exists == seen.exists && row.over.content == seen.content;
}

std::string parked_key(std::string_view sidecar_path, const SidecarSeen& over) {
  return opened_key(sidecar_path) + ":" + over_token(over);
}

std::string parked_index_key(std::string_view sidecar_path) {
  return opened_key(sidecar_path) + ":parked";
}

const std::string* carried_row(const SidecarSeen& seen) {
  for (const std::shared_ptr<const std::string>& row : {seen.row, seen.parked}) {
    if (!row) continue;
    const std::optional<SidecarSeen> over = opened_over(*row);
    if (over && over->same_file(seen)) return row.get();
  }
  return nullptr;
}

namespace {

// The rows parked beside one path's head, changed inside the transaction that changes the head.
class Parked {
 public:
  Parked(MetaTxn& txn, std::string_view sidecar_path)
      : txn_(txn), sidecar_path_(sidecar_path), index_key_(parked_index_key(sidecar_path)) {}

  Result<void> read() {
    VANTREL_TRY_ASSIGN(const std::optional<std::string> index, txn_.get_config(index_key_));
    if (!index) return {};
    const std::vector<std::string_view> f = fields(*index, SIZE_MAX);
    // An index this build cannot read lists nothing it may drop: what it named stays unread.
    if (f.empty() || f[0] != kVersion) return {};
    for (std::size_t i = 1; i < f.size(); ++i)
      if (!f[i].empty()) tokens_.emplace_back(f[i]);
    return {};
  }

  // The row parked for the sidecar over, as it stands in this transaction.
  Result<std::optional<std::string>> of(const SidecarSeen& over) {
    return txn_.get_config(parked_key(sidecar_path_, over));
  }

  // Parks a head holding a state over another sidecar than the one the head will name; the
  // oldest parked row goes past the bound.
  Result<void> park(const std::string& row, const SidecarSeen& over) {
    const std::string token = over_token(over);
    std::erase(tokens_, token);
    tokens_.push_back(token);
    changed_ = true;
    VANTREL_TRY(txn_.set_config(parked_key(sidecar_path_, over), row));
    while (tokens_.size() > kParkedPerPath) {
      VANTREL_TRY(txn_.delete_config(parked_key_of(tokens_.front())));
      tokens_.erase(tokens_.begin());
    }
    return {};
  }

  // Drops the row parked for the sidecar the head now names (present: known to be there): the
  // head carries its state on.
  Result<void> drop(const SidecarSeen& over, bool present) {
    const std::string token = over_token(over);
    if (!present && !listed(token)) return {};
    std::erase(tokens_, token);
    changed_ = true;
    return txn_.delete_config(parked_key_of(token));
  }

  Result<void> write() {
    if (!changed_) return {};
    if (tokens_.empty()) return txn_.delete_config(index_key_);
    std::string index(kVersion);
    for (const std::string& t : tokens_) {
      index += ' ';
      index += t;
    }
    return txn_.set_config(index_key_, index);
  }

 private:
  bool listed(const std::string& token) const {
    return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
  }
  std::string parked_key_of(const std::string& token) const {
    return opened_key(sidecar_path_) + ":" + token;
  }

  MetaTxn& txn_;
  std::string_view sidecar_path_;
  std::string index_key_;
  std::vector<std::string> tokens_;
  bool changed_ = false;
};

// The head being replaced, when it holds a state over another sidecar than the one replaced
// (`seen`, whose state the replacement carries on) and the one it will name: it is parked.
Result<void> park_replaced(Parked& parked, const std::optional<std::string>& head,
                           const SidecarSeen& seen, const SidecarSeen& next) {
  // Only the sidecar it names is read: the state, as long as the document, is moved as it is.
  if (!head || !sidecar::opened_row_holds_state(*head)) return {};
  const std::optional<SidecarSeen> over = opened_over(*head);
  if (!over || over->same_file(seen) || over->same_file(next)) return {};
  return parked.park(*head, *over);
}

}  // namespace

Result<bool> keep_opened(const Fs& fs, std::string_view sidecar_path, const SidecarSeen& seen,
                         const Hash& digest, std::span<const std::uint8_t> update,
                         const HeldSenders& senders, std::optional<Hash>* kept) {
  const std::string key = opened_key(sidecar_path);
  const std::string row = frame_opened(seen, digest, update, senders);
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
  // The index before the head, as a landing takes them: two of them never wait on each other.
  Parked parked(*txn, sidecar_path);
  VANTREL_TRY(parked.read());
  std::optional<std::string_view> expected;
  if (seen.row) expected = *seen.row;
  VANTREL_TRY_ASSIGN(const bool set, txn->cas_config(key, expected, row));
  if (!set) return false;
  // The head as read is the head replaced: the compare-and-set just confirmed it.
  std::optional<std::string> replaced;
  if (seen.row) replaced = *seen.row;
  VANTREL_TRY(park_replaced(parked, replaced, seen, seen));
  VANTREL_TRY(parked.drop(seen, seen.parked != nullptr));
  VANTREL_TRY(parked.write());
  VANTREL_TRY(txn->commit());
  if (kept) *kept = Hash::of(std::string_view(row));
  return true;
}

Result<bool> settle_opened(MetaTxn& txn, std::string_view sidecar_path, const SidecarSeen& seen,
                           const std::optional<Hash>& landed) {
  const std::string key = opened_key(sidecar_path);
  Parked parked(txn, sidecar_path);
  VANTREL_TRY(parked.read());
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, txn.get_config(key));
  const std::optional<SidecarSeen> over = row ? opened_over(*row) : std::nullopt;
  const bool head_here = over && over->same_file(seen);
  if (head_here && !(seen.row && *seen.row == *row)) return false;
  // Nothing is parked for the sidecar the head names: read only when the head names another.
  std::optional<std::string> parked_here;
  if (!head_here) {
    VANTREL_TRY_ASSIGN(parked_here, parked.of(seen));
  }
  // A state an open parked for this sidecar is taken in only by a landing that read it.
  if (parked_here && (!seen.parked || *seen.parked != *parked_here)) return false;
  if (!row && !parked_here) return true;
  const SidecarSeen next{true, landed, nullptr};
  VANTREL_TRY(park_replaced(parked, row, seen, next));
  VANTREL_TRY(parked.drop(seen, parked_here.has_value()));
  VANTREL_TRY(parked.drop(next, false));
  VANTREL_TRY(parked.write());
  // Any open that read the head before this landing now misses its compare-and-set.
  std::string tomb(kVersion);
  tomb += ' ';
  tomb += over_token(next);
  VANTREL_TRY(txn.set_config(key, tomb));
  return true;
}

}  // namespace vantrel::coedit::detail
