// NFS version 3 (RFC 1813): the 22 procedures, decoded, sent to the NfsFilesystem or answered by
// the server itself, and encoded. Every procedure decodes all of its arguments before it calls
// the filesystem, so malformed arguments (GARBAGE_ARGS) never have an effect.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/oncrpc/service.h"

namespace vantrel::oncrpc {

namespace {

// Serves the NFS version 3 procedures: each one reads its XDR arguments from the decoder, turns
// file handles into FileIds with the state's handle generation, calls the NfsFilesystem where the
// procedure is offered, and writes the NFS status and reply body to the encoder. nfs3_call builds
// an Nfs3 for one call only, and call() picks one member per procedure number; REMOVE and RMDIR
// share a member, as do READDIR and READDIRPLUS, chosen by a flag. Malformed arguments return
// GarbageArgs with nothing encoded; every other outcome returns Success, with the NFS status
// carried as the first word of the body. Write and commit verifiers come from the state's fixed
// verifier mixed with the filesystem's epoch.
enum Proc : uint32_t {
  kNull = 0,
  kGetattr = 1,
  kSetattr = 2,
  kLookup = 3,
  kAccess = 4,
  kReadlink = 5,
  kRead = 6,
  kWrite = 7,
  kCreate = 8,
  kMkdir = 9,
  kSymlink = 10,
  kMknod = 11,
  kRemove = 12,
  kRmdir = 13,
  kRename = 14,
  kLink = 15,
  kReaddir = 16,
  kReaddirplus = 17,
  kFsstat = 18,
  kFsinfo = 19,
  kPathconf = 20,
  kCommit = 21,
};

// ACCESS3 bits.
constexpr uint32_t kAccessRead = 0x01;
constexpr uint32_t kAccessLookup = 0x02;
constexpr uint32_t kAccessModify = 0x04;
constexpr uint32_t kAccessExtend = 0x08;
constexpr uint32_t kAccessDelete = 0x10;
constexpr uint32_t kAccessExecute = 0x20;

// stable_how values: WRITE rejects anything above kFileSync, and only kUnstable asks the
// filesystem for an unstable write.
constexpr uint32_t kUnstable = 0;  // stable_how
constexpr uint32_t kFileSync = 2;
// createmode3 values; GUARDED (1) has no constant and reaches fs_.create through the how <
// kCreateExclusive branch.
constexpr uint32_t kCreateUnchecked = 0;
constexpr uint32_t kCreateExclusive = 2;

// FSINFO properties.
constexpr uint32_t kFsfSymlink = 0x02;
constexpr uint32_t kFsfHomogeneous = 0x08;

// Encoded sizes used to budget directory replies: status, post_op_attr with attributes, cookie
// verifier, end-of-list marker and eof flag.
constexpr size_t kDirReplyFixed = 4 + 4 + kFattr3Size + 8 + 4 + 4;
// entry3 without its name bytes: value_follows, fileid, name length, cookie.
constexpr size_t kEntryFixed = 4 + 8 + 4 + 8;
// entryplus3 adds post_op_attr and post_op_fh3 with our 16-byte handles.
constexpr size_t kEntryPlusFixed = kEntryFixed + 4 + kFattr3Size + 4 + 4 + 16;
// The directory-information part of an entry that READDIRPLUS's dircount limits.
constexpr size_t kDirInfoFixed = 8 + 4 + 8;
// Caps the entries asked of the filesystem however large maxcount is.
constexpr size_t kMaxDirEntries = 4096;

struct DirOp {
  ByteView dir;
  std::string_view name;
};

// Holds references to one call's state, filesystem, argument decoder and reply encoder; it owns
// none of them.
class Nfs3 {
 public:
  // Dereferences s.fs, so the state must carry a filesystem.
  Nfs3(ServiceState& s, XdrDecoder& args, XdrEncoder& out)
      : s_(s), fs_(*s.fs), in_(args), out_(out) {}

  AcceptStat call(uint32_t proc);

 private:
  // Reads a variable-length opaque of at most kMaxFileHandle bytes.
  ByteView fh() { return in_.opaque(kMaxFileHandle); }
  // The name is bounded only by UINT32_MAX while decoding, so an overlong name decodes and is
  // answered NAMETOOLONG by check_dirop rather than GARBAGE_ARGS.
  DirOp dirop() {
    DirOp op;
    op.dir = fh();
    op.name = in_.string(UINT32_MAX);
    return op;
  }
  NfsResult<FileId> id_of(ByteView handle) { return decode_handle(s_.handle_generation, handle); }
  // The attributes of a decoded handle, or the handle's own failure.
  NfsResult<Fattr3> attrs_of(const NfsResult<FileId>& id) {
    return id.ok() ? fs_.getattr(id.value()) : NfsResult<Fattr3>(id.status());
  }
  // Drops any getattr failure, for optional attributes in a reply whose status is already decided.
  std::optional<Fattr3> attrs(FileId id) {
    NfsResult<Fattr3> a = fs_.getattr(id);
    if (!a.ok()) return std::nullopt;
    return a.value();
  }
  // Writes the nfsstat3 word that opens every reply body.
  void status(NfsStat3 st) { out_.u32(static_cast<uint32_t>(st)); }
  void handle(FileId id) { out_.opaque(encode_handle(s_.handle_generation, id)); }
  // Only an exact ReadOnly capability counts as read-only.
  bool read_only() { return fs_.capabilities() == Capabilities::ReadOnly; }
  // The server's verifier, changed by the filesystem's epoch when it lost kept writes: the
  // current one, or the one of the epoch given.
  std::array<uint8_t, 8> verifier(std::optional<uint64_t> at = std::nullopt) {
    // XORs byte i of the verifier with byte i of the epoch, lowest byte first: epoch 0 leaves the
    // state's verifier as it is, and epoch 1 flips the lowest bit of v[0]. A new epoch therefore
    // gives a new verifier.
    std::array<uint8_t, 8> v = s_.write_verifier;
    const uint64_t epoch = at ? *at : fs_.verifier_epoch();
    for (size_t i = 0; i < v.size(); ++i)
      v[i] ^= static_cast<uint8_t>(epoch >> (8 * i));
    return v;
  }

  // Checks a handle and a name for the procedures that name an entry; Ok or the failure.
  NfsStat3 check_dirop(const DirOp& op, FileId* dir, size_t max_name = kMaxNameBytes) {
    NfsResult<FileId> d = id_of(op.dir);
    if (!d.ok()) return d.status();
    *dir = d.value();
    if (op.name.size() > max_name) return NfsStat3::NameTooLong;
    return NfsStat3::Ok;
  }

  AcceptStat getattr();
  AcceptStat setattr();
  AcceptStat lookup();
  AcceptStat access();
  AcceptStat readlink();
  AcceptStat read();
  AcceptStat write();
  AcceptStat create();
  AcceptStat mkdir();
  AcceptStat symlink();
  AcceptStat mknod();
  AcceptStat remove(bool directory);
  AcceptStat rename();
  AcceptStat link();
  AcceptStat readdir(bool plus);
  AcceptStat fsstat();
  AcceptStat fsinfo();
  AcceptStat pathconf();
  AcceptStat commit();
  // The common reply of CREATE, MKDIR and SYMLINK.
  void created(const NfsResult<CreateResult>& r, FileId dir);

  ServiceState& s_;
  NfsFilesystem& fs_;
  XdrDecoder& in_;
  XdrEncoder& out_;
};

// NULL answers Success with an empty body; any number above 21 is PROC_UNAVAIL.
AcceptStat Nfs3::call(uint32_t proc) {
  switch (proc) {
    case kNull:
      return AcceptStat::Success;
    case kGetattr:
      return getattr();
    case kSetattr:
      return setattr();
    case kLookup:
      return lookup();
    case kAccess:
      return access();
    case kReadlink:
      return readlink();
    case kRead:
      return read();
    case kWrite:
      return write();
    case kCreate:
      return create();
    case kMkdir:
      return mkdir();
    case kSymlink:
      return symlink();
    case kMknod:
      return mknod();
    case kRemove:
      return remove(false);
    case kRmdir:
      return remove(true);
    case kRename:
      return rename();
    case kLink:
      return link();
    case kReaddir:
      return readdir(false);
    case kReaddirplus:
      return readdir(true);
    case kFsstat:
      return fsstat();
    case kFsinfo:
      return fsinfo();
    case kPathconf:
      return pathconf();
    case kCommit:
      return commit();
    default:
      return AcceptStat::ProcUnavail;
  }
}

AcceptStat Nfs3::getattr() {
  const ByteView h = fh();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<Fattr3> a = attrs_of(id);
  status(a.status());
  if (a.ok()) encode_fattr3(out_, a.value());
  return AcceptStat::Success;
}

AcceptStat Nfs3::setattr() {
  const ByteView h = fh();
  const Sattr3 attr = decode_sattr3(in_);
  std::optional<NfsTime3> guard;
  // sattrguard3: a boolean, then ctime as seconds and nanoseconds when it is true.
  if (in_.boolean()) guard = NfsTime3{in_.u32(), in_.u32()};
  if (!in_.ok()) return AcceptStat::GarbageArgs;

  NfsResult<FileId> id = id_of(h);
  // A bad handle gives a wcc_data with no attributes at all.
  if (!id.ok()) {
    status(id.status());
    encode_wcc(out_, std::nullopt);
    return AcceptStat::Success;
  }
  // Read-only is checked before the guard, so a mismatched guard on a read-only filesystem still
  // answers ROFS.
  if (read_only()) {
    status(NfsStat3::RoFs);
    encode_wcc(out_, attrs(id.value()));
    return AcceptStat::Success;
  }
  if (guard) {
    // The change only applies when the client's idea of ctime is still right.
    NfsResult<Fattr3> now = fs_.getattr(id.value());
    // The guard must equal the current ctime exactly; a mismatch answers NOT_SYNC with the current
    // attributes, and a failing getattr answers its own status.
    if (!now.ok() || now.value().ctime != *guard) {
      status(now.ok() ? NfsStat3::NotSync : now.status());
      encode_wcc(out_, now.ok() ? std::optional<Fattr3>(now.value()) : std::nullopt);
      return AcceptStat::Success;
    }
  }
  NfsResult<Fattr3> r = fs_.setattr(id.value(), attr);
  status(r.status());
  // On failure the attributes are fetched again so the client still sees the object's state.
  encode_wcc(out_, r.ok() ? std::optional<Fattr3>(r.value()) : attrs(id.value()));
  return AcceptStat::Success;
}

AcceptStat Nfs3::lookup() {
  const DirOp op = dirop();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  FileId dir = 0;
  NfsStat3 st = check_dirop(op, &dir);
  using Found = NfsFilesystem::Found;
  // A failed check becomes the result's status without calling the filesystem.
  NfsResult<Found> found =
      st == NfsStat3::Ok ? fs_.lookup_with_attributes(dir, op.name) : NfsResult<Found>(st);
  status(found.status());
  if (found.ok()) {
    handle(found.value().id);
    encode_post_op_attr(out_, found.value().attr);
  }
  // Directory attributes are always sent as absent, in the success and the failure reply alike.
  encode_post_op_attr(out_, std::nullopt);  // dir_attributes
  return AcceptStat::Success;
}

AcceptStat Nfs3::access() {
  const ByteView h = fh();
  const uint32_t wanted = in_.u32();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<Fattr3> a = attrs_of(id);
  status(a.status());
  encode_post_op_attr(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  if (a.ok()) {
    // The filesystem decides nothing by caller: every operation it offers is allowed to all.
    uint32_t allowed = kAccessRead | kAccessLookup | kAccessModify | kAccessExtend | kAccessDelete |
                       kAccessExecute;
    // Clears MODIFY, EXTEND and DELETE, leaving READ, LOOKUP and EXECUTE.
    if (read_only()) allowed &= ~(kAccessModify | kAccessExtend | kAccessDelete);
    // Only requested bits that are allowed are returned: asking for 0x3F on a read-only filesystem
    // gives 0x23, and bits above 0x20 are always dropped.
    out_.u32(wanted & allowed);
  }
  return AcceptStat::Success;
}

AcceptStat Nfs3::readlink() {
  const ByteView h = fh();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<std::string> r =
      id.ok() ? fs_.readlink(id.value()) : NfsResult<std::string>(id.status());
  status(r.status());
  // Attributes go out whenever the handle decoded, even if readlink failed.
  encode_post_op_attr(out_, id.ok() ? attrs(id.value()) : std::nullopt);
  if (r.ok()) out_.string(r.value());
  return AcceptStat::Success;
}

AcceptStat Nfs3::read() {
  const ByteView h = fh();
  const uint64_t offset = in_.u64();
  // The request is clamped to kReadMax before the filesystem sees it.
  const uint32_t count = std::min(in_.u32(), kReadMax);
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<ReadResult> r =
      id.ok() ? fs_.read(id.value(), offset, count) : NfsResult<ReadResult>(id.status());
  status(r.status());
  encode_post_op_attr(out_, id.ok() ? attrs(id.value()) : std::nullopt);
  if (r.ok()) {
    ReadResult& rr = r.value();
    // Data longer than asked is trimmed to count, and eof is cleared because bytes past the trim
    // were not sent.
    if (rr.data.size() > count) {
      rr.data.resize(count);
      rr.eof = false;
    }
    out_.u32(static_cast<uint32_t>(rr.data.size()));
    out_.boolean(rr.eof);
    out_.opaque(rr.data);
  }
  return AcceptStat::Success;
}

AcceptStat Nfs3::write() {
  const ByteView h = fh();
  const uint64_t offset = in_.u64();
  const uint32_t count = in_.u32();
  const uint32_t stable = in_.u32();
  const ByteView data = in_.opaque(UINT32_MAX);
  // A count larger than the data sent, or a stable value above FILE_SYNC such as 3, is
  // GARBAGE_ARGS.
  if (!in_.ok() || stable > kFileSync || count > data.size()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  using Written = NfsFilesystem::Written;
  NfsResult<Written> r =
      !id.ok()      ? NfsResult<Written>(id.status())
      : read_only() ? NfsResult<Written>(NfsStat3::RoFs)
                    : fs_.write_as(id.value(), offset, data.first(count), stable == kUnstable);
  status(r.status());
  encode_wcc(out_, r.ok() ? std::optional<Fattr3>(r.value().attr) : std::nullopt);
  if (r.ok()) {
    // The reply's count is the requested count, the number of bytes handed to the filesystem.
    out_.u32(count);
    out_.u32(r.value().durable ? kFileSync : kUnstable);
    // Uses the epoch the write landed in, not the current one, so if the epoch changes before
    // COMMIT the two verifiers differ.
    out_.opaque_fixed(verifier(r.value().epoch));
  }
  return AcceptStat::Success;
}

void Nfs3::created(const NfsResult<CreateResult>& r, FileId dir) {
  status(r.status());
  // handle_follows is true, then the handle, then the new object's attributes.
  if (r.ok()) {
    out_.boolean(true);
    handle(r.value().id);
    encode_post_op_attr(out_, r.value().attr);
  }
  // The directory's attributes are sent only when check_dirop decoded a directory.
  encode_wcc(out_, dir != 0 ? attrs(dir) : std::nullopt);
}

AcceptStat Nfs3::create() {
  const DirOp op = dirop();
  const uint32_t how = in_.u32();
  Sattr3 attr;
  CreateVerf verf{};
  if (how == kCreateExclusive) {
    // createverf3 replaces the sattr3 for EXCLUSIVE; it is copied only when exactly 8 bytes came
    // back, otherwise verf keeps its zero start.
    const ByteView v = in_.opaque_fixed(8);  // createverf3
    if (v.size() == verf.size()) std::copy(v.begin(), v.end(), verf.begin());
  } else if (how < kCreateExclusive) {
    attr = decode_sattr3(in_);
  } else {
    // Any mode above EXCLUSIVE fails the decoder and so becomes GARBAGE_ARGS.
    in_.fail();
  }
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  FileId dir = 0;
  NfsStat3 st = check_dirop(op, &dir);
  // Read-only is checked after the handle and name, so their failures take precedence.
  if (st == NfsStat3::Ok && read_only()) st = NfsStat3::RoFs;
  if (st != NfsStat3::Ok) {
    created(st, dir);
  } else if (how == kCreateExclusive) {
    // The filesystem returns only an id here; the attributes are fetched separately, and if that
    // fails the handle is sent without them.
    NfsResult<FileId> id = fs_.create_exclusive_verified(dir, op.name, verf);
    if (!id.ok()) {
      created(id.status(), dir);
    } else {
      status(NfsStat3::Ok);
      out_.boolean(true);
      handle(id.value());
      encode_post_op_attr(out_, attrs(id.value()));
      encode_wcc(out_, attrs(dir));
    }
  } else {
    // UNCHECKED goes to create_unchecked, GUARDED to create.
    created(how == kCreateUnchecked ? fs_.create_unchecked(dir, op.name, attr)
                                    : fs_.create(dir, op.name, attr),
            dir);
  }
  return AcceptStat::Success;
}

AcceptStat Nfs3::mkdir() {
  const DirOp op = dirop();
  decode_sattr3(in_);  // a new directory's attributes are the filesystem's choice
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  FileId dir = 0;
  NfsStat3 st = check_dirop(op, &dir);
  if (st == NfsStat3::Ok && read_only()) st = NfsStat3::RoFs;
  created(st == NfsStat3::Ok ? fs_.mkdir(dir, op.name) : NfsResult<CreateResult>(st), dir);
  return AcceptStat::Success;
}

AcceptStat Nfs3::symlink() {
  const DirOp op = dirop();
  const Sattr3 attr = decode_sattr3(in_);
  const std::string_view target = in_.string(UINT32_MAX);
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  FileId dir = 0;
  NfsStat3 st = check_dirop(op, &dir);
  // The target's limit is kMaxPathBytes, not the name limit; it is checked after the handle and
  // name and before read-only.
  if (st == NfsStat3::Ok && target.size() > kMaxPathBytes) st = NfsStat3::NameTooLong;
  if (st == NfsStat3::Ok && read_only()) st = NfsStat3::RoFs;
  created(
      st == NfsStat3::Ok ? fs_.symlink(dir, op.name, target, attr) : NfsResult<CreateResult>(st),
      dir);
  return AcceptStat::Success;
}

AcceptStat Nfs3::mknod() {
  // Device and special files are not offered; the arguments past the name need no decoding.
  const DirOp op = dirop();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> dir = id_of(op.dir);
  // A handle whose object is gone is STALE here too, though the procedure is not offered.
  NfsResult<Fattr3> a = attrs_of(dir);
  // A handle that fails to decode answers its own status, an object whose getattr is STALE answers
  // STALE, and anything else, including other getattr failures, answers NOTSUPP.
  status(!dir.ok() || a.status() == NfsStat3::Stale ? a.status() : NfsStat3::NotSupp);
  encode_wcc(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  return AcceptStat::Success;
}

AcceptStat Nfs3::remove(bool directory) {
  const DirOp op = dirop();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  FileId dir = 0;
  NfsStat3 st = check_dirop(op, &dir);
  if (st == NfsStat3::Ok && read_only()) st = NfsStat3::RoFs;
  if (st == NfsStat3::Ok) {
    using Removes = NfsFilesystem::Removes;
    // Tells the filesystem which procedure this is: RMDIR passes Directory, REMOVE passes
    // NonDirectory.
    st = fs_.remove(dir, op.name, directory ? Removes::Directory : Removes::NonDirectory);
  }
  status(st);
  encode_wcc(out_, dir != 0 ? attrs(dir) : std::nullopt);
  return AcceptStat::Success;
}

AcceptStat Nfs3::rename() {
  const DirOp from = dirop();
  const DirOp to = dirop();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  FileId from_dir = 0;
  FileId to_dir = 0;
  NfsStat3 st = check_dirop(from, &from_dir);
  // The target is checked only once the source passes, so the first failure wins and a failed
  // source leaves both directories 0.
  if (st == NfsStat3::Ok) st = check_dirop(to, &to_dir);
  if (st == NfsStat3::Ok && read_only()) st = NfsStat3::RoFs;
  if (st == NfsStat3::Ok) st = fs_.rename(from_dir, from.name, to_dir, to.name);
  status(st);
  // fromdir_wcc comes before todir_wcc; the same directory on both sides reports its attributes
  // twice.
  encode_wcc(out_, from_dir != 0 ? attrs(from_dir) : std::nullopt);
  encode_wcc(out_, to_dir != 0 ? attrs(to_dir) : std::nullopt);
  return AcceptStat::Success;
}

AcceptStat Nfs3::link() {
  const ByteView file = fh();
  const DirOp op = dirop();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(file);
  NfsResult<FileId> dir = id_of(op.dir);
  // Not offered, but a handle whose object is gone is STALE here too, as for every procedure.
  NfsResult<Fattr3> a = attrs_of(id);
  NfsResult<Fattr3> d = attrs_of(dir);
  // NOTSUPP unless the file's handle fails, then the directory's, or either object is STALE.
  NfsStat3 st = NfsStat3::NotSupp;
  if (!id.ok()) {
    st = id.status();
  } else if (!dir.ok()) {
    st = dir.status();
  } else if (a.status() == NfsStat3::Stale || d.status() == NfsStat3::Stale) {
    st = NfsStat3::Stale;
  }
  status(st);
  // The file's attributes come first, then the link directory's wcc_data.
  encode_post_op_attr(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  encode_wcc(out_, d.ok() ? std::optional<Fattr3>(d.value()) : std::nullopt);
  return AcceptStat::Success;
}

AcceptStat Nfs3::readdir(bool plus) {
  const ByteView h = fh();
  const uint64_t cookie = in_.u64();
  // cookieverf: the filesystem's cookies stay valid across changes and restarts (it finds the
  // place a cookie stands for, or answers BAD_COOKIE), so the verifier is always zero.
  in_.opaque_fixed(8);
  // dircount is present only in READDIRPLUS arguments, between the cookie verifier and maxcount.
  const uint32_t dircount = plus ? in_.u32() : 0;
  const uint32_t maxcount = std::min(in_.u32(), kDirReplyMax);
  if (!in_.ok()) return AcceptStat::GarbageArgs;

  NfsResult<FileId> id = id_of(h);
  // The smallest possible entry: a 1-byte name pads to 4, giving 28 bytes for READDIR and 140 for
  // READDIRPLUS.
  const size_t entry_min = (plus ? kEntryPlusFixed : kEntryFixed) + 4;  // a 1-byte name
  // Starts as TOOSMALL, so a maxcount below the fixed reply plus one entry (108 + 28 = 136 for
  // READDIR) is refused without calling the filesystem.
  NfsResult<ReadDirResult> r = NfsStat3::TooSmall;
  if (!id.ok()) {
    r = id.status();
  } else if (maxcount >= kDirReplyFixed + entry_min) {
    // Counts entries as if every name were minimal: READDIR with maxcount 4096 asks for (4096 -
    // 108) / 28 = 142.
    size_t want = std::min((maxcount - kDirReplyFixed) / entry_min, kMaxDirEntries);
    // READDIRPLUS is also limited by dircount at 24 bytes per entry, but always asks for at least
    // one: dircount 512 gives 21.
    if (plus) want = std::min(want, std::max<size_t>(1, dircount / (kDirInfoFixed + 4)));
    r = fs_.readdir(id.value(), cookie, want);
  }
  // Count what fits before writing anything, so TOOSMALL can still be answered.
  size_t fit = 0;
  if (r.ok()) {
    size_t bytes = kDirReplyFixed;
    size_t info = 0;
    for (const DirEntry& e : r.value().entries) {
      // Names are padded to a multiple of 4 bytes, so a 5-byte name takes 8.
      const size_t name = e.name.size() + xdr_pad(e.name.size());
      const size_t size = (plus ? kEntryPlusFixed : kEntryFixed) + name;
      info += kDirInfoFixed + name;
      // Stops at the first entry that would pass maxcount; dircount is never applied to the first
      // entry, so a small dircount still lets one entry through.
      if (bytes + size > maxcount || (plus && fit > 0 && info > dircount)) break;
      bytes += size;
      ++fit;
    }
    // Entries that all fail to fit answer TOOSMALL, while an empty list stays Ok and its eof is
    // taken from the filesystem.
    if (fit == 0 && !r.value().entries.empty()) r = NfsStat3::TooSmall;
  }
  status(r.status());
  // Directory attributes are sent on success and failure alike once the handle decoded.
  encode_post_op_attr(out_, id.ok() ? attrs(id.value()) : std::nullopt);
  if (!r.ok()) return AcceptStat::Success;
  const uint8_t verifier[8] = {};
  out_.opaque_fixed(verifier);
  const ReadDirResult& rr = r.value();
  for (size_t i = 0; i < fit; ++i) {
    const DirEntry& e = rr.entries[i];
    out_.boolean(true);
    out_.u64(e.id);
    out_.string(e.name);
    // A zero cookie would restart the listing, so the entry's id is used in its place.
    out_.u64(e.cookie != 0 ? e.cookie : e.id);  // the cookie that resumes after this entry
    if (plus) {
      encode_post_op_attr(out_, e.attr);
      // name_handle follows, built from the entry's id.
      out_.boolean(true);
      handle(e.id);
    }
  }
  out_.boolean(false);
  // eof holds only when the filesystem reached the end and every entry it returned was sent; a cut
  // list reports false so the client resumes from the last cookie.
  out_.boolean(rr.end && fit == rr.entries.size());
  return AcceptStat::Success;
}

AcceptStat Nfs3::fsstat() {
  const ByteView h = fh();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<Fattr3> a = attrs_of(id);
  status(a.status());
  encode_post_op_attr(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  if (a.ok()) {
    // The filesystem reports no capacity; advertise room enough never to stop a client.
    constexpr uint64_t kBytes = uint64_t{1} << 50;
    constexpr uint64_t kFiles = uint64_t{1} << 32;
    out_.u64(kBytes);  // tbytes
    out_.u64(kBytes);  // fbytes
    out_.u64(kBytes);  // abytes
    out_.u64(kFiles);  // tfiles
    out_.u64(kFiles);  // ffiles
    out_.u64(kFiles);  // afiles
    out_.u32(0);       // invarsec: may change at any time
  }
  return AcceptStat::Success;
}

AcceptStat Nfs3::fsinfo() {
  const ByteView h = fh();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<Fattr3> a = attrs_of(id);
  status(a.status());
  encode_post_op_attr(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  if (a.ok()) {
    out_.u32(kReadMax);                          // rtmax
    out_.u32(kReadMax);                          // rtpref
    out_.u32(4096);                              // rtmult
    out_.u32(kWriteMax);                         // wtmax
    out_.u32(kWriteMax);                         // wtpref
    out_.u32(4096);                              // wtmult
    out_.u32(kDirPref);                          // dtpref
    out_.u64(static_cast<uint64_t>(INT64_MAX));  // maxfilesize
    out_.u32(1);                                 // time_delta: whole seconds
    out_.u32(0);
    // Advertises symbolic links and homogeneous properties; FSF_LINK is not set, and LINK answers
    // NOTSUPP.
    out_.u32(kFsfSymlink | kFsfHomogeneous);
  }
  return AcceptStat::Success;
}

AcceptStat Nfs3::pathconf() {
  const ByteView h = fh();
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  NfsResult<Fattr3> a = attrs_of(id);
  status(a.status());
  encode_post_op_attr(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  if (a.ok()) {
    out_.u32(1);  // linkmax: LINK is not offered
    // name_max is the same kMaxNameBytes limit check_dirop enforces.
    out_.u32(static_cast<uint32_t>(kMaxNameBytes));
    out_.boolean(true);   // no_trunc: longer names fail
    out_.boolean(true);   // chown_restricted
    out_.boolean(false);  // case_insensitive
    out_.boolean(true);   // case_preserving
  }
  return AcceptStat::Success;
}

AcceptStat Nfs3::commit() {
  const ByteView h = fh();
  // The range is read but not used: fs_.commit receives only the file.
  in_.u64();  // offset
  in_.u32();  // count
  if (!in_.ok()) return AcceptStat::GarbageArgs;
  NfsResult<FileId> id = id_of(h);
  // On a read-only filesystem nothing is committed; the current attributes and verifier are
  // returned with OK.
  NfsResult<Fattr3> a = !id.ok()      ? NfsResult<Fattr3>(id.status())
                        : read_only() ? fs_.getattr(id.value())
                                      : fs_.commit(id.value());
  status(a.status());
  encode_wcc(out_, a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt);
  // The current epoch's verifier: if it still matches what WRITE returned, the client may treat
  // its unstable writes as durable; if it differs, it resends them.
  if (a.ok()) out_.opaque_fixed(verifier());
  return AcceptStat::Success;
}

}  // namespace

// The reply body is left in out; the return value is the RPC accept status.
AcceptStat nfs3_call(ServiceState& state, uint32_t proc, XdrDecoder& args, XdrEncoder& out) {
  return Nfs3(state, args, out).call(proc);
}

}  // namespace vantrel::oncrpc
