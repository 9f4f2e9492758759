// The login over TLS against a scripted peer that runs the server's side of the handshake
// in process: the SSLRequest, the response inside TLS, the certificate checks of each mode,
// and a peer that fails the handshake at each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/common/capability_flags.hpp"
#include "client/common/command_bytes.hpp"
#include "scripted_connection.hpp"
#include "support/test_certificates.hpp"

namespace quillpost::test {
namespace {

using client::SslMode;
using client::system_error_text;

const std::string not_offered =
    "DriverError { ssl_mode asks for TLS, which the server does not offer }";
const std::string disconnected = "IoError { server disconnected }";

GreetingFields offering_tls() {
  GreetingFields fields;
  fields.capabilities |= client::CLIENT_SSL;
  return fields;
}

CertificateFields fields(std::string common_name, std::vector<std::string> dns_names = {},
                         std::vector<std::string> ip_addresses = {}) {
  CertificateFields made;
  made.common_name = std::move(common_name);
  made.dns_names = std::move(dns_names);
  made.ip_addresses = std::move(ip_addresses);
  return made;
}

CertificateFields authority(std::string common_name) {
  CertificateFields made = fields(std::move(common_name));
  made.is_ca = true;
  return made;
}

// One test CA and a server certificate it signed for localhost and 127.0.0.1, made once.
struct Pki {
  TestCertificate ca = TestCertificate::self_signed(authority("quillpost test CA"));
  TestCertificate server = ca.issue(fields("localhost", {"localhost"}, {"127.0.0.1"}));
  PemDirectory files;
  std::string ca_file = files.write("ca.pem", ca.certificate_pem());
  std::shared_ptr<const TlsServerIdentity> identity = TlsServerIdentity::create(server);
};

const Pki& pki() {
  static const Pki made;
  return made;
}

ConnectionOptions tls_options(const ScriptedServer& server, SslMode mode) {
  ConnectionOptions options = tcp_options(server);
  options.ssl_mode = mode;
  if (mode == SslMode::VerifyCa || mode == SslMode::VerifyIdentity) options.ssl_ca = pki().ca_file;
  return options;
}

// Greeting, SSLRequest, handshake, response inside TLS, and the server's OK.
Script tls_login(std::shared_ptr<const TlsServerIdentity> identity = pki().identity) {
  return Script()
      .send_packet(0, greeting(offering_tls()))
      .expect_packet()
      .start_tls(std::move(identity))
      .expect_packet()
      .send_packet(3, ok_packet());
}

const char* mode_name(SslMode mode) {
  switch (mode) {
    case SslMode::Disabled:
      return "disabled";
    case SslMode::Required:
      return "required";
    case SslMode::VerifyCa:
      return "verify_ca";
    case SslMode::VerifyIdentity:
      return "verify_identity";
  }
  return "?";
}

// Every mode against a server that offers TLS and one that does not: disabled logs in as it
// always has; the others go through TLS or, refused, write nothing after the greeting.
TEST(TlsLogin, ModeAgainstWhatTheServerOffers) {
  for (SslMode mode :
       {SslMode::Disabled, SslMode::Required, SslMode::VerifyCa, SslMode::VerifyIdentity}) {
    for (bool offered : {false, true}) {
      SCOPED_TRACE(std::string(mode_name(mode)) + (offered ? ", offered" : ", not offered"));
      const bool tls = mode != SslMode::Disabled;
      Script script;
      if (!tls) {
        script = logged_in(offered ? offering_tls() : GreetingFields{});
      } else if (!offered) {
        script = Script().send_packet(0, greeting()).wait_closed();
      } else {
        script = tls_login();
      }
      auto server = ScriptedServer::listen_tcp(script);
      ASSERT_TRUE(server) << server.error();
      LoginAttempt attempt = log_in(tls_options(*server, mode));
      const bool refused = tls && !offered;
      EXPECT_EQ(attempt.text(), refused ? not_offered : "");
      attempt.connection.reset();
      ScriptOutcome outcome = server->finish();
      ASSERT_EQ(outcome.failures, "");
      const auto& packets = outcome.packets.at(0);
      if (refused) {
        EXPECT_TRUE(packets.empty());
        continue;
      }
      auto response = parse_response(packets.back().payload);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->flags & client::CLIENT_SSL, tls ? client::CLIENT_SSL : 0u);
      if (!tls) {
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].seq, 1);
        continue;
      }
      ASSERT_EQ(packets.size(), 2u);
      EXPECT_EQ(packets[0].seq, 1);
      EXPECT_EQ(packets[1].seq, 2);
      const Bytes head(packets[1].payload.begin(), packets[1].payload.begin() + 32);
      EXPECT_EQ(hex(packets[0].payload), hex(head));
    }
  }
}

TEST(TlsLogin, FullAuthenticationSendsThePasswordInsideTls) {
  GreetingFields fields = offering_tls();
  fields.plugin_name = "caching_sha2_password";
  auto server =
      ScriptedServer::listen_tcp(Script()
                                     .send_packet(0, greeting(fields))
                                     .expect_packet()
                                     .start_tls(pki().identity)
                                     .expect_packet()
                                     .send_packet(3, Bytes{0x01, 0x04})
                                     .expect_packet(4, bytes_of(std::string_view("pw\0", 3)))
                                     .send_packet(5, ok_packet()));
  ASSERT_TRUE(server) << server.error();
  LoginAttempt attempt = log_in(tls_options(*server, SslMode::VerifyIdentity));
  EXPECT_EQ(attempt.text(), "");
  attempt.connection.reset();
  EXPECT_EQ(server->finish().failures, "");
}

// Compression starts after the OK and is carried inside TLS: a COM_PING is one stored
// compressed packet.
TEST(TlsLogin, CompressionRunsInsideTls) {
  auto server = ScriptedServer::listen_tcp(
      tls_login().expect_raw(from_hex("05 00 00 00 00 00 00  01 00 00 00 0e")));
  ASSERT_TRUE(server) << server.error();
  ConnectionOptions options = tls_options(*server, SslMode::Required);
  options.compress = true;
  LoginAttempt attempt = log_in(options);
  ASSERT_EQ(attempt.text(), "");
  EXPECT_TRUE(attempt.connection->stream().compressed());
  EXPECT_TRUE(attempt.connection->stream().encrypted());
  EXPECT_EQ(error_text(attempt.connection->send_command(client::COM_PING, {})), "");
  EXPECT_EQ(server->finish().failures, "");
}

// The peer failing at each step of the switch to TLS; each is an error, none a hang. Where
// the client may still be writing when the peer closes, the reset that the peer's kernel
// sends may arrive before the end of the stream, so either text may come.
TEST(TlsLogin, PeerFailingAtEachStep) {
  const Bytes alert = from_hex("15 03 03 00 02 02 28");  // fatal handshake_failure
  Bytes greeting_and_more = from_hex("00 00 00 00");
  {
    const Bytes body = greeting(offering_tls());
    greeting_and_more = Bytes{static_cast<std::uint8_t>(body.size()), 0, 0, 0};
    client::append_bytes(greeting_and_more, body);
    client::append_bytes(greeting_and_more, bytes_of("abc"));
  }
  const std::string reset = "CodecError { IO error: `" + system_error_text(ECONNRESET) + "' }";
  const std::string broken_pipe = "CodecError { IO error: `" + system_error_text(EPIPE) + "' }";
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"closes before TLS",
       Script().send_packet(0, greeting(offering_tls())).expect_packet().close(),
       {disconnected, reset, broken_pipe}},
      {"an alert instead of the ServerHello",
       Script()
           .send_packet(0, greeting(offering_tls()))
           .expect_packet()
           .expect_tls_record()
           .send_raw(alert)
           .close(),
       {"DriverError { TLS handshake failed: sslv3 alert handshake failure }"}},
      {"the end of the stream in the handshake",
       Script()
           .send_packet(0, greeting(offering_tls()))
           .expect_packet()
           .expect_tls_record()
           .close(),
       {disconnected}},
      {"garbage instead of the ServerHello",
       Script()
           .send_packet(0, greeting(offering_tls()))
           .expect_packet()
           .expect_tls_record()
           .send_raw(bytes_of("HTTP/1.0 400 Bad Request\r\n\r\n"))
           .close(),
       {"DriverError { TLS handshake failed: wrong version number }"}},
      {"bytes after the greeting, before the switch",
       Script().send_raw(greeting_and_more).expect_packet().wait_closed(),
       {"DriverError { TLS handshake failed: unencrypted bytes arrived before it }"}},
      {"closes after the handshake",
       Script()
           .send_packet(0, greeting(offering_tls()))
           .expect_packet()
           .start_tls(pki().identity)
           .expect_packet()
           .close(),
       {disconnected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::listen_tcp(c.script);
    ASSERT_TRUE(server) << server.error();
    LoginAttempt attempt = log_in(tls_options(*server, SslMode::Required));
    EXPECT_THAT(attempt.text(), testing::AnyOfArray(c.errors));
    attempt.connection.reset();
    EXPECT_EQ(server->finish().failures, "");
  }
}

// With a connect limit, the handshake must be done within it, as the greeting must: a peer
// that takes the ClientHello and never answers fails as one that never greets.
TEST(TlsLogin, HandshakeWithinTheConnectLimit) {
  auto server = ScriptedServer::listen_tcp(Script()
                                               .send_packet(0, greeting(offering_tls()))
                                               .expect_packet()
                                               .expect_tls_record()
                                               .wait_closed());
  ASSERT_TRUE(server) << server.error();
  ConnectionOptions options = tls_options(*server, SslMode::Required);
  options.tcp_connect_timeout_ms = client::Duration{0, 200000000};
  LoginAttempt attempt = log_in(options);
  EXPECT_EQ(attempt.text(), "DriverError { Could not connect: connection timeout }");
  attempt.connection.reset();
  EXPECT_EQ(server->finish().failures, "");
}

// The certificate checks, with certificates made for the purpose: each row a server
// certificate and the roots the client trusts, each column a mode (verify_identity once by
// name and once by address). "" is a login that succeeds.
TEST(TlsLogin, CertificateMatrix) {
  const Pki& base = pki();
  const TestCertificate other_ca = TestCertificate::self_signed(authority("another CA"));
  const CertificateFields right_names = fields("localhost", {"localhost"}, {"127.0.0.1"});
  auto with_dates = [&](long from, long to) {
    CertificateFields fields = right_names;
    fields.not_before_days = from;
    fields.not_after_days = to;
    return fields;
  };
  const std::string bundle =
      base.files.write("bundle.pem", other_ca.certificate_pem() + base.ca.certificate_pem());

  auto refused = [](const std::string& why) {
    return "DriverError { TLS handshake failed: certificate verify failed: " + why + " }";
  };
  struct Row {
    const char* name;
    TestCertificate certificate;
    std::string ca_file;
    std::string required, verify_ca, by_name, by_address;
  };
  const Row rows[] = {
      {"signed by the test CA for both names", base.server, base.ca_file, "", "", "", ""},
      {"another host's names", base.ca.issue(fields("db.example", {"db.example"}, {"10.0.0.1"})),
       base.ca_file, "", "", refused("hostname mismatch"), refused("IP address mismatch")},
      // Without DNS names in the certificate, its common name stands for one.
      {"only a common name", base.ca.issue(fields("localhost")), base.ca_file, "", "", "",
       refused("IP address mismatch")},
      {"expired", base.ca.issue(with_dates(-30, -1)), base.ca_file, "",
       refused("certificate has expired"), refused("certificate has expired"),
       refused("certificate has expired")},
      {"not yet valid", base.ca.issue(with_dates(1, 30)), base.ca_file, "",
       refused("certificate is not yet valid"), refused("certificate is not yet valid"),
       refused("certificate is not yet valid")},
      {"self-signed", TestCertificate::self_signed(right_names), base.ca_file, "",
       refused("self-signed certificate"), refused("self-signed certificate"),
       refused("self-signed certificate")},
      {"signed by another CA", other_ca.issue(right_names), base.ca_file, "",
       refused("unable to get local issuer certificate"),
       refused("unable to get local issuer certificate"),
       refused("unable to get local issuer certificate")},
      {"a bundle whose second root signs", base.server, bundle, "", "", "", ""},
  };
  struct Column {
    const char* name;
    SslMode mode;
    client::Host host;
    std::string Row::*expected;
  };
  const Column columns[] = {
      {"required", SslMode::Required, client::Ipv4Address{{127, 0, 0, 1}}, &Row::required},
      {"verify_ca", SslMode::VerifyCa, client::Ipv4Address{{127, 0, 0, 1}}, &Row::verify_ca},
      {"verify_identity by name", SslMode::VerifyIdentity, std::string("localhost"), &Row::by_name},
      {"verify_identity by address", SslMode::VerifyIdentity, client::Ipv4Address{{127, 0, 0, 1}},
       &Row::by_address},
  };
  for (const auto& row : rows) {
    auto identity = TlsServerIdentity::create(row.certificate);
    for (const auto& column : columns) {
      SCOPED_TRACE(std::string(row.name) + " / " + column.name);
      auto server = ScriptedServer::listen_tcp(tls_login(identity));
      ASSERT_TRUE(server) << server.error();
      ConnectionOptions options = tls_options(*server, column.mode);
      options.host = column.host;
      if (options.ssl_ca) options.ssl_ca = row.ca_file;
      LoginAttempt attempt = log_in(options);
      EXPECT_EQ(attempt.text(), row.*column.expected);
      attempt.connection.reset();
      // A refused certificate fails the server's side too; only a login must run to its end.
      ScriptOutcome outcome = server->finish();
      if (attempt.text().empty()) {
        EXPECT_EQ(outcome.failures, "");
      }
    }
  }
}

}  // namespace
}  // namespace quillpost::test
