// The encrypted store over a local directory store: published vectors of its primitives, the
// sealed layout, tampering, the key-check refusal of a wrong passphrase and the salt sidecar.
#include "content/encrypted_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "content/encrypted_assembly.h"
#include "content/local_cas_store.h"
#include "content/testing/fault_store.h"
#include "content/testing/temp_dir.h"
#include "core/log.h"

namespace vantrel::content {
namespace {

using testing::FaultStore;
using testing::Op;

// Passed as a length to get_range to show that a slice is clamped at the object's end rather than
// overflowing offset + length.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// Views the string's bytes without copying, so the span is valid only while the string's storage
// lives. Every caller here passes a literal or a string that outlives the call.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads two hex digits per output byte, e.g. "8081" gives {0x80, 0x81}. A trailing odd digit is
// dropped by the i + 1 < size bound, and a non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lowercase, high nibble first: 0xc0 gives "c0", so the output can be compared directly with
// lowercase expected strings.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(Crypto, XChaCha20Poly1305Vector) {
  crypto::SecretKey key;
  const auto k = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::copy(k.begin(), k.end(), key.data());
  crypto::Nonce nonce;
  const auto n = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::copy(n.begin(), n.end(), nonce.begin());
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string want_ct =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4ed"
      "a7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b238"
      "3565d3fff921f9664c97637da9768812f615c68b13b52e";
  const std::string want_tag = "c0875924c1c7987947deafd8780acf49";

  // The sealed value is ciphertext followed by the 16-byte tag, so its hex must equal the
  // ciphertext hex followed by the tag hex. This test passes associated data, which the store
  // itself never uses.
  const Bytes sealed = crypto::xchacha_seal(key, nonce, ad, span_of(plaintext)).value();
  EXPECT_EQ(hex(sealed.span()), want_ct + want_tag);
  EXPECT_EQ(crypto::xchacha_open(key, nonce, ad, sealed.span()).value().view(), plaintext);
  const auto wrong_ad = unhex("50515253c0c1c2c3c4c5c6c8");
  // Changing only the last byte of the associated data makes the tag fail, and open returns
  // nullopt rather than bytes.
  EXPECT_EQ(crypto::xchacha_open(key, nonce, wrong_ad, sealed.span()), std::nullopt);
}

// RFC 9106, section 5.3.
TEST(Crypto, Argon2idVector) {
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  std::uint8_t out[32];
  // The parameters read as {t, m in KiB, p}, the same order as kKeyParams, and nullopt means
  // success. Unlike the store, this run also passes a secret and associated data.
  ASSERT_EQ(crypto::argon2id({3, 32, 4}, password, salt, secret, ad, out), std::nullopt);
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

class EncryptedStoreTest : public ::testing::Test {
 protected:
  // The FaultStore sits between the encrypted store and the directory, so its counters see only
  // the encrypted store's calls. Tests read and overwrite sealed bytes through local_ directly,
  // and those calls are not counted.
  void SetUp() override {
    local_ = LocalCasStore::open(dir_.path()).value();
    faulty_ = std::make_shared<FaultStore>(local_);
    store_ = open("correct horse", "a sixteen b salt");
  }

  // Each call runs a full Argon2id derivation; a salt of at least 8 bytes is required, which the
  // fixture's salt meets.
  std::shared_ptr<EncryptedStore> open(std::string_view passphrase, std::string_view salt) {
    return EncryptedStore::from_passphrase(faulty_, span_of(passphrase), span_of(salt)).value();
  }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> local_;
  std::shared_ptr<FaultStore> faulty_;
  std::shared_ptr<EncryptedStore> store_;
};

TEST_F(EncryptedStoreTest, RoundTripAndSealedLayout) {
  const Bytes a = bytes("plaintext that must not reach the disk");
  const Hash h = store_->put(a).value();
  EXPECT_EQ(h, Hash::of(a.span()));
  const Bytes sealed = local_->get(h).value();
  // The 38-byte plaintext becomes 54 stored bytes: the ciphertext keeps the plaintext's length and
  // adds only the tag.
  EXPECT_EQ(sealed.size(), a.size() + 16);
  EXPECT_EQ(sealed.view().find("plaintext"), std::string_view::npos);
  EXPECT_EQ(store_->get(h).value(), a);
  // A plain put reaches the wrapped store as exactly one put_keyed under the plaintext's address.
  EXPECT_EQ(faulty_->calls(Op::PutKeyed), 1u);

  // Convergent: the same plaintext seals to the same bytes, so an object of their size under the
  // address is left alone; one of another size is no copy of them (cut short) and is replaced.
  const Bytes stand_in = bytes(std::string(sealed.size(), 's'));
  ASSERT_TRUE(local_->replace_keyed(h, stand_in).ok());
  ASSERT_TRUE(store_->replace_keyed(h, a).ok());
  EXPECT_EQ(local_->get(h).value(), stand_in);
  ASSERT_TRUE(local_->replace_keyed(h, bytes("stand-in")).ok());
  ASSERT_TRUE(store_->replace_keyed(h, a).ok());
  EXPECT_EQ(local_->get(h).value(), sealed);
  ASSERT_TRUE(local_->delete_(h).ok());
  ASSERT_TRUE(store_->put_keyed(h, a).ok());
  EXPECT_EQ(local_->get(h).value(), sealed);
  // Both encrypted replace_keyed calls reached the wrapped store without ever calling its
  // replace_keyed; the local_ calls bypass the counter.
  EXPECT_EQ(faulty_->calls(Op::ReplaceKeyed), 0u);

  const Hash e = store_->put(Bytes()).value();
  EXPECT_EQ(e, Hash::of(std::string_view()));
  // An empty plaintext seals to the tag alone.
  EXPECT_EQ(local_->get(e).value().size(), 16u);
  EXPECT_TRUE(store_->get(e).value().empty());
}

TEST_F(EncryptedStoreTest, OtherKeysSealDifferentlyAndCannotRead) {
  const Bytes a = bytes("shared plaintext");
  const Hash h = store_->put(a).value();
  const Bytes mine = local_->get(h).value();
  // The two cases change the passphrase or the salt; either yields another key, so the same
  // address gets different sealed bytes.
  for (auto [pass, salt] : {std::pair{"other passphrase", "a sixteen b salt"},
                            std::pair{"correct horse", "another salt!!"}}) {
    auto other = open(pass, salt);
    log::ScopedCapture capture;
    Result<Bytes> r = other->get(h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    // The object is deleted first because a put onto an address already present is left alone and
    // would keep the first key's bytes.
    ASSERT_TRUE(local_->delete_(h).ok());
    EXPECT_EQ(other->put(a).value(), h);
    EXPECT_NE(local_->get(h).value(), mine);
    EXPECT_EQ(other->get(h).value(), a);
    // Restores the first key's bytes so the next case's read also meets a foreign seal.
    ASSERT_TRUE(local_->replace_keyed(h, mine).ok());
  }
}

TEST_F(EncryptedStoreTest, TamperedObjectsAreCorrupt) {
  const Bytes a = bytes("0123456789abcdef0123456789");
  const Hash h = store_->put(a).value();
  const std::string sealed(local_->get(h).value().view());
  std::string flipped = sealed;
  flipped[3] ^= 0x01;
  std::string tag_flipped = sealed;
  tag_flipped.back() ^= 0x80;
  // The cases cover a ciphertext bit, a tag bit, one byte short, one byte long, fewer bytes than a
  // tag, and nothing at all. Every one must fail the same way.
  const std::string cases[] = {
      flipped,      tag_flipped,          sealed.substr(0, sealed.size() - 1),
      sealed + "x", sealed.substr(0, 15), ""};
  for (const std::string& c : cases) {
    ASSERT_TRUE(local_->replace_keyed(h, Bytes(c)).ok());
    log::ScopedCapture capture;
    // Even a four-byte range fails, because the whole object is opened before slicing.
    Result<Bytes> r = store_->get_range(h, 0, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "corrupt object: decryption failed for " + h.to_hex() +
                                       " (wrong key or corrupt data)");
    std::vector<log::Event> events = capture.events();
    // Exactly one warning per failed read, although the sealed bytes are read a second time before
    // failing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "content failed authenticated decryption");
    EXPECT_EQ(events[0].field("hash")->text(), h.to_hex());
  }
  // The right bytes under another address: the nonce differs, so they do not open.
  const Hash other = Hash::of(std::string_view("elsewhere"));
  ASSERT_TRUE(local_->replace_keyed(other, Bytes(sealed)).ok());
  log::ScopedCapture capture;
  EXPECT_EQ(store_->get(other).error().kind(), ErrorKind::Corrupt);
}

TEST_F(EncryptedStoreTest, AbsentAddressIsTheInnerError) {
  const Hash h = Hash::of(std::string_view("absent"));
  log::ScopedCapture capture;
  Result<Bytes> r = store_->get(h);
  ASSERT_FALSE(r.ok());
  // The wrapped store's own error passes through unchanged and no warning is logged, since nothing
  // was decrypted.
  EXPECT_EQ(r.error().message(), "content missing for hash " + h.to_hex());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(EncryptedStoreTest, KeyedWritesNeedContentAddresses) {
  // This address is the hash of other bytes, so writing "plaintext" under it would put a second
  // plaintext under one nonce.
  const Hash k = Hash::of(std::string_view("a different plaintext"));
  Result<void> p = store_->put_keyed(k, bytes("plaintext"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "content store error: EncryptedStore::put_keyed requires a content-addressed key (key "
            "== hash of bytes); wrapping a non-content-addressed keyed store in encryption would "
            "reuse an AEAD nonce");
  Result<void> r = store_->replace_keyed(k, bytes("plaintext"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "content store error: EncryptedStore::replace_keyed requires a content-addressed key "
            "(key must equal the hash of the plaintext)");
  // Both refusals happen before any call reaches the wrapped store.
  EXPECT_EQ(faulty_->total_calls(), 0u);
}

TEST_F(EncryptedStoreTest, RangesAndClearPassThrough) {
  const Hash h = store_->put(bytes("0123456789")).value();
  // From offset 3, four bytes give "3456". Offset 10 equals the size, so that range is empty, and
  // a zero length is empty too.
  EXPECT_EQ(store_->get_range(h, 3, 4).value(), bytes("3456"));
  EXPECT_TRUE(store_->get_range(h, 10, 5).value().empty());
  EXPECT_TRUE(store_->get_range(h, 3, 0).value().empty());
  EXPECT_EQ(store_->get_range(h, 7, kMax).value(), bytes("789"));
  // Range reads never reach the wrapped store's get_range; they go through a whole get.
  EXPECT_EQ(faulty_->calls(Op::GetRange), 0u);

  EXPECT_EQ(store_->list().value(), std::vector<Hash>{h});
  EXPECT_TRUE(store_->has(h).value());
  // No size is reported through the encrypted store, while the wrapped store's object is 16 bytes
  // longer than the plaintext.
  EXPECT_EQ(store_->size_of(h).value(), std::nullopt);
  ASSERT_TRUE(store_->put_meta("format", bytes("clear")).ok());
  EXPECT_EQ(local_->get_meta("format").value(), bytes("clear"));
  EXPECT_EQ(store_->put_sidecar_if_absent("packowner", bytes("id")).value(), bytes("id"));
  EXPECT_EQ(local_->get_sidecar("packowner").value(), bytes("id"));
}

TEST_F(EncryptedStoreTest, KeyDerivationRefusals) {
  // Salts of 0, 1 and 7 bytes are all refused by Argon2id with one message; 8 bytes, checked next,
  // is the shortest accepted.
  for (std::string_view salt : {"", "1", "1234567"}) {
    auto r = EncryptedStore::from_passphrase(local_, span_of("pass"), span_of(salt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "content store error: passphrase key derivation failed: salt is too short");
  }
  // An empty passphrase derives a key without complaint.
  EXPECT_TRUE(EncryptedStore::from_passphrase(local_, {}, span_of("12345678")).ok());
}

// ---- Assembly: salt and key check -------------------------------------------------------------

class EncryptedAssemblyTest : public ::testing::Test {
 protected:
  // No FaultStore here: the assembly wraps the directory store itself and reads and writes its
  // sidecars.
  void SetUp() override { local_ = LocalCasStore::open(dir_.path()).value(); }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> local_;
};

TEST_F(EncryptedAssemblyTest, FirstOpenWritesSaltAndKeyCheck) {
  ContentStoreRef first = encrypted_content(local_, "passphrase").value();
  const Bytes salt = local_->get_sidecar("keysalt").value().value();
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(local_->get_sidecar("keycheck").value().value().size(), 56u);
  const Hash h = first->put(bytes("written by the first open")).value();

  // The second open finds the stored salt and key check, so it derives the same key and reads the
  // first open's object.
  ContentStoreRef second = encrypted_content(local_, "passphrase").value();
  EXPECT_EQ(second->get(h).value(), bytes("written by the first open"));
  EXPECT_EQ(local_->get_sidecar("keysalt").value(), salt);
}

TEST_F(EncryptedAssemblyTest, WrongPassphraseIsRefusedAtOpen) {
  ASSERT_TRUE(encrypted_content(local_, "right").ok());
  Result<ContentStoreRef> r = encrypted_content(local_, "wrong");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "invalid argument: wrong passphrase: the key check of this encrypted store does not "
            "match");

  // A replaced salt derives another key: the key check refuses it instead of mixing keys.
  std::filesystem::remove(dir_.path() / "keysalt");
  EXPECT_EQ(encrypted_content(local_, "right").error().kind(), ErrorKind::InvalidArgument);
}

TEST_F(EncryptedAssemblyTest, StoredSalts) {
  struct Case {
    std::string salt;
    std::string want_error;  // empty: opens
  };
  const Case cases[] = {
      {"",
       "content store error: the stored encryption salt is empty (refusing to derive a key "
       "from it)"},
      {"12345", "content store error: passphrase key derivation failed: salt is too short"},
      {std::string(32, 's'), ""},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto local = LocalCasStore::open(dir.path()).value();
    ASSERT_TRUE(local->put_sidecar_if_absent("keysalt", Bytes(c.salt)).ok());
    Result<ContentStoreRef> r = encrypted_content(local, "pass");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
      // A refused open leaves no key check behind, so a later open is not bound to a failed
      // attempt.
      EXPECT_EQ(local->get_sidecar("keycheck").value(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // The 32 bytes are the salt, unchanged.
    const Hash h = (*r)->put(bytes("x")).value();
    auto direct = EncryptedStore::from_passphrase(local, span_of("pass"), span_of(c.salt)).value();
    EXPECT_EQ(direct->get(h).value(), bytes("x"));
  }
}

TEST_F(EncryptedAssemblyTest, ConcurrentFirstOpensAgree) {
  constexpr int kThreads = 4;
  std::vector<ContentStoreRef> stores(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(
        [&, i] { stores[i] = encrypted_content(local_, "shared").value_or(nullptr); });
  for (auto& t : threads)
    t.join();
  std::vector<Hash> written;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(stores[i], nullptr);
    written.push_back(stores[i]->put(bytes("from " + std::to_string(i))).value());
  }
  // Every store reads every other store's object, which holds only if all four derived the same
  // key from one shared salt.
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kThreads; ++j)
      EXPECT_EQ(stores[i]->get(written[j]).value(), bytes("from " + std::to_string(j)));
  }
}

TEST_F(EncryptedAssemblyTest, MalformedKeyCheckIsCorrupt) {
  // Any sidecar of the wrong length counts as damage, so the open fails as Corrupt rather than as
  // a wrong passphrase.
  ASSERT_TRUE(local_->put_sidecar_if_absent("keycheck", bytes("short")).ok());
  Result<ContentStoreRef> r = encrypted_content(local_, "pass");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
}

}  // namespace
}  // namespace vantrel::content
