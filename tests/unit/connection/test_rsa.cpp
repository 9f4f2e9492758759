/*
 * Generates an RSA key with OpenSSL, exports its public half as PEM and decrypts with the private
 * half. Both exports share encode() and differ only in the structure name they pass.
 */
#include "test_rsa.hpp"

#include <openssl/encoder.h>
#include <openssl/rsa.h>

namespace quillpost::test {

namespace {

std::string encode(const EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
  // Starting from null makes the encoder allocate the buffer itself, which is why it is released
  // with OPENSSL_free once copied.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return {};
  std::string pem(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return pem;
}

}  // namespace

TestRsaKey::TestRsaKey(unsigned bits) : key_(EVP_RSA_gen(bits)) {}

std::string TestRsaKey::pkcs1_pem() const {
  return encode(key_.get(), "type-specific");
}

std::string TestRsaKey::spki_pem() const {
  return encode(key_.get(), "SubjectPublicKeyInfo");
}

client::Bytes TestRsaKey::decrypt(client::ByteView ciphertext) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  client::Bytes out(ciphertext.size());
  // Goes in as the buffer's capacity and comes back as the plaintext's length, which is shorter
  // because of the padding; hence the resize.
  std::size_t length = out.size();
  const bool ok =
      ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1 &&
      EVP_PKEY_decrypt(ctx, out.data(), &length, ciphertext.data(), ciphertext.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(length);
  return out;
}

}  // namespace quillpost::test
