// A private MariaDB started with TLS, with a test CA, a server certificate for localhost and
// 127.0.0.1, and a client certificate that the CA signed, all made when it starts.
#pragma once

#include <memory>
#include <string>

#include "support/mariadb.hpp"
#include "support/test_certificates.hpp"

namespace quillpost::test {

// The fields of a certificate with these names.
CertificateFields named_certificate(std::string common_name, std::vector<std::string> dns_names,
                                    std::vector<std::string> ip_addresses);

class TlsMariaDb {
 public:
  // Starts a server like `like` with the certificates; started() says how that went.
  explicit TlsMariaDb(const MariaDbServer& like);

  const CommandResult& started() const { return started_; }
  const MariaDbServer& server() const { return configured_.server(); }
  const TestCertificate& ca() const { return *ca_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& client_cert() const { return client_cert_; }
  const std::string& client_key() const { return client_key_; }

  // Writes the server's certificate files; FLUSH SSL makes the running server read them.
  void install(const TestCertificate& certificate);
  // The server's own certificate again: the names localhost and 127.0.0.1.
  void install_own();

 private:
  PemDirectory files_;
  std::unique_ptr<TestCertificate> ca_;
  std::string ca_file_, cert_file_, key_file_, client_cert_, client_key_;
  ConfiguredMariaDb configured_;
  CommandResult started_;
};

}  // namespace quillpost::test
