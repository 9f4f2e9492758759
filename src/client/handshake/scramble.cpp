#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <string_view>

#include "client/handshake/auth_packets.hpp"

namespace quillpost::client {

namespace {

constexpr std::size_t old_scramble_length = 8;

// One digest over the concatenation of the parts. EVP digests of in-memory data cannot
// fail short of memory exhaustion; a failure then yields no data, which the server refuses.
Bytes digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  out.resize(length);
  return out;
}

void xor_into(Bytes& target, const Bytes& mask) {
  if (mask.size() != target.size()) {
    target.clear();
    return;
  }
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= mask[i];
}

// The pre-4.1 password hash: two 31-bit values. Only the low 31 bits are kept, and every
// step (add, multiply, shift left, xor) carries only upwards, so 32-bit arithmetic gives
// the same result as the wider one of the original.
struct OldHash {
  std::uint32_t first;
  std::uint32_t second;
};

OldHash old_hash(ByteView text) {
  std::uint32_t nr = 1345345333;
  std::uint32_t add = 7;
  std::uint32_t nr2 = 0x12345671;
  for (std::uint8_t byte : text) {
    if (byte == ' ' || byte == '\t') continue;
    const std::uint32_t tmp = byte;
    nr ^= (((nr & 63) + add) * tmp) + (nr << 8);
    nr2 += (nr2 << 8) ^ nr;
    add += tmp;
  }
  constexpr std::uint32_t low31 = 0x7FFFFFFF;
  return {nr & low31, nr2 & low31};
}

// The random sequence of the pre-4.1 scramble, seeded from the two hashes.
class OldRandom {
 public:
  OldRandom(std::uint32_t seed1, std::uint32_t seed2)
      : seed1_(seed1 % max_value), seed2_(seed2 % max_value) {}

  double next() {
    seed1_ = (seed1_ * 3 + seed2_) % max_value;
    seed2_ = (seed1_ + seed2_ + 33) % max_value;
    return static_cast<double>(seed1_) / static_cast<double>(max_value);
  }

 private:
  static constexpr std::uint64_t max_value = 0x3FFFFFFF;
  std::uint64_t seed1_;
  std::uint64_t seed2_;
};

}  // namespace

Bytes scramble_native(std::string_view password, ByteView nonce) {
  if (password.empty()) return {};
  const EVP_MD* sha1 = EVP_sha1();
  Bytes stage1 = digest(sha1, {as_bytes(password)});
  Bytes stage2 = digest(sha1, {stage1});
  Bytes mask = digest(sha1, {nonce, stage2});
  xor_into(stage1, mask);
  return stage1;
}

Bytes scramble_caching_sha2(std::string_view password, ByteView nonce) {
  if (password.empty()) return {};
  const EVP_MD* sha256 = EVP_sha256();
  Bytes stage1 = digest(sha256, {as_bytes(password)});
  Bytes stage2 = digest(sha256, {stage1});
  Bytes mask = digest(sha256, {stage2, nonce});
  xor_into(stage1, mask);
  return stage1;
}

Bytes scramble_old(std::string_view password, ByteView nonce) {
  if (password.empty()) return {};
  const OldHash hash_password = old_hash(as_bytes(password));
  const OldHash hash_nonce = old_hash(nonce.first(std::min(nonce.size(), old_scramble_length)));
  OldRandom random(hash_password.first ^ hash_nonce.first,
                   hash_password.second ^ hash_nonce.second);
  Bytes out(old_scramble_length);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(std::floor(random.next() * 31) + 64);
  const auto extra = static_cast<std::uint8_t>(std::floor(random.next() * 31));
  for (auto& byte : out) byte ^= extra;
  return out;
}

Bytes initial_auth_data(const AuthPlugin& plugin, const std::optional<std::string>& password,
                        ByteView nonce) {
  if (!password || password->empty()) return {};
  switch (plugin.method) {
    case AuthMethod::NativePassword:
      return scramble_native(*password, nonce);
    case AuthMethod::CachingSha2:
      return scramble_caching_sha2(*password, nonce);
    case AuthMethod::OldPassword:
      return scramble_old(*password, nonce);
    case AuthMethod::ClearPassword:
      return Bytes(password->begin(), password->end());
    case AuthMethod::Unknown:
      return {};
  }
  return {};
}

Result<Bytes> auth_switch_response(const AuthPlugin& plugin,
                                   const std::optional<std::string>& password, ByteView nonce) {
  if (!password || password->empty()) return Bytes{};
  if (plugin.method == AuthMethod::OldPassword && nonce.empty())
    return fail(IoError::from_message(IoMessage::EmptyNonce));
  Bytes data = initial_auth_data(plugin, password, nonce);
  // The old and the clear-text methods answer a switch with a NUL-terminated string.
  if (plugin.method == AuthMethod::OldPassword || plugin.method == AuthMethod::ClearPassword)
    data.push_back(0);
  return data;
}

}  // namespace quillpost::client
