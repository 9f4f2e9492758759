// Which reason each kind of failure of the URL parser gives, and how input bytes are read.
#include "client/url/parser.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "client/url/serializer.hpp"

namespace quillpost::client::url {
namespace {

TEST(UrlParser, EachFailureGivesItsReason) {
  struct Case {
    const char* name;
    std::string input;
    std::string reason;
  };
  // The rows also fix which check answers. A host whose last label is a number must be a valid
  // IPv4 address, so "1.2.3.4.5" fails instead of becoming a domain. "a%25b" is decoded before the
  // check, which then meets a bare percent sign. 65536 is one above the largest port.
  const Case cases[] = {
      {"empty", "", "relative URL without a base"},
      {"no scheme", "//localhost/app", "relative URL without a base"},
      {"bad scheme character", "my_sql://h/", "relative URL without a base"},
      {"port without host", "mysql://:3306/", "empty host"},
      {"credentials without host", "mysql://u:p@/db", "empty host"},
      {"special without host", "http://?x", "empty host"},
      {"port above range", "mysql://localhost:65536/", "invalid port number"},
      {"port not digits", "mysql://localhost:33o6/", "invalid port number"},
      {"port sign", "mysql://localhost:+1/", "invalid port number"},
      {"unclosed bracket", "mysql://[::1/app", "invalid IPv6 address"},
      {"bad ipv6", "mysql://[::g]/", "invalid IPv6 address"},
      {"space in host", "mysql://a b/", "invalid domain character"},
      {"caret in host", "mysql://a^b/", "invalid domain character"},
      {"bar in special host", "http://a|b/", "invalid domain character"},
      {"decoded percent", "http://a%25b/", "invalid domain character"},
      {"bad idna", "ftp://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"joiner", "http://\xE2\x80\x8D.example/", "invalid international domain name"},
      {"bad ipv4", "ftp://256.0.0.1/", "invalid IPv4 address"},
      {"too many parts", "http://1.2.3.4.5/", "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parse(c.input);
    // The message reads *url only when the assertion fails, which is when it holds a value.
    // Passing it makes url.error() valid below.
    ASSERT_FALSE(url.has_value()) << serialize(*url);
    EXPECT_EQ(reason(url.error()), c.reason);
  }
}

TEST(UrlParser, ReadsInvalidUtf8AsReplacementCharacters) {
  // The literal is split because a hex escape would take the "b" as another digit. The cut-off
  // sequence E2 82 gives one replacement character, not two, and each is written as %EF%BF%BD.
  auto url = parse(
      "mysql://h/a\xFF"
      "b?\xC3(#\xE2\x82");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(serialize(*url), "mysql://h/a%EF%BF%BDb?%EF%BF%BD(#%EF%BF%BD");
}

TEST(UrlParser, KeepsNulBytesOfTheInput) {
  // The explicit length keeps all six bytes; without it the string would end at the NUL, as
  // "sc:a".
  auto url = parse(std::string("sc:a\0b", 6));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(serialize(*url), "sc:a%00b");
}

// 2^32 bytes would take 4 GiB; an address range that is reserved but never touched stands in
// for them, since the length is checked before any byte is read.
TEST(UrlParser, RefusesInputAboveFourGigabytes) {
  // The shortest length that must be refused.
  const std::size_t length = max_input_length + 1;
  void* range =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A limit on address space is a property of the machine, not a parser failure, so the test is
  // skipped.
  if (range == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto url = parse(std::string_view(static_cast<const char*>(range), length));
  // Unmapped before the assertions, since a failing ASSERT returns at once and would leave the
  // range mapped.
  munmap(range, length);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(reason(url.error()), "URLs more than 4 GB are not supported");
}

}  // namespace
}  // namespace quillpost::client::url
