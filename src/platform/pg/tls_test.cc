/*
 * Tests TlsConfig loading and how TLS modes behave at connect. Certificates are generated in
 * process as self-signed P-256 ones, written to temporary files, and loaded together with an
 * unopenable system file so only the test's own roots count. A loopback fake server that refuses
 * TLS checks the plain fallback rules without a database. The TlsServer fixture needs a real
 * TLS-enabled server and its CA from the environment and is skipped without them.
 */
#include "platform/pg/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pg/connection.h"
#include "platform/pg/listener.h"
#include "platform/pg/test_support.h"

namespace vantrel::pg {
namespace {

using testing::env;

// A throwaway self-signed certificate and its key, as PEM.
struct Pem {
  std::string cert;
  std::string key;
};

// Copies the memory BIO's contents and then frees it, so the BIO passed in is consumed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Version field 2 means an X.509 v3 certificate. Subject and issuer are the same name, the
// certificate is signed with its own key, and it is valid from now for 3600 seconds.
Pem make_cert(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return Pem{bio_text(cb), bio_text(kb)};
}

// Failures in the constructor are recorded with EXPECT, so the test keeps going; the destructor
// removes the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/vantrel-pg-test-XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A path that cannot be opened, so the platform store looks empty and only the CA file decides.
constexpr const char* kNoSystem = "/nonexistent/vantrel-no-system-roots.pem";

TEST(TlsConfig, CaFileErrors) {
  auto empty = TlsConfig::load_with_system_file(kNoSystem, std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ErrorKind::kTls);
  EXPECT_EQ(
      empty.error().message,
      "no trusted CA certificates: the platform root store is empty and VANTREL_PG_CA_FILE is "
      "unset, so no Postgres TLS certificate could be verified");

  // An empty string still counts as a given CA file. Opening it fails, and its empty path leaves
  // nothing between "read " and ":".
  auto unreadable = TlsConfig::load_with_system_file(kNoSystem, std::string());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message,
            "VANTREL_PG_CA_FILE: cannot read : No such file or directory");

  Pem pem = make_cert("keys only");
  // Private keys only, so the file has no CERTIFICATE section at all.
  TempFile keys(pem.key + pem.key);
  auto no_certs = TlsConfig::load_with_system_file(kNoSystem, keys.path());
  ASSERT_FALSE(no_certs.ok());
  EXPECT_EQ(no_certs.error().message,
            "VANTREL_PG_CA_FILE (" + keys.path() + ") contains no certificates");
}

TEST(TlsConfig, CollectsEveryCertificateOfTheFile) {
  Pem a = make_cert("first");
  Pem b = make_cert("second");
  // The markers match but the body is not a certificate, so this section is skipped silently. A
  // key, two certificates, junk and this section give a count of 2.
  std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  TempFile file(a.key + a.cert + "junk between\n" + broken + b.cert);
  auto cfg = TlsConfig::load_with_system_file(kNoSystem, file.path());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ((*cfg)->root_count(), 2u);
  std::string bundle_path = (*cfg)->root_file();
  struct stat st {};
  ASSERT_EQ(::stat(bundle_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Assigning an error drops the only shared_ptr, and its destructor frees the bundle, so the stat
  // of the same path afterwards must fail.
  cfg = Error::client("dropped");  // the last owner goes: the bundle goes with it
  EXPECT_NE(::stat(bundle_path.c_str(), &st), 0);

  // Runs only where that system bundle exists. The counts with and without the CA file must differ
  // by exactly the file's two certificates.
  if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
    auto system = TlsConfig::load(std::nullopt);
    ASSERT_TRUE(system.ok()) << system.error().message;
    auto more = TlsConfig::load(file.path());
    ASSERT_TRUE(more.ok()) << more.error().message;
    EXPECT_GT((*system)->root_count(), 0u);
    EXPECT_EQ((*more)->root_count(), (*system)->root_count() + 2);
  }
}

// A process killed while it holds the bundle runs no destructor: nothing of it may be in the
// temporary directory even while it is in use, and connections still read it.
TEST(TlsConfig, LeavesNoFileInTheTemporaryDirectory) {
  Pem a = make_cert("first");
  TempFile file(a.cert);
  char dir[] = "/tmp/vantrel-tls-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // TMPDIR points at a fresh, empty directory only for the duration of the load and is restored
  // before any assertion. A leftover entry would mean the bundle still has a name there.
  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", dir, 1);
  auto cfg = TlsConfig::load_with_system_file(kNoSystem, file.path());
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
    ++left;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(left, 0u) << "the bundle is a file a killed process leaves behind";
  // Even with no name in the directory, root_file must still yield the PEM text.
  std::ifstream in((*cfg)->root_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

// A server without TLS: it answers "N" to every TLS request and refuses every plain login with an
// error whose SQLSTATE shows that the plain attempt reached it.
class NoTlsServer {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
  // Requests are then served on a separate thread.
  NoTlsServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the blocked accept fail, so serve() returns and the join can finish.
  ~NoTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (;;) {
        unsigned char head[8];
        // Each startup packet begins with a 4-byte big-endian length followed by a 4-byte code.
        if (::recv(c, head, 8, MSG_WAITALL) != 8) break;
        std::uint32_t len =
            (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        std::uint32_t code =
            (std::uint32_t{head[4]} << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
        // Declines TLS with a single "N" and then reads the next packet from the same socket,
        // where a prefer or allow client sends its plain startup.
        if (len == 8 && code == 80877103) {  // SSLRequest
          (void)::send(c, "N", 1, MSG_NOSIGNAL);
          continue;
        }
        // Any other packet is read in full and answered with an "E" message carrying SQLSTATE
        // 28000, and the connection is then closed.
        std::string rest(len > 8 ? len - 8 : 0, '\0');
        if (!rest.empty()) (void)::recv(c, rest.data(), rest.size(), MSG_WAITALL);
        std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C28000" + '\0' +
                             "Mplain login refused by the test server" + '\0' + '\0';
        // The length counts the fields plus its own 4 bytes but not the "E" type byte, as in the
        // server protocol.
        std::uint32_t n = static_cast<std::uint32_t>(fields.size() + 4);
        std::string msg = "E";
        for (int shift = 24; shift >= 0; shift -= 8)
          msg.push_back(static_cast<char>((n >> shift) & 0xFF));
        msg += fields;
        (void)::send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
        break;
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  std::thread thread_;
};

// prefer and allow go plain only when the server itself has no TLS; require does not.
TEST(TlsModes, PreferFallsBackOnlyWhenTheServerHasNoTls) {
  NoTlsServer server;
  Pem pem = make_cert("unused");
  TempFile ca(pem.cert);
  auto cfg = TlsConfig::load_with_system_file(kNoSystem, ca.path());
  ASSERT_TRUE(cfg.ok());
  // For prefer and allow, the client must go plain after the "N" and get 28000 from the server.
  // require must stop before any login, so it gets no SQLSTATE and the library's own text.
  std::string base = "postgresql://u@127.0.0.1:" + std::to_string(server.port()) + "/db?sslmode=";
  for (const char* mode : {"prefer", "allow"}) {
    auto c = Connection::connect(*ConnectSettings::parse(base + mode), *cfg, deadline_after(10));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().sqlstate, "28000") << mode << ": " << c.error().message;
  }
  auto strict =
      Connection::connect(*ConnectSettings::parse(base + "require"), *cfg, deadline_after(10));
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().sqlstate.empty());
  EXPECT_NE(strict.error().message.find("server does not support SSL"), std::string::npos)
      << strict.error().message;
}

// The test server speaks TLS with a certificate for localhost and 127.0.0.1 from a throwaway CA.
class TlsServer : public ::testing::Test {
 protected:
  // good_ trusts only the test server's CA, and other_ trusts only a fresh, unrelated self-signed
  // certificate.
  void SetUp() override {
    url_ = env("VANTREL_TEST_PG_TLS_URL");
    ca_ = env("VANTREL_TEST_PG_CA_FILE");
    if (!url_ || !ca_) GTEST_SKIP() << "VANTREL_TEST_PG_TLS_URL / VANTREL_TEST_PG_CA_FILE unset";
    auto good = TlsConfig::load_with_system_file(kNoSystem, *ca_);
    ASSERT_TRUE(good.ok()) << good.error().message;
    good_ = *good;
    // Trusts some other CA only: the server's chain cannot be verified.
    other_file_ = std::make_unique<TempFile>(make_cert("someone else").cert);
    auto other = TlsConfig::load_with_system_file(kNoSystem, other_file_->path());
    ASSERT_TRUE(other.ok());
    other_ = *other;
  }

  ConnectSettings settings(const char* sslmode, const char* host = nullptr) {
    auto s = ConnectSettings::parse(*url_);
    EXPECT_TRUE(s.ok());
    s->set("sslmode", sslmode);
    if (host != nullptr) {
      s->set("host", host);
      s->set("hostaddr", "127.0.0.1");
    }
    return *s;
  }

  std::optional<std::string> url_, ca_;
  std::shared_ptr<const TlsConfig> good_, other_;
  std::unique_ptr<TempFile> other_file_;
};

// Every mode except disable must end up on TLS, and the server's pg_stat_ssl row for this backend
// confirms the TLS version.
TEST_F(TlsServer, TrustedCaConnects) {
  for (const char* mode : {"verify-full", "require", "prefer", "verify-ca", "allow"}) {
    PG_ASSIGN_OR_FAIL(c, Connection::connect(settings(mode), good_, deadline_after(10)));
    EXPECT_TRUE(c.uses_tls()) << mode;
    PG_ASSIGN_OR_FAIL(
        row, c.query_one("SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
    EXPECT_TRUE(*row.boolean(0));
    std::string version = *row.text(1);
    EXPECT_TRUE(version == "TLSv1.3" || version == "TLSv1.2") << version;
  }
  // The certificate names 127.0.0.1 too.
  PG_ASSIGN_OR_FAIL(
      ip, Connection::connect(settings("require", "127.0.0.1"), good_, deadline_after(10)));
  EXPECT_TRUE(ip.uses_tls());
  // disable stays plain.
  PG_ASSIGN_OR_FAIL(plain, Connection::connect(settings("disable"), good_, deadline_after(10)));
  EXPECT_FALSE(plain.uses_tls());
}

// Whatever mode the string names, TLS never goes on without verifying, and never falls back to a
// plain connection after a failed verification.
TEST_F(TlsServer, UntrustedChainFails) {
  // Even allow and prefer, which go plain when a server has no TLS, must fail with the
  // verification error and not retry without TLS.
  for (const char* mode : {"verify-full", "require", "prefer", "verify-ca", "allow"}) {
    auto c = Connection::connect(settings(mode), other_, deadline_after(10));
    ASSERT_FALSE(c.ok()) << mode;
    EXPECT_NE(c.error().message.find("certificate verify failed"), std::string::npos)
        << mode << ": " << c.error().message;
  }
}

TEST_F(TlsServer, WrongHostNameFails) {
  // wrong.example still reaches the test server through hostaddr, so only the host name check can
  // fail.
  for (const char* mode : {"verify-full", "require", "prefer", "verify-ca"}) {
    auto c = Connection::connect(settings(mode, "wrong.example"), good_, deadline_after(10));
    ASSERT_FALSE(c.ok()) << mode;
    EXPECT_NE(c.error().message.find("does not match host name"), std::string::npos)
        << mode << ": " << c.error().message;
  }
}

// Sends 200 pg_notify calls inside one transaction over a TLS connection and waits up to 10
// seconds for all of them on a TLS listener.
TEST_F(TlsServer, ListenerOverTls) {
  PG_ASSIGN_OR_FAIL(conn, Connection::connect(settings("require"), good_, deadline_after(10)));
  PG_ASSIGN_OR_FAIL(sender, Connection::connect(settings("require"), good_, deadline_after(10)));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // The callback appends under mu and wakes the waiting test thread.
  PG_ASSIGN_OR_FAIL(listener, Listener::start(std::move(conn), [&](Notification n) {
                      std::lock_guard l(mu);
                      got.push_back(n.payload);
                      cv.notify_all();
                    }));
  PG_ASSERT_OK(listener->listen("tls_events"));
  PG_ASSIGN_OR_FAIL(txn, sender.begin());
  for (int i = 0; i < 200; ++i) {
    PG_ASSERT_OK(
        txn->query("SELECT pg_notify('tls_events', $1)", {Param::text(std::to_string(i))}));
  }
  PG_ASSERT_OK(txn.commit());
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= 200; }))
      << got.size();
  // Payloads must arrive in the order they were sent, not merely all arrive.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace vantrel::pg
