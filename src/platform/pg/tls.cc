/*
 * Builds the set of certificates that PostgreSQL TLS connections trust. load_with_system_file
 * reads the platform PEM bundle, where a missing file or an unparsable section is passed over. It
 * then adds every certificate of the optional CA file, where any problem fails the load, and fails
 * when no root at all was accepted. The accepted certificates are re-encoded as PEM into a fresh
 * mkostemp file. Where /proc/self/fd can name that descriptor, the file is unlinked at once and
 * reached through that path; otherwise the path is kept and the destructor unlinks it. from_env
 * and load only choose the inputs and delegate.
 */
#include "platform/pg/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace vantrel::pg {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Errors of kind kTls always carry an empty SQLSTATE.
Error tls_error(std::string message) {
  return Error{ErrorKind::kTls, std::move(message), {}, false};
}

// Takes only the oldest queued library error and then clears the queue, so a later call does not
// report a stale entry.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Reads the whole file, retrying reads interrupted by a signal. On failure, err holds the errno of
// open or read, and out may hold a partial prefix.
bool read_file(const std::string& path, std::string& out, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Every "CERTIFICATE" PEM section of `text`, in order; sections that do not parse are skipped.
std::vector<X509Ptr> pem_certificates(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<X509Ptr> out;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = text.find(kEnd, pos + kBegin.size());
    // A BEGIN with no END after it stops the scan. Text before, between or after sections, such as
    // keys or junk, is never looked at.
    if (end == std::string_view::npos) break;
    std::string_view section = text.substr(pos, end + kEnd.size() - pos);
    BioPtr bio(BIO_new_mem_buf(section.data(), static_cast<int>(section.size())));
    if (bio) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (cert) out.push_back(std::move(cert));
    }
    // Drops any error a section that failed to parse left queued, so a later openssl_error_text
    // does not report it.
    ERR_clear_error();
    pos = end + kEnd.size();
  }
  return out;
}

// Uses the file named by the library's cert-file environment variable when it is set and
// non-empty, else the library's built-in default path.
std::string default_system_file() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env) {
    return env;
  }
  return X509_get_default_cert_file();
}

// Checks only that each lead byte announces 1 to 4 bytes and that each continuation byte has the
// form 10xxxxxx. For example, C3 A9: 0xC3 >> 5 is 6, so n is 2, and 0xA9 & 0xC0 is 0x80.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::from_env() {
  std::optional<std::string> ca;
  // An unset variable and one that is not valid UTF-8 both mean no CA file, not an error.
  if (const char* v = std::getenv(kCaFileVar); v != nullptr && valid_utf8(v)) ca = v;
  return load(ca);
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::load(
    const std::optional<std::string>& ca_file) {
  return load_with_system_file(default_system_file(), ca_file);
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::load_with_system_file(
    const std::string& system_file, const std::optional<std::string>& ca_file) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) return tls_error("OpenSSL: " + openssl_error_text());
  std::vector<X509Ptr> accepted;

  // System roots: unreadable files and refused certificates are passed over without a word.
  std::string text;
  int err = 0;
  if (read_file(system_file, text, err)) {
    for (X509Ptr& cert : pem_certificates(text)) {
      // Only certificates the store accepted go into the bundle and count toward root_count.
      if (X509_STORE_add_cert(store.get(), cert.get()) == 1) accepted.push_back(std::move(cert));
      ERR_clear_error();
    }
  }

  if (ca_file) {
    std::string ca_text;
    // An explicit CA file, unlike the system file, fails the whole load if it is unreadable, holds
    // no certificate, or holds one the store refuses.
    if (!read_file(*ca_file, ca_text, err)) {
      return tls_error(std::string(kCaFileVar) + ": cannot read " + *ca_file + ": " +
                       std::strerror(err));
    }
    std::vector<X509Ptr> certs = pem_certificates(ca_text);
    if (certs.empty()) {
      return tls_error(std::string(kCaFileVar) + " (" + *ca_file + ") contains no certificates");
    }
    for (X509Ptr& cert : certs) {
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        return tls_error(std::string(kCaFileVar) + " (" + *ca_file + "): " + openssl_error_text());
      }
      accepted.push_back(std::move(cert));
    }
  }

  // Reachable only when the system file gave nothing and no CA file was given, since a CA file
  // without certificates already failed.
  if (accepted.empty()) {
    return tls_error(
        std::string("no trusted CA certificates: the platform root store is empty and ") +
        kCaFileVar + " is unset, so no Postgres TLS certificate could be verified");
  }

  // The client library takes its roots from one file: write the accepted certificates to a
  // private one (public data, but nobody else needs to see or replace it).
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) return tls_error("OpenSSL: " + openssl_error_text());
  for (const X509Ptr& cert : accepted) {
    if (PEM_write_bio_X509(mem.get(), cert.get()) != 1) {
      return tls_error("OpenSSL: " + openssl_error_text());
    }
  }
  char* data = nullptr;
  // data points into the memory BIO's own buffer and stays valid only while mem is alive, which
  // covers the write loop below.
  long len = BIO_get_mem_data(mem.get(), &data);

  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vantrel-pg-roots-XXXXXX";
  // mkostemp replaces the XXXXXX in place, creates the file readable and writable by its owner
  // only, and sets close-on-exec.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return tls_error("cannot write the trusted certificates to " + path + ": " +
                     std::strerror(errno));
  }
  std::size_t done = 0;
  // Loops because write may write only part of the buffer. A zero-byte write is also treated as
  // failure so the loop cannot spin, and the partial file is removed.
  while (done < static_cast<std::size_t>(len)) {
    ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(len) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return tls_error("cannot write the trusted certificates to " + path + ": " +
                       std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // A process that is killed runs no destructor: the file is unlinked at once and reached through
  // the descriptor this value keeps open, so nothing is left in the temporary directory whatever
  // ends the process. Where descriptors cannot be named by path, the file stays until the value
  // goes.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  // The /proc path is checked before unlinking, because after the unlink the descriptor is the
  // only way to reach the file. If unlink fails, the path form below is used instead.
  if (::access(by_descriptor.c_str(), R_OK) == 0 && ::unlink(path.c_str()) == 0) {
    return std::shared_ptr<const TlsConfig>(new TlsConfig(by_descriptor, accepted.size(), fd));
  }
  ::close(fd);
  // fd -1 tells the destructor that root_file_ is a real path to unlink.
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(path), accepted.size(), -1));
}

// Closing the last descriptor of an already unlinked file frees it, so exactly one of close and
// unlink is needed.
TlsConfig::~TlsConfig() {
  if (fd_ >= 0) {
    ::close(fd_);
  } else {
    ::unlink(root_file_.c_str());
  }
}

}  // namespace vantrel::pg
