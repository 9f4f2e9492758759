// The full path of caching_sha2_password over TCP: the password XORed with the nonce and
// encrypted with the server's RSA public key (RSAES-OAEP, SHA-1, MGF1-SHA-1, empty label).
#include "client/handshake/rsa_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "client/handshake/rsa_pem.hpp"

namespace quillpost::client {

namespace {

// RSAES-OAEP with SHA-1 leaves the modulus length minus twice the hash length minus 2.
constexpr std::size_t oaep_sha1_overhead = 2 * 20 + 2;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr to_bignum(ByteView big_endian) {
  return BnPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

PkeyPtr make_rsa_public_key(const RsaPublicNumbers& numbers) {
  BnPtr modulus = to_bignum(numbers.modulus);
  BnPtr exponent = to_bignum(numbers.exponent);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return PkeyPtr(key);
}

std::unexpected<ClientError> invalid_key() {
  return fail(IoError::from_message(IoMessage::InvalidPublicKey));
}

// OpenSSL records why a call failed in a per-thread queue; the reason is already turned into
// a ClientError, so the queue is emptied for whoever uses OpenSSL next.
struct ClearOpensslErrors {
  ~ClearOpensslErrors() { ERR_clear_error(); }
};

}  // namespace

Result<Bytes> rsa_encrypt_password(std::string_view pem, ByteView message) {
  ClearOpensslErrors clear_errors;
  auto numbers = read_rsa_public_key_pem(pem);
  if (!numbers) return invalid_key();
  PkeyPtr key = make_rsa_public_key(*numbers);
  if (!key) return invalid_key();

  const int key_size = EVP_PKEY_get_size(key.get());
  if (key_size <= 0) return invalid_key();
  const auto modulus_length = static_cast<std::size_t>(key_size);
  if (modulus_length < oaep_sha1_overhead || message.size() > modulus_length - oaep_sha1_overhead)
    return fail(IoError::from_message(IoMessage::PasswordTooLong));

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
    return invalid_key();

  Bytes out(modulus_length);
  std::size_t written = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &written, message.data(), message.size()) != 1 ||
      written > modulus_length)
    return invalid_key();
  // The ciphertext is as long as the modulus, with leading zero bytes where the number is
  // shorter.
  if (written < modulus_length) {
    std::move_backward(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written), out.end());
    std::fill(out.begin(), out.end() - static_cast<std::ptrdiff_t>(written), 0);
  }
  return out;
}

Result<Bytes> xor_with_nonce(std::string_view password, ByteView nonce) {
  if (nonce.empty()) return fail(IoError::from_message(IoMessage::EmptyNonce));
  Bytes out(password.begin(), password.end());
  out.push_back(0);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= nonce[i % nonce.size()];
  return out;
}

}  // namespace quillpost::client
