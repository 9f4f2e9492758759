/*
 * Sets up a test CA, writes server and client certificates signed by it to PEM files, and starts a
 * MariaDB server that is pointed at those files. The CA has to exist before anything is issued,
 * and the files before the server starts.
 */
#include "support/tls_mariadb.hpp"

namespace quillpost::test {

CertificateFields named_certificate(std::string common_name, std::vector<std::string> dns_names,
                                    std::vector<std::string> ip_addresses) {
  CertificateFields fields;
  fields.common_name = std::move(common_name);
  fields.dns_names = std::move(dns_names);
  fields.ip_addresses = std::move(ip_addresses);
  return fields;
}

TlsMariaDb::TlsMariaDb(const MariaDbServer& like) : configured_(like) {
  CertificateFields authority;
  authority.common_name = "quillpost test CA";
  authority.is_ca = true;
  ca_ = std::make_unique<TestCertificate>(TestCertificate::self_signed(authority));
  ca_file_ = files_.write("ca.pem", ca_->certificate_pem());
  install_own();
  const TestCertificate client = ca_->issue(named_certificate("quillpost client", {}, {}));
  client_cert_ = files_.write("client.pem", client.certificate_pem());
  client_key_ = files_.write("client-key.pem", client.key_pem());
  // install_own() has filled in cert_file_ and key_file_ by now. The outcome is kept in started_
  // for the caller to check.
  started_ = configured_.start(
      {"--ssl-cert=" + cert_file_, "--ssl-key=" + key_file_, "--ssl-ca=" + ca_file_});
}

void TlsMariaDb::install(const TestCertificate& certificate) {
  // The file names stay the same on each call, so the paths given to the server at start keep
  // pointing at the newest pair.
  cert_file_ = files_.write("server.pem", certificate.certificate_pem());
  key_file_ = files_.write("server-key.pem", certificate.key_pem());
}

void TlsMariaDb::install_own() {
  install(ca_->issue(named_certificate("localhost", {"localhost"}, {"127.0.0.1"})));
}

}  // namespace quillpost::test
