// Certificates made by the tests themselves with OpenSSL: a test CA, server certificates with
// chosen names and dates, self-signed ones, and the server side of a TLS session for the
// scripted server. Keys are P-256, made anew in every run, so nothing secret is kept in the
// repository.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace quillpost::test {

struct CertificateFields {
  std::string common_name = "quillpost test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // dotted decimal or IPv6 text
  // Validity, in days from now.
  long not_before_days = -1;
  long not_after_days = 30;
  bool is_ca = false;
};

class TestCertificate {
 public:
  // A self-signed certificate (a root when fields.is_ca).
  static TestCertificate self_signed(const CertificateFields& fields);
  // A certificate for `fields` signed by this one.
  TestCertificate issue(const CertificateFields& fields) const;

  std::string certificate_pem() const;
  std::string key_pem() const;

  struct Material;

 private:
  explicit TestCertificate(std::shared_ptr<Material> material) : material_(std::move(material)) {}
  std::shared_ptr<Material> material_;
  friend class TlsServerIdentity;
};

// What a TLS server presents: its certificate, the chain above it, and its key.
class TlsServerIdentity {
 public:
  static std::shared_ptr<const TlsServerIdentity> create(
      const TestCertificate& leaf, const std::vector<TestCertificate>& chain = {});
  ~TlsServerIdentity();
  ssl_ctx_st* context() const { return context_; }

 private:
  explicit TlsServerIdentity(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
};

// A directory of this test process under /tmp for PEM files, removed with the object.
class PemDirectory {
 public:
  PemDirectory();
  ~PemDirectory();
  PemDirectory(const PemDirectory&) = delete;
  PemDirectory& operator=(const PemDirectory&) = delete;
  // Writes `text` to the file `name` and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quillpost::test
