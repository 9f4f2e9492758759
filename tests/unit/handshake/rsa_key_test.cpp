#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "client/handshake/rsa_key.hpp"
#include "client/handshake/rsa_pem.hpp"
#include "support/test_bytes.hpp"
#include "support/test_rsa_key.hpp"

namespace quillpost::client {
namespace {

using test::bytes_of;
using test::ec_public_key_pem;
using test::from_hex;
using test::TestRsaKey;

const std::string invalid_key = "IoError { invalid RSA public key from the server }";
const std::string too_long = "IoError { password too long for the server's RSA key }";

// The body of the PEM text, replaced by the base64 of `der`.
std::string with_der(const std::string& label, const Bytes& der) {
  std::string body(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()), der.data(),
                                      static_cast<int>(der.size()));
  body.resize(static_cast<std::size_t>(written));
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

class RsaKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_2048 = new TestRsaKey(2048);
    key_512 = new TestRsaKey(512);
  }
  static void TearDownTestSuite() {
    delete key_2048;
    delete key_512;
  }
  static inline const TestRsaKey* key_2048 = nullptr;
  static inline const TestRsaKey* key_512 = nullptr;
};

TEST_F(RsaKey, BothPemFormsEncryptForThePrivateKey) {
  const Bytes nonce = bytes_of("ABCDEFGHIJKLMNOPQRST");
  auto message = xor_with_nonce("secret", nonce);
  ASSERT_TRUE(message.has_value());
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"RSA PUBLIC KEY", key_2048->pkcs1_pem()},
      {"PUBLIC KEY", key_2048->spki_pem()},
      {"text around the block", "\x01key follows\r\n" + key_2048->spki_pem() + "trailer"},
      {"CR LF, tabs and spaces in the body",
       [] {
         std::string pem = key_2048->pkcs1_pem();
         std::string spaced;
         for (char c : pem) {
           if (c == '\n')
             spaced += " \t\r\n\v\f";
           else
             spaced += c;
         }
         return spaced;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.pem.find("-----BEGIN"), std::string::npos);
    auto first = rsa_encrypt_password(c.pem, *message);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(first->size(), 256u);
    EXPECT_EQ(key_2048->decrypt(*first), *message);
    // A fresh random seed each time: the same message encrypts differently.
    auto second = rsa_encrypt_password(c.pem, *message);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(key_2048->decrypt(*second), *message);
  }
}

TEST_F(RsaKey, PemReaderGivesTheKeysModulusAndExponent) {
  for (const std::string& pem : {key_2048->pkcs1_pem(), key_2048->spki_pem()}) {
    SCOPED_TRACE(pem.substr(0, pem.find('\n')));
    auto numbers = read_rsa_public_key_pem(pem);
    ASSERT_TRUE(numbers.has_value());
    EXPECT_EQ(numbers->modulus, key_2048->modulus());
    EXPECT_EQ(numbers->exponent, key_2048->exponent());
    EXPECT_EQ(numbers->modulus.size(), 256u);
  }
}

TEST_F(RsaKey, RsaPublicKeyBlockIsLookedForFirst) {
  const TestRsaKey other(2048);
  const Bytes message = bytes_of("pw");
  // A key in each form: the RSA PUBLIC KEY block is the one used, wherever it stands.
  auto both = rsa_encrypt_password(other.spki_pem() + key_2048->pkcs1_pem(), message);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(key_2048->decrypt(*both), message);
  // So a broken RSA PUBLIC KEY block spoils a good PUBLIC KEY block.
  auto broken = rsa_encrypt_password(
      key_2048->spki_pem() + "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----",
      message);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), invalid_key);
}

TEST_F(RsaKey, RejectsBadKeys) {
  const std::string spki = key_2048->spki_pem();
  const std::string pkcs1 = key_2048->pkcs1_pem();
  const Bytes der = key_2048->spki_der();
  Bytes unused_bits = der;
  // SEQUENCE(4) SEQUENCE(15) BIT STRING(4), then the count of unused bits.
  ASSERT_EQ(unused_bits[19], 0x03);
  ASSERT_EQ(unused_bits[23], 0x00);
  unused_bits[23] = 0x01;
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no block", "not a key"},
      {"private key label", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"},
      {"empty body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----"},
      {"end marker missing", spki.substr(0, spki.find("-----END"))},
      {"mismatched end marker", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----"},
      {"character outside base64",
       [&] {
         std::string pem = spki;
         pem[40] = '*';
         return pem;
       }()},
      {"base64 not a multiple of four",
       [&] {
         std::string pem = spki;
         pem.erase(40, 1);
         return pem;
       }()},
      {"DER cut short", with_der("PUBLIC KEY", Bytes(der.begin(), der.end() - 30))},
      {"DER of random bytes", with_der("PUBLIC KEY", Bytes(300, 0x42))},
      {"BIT STRING with unused bits", with_der("PUBLIC KEY", unused_bits)},
      {"PKCS #1 body under the PUBLIC KEY label",
       [&] {
         std::string pem = pkcs1;
         for (auto at = pem.find("RSA PUBLIC KEY"); at != std::string::npos;
              at = pem.find("RSA PUBLIC KEY"))
           pem.replace(at, 14, "PUBLIC KEY");
         return pem;
       }()},
      {"SubjectPublicKeyInfo under the RSA PUBLIC KEY label", with_der("RSA PUBLIC KEY", der)},
      {"an EC key", ec_public_key_pem()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encrypted = rsa_encrypt_password(c.pem, bytes_of("pw"));
    ASSERT_FALSE(encrypted.has_value());
    EXPECT_EQ(encrypted.error().text(), invalid_key);
  }
}

TEST_F(RsaKey, MessageMayFillTheModulusLessFortyTwoBytes) {
  struct Case {
    const char* name;
    const TestRsaKey* key;
    std::size_t length;
    bool fits;
  };
  const Case cases[] = {
      {"512-bit key, 22 bytes", key_512, 22, true},
      {"512-bit key, 23 bytes", key_512, 23, false},
      {"2048-bit key, 214 bytes", key_2048, 214, true},
      {"2048-bit key, 215 bytes", key_2048, 215, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes message(c.length, 0x61);
    auto encrypted = rsa_encrypt_password(c.key->spki_pem(), message);
    ASSERT_EQ(encrypted.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(c.key->decrypt(*encrypted), message);
    } else {
      EXPECT_EQ(encrypted.error().text(), too_long);
    }
  }
}

TEST(XorWithNonce, PasswordAndZeroByteCycleThroughTheNonce) {
  struct Case {
    const char* name;
    std::string password;
    Bytes nonce;
    Bytes expected;
  };
  const Case cases[] = {
      {"shorter than the nonce", "ab", from_hex("0102030405"), from_hex("6060 03")},
      {"nonce repeats", "abcd", from_hex("0f f0"), from_hex("6e92 6c94 0f")},
      {"empty password: the zero byte alone", "", from_hex("5a"), from_hex("5a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mixed = xor_with_nonce(c.password, c.nonce);
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(*mixed, c.expected);
  }
  auto empty = xor_with_nonce("pw", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "IoError { empty authentication nonce from the server }");
}

}  // namespace
}  // namespace quillpost::client
