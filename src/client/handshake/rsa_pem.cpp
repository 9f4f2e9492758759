// The server's RSA public key from its PEM text: the block, its base64 body and the DER
// structure inside.
//
// OpenSSL's PEM reader is not used because it accepts and refuses other texts than this client
// must. It refuses vertical tabs and form feeds anywhere in the body but at a line's end,
// where every tab, LF, VT, FF, CR and space of the body is simply dropped. Its public-key
// reader takes the first key block whatever its label, where an RSA PUBLIC KEY block comes
// first wherever it stands and must hold a PKCS #1 RSAPublicKey: a SubjectPublicKeyInfo under
// that label, or a broken block, fails the key even beside a good PUBLIC KEY block. And a block
// with encryption headers makes it ask for a pass phrase, by default on the terminal.
#include "client/handshake/rsa_pem.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace quillpost::client {

namespace {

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
  if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') ++padding;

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

constexpr std::uint8_t der_integer = 0x02;
constexpr std::uint8_t der_bit_string = 0x03;
constexpr std::uint8_t der_object_identifier = 0x06;
constexpr std::uint8_t der_sequence = 0x30;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::array<std::uint8_t, 9> rsa_encryption_oid = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                            0x0D, 0x01, 0x01, 0x01};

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

std::optional<ByteView> read_der(ByteReader& reader, std::uint8_t tag) {
  auto element = read_der_element(reader);
  if (!element || element->tag != tag) return std::nullopt;
  return element->contents;
}

// A positive INTEGER, without the zero byte that keeps a high first bit from reading as a
// sign.
std::optional<ByteView> read_der_unsigned(ByteReader& reader) {
  auto contents = read_der(reader, der_integer);
  if (!contents || contents->empty() || ((*contents)[0] & 0x80)) return std::nullopt;
  ByteView digits = *contents;
  while (digits.size() > 1 && digits[0] == 0) digits = digits.subspan(1);
  return digits;
}

struct RsaNumbers {
  ByteView modulus;   // big-endian
  ByteView exponent;  // big-endian
};

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
std::optional<RsaNumbers> read_rsa_public_key(ByteView der) {
  ByteReader outer(der);
  auto sequence = read_der(outer, der_sequence);
  if (!sequence) return std::nullopt;
  ByteReader fields(*sequence);
  auto modulus = read_der_unsigned(fields);
  auto exponent = read_der_unsigned(fields);
  if (!modulus || !exponent) return std::nullopt;
  return RsaNumbers{*modulus, *exponent};
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm SEQUENCE { rsaEncryption, parameters },
// subjectPublicKey BIT STRING }, the BIT STRING holding an RSAPublicKey with no unused bits.
std::optional<RsaNumbers> read_subject_public_key_info(ByteView der) {
  ByteReader outer(der);
  auto info = read_der(outer, der_sequence);
  if (!info) return std::nullopt;
  ByteReader fields(*info);
  auto algorithm = read_der(fields, der_sequence);
  auto key = read_der(fields, der_bit_string);
  if (!algorithm || !key || key->empty() || (*key)[0] != 0) return std::nullopt;
  ByteReader algorithm_fields(*algorithm);
  auto oid = read_der(algorithm_fields, der_object_identifier);
  if (!oid ||
      !std::equal(oid->begin(), oid->end(), rsa_encryption_oid.begin(), rsa_encryption_oid.end()))
    return std::nullopt;
  return read_rsa_public_key(key->subspan(1));
}

}  // namespace

std::optional<RsaPublicNumbers> read_rsa_public_key_pem(std::string_view pem) {
  auto block = find_public_key(pem);
  if (!block) return std::nullopt;
  auto der = decode_base64(block->body);
  if (!der || der->empty()) return std::nullopt;
  auto numbers = block->form == KeyForm::Pkcs1 ? read_rsa_public_key(*der)
                                               : read_subject_public_key_info(*der);
  if (!numbers) return std::nullopt;
  return RsaPublicNumbers{Bytes(numbers->modulus.begin(), numbers->modulus.end()),
                          Bytes(numbers->exponent.begin(), numbers->exponent.end())};
}

}  // namespace quillpost::client
