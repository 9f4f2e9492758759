// The server's RSA public key, read from the PEM text it sends for the caching_sha2_password
// full path.
#pragma once

#include <optional>
#include <string_view>

#include "client/common/bytes.hpp"

namespace quillpost::client {

struct RsaPublicNumbers {
  Bytes modulus;   // big-endian, without leading zero bytes
  Bytes exponent;  // big-endian, without leading zero bytes
};

// The first block "-----BEGIN RSA PUBLIC KEY-----" (a PKCS #1 RSAPublicKey) wherever it stands,
// else the first "-----BEGIN PUBLIC KEY-----" (a SubjectPublicKeyInfo of rsaEncryption whose
// BIT STRING has no unused bits); the body stripped of tab, LF, VT, FF, CR and space and read
// as standard base64 with padding. nullopt for anything else, including a broken RSA PUBLIC
// KEY block beside a good PUBLIC KEY block. Whether the numbers make a usable key is left to
// the encryption.
std::optional<RsaPublicNumbers> read_rsa_public_key_pem(std::string_view pem);

}  // namespace quillpost::client
