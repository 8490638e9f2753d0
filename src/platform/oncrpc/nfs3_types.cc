/*
 * Turns NFS version 3 attribute records to and from XDR: fattr3, post_op_attr and wcc_data are
 * encoded field by field in protocol order, and a sattr3 is decoded from its optional members and
 * two time settings.
 */
#include "platform/oncrpc/nfs3_types.h"

namespace vantrel::oncrpc {

namespace {

void encode_time(XdrEncoder& e, const NfsTime3& t) {
  e.u32(t.seconds);
  e.u32(t.nseconds);
}

// Reads the presence boolean and calls read only when it is true.
template <typename T, typename F>
std::optional<T> decode_optional(XdrDecoder& d, F read) {
  if (!d.boolean()) return std::nullopt;
  return read();
}

void decode_set_time(XdrDecoder& d, SetTime* how, NfsTime3* t) {
  const uint32_t h = d.u32();
  // A time_how above ClientTime (2) fails the decoder, leaving *how and *t untouched.
  if (h > static_cast<uint32_t>(SetTime::ClientTime)) {
    d.fail();
    return;
  }
  *how = static_cast<SetTime>(h);
  if (*how == SetTime::ClientTime) {
    t->seconds = d.u32();
    t->nseconds = d.u32();
  }
}

}  // namespace

// Writes 84 bytes: five 4-byte words, then two 8-byte sizes, two 4-byte rdev words, fsid and
// fileid at 8 bytes each, then three 8-byte times.
void encode_fattr3(XdrEncoder& e, const Fattr3& a) {
  e.u32(static_cast<uint32_t>(a.type));
  e.u32(a.mode);
  e.u32(a.nlink);
  e.u32(a.uid);
  e.u32(a.gid);
  e.u64(a.size);
  e.u64(a.used);
  e.u32(a.rdev_major);
  e.u32(a.rdev_minor);
  e.u64(a.fsid);
  e.u64(a.fileid);
  encode_time(e, a.atime);
  encode_time(e, a.mtime);
  encode_time(e, a.ctime);
}

void encode_post_op_attr(XdrEncoder& e, const std::optional<Fattr3>& a) {
  e.boolean(a.has_value());
  if (a) encode_fattr3(e, *a);
}

void encode_wcc(XdrEncoder& e, const std::optional<Fattr3>& after) {
  e.boolean(false);  // pre_op_attr: the framework does not read attributes before a change
  encode_post_op_attr(e, after);
}

Sattr3 decode_sattr3(XdrDecoder& d) {
  Sattr3 s;
  // Each member is a boolean followed by its value when true, in the order mode, uid, gid, size.
  s.mode = decode_optional<uint32_t>(d, [&] { return d.u32(); });
  s.uid = decode_optional<uint32_t>(d, [&] { return d.u32(); });
  s.gid = decode_optional<uint32_t>(d, [&] { return d.u32(); });
  s.size = decode_optional<uint64_t>(d, [&] { return d.u64(); });
  decode_set_time(d, &s.atime_how, &s.atime);
  decode_set_time(d, &s.mtime_how, &s.mtime);
  return s;
}

}  // namespace vantrel::oncrpc
