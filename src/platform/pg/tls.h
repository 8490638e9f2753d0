// The certificates a TLS connection to PostgreSQL trusts.
//
// A `TlsConfig` holds the operating system's root certificates plus those of an optional PEM file
// (VANTREL_PG_CA_FILE), written once into a private bundle file that the client library reads as
// its root file at each connect; the file is unlinked as soon as it is written and read through a
// descriptor the value holds, so not even a killed process leaves it behind. Connections using
// it always verify the server's chain and host name, speak TLS 1.2 or 1.3 and offer no client
// certificate unless the connection string names one. Immutable; share it freely between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/pg/error.h"

namespace vantrel::pg {

class TlsConfig {
 public:
  static constexpr const char* kCaFileVar = "VANTREL_PG_CA_FILE";

  // The system roots plus every PEM certificate of `ca_file` (when given). Errors (kind kTls):
  //   "VANTREL_PG_CA_FILE: cannot read {path}: {os error}"
  //   "VANTREL_PG_CA_FILE ({path}) contains no certificates"
  //   "VANTREL_PG_CA_FILE ({path}): {tls library error}"   (a certificate the store refuses)
  //   "no trusted CA certificates: the platform root store is empty and VANTREL_PG_CA_FILE is
  //    unset, so no Postgres TLS certificate could be verified"
  // System certificates that do not parse are skipped silently.
  static Result<std::shared_ptr<const TlsConfig>> load(const std::optional<std::string>& ca_file);

  // load() with VANTREL_PG_CA_FILE when it is set and valid UTF-8.
  static Result<std::shared_ptr<const TlsConfig>> from_env();

  // As load(), but the system roots are read from `system_file` instead of the platform's default
  // bundle (for tests of an empty platform store).
  static Result<std::shared_ptr<const TlsConfig>> load_with_system_file(
      const std::string& system_file, const std::optional<std::string>& ca_file);

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const std::string& root_file() const { return root_file_; }
  std::size_t root_count() const { return root_count_; }

 private:
  TlsConfig(std::string root_file, std::size_t count, int fd)
      : root_file_(std::move(root_file)), root_count_(count), fd_(fd) {}
  std::string root_file_;
  std::size_t root_count_;
  int fd_;  // the unlinked bundle's descriptor, or -1 when root_file_ names the file itself
};

}  // namespace vantrel::pg
