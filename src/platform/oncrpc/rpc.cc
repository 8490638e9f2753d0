/*
 * Reads and writes ONC RPC version 2 message headers over XDR buffers. A server first classifies a
 * message with read_call_header, then checks its credential with check_credentials (which parses
 * an AUTH_SYS body with parse_auth_sys), then appends one reply header with an encode_ function.
 * The decoder's ok() state decides each parse result.
 */
#include "platform/oncrpc/rpc.h"

namespace vantrel::oncrpc {

namespace {

constexpr uint32_t kReplyAccepted = 0;
constexpr uint32_t kReplyDenied = 1;
constexpr uint32_t kRejectRpcMismatch = 0;
constexpr uint32_t kRejectAuthError = 1;

// The verifier is flavor AUTH_NONE with an opaque body of length zero.
void encode_null_verifier(XdrEncoder& e) {
  e.u32(static_cast<uint32_t>(AuthFlavor::None));
  e.u32(0);
}

}  // namespace

HeaderResult read_call_header(XdrDecoder& d, CallHeader* h) {
  h->xid = d.u32();
  const uint32_t type = d.u32();
  // Garbage only when the xid and type cannot both be read; NotCall needs both.
  if (!d.ok()) return HeaderResult::Garbage;
  if (type != kMsgCall) return HeaderResult::NotCall;
  h->rpc_version = d.u32();
  h->program = d.u32();
  h->version = d.u32();
  h->procedure = d.u32();
  h->cred_flavor = d.u32();
  h->cred_body = d.opaque(kMaxAuthBytes);
  h->verf_flavor = d.u32();
  h->verf_body = d.opaque(kMaxAuthBytes);
  // All fields after the type share this one ok() check.
  return d.ok() ? HeaderResult::Call : HeaderResult::BadCall;
}

std::optional<AuthSys> parse_auth_sys(ByteView body) {
  XdrDecoder d(body);
  AuthSys a;
  a.stamp = d.u32();
  a.machine_name = d.string(kMaxMachineName);
  a.uid = d.u32();
  a.gid = d.u32();
  const uint32_t n = d.u32();
  // The count is bounded before reserve, so a count of 17 is refused without allocating.
  if (!d.ok() || n > kMaxAuthSysGids) return std::nullopt;
  a.gids.reserve(n);
  for (uint32_t i = 0; i < n; ++i)
    a.gids.push_back(d.u32());
  // Trailing bytes after the gids reject the body.
  if (!d.ok() || d.remaining() != 0) return std::nullopt;
  return a;
}

AuthStat check_credentials(const CallHeader& call) {
  switch (static_cast<AuthFlavor>(call.cred_flavor)) {
    case AuthFlavor::None:
      return AuthStat::Ok;
    case AuthFlavor::Sys:
      return parse_auth_sys(call.cred_body) ? AuthStat::Ok : AuthStat::BadCred;
    default:
      // A flavor this server does not implement (AUTH_DH, RPCSEC_GSS, ...).
      return AuthStat::BadCred;
  }
}

void encode_accepted(XdrEncoder& e, uint32_t xid, AcceptStat stat) {
  e.u32(xid);
  e.u32(kMsgReply);
  e.u32(kReplyAccepted);
  encode_null_verifier(e);
  e.u32(static_cast<uint32_t>(stat));
}

void encode_prog_mismatch(XdrEncoder& e, uint32_t xid, uint32_t low, uint32_t high) {
  // The accepted header is followed by the lowest and highest supported versions.
  encode_accepted(e, xid, AcceptStat::ProgMismatch);
  e.u32(low);
  e.u32(high);
}

void encode_rpc_mismatch(XdrEncoder& e, uint32_t xid) {
  e.u32(xid);
  e.u32(kMsgReply);
  e.u32(kReplyDenied);
  e.u32(kRejectRpcMismatch);
  // Low and high are both kRpcVersion: only version 2 is offered.
  e.u32(kRpcVersion);
  e.u32(kRpcVersion);
}

void encode_auth_error(XdrEncoder& e, uint32_t xid, AuthStat stat) {
  e.u32(xid);
  e.u32(kMsgReply);
  e.u32(kReplyDenied);
  e.u32(kRejectAuthError);
  e.u32(static_cast<uint32_t>(stat));
}

}  // namespace vantrel::oncrpc
