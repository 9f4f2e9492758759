// The password of the caching_sha2_password full path over TCP, encrypted with the server's
// RSA public key.
#pragma once

#include <string_view>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"

namespace quillpost::client {

// RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) of `message` with the PEM public key
// ("RSA PUBLIC KEY" looked for first, then "PUBLIC KEY"). Fails with a ClientError on a bad
// key or a message too long for one block.
Result<Bytes> rsa_encrypt_password(std::string_view pem, ByteView message);

// Password bytes plus a zero byte, each XORed with the nonce (cycled).
Result<Bytes> xor_with_nonce(std::string_view password, ByteView nonce);

}  // namespace quillpost::client
