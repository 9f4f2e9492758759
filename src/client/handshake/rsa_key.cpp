// The full path of caching_sha2_password over TCP: the password XORed with the nonce and
// encrypted with the server's RSA public key (RSAES-OAEP, SHA-1, MGF1-SHA-1, empty label).
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "client/handshake/auth_packets.hpp"

namespace quillpost::client {

namespace {

// RSAES-OAEP with SHA-1 leaves the modulus length minus twice the hash length minus 2.
constexpr std::size_t oaep_sha1_overhead = 2 * 20 + 2;

enum class KeyForm { Pkcs1, SubjectPublicKeyInfo };

struct PemBlock {
  std::string_view body;
  KeyForm form;
};

// A block "-----BEGIN {label}-----", a body without '-', "-----END {label}-----": the first
// begin marker whose body reaches the matching end marker.
std::optional<std::string_view> find_block(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  for (std::size_t at = pem.find(begin); at != std::string_view::npos;
       at = pem.find(begin, at + 1)) {
    const std::size_t body_start = at + begin.size();
    const std::size_t body_end = pem.find('-', body_start);
    if (body_end == std::string_view::npos) return std::nullopt;
    if (pem.substr(body_end, end.size()) == end)
      return pem.substr(body_start, body_end - body_start);
  }
  return std::nullopt;
}

std::optional<PemBlock> find_public_key(std::string_view pem) {
  if (auto body = find_block(pem, "RSA PUBLIC KEY")) return PemBlock{*body, KeyForm::Pkcs1};
  if (auto body = find_block(pem, "PUBLIC KEY"))
    return PemBlock{*body, KeyForm::SubjectPublicKeyInfo};
  return std::nullopt;
}

bool is_pem_space(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 (RFC 4648) with padding, after the PEM body's white space is removed.
std::optional<Bytes> decode_base64(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (char c : body)
    if (!is_pem_space(c)) text.push_back(c);
  if (text.size() % 4 != 0) return std::nullopt;

  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  if (padding == 1) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  } else if (padding == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  }
  return out;
}

// One DER element: tag, definite length, contents.
struct DerElement {
  std::uint8_t tag;
  ByteView contents;
};

std::optional<DerElement> read_der_element(ByteReader& reader) {
  auto tag = reader.read_u8();
  auto first_length = reader.read_u8();
  if (!tag || !first_length) return std::nullopt;
  std::size_t length = *first_length;
  if (*first_length & 0x80) {
    const std::size_t width = *first_length & 0x7F;
    if (width == 0 || width > sizeof(std::uint32_t)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < width; ++i) {
      auto byte = reader.read_u8();
      if (!byte) return std::nullopt;
      length = (length << 8) | *byte;
    }
  }
  auto contents = reader.read_bytes(length);
  if (!contents) return std::nullopt;
  return DerElement{*tag, *contents};
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm SEQUENCE, subjectPublicKey BIT STRING }; the
// key is only usable when its BIT STRING has no unused bits.
bool spki_bit_string_is_whole(ByteView der) {
  constexpr std::uint8_t sequence_tag = 0x30;
  constexpr std::uint8_t bit_string_tag = 0x03;
  ByteReader outer(der);
  auto info = read_der_element(outer);
  if (!info || info->tag != sequence_tag) return false;
  ByteReader inner(info->contents);
  auto algorithm = read_der_element(inner);
  auto key = read_der_element(inner);
  return algorithm && key && key->tag == bit_string_tag && !key->contents.empty() &&
         key->contents[0] == 0;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr decode_rsa_public_key(ByteView der, KeyForm form) {
  EVP_PKEY* raw = nullptr;
  const char* structure = form == KeyForm::Pkcs1 ? "type-specific" : "SubjectPublicKeyInfo";
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", structure, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder) return nullptr;
  const unsigned char* data = der.data();
  std::size_t length = der.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1) return nullptr;
  return PkeyPtr(raw);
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
  auto block = find_public_key(pem);
  if (!block) return invalid_key();
  auto der = decode_base64(block->body);
  if (!der || der->empty()) return invalid_key();
  if (block->form == KeyForm::SubjectPublicKeyInfo && !spki_bit_string_is_whole(*der))
    return invalid_key();
  PkeyPtr key = decode_rsa_public_key(*der, block->form);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return invalid_key();

  const int key_size = EVP_PKEY_get_size(key.get());
  if (key_size <= 0) return invalid_key();
  const auto modulus_length = static_cast<std::size_t>(key_size);
  if (modulus_length < oaep_sha1_overhead || message.size() > modulus_length - oaep_sha1_overhead)
    return fail(IoError::from_message(IoMessage::PasswordTooLong));

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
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
