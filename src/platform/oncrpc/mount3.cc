// MOUNT version 3 (RFC 1813, appendix I). One export, "/", the root of the filesystem; MNT
// accepts any directory path below it and resolves it by lookups.
#include <string>

#include "platform/oncrpc/service.h"

namespace vantrel::oncrpc {

namespace {

enum MountProc : uint32_t {
  kNull = 0,
  kMnt = 1,
  kDump = 2,
  kUmnt = 3,
  kUmntAll = 4,
  kExport = 5,
};

// mountstat3 shares its codes with nfsstat3 for the values it has.
uint32_t mount_status(NfsStat3 s) {
  // Codes mountstat3 lacks, such as Exist or Stale, are all reported as Io.
  switch (s) {
    case NfsStat3::Ok:
    case NfsStat3::Perm:
    case NfsStat3::NoEnt:
    case NfsStat3::Io:
    case NfsStat3::Acces:
    case NfsStat3::NotDir:
    case NfsStat3::Inval:
    case NfsStat3::NameTooLong:
    case NfsStat3::NotSupp:
    case NfsStat3::ServerFault:
      return static_cast<uint32_t>(s);
    default:
      return static_cast<uint32_t>(NfsStat3::Io);
  }
}

// A path longer than kMaxMountPath fails before any lookup. It must resolve to a directory; id is
// written only on success.
NfsStat3 mount(ServiceState& state, std::string_view path, FileId* id) {
  if (path.size() > kMaxMountPath) return NfsStat3::NameTooLong;
  NfsResult<FileId> found = resolve_path(*state.fs, path);
  if (!found.ok()) return found.status();
  NfsResult<Fattr3> attr = state.fs->getattr(found.value());
  if (!attr.ok()) return attr.status();
  if (attr.value().type != FileType3::Dir) return NfsStat3::NotDir;
  *id = found.value();
  return NfsStat3::Ok;
}

}  // namespace

AcceptStat mount3_call(ServiceState& state, const CallInfo& info, uint32_t proc, XdrDecoder& args,
                       XdrEncoder& out) {
  switch (proc) {
    case kNull:
      return AcceptStat::Success;
    case kMnt: {
      // Read with no length cap, so an overlong path gets a NameTooLong status from mount() rather
      // than GarbageArgs.
      const std::string_view path = args.string(UINT32_MAX);
      if (!args.ok()) return AcceptStat::GarbageArgs;
      FileId id = 0;
      const NfsStat3 st = mount(state, path, &id);
      out.u32(mount_status(st));
      // Only a successful MNT carries a handle and the two-entry flavour list, and only then is
      // the mount recorded against the peer for DUMP.
      if (st == NfsStat3::Ok) {
        const auto fh = encode_handle(state.handle_generation, id);
        out.opaque(fh);
        out.u32(2);  // auth flavors accepted
        out.u32(static_cast<uint32_t>(AuthFlavor::Sys));
        out.u32(static_cast<uint32_t>(AuthFlavor::None));
        state.mounts.add(std::string(info.peer), std::string(path));
      }
      return AcceptStat::Success;
    }
    case kDump:
      // Each entry is preceded by TRUE and the list ends with FALSE, the XDR form of a linked
      // list.
      for (const auto& [host, path] : state.mounts.list()) {
        out.boolean(true);
        out.string(host);
        out.string(path);
      }
      out.boolean(false);
      return AcceptStat::Success;
    case kUmnt: {
      // Here the path is capped at kMaxMountPath, and a longer one is GarbageArgs. The reply is
      // empty whether or not a mount was recorded.
      const std::string_view path = args.string(kMaxMountPath);
      if (!args.ok()) return AcceptStat::GarbageArgs;
      state.mounts.remove(info.peer, path);
      return AcceptStat::Success;
    }
    case kUmntAll:
      // Drops every mount recorded for this peer.
      state.mounts.remove_host(info.peer);
      return AcceptStat::Success;
    case kExport:
      // One export entry, "/", followed by an empty group list, then the end of the export list.
      out.boolean(true);
      out.string("/");
      out.boolean(false);  // no groups: open to every client
      out.boolean(false);
      return AcceptStat::Success;
    default:
      // Any other procedure number.
      return AcceptStat::ProcUnavail;
  }
}

}  // namespace vantrel::oncrpc
