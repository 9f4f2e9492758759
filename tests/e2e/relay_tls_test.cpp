// The built relay over TLS: every datagram runs on an encrypted session, and a certificate
// replaced by one for another host leaves the relay running on the connections it has.
#include <gtest/gtest.h>

#include <string>

#include "e2e/relay_harness.hpp"
#include "support/tls_mariadb.hpp"

namespace quillpost {
namespace {

using test::RunningRelay;
using test::ScratchTable;

const std::string record_cipher =
    "INSERT INTO relay_tls (cipher) SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
    "WHERE VARIABLE_NAME = 'Ssl_cipher'";

TEST(RelayTlsEndToEnd, KeepsServingWhenTheCertificateNoLongerNamesTheHost) {
  QUILLPOST_REQUIRE_MARIADB(main_server);
  test::TlsMariaDb tls(main_server);
  ASSERT_TRUE(tls.started().ok()) << tls.started().output;
  const test::MariaDbServer& server = tls.server();
  ScratchTable table(server, "relay_tls", "(id SERIAL, cipher TEXT)");
  RunningRelay relay = RunningRelay::start(server.tcp_connection_string(
      "prefer_socket=false&pool_min=2&pool_max=2&ssl_mode=verify_identity&ssl_ca=" +
      tls.ca_file()));
  for (int i = 0; i < 3; ++i) relay.send(record_cipher);
  relay.settle();

  tls.install(tls.ca().issue(test::named_certificate("db.example", {"db.example"}, {})));
  test::CommandResult flushed = server.admin_sql("FLUSH SSL");
  ASSERT_TRUE(flushed.ok()) << flushed.output;
  for (int i = 0; i < 3; ++i) relay.send(record_cipher);
  relay.settle();
  const test::ProcessResult result = relay.stop();

  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(table.query("SELECT COUNT(*), COUNT(DISTINCT cipher), MIN(cipher) <> '' FROM "
                        "relay_tls"),
            "6\t1\t1");
}

}  // namespace
}  // namespace quillpost
