// Golden byte vectors for XDR, record marking, RPC reply headers, AUTH_SYS and fattr3.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/oncrpc/nfs3_types.h"
#include "platform/oncrpc/record.h"
#include "platform/oncrpc/rpc.h"
#include "platform/oncrpc/service.h"
#include "platform/oncrpc/xdr.h"

namespace vantrel::oncrpc {
namespace {

// Writes two lowercase hex digits per byte, high nibble first, so whole buffers compare against
// golden strings: bytes 0x0f 0xfe give "0ffe".
std::string hex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Reads the lowercase form that hex() writes. Spaces are removed first, so golden vectors may
// group bytes freely. Digits are taken in pairs while a full pair remains, so an odd trailing
// digit is dropped.
std::vector<uint8_t> unhex(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c != ' ') digits += c;
  }
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(val(digits[i]) * 16 + val(digits[i + 1])));
  }
  return b;
}

// Every item ends on a 4-byte boundary. -2 is fffffffe. "abcde" is its length 5, five bytes and
// three zero pad bytes. The empty opaque is only its zero length. The fixed opaque has no length
// and one pad byte, and the variable one puts the length 3 in front.
TEST(Xdr, EncodesGoldenBytes) {
  std::vector<uint8_t> buf;
  XdrEncoder e(buf);
  e.u32(0x01020304);
  e.i32(-2);
  e.u64(0x0102030405060708ull);
  e.boolean(true);
  e.string("abcde");
  e.opaque({});
  const uint8_t three[3] = {1, 2, 3};
  e.opaque_fixed(three);
  e.opaque(ByteView(three, 3));
  EXPECT_EQ(hex(buf),
            "01020304"
            "fffffffe"
            "0102030405060708"
            "00000001"
            "00000005"
            "6162636465"
            "000000"
            "00000000"
            "01020300"
            "0000000301020300");
}

// The arguments to string() and opaque() are upper bounds on the length read from the input.
// remaining() reaching zero shows the pad bytes after "abcde" and after the opaque were consumed
// too.
TEST(Xdr, DecodesAndPadsAsEncoded) {
  const std::vector<uint8_t> in = unhex(
      "01020304 fffffffe 0102030405060708 00000001 "
      "00000005 6162636465000000 00000003 01020300");
  XdrDecoder d(in);
  EXPECT_EQ(d.u32(), 0x01020304u);
  EXPECT_EQ(d.i32(), -2);
  EXPECT_EQ(d.u64(), 0x0102030405060708ull);
  EXPECT_TRUE(d.boolean());
  EXPECT_EQ(d.string(5), "abcde");
  const ByteView o = d.opaque(3);
  EXPECT_EQ(std::vector<uint8_t>(o.begin(), o.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(Xdr, DecoderFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(XdrDecoder&)> read;
  };
  // A boolean must be 0 or 1, and a length of 4 exceeds the bound 3. 0xffffffff passes the bound
  // UINT32_MAX but outruns the data. A one-byte opaque lacks its three pad bytes, and SIZE_MAX - 1
  // rounded up to a multiple of four does not fit in size_t.
  const std::vector<Case> cases = {
      {"short u32", "010203", [](XdrDecoder& d) { d.u32(); }},
      {"short u64", "01020304050607", [](XdrDecoder& d) { d.u64(); }},
      {"bool 2", "00000002", [](XdrDecoder& d) { d.boolean(); }},
      {"length over bound", "00000004 61626364", [](XdrDecoder& d) { d.string(3); }},
      {"length past end", "ffffffff 61626364", [](XdrDecoder& d) { d.opaque(UINT32_MAX); }},
      {"missing padding", "00000001 61", [](XdrDecoder& d) { d.opaque(8); }},
      {"huge fixed", "61626364", [](XdrDecoder& d) { d.opaque_fixed(SIZE_MAX - 1); }},
  };
  // A fresh decoder per case keeps one failure out of the next. After failing, remaining() is zero
  // even where bytes were left unread, as the four bytes in the "length over bound" case.
  for (const Case& c : cases) {
    const std::vector<uint8_t> in = unhex(c.bytes);
    XdrDecoder d(in);
    c.read(d);
    EXPECT_FALSE(d.ok()) << c.name;
    // Once failed, every read yields zero values.
    EXPECT_EQ(d.u32(), 0u) << c.name;
    EXPECT_TRUE(d.opaque(100).empty()) << c.name;
    EXPECT_EQ(d.remaining(), 0u) << c.name;
  }
}

// The header ends up before the body. Its top bit marks the last fragment and its low 31 bits
// carry the body length, here 8 bytes for two words, giving 0x80000008.
TEST(RecordMarking, FramesAReplyInPlace) {
  std::vector<uint8_t> buf;
  begin_record(buf);
  XdrEncoder e(buf);
  e.u32(7);
  e.u32(8);
  finish_record(buf);
  EXPECT_EQ(hex(buf),
            "80000008"
            "00000007"
            "00000008");
}

// Tests write into fds_[1] and the reader reads fds_[0]. close_writer() ends the stream for the
// reader and sets -1 so TearDown does not close that descriptor twice.
class RecordReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void send(std::string_view h) {
    const std::vector<uint8_t> b = unhex(h);
    ASSERT_EQ(::write(fds_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void close_writer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

// "abc", an empty non-final fragment and the final "de" join into "abcde". The lone final "z" is a
// second record, and input ending right after it is a clean Eof. The 64 is the largest record the
// reader accepts.
TEST_F(RecordReaderTest, JoinsFragmentsAndSeesCleanEof) {
  send("00000003 616263 00000000 80000002 6465 80000001 7a");
  close_writer();
  RecordReader r(fds_[0], 64);
  std::vector<uint8_t> rec;
  ASSERT_EQ(r.next(&rec), RecordReader::Result::Record);
  EXPECT_EQ(std::string(rec.begin(), rec.end()), "abcde");
  ASSERT_EQ(r.next(&rec), RecordReader::Result::Record);
  EXPECT_EQ(std::string(rec.begin(), rec.end()), "z");
  EXPECT_EQ(r.next(&rec), RecordReader::Result::Eof);
}

TEST_F(RecordReaderTest, RefusesRecordsOverTheBound) {
  // Two fragments that fit alone but not together.
  send("00000006 616263646566 80000006 616263646566");
  // Each 6-byte fragment is under the bound of 10, but together they make 12, so the size must be
  // counted across fragments.
  RecordReader r(fds_[0], 10);
  std::vector<uint8_t> rec;
  EXPECT_EQ(r.next(&rec), RecordReader::Result::TooLarge);
}

TEST_F(RecordReaderTest, StreamEndingInsideARecordIsAnError) {
  // The final fragment announces 0x10 = 16 bytes but only 2 arrive before the writer closes. That
  // must be Error, not Eof.
  send("80000010 6162");
  close_writer();
  RecordReader r(fds_[0], 64);
  std::vector<uint8_t> rec;
  EXPECT_EQ(r.next(&rec), RecordReader::Result::Error);
}

TEST_F(RecordReaderTest, StreamEndingInsideAHeaderIsAnError) {
  send("8000");
  close_writer();
  RecordReader r(fds_[0], 64);
  std::vector<uint8_t> rec;
  EXPECT_EQ(r.next(&rec), RecordReader::Result::Error);
}

TEST(Rpc, ReplyHeadersMatchGoldenBytes) {
  struct Case {
    const char* name;
    std::function<void(XdrEncoder&)> encode;
    const char* bytes;
  };
  // Every reply starts with the xid and 1 for a reply. Accepted ones follow with 0, an empty
  // AUTH_NONE verifier (flavor 0, length 0) and the accept status: 0 success, 2 version mismatch
  // with low and high versions, 4 garbage arguments. Denied ones carry 1, then either 0 with RPC
  // versions 2 to 2 or 1 with the auth status.
  const std::vector<Case> cases = {
      {"success", [](XdrEncoder& e) { encode_accepted(e, 0x12345678, AcceptStat::Success); },
       "12345678 00000001 00000000 00000000 00000000 00000000"},
      {"garbage args",
       [](XdrEncoder& e) { encode_accepted(e, 0x12345678, AcceptStat::GarbageArgs); },
       "12345678 00000001 00000000 00000000 00000000 00000004"},
      {"prog mismatch", [](XdrEncoder& e) { encode_prog_mismatch(e, 9, 3, 3); },
       "00000009 00000001 00000000 00000000 00000000 00000002 00000003 00000003"},
      {"rpc mismatch", [](XdrEncoder& e) { encode_rpc_mismatch(e, 9); },
       "00000009 00000001 00000001 00000000 00000002 00000002"},
      {"auth error", [](XdrEncoder& e) { encode_auth_error(e, 9, AuthStat::BadCred); },
       "00000009 00000001 00000001 00000001 00000001"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf;
    XdrEncoder e(buf);
    c.encode(e);
    EXPECT_EQ(buf, unhex(c.bytes)) << c.name;
  }
}

TEST(Rpc, ParsesCallHeaderAndAuthSys) {
  // xid 5, CALL, rpcvers 2, NFS 3 GETATTR, AUTH_SYS {stamp 1, "host", uid 1000, gid 100,
  // gids [100, 27]}, verifier AUTH_NONE.
  const std::vector<uint8_t> in = unhex(
      "00000005 00000000 00000002 000186a3 00000003 00000001"
      "00000001 00000020 00000001 00000004 686f7374 000003e8 00000064 00000002 00000064 0000001b"
      "00000000 00000000 cafe");
  // The credential length 0x20 = 32 covers eight words: stamp, name length, "host", uid 0x3e8, gid
  // 0x64, the count 2 and both groups. The trailing ca fe are left for the arguments.
  XdrDecoder d(in);
  CallHeader h;
  ASSERT_EQ(read_call_header(d, &h), HeaderResult::Call);
  EXPECT_EQ(h.xid, 5u);
  EXPECT_EQ(h.program, kNfsProgram);
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.procedure, 1u);
  EXPECT_EQ(check_credentials(h), AuthStat::Ok);
  const auto sys = parse_auth_sys(h.cred_body);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->machine_name, "host");
  EXPECT_EQ(sys->uid, 1000u);
  EXPECT_EQ(sys->gid, 100u);
  EXPECT_EQ(sys->gids, (std::vector<uint32_t>{100, 27}));
  EXPECT_EQ(d.remaining(), 2u);  // the arguments follow

  // Seventeen supplementary groups are one too many.
  std::vector<uint8_t> body = unhex("00000001 00000000 00000000 00000000 00000011");
  // Stamp 1, empty name, uid 0, gid 0 and a count of 0x11 = 17; the resize appends seventeen zero
  // groups so only the count is at fault.
  body.resize(body.size() + 17 * 4, 0);
  EXPECT_FALSE(parse_auth_sys(body));
  // So is a machine name of 256 bytes.
  std::vector<uint8_t> name = unhex("00000001 00000100");
  // Name length 0x100 = 256 is followed by 256 name bytes and 12 zero bytes for uid, gid and an
  // empty group list, so the name length alone is rejected.
  name.resize(name.size() + 256 + 12, 0);
  EXPECT_FALSE(parse_auth_sys(name));
}

TEST(Rpc, ClassifiesBrokenHeaders) {
  CallHeader h;
  {
    const std::vector<uint8_t> in = unhex("00000001");
    XdrDecoder d(in);
    EXPECT_EQ(read_call_header(d, &h), HeaderResult::Garbage);
  }
  {
    const std::vector<uint8_t> in = unhex("00000001 00000001 00000000");
    XdrDecoder d(in);
    EXPECT_EQ(read_call_header(d, &h), HeaderResult::NotCall);
  }
  {
    // A credential longer than 400 bytes.
    const std::vector<uint8_t> in =
        unhex("00000007 00000000 00000002 000186a3 00000003 00000000 00000001 00000191");
    // The credential has flavor 1 and length 0x191 = 401, with no body bytes after it. The result
    // is still BadCall with the xid filled in, so a reply can name the call.
    XdrDecoder d(in);
    EXPECT_EQ(read_call_header(d, &h), HeaderResult::BadCall);
    EXPECT_EQ(h.xid, 7u);
  }
}

TEST(Nfs3Types, Fattr3AndSattr3GoldenBytes) {
  Fattr3 a;
  a.type = FileType3::Dir;
  a.mode = 0755;
  a.nlink = 3;
  a.uid = 1000;
  a.gid = 100;
  a.size = 4096;
  a.used = 4096;
  a.fileid = 0x1122334455667788ull;
  a.mtime = {1700000000, 0};
  a.atime = a.mtime;
  a.ctime = {1700000001, 0};
  std::vector<uint8_t> buf;
  XdrEncoder e(buf);
  // The order is type 2 (directory), mode 0755 = 0x1ed, nlink, uid and gid, then 64-bit size and
  // used. Next come rdev as two zero words, a zero fsid and the fileid. The times follow as
  // seconds and nanoseconds, atime first: 1700000000 is 0x6553f100. The total is 84 bytes.
  encode_fattr3(e, a);
  EXPECT_EQ(buf.size(), kFattr3Size);
  EXPECT_EQ(hex(buf),
            "00000002000001ed00000003000003e800000064"
            "0000000000001000"
            "0000000000001000"
            "0000000000000000"
            "0000000000000000"
            "1122334455667788"
            "6553f10000000000"
            "6553f10000000000"
            "6553f10100000000");

  // mode 0644 set, uid unset, gid 7, size 100, atime to server time, mtime to a client time.
  const std::vector<uint8_t> in = unhex(
      "00000001 000001a4 00000000 00000001 00000007 00000001 0000000000000064"
      "00000001 00000002 00000005 00000006");
  XdrDecoder d(in);
  // Each field is a flag word, followed by its value when set: mode 0x1a4 = 0644, no uid, gid 7, a
  // 64-bit size of 100. A time word of 1 means server time with no value. A word of 2 means client
  // time, followed by seconds 5 and nanoseconds 6.
  const Sattr3 s = decode_sattr3(d);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(s.mode, 0644u);
  EXPECT_FALSE(s.uid);
  EXPECT_EQ(s.gid, 7u);
  EXPECT_EQ(s.size, 100u);
  EXPECT_EQ(s.atime_how, SetTime::ServerTime);
  EXPECT_EQ(s.mtime_how, SetTime::ClientTime);
  EXPECT_EQ(s.mtime, (NfsTime3{5, 6}));
}

TEST(Handles, RoundTripAndRefuseForeignOnes) {
  // The handle is both arguments as big-endian 64-bit words. Decoding needs the same first
  // argument (0xabcdee gives Stale), exactly 16 bytes (15 gives BadHandle) and a nonzero second
  // value.
  const auto h = encode_handle(0xabcdef, 42);
  EXPECT_EQ(hex(std::vector<uint8_t>(h.begin(), h.end())), "0000000000abcdef000000000000002a");
  EXPECT_EQ(decode_handle(0xabcdef, h).value(), 42u);
  EXPECT_EQ(decode_handle(0xabcdee, h).status(), NfsStat3::Stale);
  EXPECT_EQ(decode_handle(0xabcdef, ByteView(h).first(15)).status(), NfsStat3::BadHandle);
  const auto zero = encode_handle(0xabcdef, 0);
  EXPECT_EQ(decode_handle(0xabcdef, zero).status(), NfsStat3::BadHandle);
}

}  // namespace
}  // namespace vantrel::oncrpc
