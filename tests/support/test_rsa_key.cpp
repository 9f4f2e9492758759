/*
 * Makes key pairs with OpenSSL and hands out the public half as PEM, DER or bare numbers, while
 * decrypt uses the private half. The helpers encode and number do the shared work and only borrow
 * the key, which stays with its owner. A failed export or decryption gives an empty result.
 */
#include "support/test_rsa_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace quillpost::test {

namespace {

std::string encode(const EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr);
  // Starting from null makes OpenSSL allocate the output, which is why it is released with
  // OPENSSL_free once copied.
  unsigned char* data = nullptr;
  std::size_t length = 0;
  const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return {};
  std::string pem(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return pem;
}

client::Bytes number(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return {};
  // BN_num_bytes gives the shortest length that holds the value, so an exponent of 65537 takes
  // three bytes, 01 00 01.
  client::Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  BN_free(value);
  return out;
}

}  // namespace

TestRsaKey::TestRsaKey(unsigned bits) : key_(EVP_RSA_gen(bits)) {}

std::string TestRsaKey::pkcs1_pem() const {
  return encode(key_.get(), "type-specific");
}

std::string TestRsaKey::spki_pem() const {
  return encode(key_.get(), "SubjectPublicKeyInfo");
}

client::Bytes TestRsaKey::spki_der() const {
  unsigned char* data = nullptr;
  const int length = i2d_PUBKEY(key_.get(), &data);
  if (length <= 0) return {};
  client::Bytes der(data, data + length);
  OPENSSL_free(data);
  return der;
}

client::Bytes TestRsaKey::modulus() const {
  return number(key_.get(), OSSL_PKEY_PARAM_RSA_N);
}

client::Bytes TestRsaKey::exponent() const {
  return number(key_.get(), OSSL_PKEY_PARAM_RSA_E);
}

client::Bytes TestRsaKey::decrypt(client::ByteView ciphertext) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  client::Bytes out(ciphertext.size());
  // Goes in as the room in out and comes back as the length of the plaintext, which OAEP makes
  // shorter than the ciphertext; hence the resize at the end.
  std::size_t length = out.size();
  // The order matters: the context is initialised before the padding is set, and OAEP is chosen
  // before its digests.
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

std::string ec_public_key_pem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string pem = encode(key, "SubjectPublicKeyInfo");
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace quillpost::test
