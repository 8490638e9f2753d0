#include "coedit/opened_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "coedit/sidecar.h"
#include "core/sidecar_names.h"
#include "core/text.h"
#include "versioning/refs.h"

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
  if (!senders.none()) {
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

namespace {

// The index's version; its head entry when the head holds no state (or none this build tagged).
constexpr std::string_view kIndexVersion = "2";
constexpr std::string_view kNoTag = "-";

// The working tree's position as a key part: branch names may hold anything a key may not.
std::string tag_of(const std::optional<std::string>& head) {
  return Hash::of(std::string_view(head.value_or(""))).to_hex().substr(0, 32);
}

Result<std::string> tag_now(MetaTxn& txn) {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> head, txn.get_ref(versioning::kHeadRef));
  return tag_of(head);
}

// The version and body a head holding a state names ("over/digest"); empty for one holding none.
std::string stamp_of(std::string_view head) {
  if (!sidecar::opened_row_holds_state(head)) return {};
  const std::vector<std::string_view> f = fields(head, 4);
  if (f.size() < 4) return {};
  std::string out(f[1]);
  out += '/';
  out += f[2];
  return out;
}

// The index as read: the head's entry and the parked rows' "over:tag", oldest first.
struct Index {
  std::string head{kNoTag};
  std::vector<std::string> parked;

  static Index parse(const std::optional<std::string>& row) {
    Index out;
    if (!row) return out;
    const std::vector<std::string_view> f = fields(*row, SIZE_MAX);
    // An index this build cannot read lists nothing: what it named stays unread.
    if (f.size() < 2 || f[0] != kIndexVersion) return out;
    out.head = std::string(f[1]);
    for (std::size_t i = 2; i < f.size(); ++i)
      if (!f[i].empty()) out.parked.emplace_back(f[i]);
    return out;
  }

  // The tag of a head holding a state: kNoTag when the index names another head.
  std::string head_tag(const std::optional<std::string>& row) const {
    if (!row) return std::string(kNoTag);
    const std::string stamp = stamp_of(*row);
    const std::size_t slash = head.find('/');
    if (stamp.empty() || slash == std::string::npos || head.substr(slash + 1) != stamp)
      return std::string(kNoTag);
    return head.substr(0, slash);
  }
};

std::string token_of(const SidecarSeen& over, std::string_view tag) {
  std::string out = over_token(over);
  out += ':';
  out += tag;
  return out;
}

// Which row an open over `seen` carries on from, given the head and index as they stand.
struct Carried {
  bool head = false;   // the head (when it names seen)
  std::string parked;  // else the parked row of this token, if any
  bool own = false;    // the row is of the open's own tag
  // What the open's own tag kept over other sidecars, joined in: the head, and the parked rows of
  // these tokens, oldest first. A sidecar of the working tree's position replaced by a merge leaves
  // them behind while documents of that position still hold what they kept.
  bool head_also = false;
  std::vector<std::string> also;
  bool joined = false;  // the state that replaces them holds them all
};

// A head of no tag this build wrote (a build before kept one row per path) is carried on, and
// replaced, by whichever open comes, as that build did.
Carried choose_over(const Index& index, const SidecarSeen& seen, const std::string& tag,
                    bool head_here, const std::string& head_tag) {
  Carried out;
  const bool head_mine = head_tag == tag || head_tag == kNoTag;
  if (head_here && head_tag == tag) {
    out.head = out.own = true;
    return out;
  }
  const std::string prefix = over_token(seen) + ":";
  const std::string own = prefix + tag;
  const std::string* newest = nullptr;
  for (const std::string& t : index.parked) {
    if (t == own) {
      out.parked = own;
      out.own = true;
      return out;
    }
    if (t.starts_with(prefix)) newest = &t;
  }
  if (head_here) {
    out.head = true;
    out.own = head_mine;
  } else if (newest) {
    out.parked = *newest;
  }
  return out;
}

Carried choose(const Index& index, const std::optional<std::string>& head, const SidecarSeen& seen,
               const std::string& tag) {
  const std::optional<SidecarSeen> head_over = head ? opened_over(*head) : std::nullopt;
  const bool head_here = head_over && head_over->same_file(seen);
  const std::string head_tag = index.head_tag(head);
  Carried out = choose_over(index, seen, tag, head_here, head_tag);
  out.head_also = head_over && !head_here && head_tag == tag;
  const std::string prefix = over_token(seen) + ":";
  const std::string suffix = ":" + tag;
  for (const std::string& t : index.parked)
    if (t.ends_with(suffix) && !t.starts_with(prefix)) out.also.push_back(t);
  return out;
}

// Whether the index may name a row of any tag beside the head: else no tag need be known.
bool anything_tagged(const Index& index) {
  return !index.parked.empty() || index.head != kNoTag;
}

}  // namespace

std::string parked_key(std::string_view sidecar_path, const SidecarSeen& over,
                       const std::optional<std::string>& head) {
  return opened_key(sidecar_path) + ":" + token_of(over, tag_of(head));
}

std::string parked_index_key(std::string_view sidecar_path) {
  return sidecar::opened_index_key(sidecar_path);
}

const std::string* carried_row(const SidecarSeen& seen) {
  if (seen.parked) return seen.parked.get();
  if (!seen.row) return nullptr;
  const std::optional<SidecarSeen> over = opened_over(*seen.row);
  return over && over->same_file(seen) ? seen.row.get() : nullptr;
}

Result<void> read_carried(const Fs& fs, std::string_view sidecar_path, SidecarSeen& seen) {
  seen.parked = nullptr;
  seen.borrowed = false;
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row,
                     fs.meta->get_config(parked_index_key(sidecar_path)));
  if (!row) return {};
  const Index index = Index::parse(row);
  // Nothing tagged: no choice to make, and no need to know the tag.
  if (!anything_tagged(index)) return {};
  VANTREL_TRY_ASSIGN(const std::optional<std::string> at, fs.meta->get_ref(versioning::kHeadRef));
  std::optional<std::string> head;
  if (seen.row) head = *seen.row;
  const Carried carried = choose(index, head, seen, tag_of(at));
  seen.borrowed = !carried.own && (carried.head || !carried.parked.empty());
  if (carried.head_also) seen.also.push_back(seen.row);
  for (const std::string& t : carried.also) {
    VANTREL_TRY_ASSIGN(std::optional<std::string> also,
                       fs.meta->get_config(opened_key(sidecar_path) + ":" + t));
    if (also) seen.also.push_back(std::make_shared<const std::string>(std::move(*also)));
  }
  if (carried.parked.empty()) return {};
  VANTREL_TRY_ASSIGN(std::optional<std::string> parked,
                     fs.meta->get_config(opened_key(sidecar_path) + ":" + carried.parked));
  if (parked) seen.parked = std::make_shared<const std::string>(std::move(*parked));
  return {};
}

Result<bool> any_kept(const Fs& fs, std::string_view sidecar_path, bool elsewhere,
                      const std::function<bool(std::span<const std::uint8_t>)>& each) {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row,
                     fs.meta->get_config(parked_index_key(sidecar_path)));
  if (!row) return false;
  const Index index = Index::parse(row);
  if (!anything_tagged(index)) return false;
  VANTREL_TRY_ASSIGN(const std::optional<std::string> at, fs.meta->get_ref(versioning::kHeadRef));
  const std::string tag = tag_of(at);
  auto other = [&](std::string_view of) { return of != kNoTag && (of != tag) == elsewhere; };
  auto holds = [&](const std::optional<std::string>& kept) {
    if (!kept) return false;
    const std::optional<OpenedRow> parsed = parse_opened(*kept);
    return parsed && parsed->digest && each(parsed->update.span());
  };
  const std::size_t slash = index.head.find('/');
  if (slash != std::string::npos && other(std::string_view(index.head).substr(0, slash))) {
    VANTREL_TRY_ASSIGN(const std::optional<std::string> head,
                       fs.meta->get_config(opened_key(sidecar_path)));
    if (index.head_tag(head) != kNoTag && holds(head)) return true;
  }
  for (const std::string& t : index.parked) {
    const std::size_t colon = t.find(':');
    if (colon == std::string::npos || !other(std::string_view(t).substr(colon + 1))) continue;
    VANTREL_TRY_ASSIGN(const std::optional<std::string> parked,
                       fs.meta->get_config(opened_key(sidecar_path) + ":" + t));
    if (holds(parked)) return true;
  }
  return false;
}

namespace {

// The rows parked beside one path's head, changed inside the transaction that changes the head.
class Parked {
 public:
  Parked(MetaTxn& txn, std::string_view sidecar_path, const ParkedBefore& before)
      : txn_(txn),
        sidecar_path_(sidecar_path),
        index_key_(parked_index_key(sidecar_path)),
        before_(before) {}

  Result<void> read() {
    VANTREL_TRY_ASSIGN(const std::optional<std::string> row, txn_.get_config(index_key_));
    index_ = Index::parse(row);
    return {};
  }
  const Index& index() const { return index_; }

  // The row parked under token, as it stands in this transaction.
  Result<std::optional<std::string>> of(const std::string& token) {
    return txn_.get_config(key_of(token));
  }

  // Parks a state the head held, under its version and tag; past the bound, write() makes room.
  Result<void> park(const std::string& row, const std::string& token) {
    std::erase(index_.parked, token);
    index_.parked.push_back(token);
    changed_ = true;
    parked_now_.emplace_back(token, row);
    return txn_.set_config(key_of(token), row);
  }

  // Drops the row parked under token, when listed: its state is carried on or was taken in.
  Result<void> drop(const std::string& token) {
    if (std::find(index_.parked.begin(), index_.parked.end(), token) == index_.parked.end())
      return {};
    std::erase(index_.parked, token);
    changed_ = true;
    return txn_.delete_config(key_of(token));
  }

  // Names the head's tag (kNoTag for a head with no state).
  void tag_head(std::string entry) {
    if (entry == index_.head) return;
    index_.head = std::move(entry);
    changed_ = true;
  }

  // Writes the index, once the head is left holding head_after (none: no state). Past the bound a
  // row goes: first one that another row left kept repeats byte for byte (branches taken to one
  // commit each keep a copy of the state they carried on, and any copy carries it on as well),
  // else the oldest no branch gives. Copies spending the bound, or a count alone, would drop the
  // one state a branch standing elsewhere kept, whose next open would then make its text again
  // under other ids.
  Result<void> write(const std::string* head_after) {
    if (!changed_) return {};
    if (index_.parked.size() > kParkedPerPath) VANTREL_TRY(make_room(head_after));
    if (index_.parked.empty() && index_.head == kNoTag) return txn_.delete_config(index_key_);
    std::string row(kIndexVersion);
    row += ' ';
    row += index_.head;
    for (const std::string& t : index_.parked) {
      row += ' ';
      row += t;
    }
    return txn_.set_config(index_key_, row);
  }

 private:
  std::string key_of(const std::string& token) const {
    return opened_key(sidecar_path_) + ":" + token;
  }

  Result<void> make_room(const std::string* head_after) {
    // A head replaced by a copy of itself (a branch keeping the state it carried on from another's
    // head) was parked just now: that row goes, with nothing read. Else the oldest repeated row.
    for (const auto& [token, row] : parked_now_) {
      if (index_.parked.size() <= kParkedPerPath) return {};
      if (!head_after || *head_after != row) continue;
      const auto at = std::find(index_.parked.begin(), index_.parked.end(), token);
      if (at == index_.parked.end()) continue;
      VANTREL_TRY(txn_.delete_config(key_of(token)));
      index_.parked.erase(at);
    }
    if (index_.parked.size() <= kParkedPerPath) return {};
    // A copy names the sidecar version of what it repeats: only rows of a version another row left
    // names are read (once, and only past the bound), so versions left one per branch cost none.
    auto over_of = [](std::string_view token) { return token.substr(0, token.find(':')); };
    std::optional<SidecarSeen> head_over;
    if (head_after) head_over = opened_over(*head_after);
    const std::string head_token = head_over ? over_token(*head_over) : std::string();
    std::vector<std::optional<std::string>> rows;
    std::vector<bool> read;
    for (const std::string& t : index_.parked) {
      const std::string_view over = over_of(t);
      const bool shared =
          over == head_token ||
          std::count_if(index_.parked.begin(), index_.parked.end(),
                        [&](const std::string& o) { return over_of(o) == over; }) > 1;
      std::optional<std::string> row;
      if (shared) {
        VANTREL_TRY_ASSIGN(row, txn_.get_config(key_of(t)));
      }
      rows.push_back(std::move(row));
      read.push_back(shared);
    }
    while (index_.parked.size() > kParkedPerPath) {
      auto repeated = [&](std::size_t i) {
        if (!read[i]) return false;
        if (!rows[i]) return true;  // listed and never written: nothing to keep
        if (head_after && *head_after == *rows[i]) return true;
        for (std::size_t j = 0; j < rows.size(); ++j)
          if (j != i && rows[j] && *rows[j] == *rows[i]) return true;
        return false;
      };
      std::size_t gone = 0;
      while (gone < rows.size() && !repeated(gone))
        ++gone;
      // Else the oldest row no branch can carry on from: a branch's own row may be the only
      // record of plain writes a document opened there holds. When every row left is a branch's,
      // they all stay: a branch keeps a row per sidecar it stood on and has not yet joined. A row
      // parked since the refs were read may be a branch's made since: it stays this time.
      if (gone == rows.size()) {
        gone = 0;
        while (gone < rows.size() && !before_.may_go(index_.parked[gone]))
          ++gone;
        if (gone == rows.size()) break;
      }
      VANTREL_TRY(txn_.delete_config(key_of(index_.parked[gone])));
      index_.parked.erase(index_.parked.begin() + static_cast<std::ptrdiff_t>(gone));
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(gone));
      read.erase(read.begin() + static_cast<std::ptrdiff_t>(gone));
    }
    return {};
  }

  MetaTxn& txn_;
  std::string_view sidecar_path_;
  std::string index_key_;
  Index index_;
  bool changed_ = false;
  // The rows this transaction parked, as given.
  std::vector<std::pair<std::string, std::string>> parked_now_;
  const ParkedBefore& before_;
};

// The row the transaction's head and index make an open over seen carry on from, when it is the
// one seen read (the head is checked by the caller); none when it changed since.
Result<std::optional<Carried>> carried_as_read(Parked& parked,
                                               const std::optional<std::string>& head,
                                               const SidecarSeen& seen, const std::string& tag) {
  Carried carried = choose(parked.index(), head, seen, tag);
  // The rows joined in are those read, in the order read.
  std::vector<std::shared_ptr<const std::string>> also;
  if (carried.head_also && head) also.push_back(std::make_shared<const std::string>(*head));
  for (const std::string& t : carried.also) {
    VANTREL_TRY_ASSIGN(std::optional<std::string> row, parked.of(t));
    if (row) also.push_back(std::make_shared<const std::string>(std::move(*row)));
  }
  SidecarSeen now;
  now.also = std::move(also);
  SidecarSeen read;
  read.also = seen.also;
  if (!(now == read)) return std::optional<Carried>();
  carried.joined = seen.joined;
  if (!carried.joined) carried.also.clear();
  if (carried.parked.empty()) {
    if (seen.parked) return std::optional<Carried>();
    return std::optional<Carried>(std::move(carried));
  }
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, parked.of(carried.parked));
  // A row the index lists and no key holds was read as none too: nothing is carried on.
  if (!row && !seen.parked) return std::optional<Carried>(std::move(carried));
  if (!row || !seen.parked || *seen.parked != *row) return std::optional<Carried>();
  return std::optional<Carried>(std::move(carried));
}

// The head being replaced, when it holds a state the replacement does not carry on under its own
// tag: it is parked under its version and tag.
Result<void> park_replaced(Parked& parked, const std::optional<std::string>& head,
                           const Carried& carried) {
  // Only the sidecar it names is read: the state, as long as the document, is moved as it is.
  if (!head || !sidecar::opened_row_holds_state(*head)) return {};
  if ((carried.head && carried.own) || (carried.head_also && carried.joined)) return {};
  const std::optional<SidecarSeen> over = opened_over(*head);
  if (!over) return {};
  return parked.park(*head, token_of(*over, parked.index().head_tag(head)));
}

}  // namespace

namespace {

Result<bool> keep_row(const Fs& fs, std::string_view sidecar_path, const SidecarSeen& seen,
                      const std::string& row, std::optional<Hash>* kept) {
  const std::string key = opened_key(sidecar_path);
  VANTREL_TRY_ASSIGN(const ParkedBefore before, parked_before(fs, sidecar_path));
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
  // The index, the head, then HEAD, as a landing takes them: two of them never wait on each other.
  Parked parked(*txn, sidecar_path, before);
  VANTREL_TRY(parked.read());
  std::optional<std::string_view> expected;
  if (seen.row) expected = *seen.row;
  VANTREL_TRY_ASSIGN(const bool set, txn->cas_config(key, expected, row));
  if (!set) return false;
  VANTREL_TRY_ASSIGN(const std::string tag, tag_now(*txn));
  // The head as read is the head replaced: the compare-and-set just confirmed it.
  std::optional<std::string> replaced;
  if (seen.row) replaced = *seen.row;
  VANTREL_TRY_ASSIGN(const std::optional<Carried> carried,
                     carried_as_read(parked, replaced, seen, tag));
  if (!carried) return false;
  // The row carried on goes before the head is parked: it makes room, rather than the oldest.
  if (carried->own && !carried->parked.empty()) VANTREL_TRY(parked.drop(carried->parked));
  for (const std::string& t : carried->also)
    VANTREL_TRY(parked.drop(t));
  VANTREL_TRY(park_replaced(parked, replaced, *carried));
  parked.tag_head(tag + "/" + stamp_of(row));
  VANTREL_TRY(parked.write(&row));
  VANTREL_TRY(txn->commit());
  if (kept) *kept = Hash::of(std::string_view(row));
  return true;
}

}  // namespace

Result<bool> keep_opened(const Fs& fs, std::string_view sidecar_path, const SidecarSeen& seen,
                         const Hash& digest, std::span<const std::uint8_t> update,
                         const HeldSenders& senders, std::optional<Hash>* kept) {
  return keep_row(fs, sidecar_path, seen, frame_opened(seen, digest, update, senders), kept);
}

Result<bool> keep_carried(const Fs& fs, std::string_view sidecar_path, const SidecarSeen& seen) {
  const std::string* row = carried_row(seen);
  // A row that does not read was not carried on: the open read the sidecar instead.
  if (!row) return true;
  const std::optional<OpenedRow> parsed = parse_opened(*row);
  if (!parsed || !parsed->digest) return true;
  // The very row: a document that took it in knows it by its hash, whichever position keeps it.
  return keep_row(fs, sidecar_path, seen, *row, nullptr);
}

bool ParkedBefore::may_go(std::string_view token) const {
  if (!listed.contains(std::string(token))) return false;
  const std::size_t colon = token.find(':');
  const std::string_view tag = colon == std::string_view::npos ? "" : token.substr(colon + 1);
  return !branches.contains(std::string(tag));
}

Result<ParkedBefore> parked_before(const Fs& fs, std::string_view sidecar_path) {
  ParkedBefore out;
  // The index before the refs: a branch whose tag a row listed now names was made before the row,
  // so the refs read next give it.
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row,
                     fs.meta->get_config(parked_index_key(sidecar_path)));
  const Index index = Index::parse(row);
  // A transaction passes the bound only by parking one row beside those listed: with fewer, the
  // refs (as many as the workspace has branches) are not worth reading.
  if (index.parked.size() < kParkedPerPath) return out;
  out.listed.insert(index.parked.begin(), index.parked.end());
  VANTREL_TRY_ASSIGN(const auto refs, fs.meta->list_refs());
  for (const auto& [name, value] : refs) {
    if (name == versioning::kHeadRef || name == versioning::kMergeHeadRef) continue;
    out.branches.insert(tag_of(std::string(versioning::kBranchPrefix) + name));
  }
  return out;
}

Result<bool> settle_opened(MetaTxn& txn, std::string_view sidecar_path, const SidecarSeen& seen,
                           const std::optional<Hash>& landed, const ParkedBefore& before) {
  const std::string key = opened_key(sidecar_path);
  Parked parked(txn, sidecar_path, before);
  VANTREL_TRY(parked.read());
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, txn.get_config(key));
  const std::optional<SidecarSeen> over = row ? opened_over(*row) : std::nullopt;
  const bool head_here = over && over->same_file(seen);
  if (head_here && !(seen.row && *seen.row == *row)) return false;
  if (!row && parked.index().parked.empty()) return true;
  VANTREL_TRY_ASSIGN(const std::string tag, tag_now(txn));
  // A state an open kept over this sidecar is taken in only by a landing that read it.
  VANTREL_TRY_ASSIGN(const std::optional<Carried> carried, carried_as_read(parked, row, seen, tag));
  if (!carried) return false;
  const SidecarSeen next{true, landed, nullptr};
  // The rows that go make room before the head is parked, rather than the oldest.
  if (carried->own && !carried->parked.empty()) VANTREL_TRY(parked.drop(carried->parked));
  for (const std::string& t : carried->also)
    VANTREL_TRY(parked.drop(t));
  // What this tag kept over the landed version before is behind what lands now, the head too.
  const std::string behind = token_of(next, tag);
  VANTREL_TRY(parked.drop(behind));
  const std::optional<SidecarSeen> head_over = row ? opened_over(*row) : std::nullopt;
  if (!head_over || token_of(*head_over, parked.index().head_tag(row)) != behind)
    VANTREL_TRY(park_replaced(parked, row, *carried));
  parked.tag_head(std::string(kNoTag));
  VANTREL_TRY(parked.write(nullptr));
  if (!row && carried->parked.empty()) return true;
  // Any open that read the head before this landing now misses its compare-and-set.
  std::string tomb(kVersion);
  tomb += ' ';
  tomb += over_token(next);
  VANTREL_TRY(txn.set_config(key, tomb));
  return true;
}

}  // namespace vantrel::coedit::detail
