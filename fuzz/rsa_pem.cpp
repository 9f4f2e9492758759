// The server's public key text for the caching_sha2_password full path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/handshake/rsa_key.hpp"

using namespace quillpost::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  const std::uint8_t nonce[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  auto message = xor_with_nonce("password", nonce);
  if (!message || message->size() != 9) std::abort();
  auto encrypted = rsa_encrypt_password(pem, *message);
  if (encrypted && encrypted->size() < message->size() + 42) std::abort();
  return 0;
}
