// ONC RPC version 2 messages (RFC 5531): the call header a server reads, the credentials it
// understands (AUTH_NONE and AUTH_SYS), and the reply headers it writes. Pure functions over XDR
// buffers; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/oncrpc/xdr.h"

namespace vantrel::oncrpc {

inline constexpr uint32_t kRpcVersion = 2;
inline constexpr uint32_t kMsgCall = 0;
inline constexpr uint32_t kMsgReply = 1;

// Largest body of an opaque_auth (credential or verifier).
inline constexpr size_t kMaxAuthBytes = 400;
// AUTH_SYS limits: machine name and supplementary group count.
inline constexpr size_t kMaxMachineName = 255;
inline constexpr size_t kMaxAuthSysGids = 16;

enum class AuthFlavor : uint32_t { None = 0, Sys = 1, Short = 2, Dh = 3, RpcsecGss = 6 };

enum class AcceptStat : uint32_t {
  Success = 0,
  ProgUnavail = 1,
  ProgMismatch = 2,
  ProcUnavail = 3,
  GarbageArgs = 4,
  SystemErr = 5,
};

enum class AuthStat : uint32_t {
  Ok = 0,
  BadCred = 1,
  RejectedCred = 2,
  BadVerf = 3,
  RejectedVerf = 4,
  TooWeak = 5,
};

struct AuthSys {
  uint32_t stamp = 0;
  std::string_view machine_name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> gids;
};

struct CallHeader {
  uint32_t xid = 0;
  uint32_t rpc_version = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  uint32_t cred_flavor = 0;
  ByteView cred_body;
  uint32_t verf_flavor = 0;
  ByteView verf_body;
};

enum class HeaderResult {
  Call,     // a call header was read; the decoder stands at the procedure's arguments
  NotCall,  // a well-formed reply or unknown message type: ignored by a server
  Garbage,  // too short or malformed to answer (not even an xid and message type)
  BadCall,  // a call whose header after the xid is malformed: answered GARBAGE_ARGS
};

// Reads the message header; on Call and BadCall, header->xid is set.
HeaderResult read_call_header(XdrDecoder& d, CallHeader* header);

// Parses an AUTH_SYS credential body; nullopt when it is malformed or exceeds the limits.
std::optional<AuthSys> parse_auth_sys(ByteView body);

// Checks the call's credential: AUTH_NONE and a well-formed AUTH_SYS pass; anything else gives
// the auth_stat to refuse it with.
AuthStat check_credentials(const CallHeader& call);

// Reply headers. Each appends to the encoder; the accepted forms end where the procedure's
// results begin (Success) or complete the reply (the error forms).
void encode_accepted(XdrEncoder& e, uint32_t xid, AcceptStat stat);
void encode_prog_mismatch(XdrEncoder& e, uint32_t xid, uint32_t low, uint32_t high);
void encode_rpc_mismatch(XdrEncoder& e, uint32_t xid);
void encode_auth_error(XdrEncoder& e, uint32_t xid, AuthStat stat);

}  // namespace vantrel::oncrpc
