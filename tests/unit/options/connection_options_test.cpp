#include "client/options/connection_options.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>

namespace quillpost::client {
namespace {

std::string describe(const Host& host) {
  if (const auto* name = std::get_if<std::string>(&host)) return "domain " + *name;
  if (std::holds_alternative<Ipv4Address>(host)) return "ipv4 " + host_text(host);
  return "ipv6 " + host_text(host);
}

template <typename T>
std::string describe(const std::optional<T>& value) {
  if (!value) return "absent";
  if constexpr (std::is_same_v<T, std::string>) {
    return "'" + *value + "'";
  } else {
    return std::to_string(*value);
  }
}

std::string describe(const std::optional<Duration>& value) {
  if (!value) return "absent";
  return std::to_string(value->seconds) + "s+" + std::to_string(value->nanoseconds) + "ns";
}

// Every field, one per line, so a mismatch shows exactly which field differs.
std::string describe(const ConnectionOptions& o) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return "host " + describe(o.host) + "\nport " + std::to_string(o.port) + "\nuser " +
         describe(o.user) + "\npassword " + describe(o.password) + "\ndb_name " +
         describe(o.db_name) + "\nsocket " + describe(o.socket) + "\nprefer_socket " +
         flag(o.prefer_socket) + "\nsecure_auth " + flag(o.secure_auth) +
         "\nenable_cleartext_plugin " + flag(o.enable_cleartext_plugin) + "\ncompress " +
         flag(o.compress) + "\nstmt_cache_size " + std::to_string(o.stmt_cache_size) +
         "\ntcp_connect_timeout_ms " + describe(o.tcp_connect_timeout_ms) +
         "\ntcp_keepalive_time_ms " + describe(o.tcp_keepalive_time_ms) +
         "\ntcp_keepalive_probe_interval_secs " + describe(o.tcp_keepalive_probe_interval_secs) +
         "\ntcp_keepalive_probe_count " + describe(o.tcp_keepalive_probe_count) +
         "\ntcp_user_timeout_ms " + describe(o.tcp_user_timeout_ms) + "\npool_min " +
         std::to_string(o.pool_min) + "\npool_max " + std::to_string(o.pool_max) +
         "\nreset_connection " + flag(o.reset_connection) + "\ncheck_health " +
         flag(o.check_health) + "\nssl_mode " + std::to_string(static_cast<int>(o.ssl_mode)) +
         "\nssl_ca " + describe(o.ssl_ca) + "\nssl_cert " + describe(o.ssl_cert) + "\nssl_key " +
         describe(o.ssl_key) + "\npipeline_depth " + std::to_string(o.pipeline_depth) + "\n";
}

Host v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}

Host v6_loopback() {
  Ipv6Address address;
  address.octets[15] = 1;
  return address;
}

TEST(ConnectionOptionsParse, AcceptedStrings) {
  struct Case {
    const char* name;
    std::string text;
    // Changes from the defaults (whose host is "localhost").
    std::function<void(ConnectionOptions&)> expect;
  };
  const Case cases[] = {
      {"defaults", "mysql://localhost", [](ConnectionOptions&) {}},
      {"upper-case scheme and host", "MYSQL://LocalHost:3307/app",
       [](ConnectionOptions& o) {
         o.port = 3307;
         o.db_name = "app";
       }},
      {"short ipv4", "mysql://root@127.1/app",
       [](ConnectionOptions& o) {
         o.user = "root";
         o.host = v4(127, 0, 0, 1);
         o.db_name = "app";
       }},
      {"hex ipv4", "mysql://0x7f.0.0.1", [](ConnectionOptions& o) { o.host = v4(127, 0, 0, 1); }},
      {"ipv6", "mysql://[::1]:3306/app",
       [](ConnectionOptions& o) {
         o.host = v6_loopback();
         o.db_name = "app";
       }},
      {"idna host",
       "mysql://B\xC3\xBC"
       "cher.de",
       [](ConnectionOptions& o) { o.host = std::string("xn--bcher-kva.de"); }},
      {"percent-encoded host", "mysql://db%2Dhost",
       [](ConnectionOptions& o) { o.host = std::string("db-host"); }},
      {"port 0", "mysql://localhost:0/", [](ConnectionOptions& o) { o.port = 0; }},
      {"empty port", "mysql://localhost:/", [](ConnectionOptions&) {}},
      {"empty path segment", "mysql://localhost/", [](ConnectionOptions&) {}},
      {"empty first segment", "mysql://localhost//app", [](ConnectionOptions&) {}},
      {"decoded database", "mysql://localhost/a%20b/c",
       [](ConnectionOptions& o) { o.db_name = "a b"; }},
      {"encoded slash in database", "mysql://localhost/a%2Fb",
       [](ConnectionOptions& o) { o.db_name = "a/b"; }},
      {"normalized path and fragment", "mysql://localhost/x/../app#frag?pool_max=1",
       [](ConnectionOptions& o) { o.db_name = "app"; }},
      {"user info decoded", "mysql://a%40b:p%3Ass@h",
       [](ConnectionOptions& o) {
         o.host = std::string("h");
         o.user = "a@b";
         o.password = "p:ss";
       }},
      {"user info plus kept", "mysql://a+b:c+d@h",
       [](ConnectionOptions& o) {
         o.host = std::string("h");
         o.user = "a+b";
         o.password = "c+d";
       }},
      {"empty user", "mysql://:pw@h",
       [](ConnectionOptions& o) {
         o.host = std::string("h");
         o.password = "pw";
       }},
      {"empty password", "mysql://u:@h",
       [](ConnectionOptions& o) {
         o.host = std::string("h");
         o.user = "u";
       }},
      {"user info bad utf8", "mysql://%C3%28@h",
       [](ConnectionOptions& o) {
         o.host = std::string("h");
         o.user = "\xEF\xBF\xBD(";
       }},
      {"query plus is space", "mysql://localhost/?user=a+b",
       [](ConnectionOptions& o) { o.user = "a b"; }},
      {"parameter overrides user info and path",
       "mysql://u:p@localhost/db?user=x&password=&db_name=",
       [](ConnectionOptions& o) {
         o.user = "x";
         o.password = "";
         o.db_name = "";
       }},
      {"last value wins", "mysql://localhost/?pool_min=2&pool_min=20",
       [](ConnectionOptions& o) { o.pool_min = 20; }},
      {"equal pool bounds", "mysql://localhost/?pool_min=5&pool_max=5",
       [](ConnectionOptions& o) {
         o.pool_min = 5;
         o.pool_max = 5;
       }},
      {"zero pool bounds", "mysql://localhost/?pool_min=0&pool_max=0",
       [](ConnectionOptions& o) {
         o.pool_min = 0;
         o.pool_max = 0;
       }},
      {"compress best", "mysql://localhost/?compress=best",
       [](ConnectionOptions& o) { o.compress = true; }},
      {"compress fast", "mysql://localhost/?compress=fast",
       [](ConnectionOptions& o) { o.compress = true; }},
      {"compress true", "mysql://localhost/?compress=true",
       [](ConnectionOptions& o) { o.compress = true; }},
      {"compress 0", "mysql://localhost/?compress=0",
       [](ConnectionOptions& o) { o.compress = true; }},
      {"compress max", "mysql://localhost/?compress=4294967295",
       [](ConnectionOptions& o) { o.compress = true; }},
      {"encoded plus sign", "mysql://localhost/?port=%2B3307",
       [](ConnectionOptions& o) { o.port = 3307; }},
      {"leading zeros", "mysql://localhost/?port=0003307",
       [](ConnectionOptions& o) { o.port = 3307; }},
      {"only separators", "mysql://localhost/?&&", [](ConnectionOptions&) {}},
      {"encoded name", "mysql://localhost/?pool%5Fmin=3",
       [](ConnectionOptions& o) { o.pool_min = 3; }},
      {"host text kept", "mysql://localhost/?host=::1",
       [](ConnectionOptions& o) { o.host = std::string("::1"); }},
      {"host ipv6", "mysql://localhost/?host=[::1]",
       [](ConnectionOptions& o) { o.host = v6_loopback(); }},
      {"host ipv4", "mysql://localhost/?host=127.1",
       [](ConnectionOptions& o) { o.host = v4(127, 0, 0, 1); }},
      {"host lower-cased", "mysql://localhost/?host=Db.Example",
       [](ConnectionOptions& o) { o.host = std::string("db.example"); }},
      {"host empty",
       "mysql://localhost/?host=", [](ConnectionOptions& o) { o.host = std::string(""); }},
      {"connect timeout", "mysql://localhost/?tcp_connect_timeout_ms=1500",
       [](ConnectionOptions& o) {
         o.tcp_connect_timeout_ms = Duration{1, 500000000};
       }},
      {"ssl_mode required", "mysql://localhost/?ssl_mode=required",
       [](ConnectionOptions& o) { o.ssl_mode = SslMode::Required; }},
      {"ssl_mode in upper case", "mysql://localhost/?ssl_mode=VERIFY_IDENTITY",
       [](ConnectionOptions& o) { o.ssl_mode = SslMode::VerifyIdentity; }},
      {"ssl_mode mixed case", "mysql://localhost/?ssl_mode=Disabled",
       [](ConnectionOptions& o) { o.ssl_mode = SslMode::Disabled; }},
      {"verify_ca with a bundle", "mysql://localhost/?ssl_mode=verify_ca&ssl_ca=/etc/ca.pem",
       [](ConnectionOptions& o) {
         o.ssl_mode = SslMode::VerifyCa;
         o.ssl_ca = "/etc/ca.pem";
       }},
      {"client certificate without verification",
       "mysql://localhost/?ssl_mode=required&ssl_cert=c.pem&ssl_key=k.pem",
       [](ConnectionOptions& o) {
         o.ssl_mode = SslMode::Required;
         o.ssl_cert = "c.pem";
         o.ssl_key = "k.pem";
       }},
      {"every parameter",
       "mysql://localhost/?user=u&password=p&host=10.0.0.2&port=3310&socket=/run/my.sock"
       "&db_name=d&prefer_socket=false&secure_auth=false&enable_cleartext_plugin=true"
       "&compress=1&stmt_cache_size=18446744073709551615&tcp_connect_timeout_ms=999"
       "&tcp_keepalive_time_ms=4294967295&tcp_keepalive_probe_interval_secs=%2B7"
       "&tcp_keepalive_probe_count=0&tcp_user_timeout_ms=30000&pool_min=1&pool_max=2"
       "&reset_connection=false&check_health=false&pipeline_depth=64",
       [](ConnectionOptions& o) {
         o.user = "u";
         o.password = "p";
         o.host = v4(10, 0, 0, 2);
         o.port = 3310;
         o.socket = "/run/my.sock";
         o.db_name = "d";
         o.prefer_socket = false;
         o.secure_auth = false;
         o.enable_cleartext_plugin = true;
         o.compress = true;
         o.stmt_cache_size = 18446744073709551615u;
         o.tcp_connect_timeout_ms = Duration{0, 999000000};
         o.tcp_keepalive_time_ms = 4294967295u;
         o.tcp_keepalive_probe_interval_secs = 7;
         o.tcp_keepalive_probe_count = 0;
         o.tcp_user_timeout_ms = 30000;
         o.pool_min = 1;
         o.pool_max = 2;
         o.reset_connection = false;
         o.check_health = false;
         o.pipeline_depth = 64;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions expected;
    c.expect(expected);
    auto parsed = ConnectionOptions::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(describe(*parsed), describe(expected));
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(ConnectionOptionsParse, RefusedStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "UrlError { URL ParseError { relative URL without a base } }"},
      {"no scheme", "//localhost/app",
       "UrlError { URL ParseError { relative URL without a base } }"},
      {"port without host", "mysql://:3306/", "UrlError { URL ParseError { empty host } }"},
      {"port too big", "mysql://localhost:65536/",
       "UrlError { URL ParseError { invalid port number } }"},
      {"port not digits", "mysql://localhost:33a/",
       "UrlError { URL ParseError { invalid port number } }"},
      {"unclosed ipv6", "mysql://[::1/app", "UrlError { URL ParseError { invalid IPv6 address } }"},
      {"space in host", "mysql://a b/", "UrlError { URL ParseError { invalid domain character } }"},
      {"special idna", "ftp://xn--a.\xC3\x9F/",
       "UrlError { URL ParseError { invalid international domain name } }"},
      {"special ipv4", "ftp://256.0.0.1/", "UrlError { URL ParseError { invalid IPv4 address } }"},
      {"other scheme", "postgres://localhost/app",
       "UrlError { URL scheme `postgres' is not supported }"},
      {"scheme lower-cased", "HTTP://localhost/",
       "UrlError { URL scheme `http' is not supported }"},
      {"host and port only", "localhost:3306",
       "UrlError { URL scheme `localhost' is not supported }"},
      {"scheme only", "mysql:", "UrlError { Invalid or incomplete connection URL }"},
      {"opaque path", "mysql:localhost", "UrlError { Invalid or incomplete connection URL }"},
      {"no host", "mysql:/app", "UrlError { Invalid or incomplete connection URL }"},
      {"empty host", "mysql:///db", "UrlError { Invalid or incomplete connection URL }"},
      {"host fails second parse", "mysql://256.0.0.1/",
       "UrlError { Invalid or incomplete connection URL }"},
      {"host with decoded percent", "mysql://a%25b/",
       "UrlError { Invalid or incomplete connection URL }"},
      {"pool_max below default min", "mysql://localhost/?pool_max=5",
       "UrlError { Invalid pool constraints: pool_min (10) > pool_max (5) }"},
      {"pool_min above pool_max", "mysql://localhost/?pool_min=5&pool_max=2",
       "UrlError { Invalid pool constraints: pool_min (5) > pool_max (2) }"},
      {"compress false", "mysql://localhost/?compress=false",
       "UrlError { Invalid value `false' for URL parameter `compress' }"},
      {"compress too big", "mysql://localhost/?compress=4294967296",
       "UrlError { Invalid value `4294967296' for URL parameter `compress' }"},
      {"compress upper case", "mysql://localhost/?compress=FAST",
       "UrlError { Invalid value `FAST' for URL parameter `compress' }"},
      {"boolean as digit", "mysql://localhost/?prefer_socket=1",
       "UrlError { Invalid value `1' for URL parameter `prefer_socket' }"},
      {"ssl_mode preferred", "mysql://localhost/?ssl_mode=preferred",
       "UrlError { Invalid value `preferred' for URL parameter `ssl_mode' }"},
      {"ssl_mode empty", "mysql://localhost/?ssl_mode=",
       "UrlError { Invalid value `' for URL parameter `ssl_mode' }"},
      {"ssl_mode not ASCII case", "mysql://localhost/?ssl_mode=REQU%C4%B0RED",
       "UrlError { Invalid value `REQU\xC4\xB0RED' for URL parameter `ssl_mode' }"},
      {"ssl_ca without ssl_mode", "mysql://localhost/?ssl_ca=ca.pem",
       "UrlError { URL parameter `ssl_ca' needs ssl_mode verify_ca or verify_identity }"},
      {"ssl_ca with required", "mysql://localhost/?ssl_mode=required&ssl_ca=ca.pem",
       "UrlError { URL parameter `ssl_ca' needs ssl_mode verify_ca or verify_identity }"},
      {"ssl_cert alone", "mysql://localhost/?ssl_mode=verify_ca&ssl_cert=c.pem",
       "UrlError { URL parameters `ssl_cert' and `ssl_key' go together }"},
      {"ssl_key alone", "mysql://localhost/?ssl_mode=required&ssl_key=k.pem",
       "UrlError { URL parameters `ssl_cert' and `ssl_key' go together }"},
      {"pipeline_depth 0", "mysql://localhost/?pipeline_depth=0",
       "UrlError { Invalid value `0' for URL parameter `pipeline_depth' }"},
      {"pipeline_depth 65", "mysql://localhost/?pipeline_depth=65",
       "UrlError { Invalid value `65' for URL parameter `pipeline_depth' }"},
      {"pipeline_depth 256", "mysql://localhost/?pipeline_depth=256",
       "UrlError { Invalid value `256' for URL parameter `pipeline_depth' }"},
      {"boolean upper case", "mysql://localhost/?check_health=TRUE",
       "UrlError { Invalid value `TRUE' for URL parameter `check_health' }"},
      {"query plus is a space", "mysql://localhost/?port=+3307",
       "UrlError { Invalid value ` 3307' for URL parameter `port' }"},
      {"empty value",
       "mysql://localhost/?port=", "UrlError { Invalid value `' for URL parameter `port' }"},
      {"not a number", "mysql://localhost/?port=abc",
       "UrlError { Invalid value `abc' for URL parameter `port' }"},
      {"port too big", "mysql://localhost/?port=65536",
       "UrlError { Invalid value `65536' for URL parameter `port' }"},
      {"sign only", "mysql://localhost/?port=%2B",
       "UrlError { Invalid value `+' for URL parameter `port' }"},
      {"two signs", "mysql://localhost/?port=%2B%2B1",
       "UrlError { Invalid value `++1' for URL parameter `port' }"},
      {"minus", "mysql://localhost/?pool_min=-1",
       "UrlError { Invalid value `-1' for URL parameter `pool_min' }"},
      {"underscore", "mysql://localhost/?pool_max=1_000",
       "UrlError { Invalid value `1_000' for URL parameter `pool_max' }"},
      {"hex", "mysql://localhost/?stmt_cache_size=0x10",
       "UrlError { Invalid value `0x10' for URL parameter `stmt_cache_size' }"},
      {"u64 overflow", "mysql://localhost/?stmt_cache_size=18446744073709551616",
       "UrlError { Invalid value `18446744073709551616' for URL parameter `stmt_cache_size' }"},
      {"u32 overflow", "mysql://localhost/?tcp_user_timeout_ms=4294967296",
       "UrlError { Invalid value `4294967296' for URL parameter `tcp_user_timeout_ms' }"},
      {"timeout overflow", "mysql://localhost/?tcp_connect_timeout_ms=18446744073709551616",
       "UrlError { Invalid value `18446744073709551616' for URL parameter "
       "`tcp_connect_timeout_ms' }"},
      {"space in number", "mysql://localhost/?tcp_keepalive_probe_count=1%202",
       "UrlError { Invalid value `1 2' for URL parameter `tcp_keepalive_probe_count' }"},
      {"value shown decoded", "mysql://localhost/?port=%C3%28",
       "UrlError { Invalid value `\xEF\xBF\xBD(' for URL parameter `port' }"},
      {"name case matters", "mysql://localhost/?Pool_Min=5",
       "UrlError { Unknown URL parameter `Pool_Min' }"},
      {"empty name", "mysql://localhost/?=5", "UrlError { Unknown URL parameter `' }"},
      {"no such parameter", "mysql://localhost/?ssl=true",
       "UrlError { Unknown URL parameter `ssl' }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ConnectionOptions::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << describe(*parsed);
    EXPECT_EQ(parsed.error().kind(), ClientErrorKind::UrlError);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// The length is refused before any byte is read, so a reserved, untouched address range
// stands in for 4 GiB of text.
TEST(ConnectionOptionsParse, RefusesTextAboveFourGigabytes) {
  const std::size_t length = std::size_t{1} << 32;
  void* range =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto parsed = ConnectionOptions::parse(std::string_view(static_cast<const char*>(range), length));
  munmap(range, length);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(),
            "UrlError { URL ParseError { URLs more than 4 GB are not supported } }");
}

TEST(ConnectionOptionsHost, TextAndLoopback) {
  Ipv6Address mapped;
  mapped.octets[10] = 0xFF;
  mapped.octets[11] = 0xFF;
  mapped.octets[12] = 127;
  mapped.octets[15] = 1;
  Ipv6Address documentation;
  documentation.octets[0] = 0x20;
  documentation.octets[1] = 0x01;
  documentation.octets[2] = 0x0d;
  documentation.octets[3] = 0xb8;
  documentation.octets[15] = 1;
  struct Case {
    const char* name;
    Host host;
    std::string text;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", std::string("localhost"), "localhost", true},
      {"other name", std::string("db.example"), "db.example", false},
      {"name that looks local", std::string("localhost.localdomain"), "localhost.localdomain",
       false},
      {"ipv4 loopback", v4(127, 0, 0, 1), "127.0.0.1", true},
      {"anywhere in 127/8", v4(127, 200, 3, 4), "127.200.3.4", true},
      {"ipv4 other", v4(10, 0, 0, 1), "10.0.0.1", false},
      {"ipv6 loopback", v6_loopback(), "::1", true},
      {"ipv6 mapped ipv4", mapped, "::ffff:127.0.0.1", false},
      {"ipv6 other", documentation, "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_text(c.host), c.text);
    EXPECT_EQ(is_loopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace quillpost::client
