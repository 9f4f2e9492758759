// The server's public key text for the caching_sha2_password full path: the PEM reader on
// its own, then the encryption with whatever key it read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/handshake/rsa_key.hpp"
#include "client/handshake/rsa_pem.hpp"

using namespace quillpost::client;

namespace {

// Big-endian digits as the reader gives them: at least one, and no leading zero byte.
bool is_minimal(const Bytes& digits) {
  return !digits.empty() && (digits.size() == 1 || digits[0] != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto numbers = read_rsa_public_key_pem(pem);
  if (numbers && (!is_minimal(numbers->modulus) || !is_minimal(numbers->exponent))) std::abort();

  const std::uint8_t nonce[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  auto message = xor_with_nonce("password", nonce);
  if (!message || message->size() != 9) std::abort();
  auto encrypted = rsa_encrypt_password(pem, *message);
  if (!encrypted) return 0;
  // Only a key the reader accepted encrypts, and the ciphertext is as long as its modulus.
  if (!numbers || encrypted->size() != numbers->modulus.size()) std::abort();
  if (encrypted->size() < message->size() + 42) std::abort();
  return 0;
}
