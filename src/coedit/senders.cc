#include "coedit/senders.h"

namespace vantrel::coedit {

void Senders::tag(crdt::Update& update, const std::string& stamp) {
  auto [at, added] = tags_.try_emplace(stamp, static_cast<std::uint32_t>(stamps_.size() + 1));
  if (added) stamps_.push_back(stamp);
  const std::uint32_t tag = at->second;
  for (auto& [client, list] : update.structs)
    for (auto& s : list)
      s->sender = tag;
}

const std::string& Senders::stamp(std::uint32_t tag, const std::string& fallback) const {
  if (tag == 0 || tag > stamps_.size()) return fallback;
  return stamps_[tag - 1];
}

void Senders::settle(const crdt::Doc& doc) {
  if (doc.has_pending()) return;
  stamps_.clear();
  tags_.clear();
}

}  // namespace vantrel::coedit
