// OpenSSL 3 sends its EVP digests through the provider machinery, whose first use loads
// and initialises about 2 MiB of library code and tables, resident for the life of a relay
// that needs two hashes per login. The direct SHA functions, deprecated in favour of EVP but
// kept by OpenSSL 3, compute the same digests without it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "client/handshake/scramble.hpp"

#include <openssl/sha.h>

#include <cmath>
#include <cstdint>

namespace quillpost::client {

namespace {

constexpr std::size_t old_scramble_length = 8;

// One digest over the concatenation of the parts. Hashing in-memory data cannot fail.
template <typename Context, std::size_t length>
struct Sha {
  int (*init)(Context*);
  int (*update)(Context*, const void*, std::size_t);
  int (*final)(unsigned char*, Context*);

  Bytes operator()(std::initializer_list<ByteView> parts) const {
    Context context;
    init(&context);
    for (ByteView part : parts) update(&context, part.data(), part.size());
    Bytes out(length);
    final(out.data(), &context);
    return out;
  }
};

constexpr Sha<SHA_CTX, SHA_DIGEST_LENGTH> sha1{SHA1_Init, SHA1_Update, SHA1_Final};
constexpr Sha<SHA256_CTX, SHA256_DIGEST_LENGTH> sha256{SHA256_Init, SHA256_Update, SHA256_Final};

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
  Bytes stage1 = sha1({as_bytes(password)});
  Bytes stage2 = sha1({stage1});
  Bytes mask = sha1({nonce, stage2});
  xor_into(stage1, mask);
  return stage1;
}

Bytes scramble_caching_sha2(std::string_view password, ByteView nonce) {
  if (password.empty()) return {};
  Bytes stage1 = sha256({as_bytes(password)});
  Bytes stage2 = sha256({stage1});
  Bytes mask = sha256({stage2, nonce});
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
