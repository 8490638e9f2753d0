#include "coedit/sidecar.h"

#include <algorithm>

#include "core/sidecar_names.h"
#include "core/text.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

namespace {

Hash digest_at(std::span<const std::uint8_t> bytes) {
  return Hash(bytes.first<Hash::kSize>());
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Held senders at the front of some bytes, read without keeping anything: how many bytes they
// take, how many stamps, ranges and held deletion ranges they hold, and whether they have the
// writer's form (every stamp named by a range, in order of first use).
struct HeldShape {
  std::size_t extent = 0;
  std::uint64_t stamps = 0;
  std::uint64_t ranges = 0;
  std::uint64_t deletions = 0;
  bool groups = false;     // the held deletions' group count is there (0 only before what is owed)
  std::uint64_t owed = 0;  // clients and deletion ranges owed to the relay
  bool writers_form = false;
};

// None when they are malformed. `to_the_end`: the bytes end with them, and what follows the
// ranges are the held deletions (none when nothing follows), and what follows those is what was
// owed to the relay (none when nothing follows).
std::optional<HeldShape> held_shape(std::span<const std::uint8_t> bytes, bool to_the_end) {
  crdt::Decoder dec(bytes);
  HeldShape out;
  out.stamps = dec.read_var_uint();
  // Every entry takes at least one byte, so a count past what is left is malformed.
  if (!dec.ok() || out.stamps > dec.remaining()) return std::nullopt;
  for (std::uint64_t i = 0; i < out.stamps && dec.ok(); ++i)
    (void)dec.read_var_bytes_view();
  std::uint64_t named = 0;
  bool in_order = true;
  const auto ranges = [&](std::uint64_t& count) {
    count = dec.read_var_uint();
    if (!dec.ok() || count > dec.remaining()) return false;
    for (std::uint64_t i = 0; i < count && dec.ok(); ++i) {
      (void)dec.read_var_uint();
      (void)dec.read_var_uint();
      const std::uint64_t len = dec.read_var_uint();
      const std::uint64_t stamp = dec.read_var_uint();
      if (!dec.ok() || len == 0 || stamp >= out.stamps) return false;
      in_order = in_order && stamp <= named;
      if (stamp == named) ++named;
    }
    return dec.ok();
  };
  if (!ranges(out.ranges)) return std::nullopt;
  // The held deletions, in groups of one stamp and one client. The writer leaves them out when
  // there are none, and writes no empty group.
  std::uint64_t groups = 0;
  if (to_the_end && dec.remaining() > 0) {
    out.groups = true;
    groups = dec.read_var_uint();
    // No held deletions are written as 0 groups only when what is owed follows.
    if (!dec.ok() || (groups == 0 && dec.remaining() == 0) || groups > dec.remaining())
      return std::nullopt;
    for (std::uint64_t g = 0; g < groups && dec.ok(); ++g) {
      const std::uint64_t stamp = dec.read_var_uint();
      (void)dec.read_var_uint();
      const std::uint64_t count = dec.read_var_uint();
      if (!dec.ok() || stamp >= out.stamps || count == 0 || count > dec.remaining())
        return std::nullopt;
      in_order = in_order && stamp <= named;
      if (stamp == named) ++named;
      for (std::uint64_t i = 0; i < count && dec.ok(); ++i) {
        (void)dec.read_var_uint();
        if (dec.read_var_uint() == 0) return std::nullopt;
      }
      out.deletions += count;
    }
    if (!dec.ok()) return std::nullopt;
  }
  // What was owed to the relay: clients with their first clock, clients with their deletion
  // ranges, then spans of clients owed whole. The writer leaves it out when nothing is owed and no
  // deletion is held, writes it empty (three zeros) after held deletions, and writes no empty
  // list.
  if (to_the_end && dec.remaining() > 0) {
    const std::uint64_t clients = dec.read_var_uint();
    if (!dec.ok() || clients > dec.remaining()) return std::nullopt;
    for (std::uint64_t i = 0; i < clients && dec.ok(); ++i) {
      (void)dec.read_var_uint();
      (void)dec.read_var_uint();
    }
    const std::uint64_t deleting = dec.read_var_uint();
    if (!dec.ok() || deleting > dec.remaining()) return std::nullopt;
    out.owed = clients;
    for (std::uint64_t g = 0; g < deleting && dec.ok(); ++g) {
      (void)dec.read_var_uint();
      const std::uint64_t count = dec.read_var_uint();
      if (!dec.ok() || count == 0 || count > dec.remaining()) return std::nullopt;
      for (std::uint64_t i = 0; i < count && dec.ok(); ++i) {
        (void)dec.read_var_uint();
        if (dec.read_var_uint() == 0) return std::nullopt;
      }
      // A client's list costs a map entry besides its ranges.
      out.owed += 4 + count;
    }
    const std::uint64_t spans = dec.read_var_uint();
    if (!dec.ok() || spans > dec.remaining() || (clients + deleting + spans == 0 && groups == 0))
      return std::nullopt;
    for (std::uint64_t i = 0; i < spans && dec.ok(); ++i) {
      (void)dec.read_var_uint();
      (void)dec.read_var_uint();
    }
    out.owed += spans;
    if (!dec.ok()) return std::nullopt;
  }
  out.extent = dec.position();
  out.writers_form = in_order && named == out.stamps;
  return out;
}

// The sidecar's held section (version 3 or 4) and its update after it; none when malformed.
std::optional<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> split_held(
    std::span<const std::uint8_t> rest) {
  const std::optional<HeldShape> shape = held_shape(rest, false);
  if (!shape) return std::nullopt;
  return std::pair{rest.first(shape->extent), rest.subspan(shape->extent)};
}

}  // namespace

std::string coedit_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::flat_name(path);
}

std::string coedit_tree_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::tree_name(path);
}

std::string coedit_held_path(std::string_view sidecar_path) {
  const std::size_t slash = sidecar_path.rfind('/');
  return std::string(sidecar_path.substr(0, slash + 1)) +
         sidecar::held_name(sidecar_path.substr(slash + 1));
}

std::optional<FlatSidecar> parse_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 1 + Hash::kSize) return std::nullopt;
  const Hash digest = digest_at(bytes.subspan(1));
  const std::span<const std::uint8_t> rest = bytes.subspan(1 + Hash::kSize);
  if (bytes[0] == kFlatSidecarVersion) return FlatSidecar{digest, rest, {}};
  if (bytes[0] != kFlatSendersSidecarVersion) return std::nullopt;
  const auto split = split_held(rest);
  if (!split) return std::nullopt;
  return FlatSidecar{digest, split->second, split->first};
}

std::optional<TreeSidecar> parse_tree_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  if (bytes[0] != kTreeSidecarVersion && bytes[0] != kTreeSendersSidecarVersion)
    return std::nullopt;
  const std::size_t n = bytes[1];
  if (bytes.size() - 2 < n) return std::nullopt;
  const std::string_view root(reinterpret_cast<const char*>(bytes.data() + 2), n);
  if (!text::valid_utf8(root)) return std::nullopt;
  if (bytes.size() - 2 - n < Hash::kSize) return std::nullopt;
  const Hash digest = digest_at(bytes.subspan(2 + n));
  const std::span<const std::uint8_t> rest = bytes.subspan(2 + n + Hash::kSize);
  if (bytes[0] == kTreeSidecarVersion) return TreeSidecar{root, digest, rest, {}};
  const auto split = split_held(rest);
  if (!split) return std::nullopt;
  return TreeSidecar{root, digest, split->second, split->first};
}

std::string frame_sidecar(std::string_view body, std::span<const std::uint8_t> update) {
  std::string out;
  out.reserve(1 + Hash::kSize + update.size());
  out.push_back(static_cast<char>(kFlatSidecarVersion));
  append(out, Hash::of(body).bytes());
  append(out, update);
  return out;
}

Result<std::string> frame_tree_sidecar(std::string_view root, std::string_view body,
                                       std::span<const std::uint8_t> update) {
  return frame_tree_sidecar_digest(root, Hash::of(body), update);
}

Result<std::string> frame_tree_sidecar_digest(std::string_view root, const Hash& digest,
                                              std::span<const std::uint8_t> update) {
  if (root.size() > 255) {
    return VantrelError::InvalidArgument("co-edit tree root name must be at most 255 bytes");
  }
  std::string out;
  out.reserve(2 + root.size() + Hash::kSize + update.size());
  out.push_back(static_cast<char>(kTreeSidecarVersion));
  out.push_back(static_cast<char>(root.size()));
  out.append(root);
  append(out, digest.bytes());
  append(out, update);
  return out;
}

std::string encode_held(const HeldSenders& senders) {
  crdt::Encoder enc;
  enc.write_var_uint(senders.stamps.size());
  for (const std::string& stamp : senders.stamps)
    enc.write_var_string(stamp);
  enc.write_var_uint(senders.ranges.size());
  const auto ranges = [&](const std::vector<HeldRange>& list) {
    for (const HeldRange& r : list) {
      enc.write_var_uint(r.client);
      enc.write_var_uint(r.clock);
      enc.write_var_uint(r.len);
      enc.write_var_uint(r.stamp);
    }
  };
  ranges(senders.ranges);
  // Held deletions follow only when there are some or something is owed (the bytes stay those of
  // a state without), in groups of one stamp and one client.
  if (senders.deletions.empty() && !senders.owed.empty()) enc.write_var_uint(0);
  if (!senders.deletions.empty()) {
    const auto same = [](const HeldRange& a, const HeldRange& b) {
      return a.stamp == b.stamp && a.client == b.client;
    };
    std::uint64_t groups = 0;
    for (std::size_t i = 0; i < senders.deletions.size(); ++i)
      groups += i == 0 || !same(senders.deletions[i - 1], senders.deletions[i]);
    enc.write_var_uint(groups);
    for (std::size_t i = 0; i < senders.deletions.size();) {
      std::size_t end = i + 1;
      while (end < senders.deletions.size() && same(senders.deletions[i], senders.deletions[end]))
        ++end;
      enc.write_var_uint(senders.deletions[i].stamp);
      enc.write_var_uint(senders.deletions[i].client);
      enc.write_var_uint(end - i);
      for (; i < end; ++i) {
        enc.write_var_uint(senders.deletions[i].clock);
        enc.write_var_uint(senders.deletions[i].len);
      }
    }
  }
  // After held deletions what is owed always follows, empty when nothing is: their ranges are
  // spans, and a reader that ends the section with them (taking them as exact ranges) must refuse
  // it rather than read a span against a joined state.
  if (!senders.owed.empty() || !senders.deletions.empty()) {
    enc.write_var_uint(senders.owed.from.size());
    for (const auto& [client, clock] : senders.owed.from) {
      enc.write_var_uint(client);
      enc.write_var_uint(clock);
    }
    enc.write_var_uint(senders.owed.deleted.size());
    for (const auto& [client, owed] : senders.owed.deleted) {
      enc.write_var_uint(client);
      enc.write_var_uint(owed.size());
      for (const crdt::DeleteRange& r : owed) {
        enc.write_var_uint(r.clock);
        enc.write_var_uint(r.len);
      }
    }
    enc.write_var_uint(senders.owed.whole.size());
    for (const auto& [first, last] : senders.owed.whole) {
      enc.write_var_uint(first);
      enc.write_var_uint(last - first);
    }
  }
  const crdt::Bytes& bytes = enc.bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string frame_held(std::span<const std::uint8_t> sidecar, const HeldSenders& senders) {
  std::string out(1, static_cast<char>(kHeldFileVersion));
  append(out, Hash::of(sidecar).bytes());
  out += encode_held(senders);
  return out;
}

std::optional<std::span<const std::uint8_t>> parse_held(std::span<const std::uint8_t> held_file,
                                                        std::span<const std::uint8_t> sidecar) {
  if (held_file.size() < 1 + Hash::kSize || held_file[0] != kHeldFileVersion) return std::nullopt;
  if (digest_at(held_file.subspan(1)) != Hash::of(sidecar)) return std::nullopt;
  return held_file.subspan(1 + Hash::kSize);
}

std::optional<HeldSenders> decode_held(std::span<const std::uint8_t> section) {
  // The shape is judged before anything is kept: bytes that are not the writer's form (a stamp
  // no range names costs memory its bytes do not pay for) allocate nothing.
  const std::optional<HeldShape> shape = held_shape(section, true);
  if (!shape || !shape->writers_form || shape->extent != section.size() ||
      shape->stamps > UINT32_MAX) {
    return std::nullopt;
  }
  crdt::Decoder dec(section);
  dec.set_memory_limit(std::min(kHeldMemoryFactor * section.size() + kHeldMemoryAllowance,
                                crdt::stored_state_memory_limit(section.size())));
  if (!dec.charge(shape->stamps * sizeof(std::string) +
                  (shape->ranges + shape->deletions + shape->owed) * sizeof(HeldRange)))
    return std::nullopt;
  HeldSenders out;
  out.stamps.reserve(shape->stamps);
  out.ranges.reserve(shape->ranges);
  out.deletions.reserve(shape->deletions);
  (void)dec.read_var_uint();
  for (std::uint64_t i = 0; i < shape->stamps && dec.ok(); ++i) {
    std::string stamp = dec.read_var_string();
    if (!dec.charge(crdt::heap_bytes(stamp))) return std::nullopt;
    out.stamps.push_back(std::move(stamp));
  }
  const auto ranges = [&](std::uint64_t count, std::vector<HeldRange>& into) {
    (void)dec.read_var_uint();
    for (std::uint64_t i = 0; i < count && dec.ok(); ++i) {
      HeldRange r;
      r.client = dec.read_var_uint();
      r.clock = dec.read_var_uint();
      r.len = dec.read_var_uint();
      r.stamp = static_cast<std::uint32_t>(dec.read_var_uint());
      into.push_back(r);
    }
  };
  ranges(shape->ranges, out.ranges);
  if (shape->groups) {
    const std::uint64_t groups = dec.read_var_uint();
    for (std::uint64_t g = 0; g < groups && dec.ok(); ++g) {
      const auto stamp = static_cast<std::uint32_t>(dec.read_var_uint());
      const std::uint64_t client = dec.read_var_uint();
      const std::uint64_t count = dec.read_var_uint();
      for (std::uint64_t i = 0; i < count && dec.ok(); ++i) {
        const std::uint64_t clock = dec.read_var_uint();
        out.deletions.push_back({client, clock, dec.read_var_uint(), stamp});
      }
    }
  }
  if (dec.ok() && !dec.at_end()) {
    for (std::uint64_t i = dec.read_var_uint(); i > 0 && dec.ok(); --i) {
      const std::uint64_t client = dec.read_var_uint();
      const std::uint64_t clock = dec.read_var_uint();
      auto [at, added] = out.owed.from.try_emplace(client, clock);
      if (!added) at->second = std::min(at->second, clock);
    }
    for (std::uint64_t g = dec.read_var_uint(); g > 0 && dec.ok(); --g) {
      std::vector<crdt::DeleteRange>& owed = out.owed.deleted[dec.read_var_uint()];
      for (std::uint64_t i = dec.read_var_uint(); i > 0 && dec.ok(); --i) {
        const std::uint64_t clock = dec.read_var_uint();
        owed.push_back({clock, dec.read_var_uint()});
      }
    }
    for (std::uint64_t i = dec.read_var_uint(); i > 0 && dec.ok(); --i) {
      const std::uint64_t first = dec.read_var_uint();
      const std::uint64_t more = dec.read_var_uint();
      if (more > UINT64_MAX - first) return std::nullopt;
      out.owed.whole.emplace_back(first, first + more);
    }
  }
  if (!dec.ok()) return std::nullopt;
  return out;
}

}  // namespace vantrel::coedit
