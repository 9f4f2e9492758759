/*
 * Builds X.509 certificates and P-256 keys in memory with OpenSSL and hands them out as PEM text
 * or loaded into a server-side SSL_CTX; PemDirectory puts such text into temporary files.
 * Self-signed and issued certificates come from one builder, which differs only in whose name and
 * key sign the result. Copies of a certificate share one Material, while an SSL_CTX holds
 * references of its own, so an identity may outlive the certificates it was built from.
 */
#include "support/test_certificates.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillpost::test {

// Owns both handles. The null defaults let make() throw halfway: OpenSSL's free functions accept
// null, so a partly filled Material can still be destroyed.
struct TestCertificate::Material {
  ~Material() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context names issuer and subject because a value may be computed from them: "hash" is taken
// from the subject's public key, so that key must be set first.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer means self-signed: the certificate then supplies its own issuer name, so its
// subject must be filled in before that name is copied.
std::shared_ptr<TestCertificate::Material> make(const CertificateFields& fields,
                                                const TestCertificate::Material* issuer) {
  static std::atomic<long> serial{1};
  auto material = std::make_shared<TestCertificate::Material>();
  material->key = new_key();
  material->certificate = X509_new();
  X509* certificate = material->certificate;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Offsets are seconds from now: the defaults -1 and 30 days become -86400 and 2592000.
  X509_gmtime_adj(X509_getm_notBefore(certificate), fields.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), fields.not_after_days * 86400);
  X509_set_pubkey(certificate, material->key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(fields.common_name.c_str()), -1,
                             -1, 0);
  X509* issuer_certificate = issuer ? issuer->certificate : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate));

  add_extension(certificate, issuer_certificate, NID_basic_constraints,
                fields.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(certificate, issuer_certificate, NID_subject_key_identifier, "hash");
  if (fields.is_ca)
    add_extension(certificate, issuer_certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string names;
  for (const auto& dns : fields.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : fields.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) add_extension(certificate, issuer_certificate, NID_subject_alt_name, names);

  // Signing comes last because the signature covers every field set above. Success returns the
  // signature's length, hence > 0.
  check(X509_sign(certificate, issuer ? issuer->key : material->key, EVP_sha256()) > 0,
        "X509_sign");
  return material;
}

std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(write(bio, object) == 1, "PEM write");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace

TestCertificate TestCertificate::self_signed(const CertificateFields& fields) {
  return TestCertificate(make(fields, nullptr));
}

TestCertificate TestCertificate::issue(const CertificateFields& fields) const {
  return TestCertificate(make(fields, material_.get()));
}

std::string TestCertificate::certificate_pem() const {
  return pem_of([](BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); },
                material_->certificate);
}

std::string TestCertificate::key_pem() const {
  return pem_of(
      [](BIO* bio, void* k) {
        // The null cipher leaves the key unencrypted, so it can be loaded without a passphrase.
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      material_->key);
}

std::shared_ptr<const TlsServerIdentity> TlsServerIdentity::create(
    const TestCertificate& leaf, const std::vector<TestCertificate>& chain) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  check(context != nullptr, "SSL_CTX_new");
  // The identity owns the context before the next check can throw, so a failure below still frees
  // it.
  std::shared_ptr<const TlsServerIdentity> identity(new TlsServerIdentity(context));
  check(SSL_CTX_use_certificate(context, leaf.material_->certificate) == 1, "use_certificate");
  check(SSL_CTX_use_PrivateKey(context, leaf.material_->key) == 1, "use_PrivateKey");
  for (const auto& link : chain) {
    // add0 takes over a reference instead of adding one; without this extra one the context and
    // the Material would both release the same reference.
    X509_up_ref(link.material_->certificate);
    check(SSL_CTX_add0_chain_cert(context, link.material_->certificate) == 1, "add0_chain_cert");
  }
  return identity;
}

TlsServerIdentity::~TlsServerIdentity() {
  SSL_CTX_free(context_);
}

PemDirectory::PemDirectory() {
  std::string pattern = "/tmp/quillpost-pem-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path only after this call.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

PemDirectory::~PemDirectory() {
  // The error_code overload reports failure without a filesystem_error, which must not leave a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string PemDirectory::write(const std::string& name, const std::string& text) const {
  const std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return file;
}

}  // namespace quillpost::test
