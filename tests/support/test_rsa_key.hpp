// A key pair standing in for the server's, so that a test can read what the client
// encrypted with the public half, and write the public half in each form a server may send.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "client/common/bytes.hpp"

namespace quillpost::test {

class TestRsaKey {
 public:
  // A fresh key of `bits` bits made by OpenSSL.
  explicit TestRsaKey(unsigned bits);

  // "-----BEGIN RSA PUBLIC KEY-----" (PKCS #1 RSAPublicKey).
  std::string pkcs1_pem() const;
  // "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo).
  std::string spki_pem() const;
  // The DER bytes of the SubjectPublicKeyInfo, for tests that spoil its structure.
  client::Bytes spki_der() const;
  // The key's numbers, big-endian without leading zero bytes.
  client::Bytes modulus() const;
  client::Bytes exponent() const;
  // RSAES-OAEP with SHA-1 and MGF1-SHA-1, as the server decrypts; empty when it fails.
  client::Bytes decrypt(client::ByteView ciphertext) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// "-----BEGIN PUBLIC KEY-----" of a fresh P-256 key: well formed, but not an RSA key.
std::string ec_public_key_pem();

}  // namespace quillpost::test
