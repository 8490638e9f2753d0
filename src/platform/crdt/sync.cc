/*
 * Encodes and decodes the messages of a sync connection and the awareness updates they carry. Each
 * message starts with an outer var-uint code; sync messages add a sub-type of 0, 1 or 2, and any
 * outer code the reader does not know becomes a Custom message whose tag is that code. An
 * awareness update is a count followed by (client, clock, JSON state) entries.
 * check_awareness_update validates one in a single pass without building values, while
 * decode_awareness_update builds the entries and parses each state under a memory budget derived
 * from the update's size.
 */
#include "platform/crdt/sync.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "platform/crdt/any.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {

// The field order for each kind must match read_sync_message: SyncStep1, SyncStep2 and Update
// share one outer code and differ only in the sub-type 0, 1 or 2 that follows it.
void write_sync_message(Encoder& enc, const SyncMessage& m) {
  using K = SyncMessage::Kind;
  switch (m.kind) {
    case K::SyncStep1:
    case K::SyncStep2:
    case K::Update:
      enc.write_var_uint(kMessageSync);
      enc.write_var_uint(m.kind == K::SyncStep1 ? 0 : m.kind == K::SyncStep2 ? 1 : 2);
      enc.write_var_bytes(m.payload);
      break;
    case K::Awareness:
      enc.write_var_uint(kMessageAwareness);
      enc.write_var_bytes(m.payload);
      break;
    case K::Auth:
      enc.write_var_uint(kMessageAuth);
      enc.write_var_uint(m.tag);
      // Only tag 0 carries a reason. An absent reason is written as the empty string, so the
      // reader gets back an empty reason rather than none.
      if (m.tag == 0) enc.write_var_string(m.reason.value_or(""));
      break;
    case K::QueryAwareness:
      enc.write_var_uint(kMessageQueryAwareness);
      break;
    case K::Custom:
      // The tag itself is the outer code, with no code of its own before it.
      enc.write_var_uint(m.tag);
      enc.write_var_bytes(m.payload);
      break;
  }
}

Bytes encode_sync_message(const SyncMessage& m) {
  Encoder enc;
  write_sync_message(enc, m);
  return enc.take();
}

// Returns nullopt whenever any read failed, leaving the reason in dec.error(). On success the
// decoder stands at the first byte after the message, ready for the next one.
std::optional<SyncMessage> read_sync_message(Decoder& dec) {
  SyncMessage m;
  uint64_t outer = dec.read_var_uint();
  if (!dec.ok()) return std::nullopt;
  switch (outer) {
    case kMessageSync: {
      uint64_t sub = dec.read_var_uint();
      if (!dec.ok()) return std::nullopt;
      // A sync sub-type above 2 fails the whole read instead of falling back to Custom, as an
      // unknown outer code does.
      if (sub > 2) {
        dec.fail("unknown sync message type " + std::to_string(sub));
        return std::nullopt;
      }
      m.kind = sub == 0   ? SyncMessage::Kind::SyncStep1
               : sub == 1 ? SyncMessage::Kind::SyncStep2
                          : SyncMessage::Kind::Update;
      m.payload = dec.read_var_bytes();
      break;
    }
    case kMessageAwareness:
      m.kind = SyncMessage::Kind::Awareness;
      m.payload = dec.read_var_bytes();
      break;
    case kMessageAuth:
      m.kind = SyncMessage::Kind::Auth;
      m.tag = dec.read_var_uint();
      // The reason is read only when the tag itself was read and is 0, matching what the writer
      // emits.
      if (dec.ok() && m.tag == 0) m.reason = dec.read_var_string();
      break;
    case kMessageQueryAwareness:
      m.kind = SyncMessage::Kind::QueryAwareness;
      break;
    default:
      m.kind = SyncMessage::Kind::Custom;
      m.tag = outer;
      m.payload = dec.read_var_bytes();
      break;
  }
  // Catches a failure in the last read of each case, such as a payload length reaching past the
  // end of the data.
  if (!dec.ok()) return std::nullopt;
  return m;
}

// Reads messages back to back until the data ends. Empty input yields an empty list, and one bad
// message fails the whole batch with no messages returned.
Result<std::vector<SyncMessage>> decode_sync_messages(ByteView payload) {
  Decoder dec(payload);
  std::vector<SyncMessage> out;
  while (!dec.at_end()) {
    auto m = read_sync_message(dec);
    if (!m) return Status::error(dec.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Bytes encode_awareness_update(const std::vector<AwarenessEntry>& entries) {
  Encoder enc;
  enc.write_var_uint(entries.size());
  for (const auto& e : entries) {
    enc.write_var_uint(e.client);
    enc.write_var_uint(e.clock);
    enc.write_var_string(e.state_json);
  }
  return enc.take();
}

namespace {

std::string awareness_too_deep() {
  return "awareness state " + std::string(kJsonTooDeep);
}

// Fails `dec` unless `state` is JSON that every receiver parses: nested at most kMaxValueDepth
// deep and, parsed, within the decoder's memory budget (given back afterwards).
void check_state(Decoder& dec, std::string_view state) {
  // What parsing took is given back whether it succeeded or not, so states checked one after
  // another each get the whole remaining budget instead of being charged their sum.
  const uint64_t before = dec.budget().left();
  if (auto v = parse_json(state, &dec.budget()); !v.ok()) {
    dec.fail(v.message() == kJsonTooDeep ? awareness_too_deep()
             : v.message() == kOverBudget
                 ? "awareness state would take more than " + std::to_string(kUpdateMemoryFactor) +
                       " times the update's size in memory"
                 : std::string("awareness state is not JSON"));
  }
  dec.budget().refund(before - dec.budget().left());
}

// Whether `text` is one JSON value, as parse_json reads it, nested at most `limit` deep (else
// `*too_deep`), read in one pass that keeps only which containers are open: a state forwarded as
// it came is checked without building it.
bool json_text(std::string_view text, size_t limit, bool* too_deep) {
  if (!valid_utf8(text)) return false;
  std::vector<bool> open;  // true: an object
  size_t i = 0;
  const size_t n = text.size();
  auto ws = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  auto digits = [&] {
    const size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9')
      ++i;
    return i - from;
  };
  auto string = [&] {
    for (++i; i < n; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= n) return false;
      if (text[i] == 'u') {
        for (int k = 0; k < 4; ++k)
          if (++i >= n || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  };
  auto key = [&] {
    ws();
    if (i >= n || text[i] != '"' || !string()) return false;
    ws();
    return i < n && text[i++] == ':';
  };
  for (;;) {
    // A value.
    ws();
    if (i >= n) return false;
    const char c = text[i];
    if (c == '{' || c == '[') {
      // Depth counts every open container, empty ones included: with a limit of 2, "[[1]]" passes,
      // but "[[[]]]" is too deep because its third bracket finds two already open.
      if (open.size() == limit) return *too_deep = true, false;
      ++i;
      ws();
      // An empty container is a whole value at once. A non-empty one is pushed, and the loop goes
      // back to read its first element, after its first key when it is an object.
      if (i < n && text[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        open.push_back(c == '{');
        if (open.back() && !key()) return false;
        continue;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (text.substr(i, 4) == "true" || text.substr(i, 4) == "null") {
      i += 4;
    } else if (text.substr(i, 5) == "false") {
      i += 5;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') ++i;
      const size_t start = i;
      const size_t whole = digits();
      // Rejects a lone '-' and leading zeros: "0" and "-0.5" pass, "01" does not.
      if (whole == 0 || (text[start] == '0' && whole > 1)) return false;
      if (i < n && text[i] == '.' && (++i, digits() == 0)) return false;
      if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
      }
    } else {
      return false;
    }
    // What follows a whole value: the end, a comma, or the close of its container.
    for (;;) {
      ws();
      // Outside any container the value must end the text, so "1 2" fails here.
      if (open.empty()) return i == n;
      if (i < n && text[i] == ',') {
        ++i;
        if (open.back() && !key()) return false;
        break;
      }
      // Anything but a comma must close the innermost container with its matching bracket. Closing
      // completes a value of the parent, so the loop checks again what follows it.
      if (i >= n || text[i] != (open.back() ? '}' : ']')) return false;
      ++i;
      open.pop_back();
    }
  }
}

}  // namespace

// Checks the same states that decode_awareness_update parses, but reads each as a view and never
// builds it, so it needs no budget. Client and clock are read only to step past them.
Status check_awareness_update(ByteView bytes) {
  Decoder dec(bytes);
  const uint64_t n = dec.read_var_uint();
  // The loop stops at the first failed read, so a count larger than the entries present fails
  // without looping on.
  for (uint64_t i = 0; i < n && dec.ok(); ++i) {
    dec.read_var_uint();  // client
    dec.read_var_uint();  // clock
    const ByteView state = dec.read_var_bytes_view();
    bool too_deep = false;
    if (dec.ok() && !json_text({reinterpret_cast<const char*>(state.data()), state.size()},
                               kMaxValueDepth, &too_deep))
      dec.fail(too_deep ? awareness_too_deep() : std::string("awareness state is not JSON"));
  }
  if (!dec.ok()) return Status::error("bad awareness update: " + dec.error());
  return Status();
}

Result<std::vector<AwarenessEntry>> decode_awareness_update(ByteView bytes) {
  Decoder dec(bytes);
  // States are parsed only to check them, one at a time, under the same bound as an update.
  dec.set_memory_limit(update_memory_limit(bytes.size()));
  std::vector<AwarenessEntry> out;
  uint64_t n = dec.read_var_uint();
  for (uint64_t i = 0; i < n && dec.ok(); ++i) {
    AwarenessEntry e;
    e.client = dec.read_var_uint();
    e.clock = dec.read_var_uint();
    e.state_json = dec.read_var_string();
    if (dec.ok()) check_state(dec, e.state_json);
    // An entry is kept only if its state passed. Any failure discards the whole list, not just the
    // bad entry.
    if (dec.ok()) out.push_back(std::move(e));
  }
  if (!dec.ok()) return Status::error("bad awareness update: " + dec.error());
  return out;
}

}  // namespace vantrel::crdt
