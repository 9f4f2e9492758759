// A key pair standing in for the server's, so that a test can read what the client
// encrypted with the public half.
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
  // RSAES-OAEP with SHA-1 and MGF1-SHA-1, as the server decrypts; empty when it fails.
  client::Bytes decrypt(client::ByteView ciphertext) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace quillpost::test
