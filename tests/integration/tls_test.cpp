// TLS against a private MariaDB started with certificates that the test makes: a server that
// requires secure transport, the pool's connections through resets, reconnects and a restart,
// compression, a client certificate, a certificate replaced under a running pool, and the Unix
// socket, which runs without TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/pool/connection_pool.hpp"
#include "integration/connection_helpers.hpp"
#include "support/mariadb.hpp"
#include "support/tls_mariadb.hpp"

namespace quillpost::test {
namespace {

using client::ConnectionPool;

class TlsTest : public MariaDbTest {
 protected:
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    MariaDbTest::SetUp();
    if (IsSkipped()) return;
    if (!shared_) shared_ = std::make_unique<TlsMariaDb>(server());
    ASSERT_TRUE(shared_->started().ok()) << shared_->started().output;
  }

  TlsMariaDb& tls() { return *shared_; }
  const MariaDbServer& tls_server() { return shared_->server(); }

  // The TCP connection string of the TLS server with the CA for the verify modes.
  std::string url(std::string_view parameters, const Account& login) {
    // Appended piece by piece: GCC 12 warns falsely about literal + string temporaries here.
    std::string all = "prefer_socket=false&ssl_ca=";
    all += tls().ca_file();
    if (!parameters.empty()) {
      all += '&';
      all += parameters;
    }
    return tls_server().tcp_connection_string(login, all);
  }
  std::string url(std::string_view parameters) { return url(parameters, tls_server().account()); }

  // The session's cipher as the server reports it; empty for a plain connection.
  static std::string cipher(client::ServerConnection& connection) {
    return scalar(connection,
                  "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                  "WHERE VARIABLE_NAME = 'Ssl_cipher'");
  }

 private:
  static std::unique_ptr<TlsMariaDb> shared_;
};

std::unique_ptr<TlsMariaDb> TlsTest::shared_;

// A server that requires secure transport refuses the plain login as it refuses a wrong
// password, and serves the same account over TLS.
TEST_F(TlsTest, RequireSecureTransport) {
  ASSERT_TRUE(tls_server().admin_sql("SET GLOBAL require_secure_transport = ON").ok());
  auto plain = open_connection(tls_server().tcp_connection_string("prefer_socket=false"));
  auto required =
      open_connection(tls_server().tcp_connection_string("prefer_socket=false&ssl_mode=REQUIRED"));
  ASSERT_TRUE(tls_server().admin_sql("SET GLOBAL require_secure_transport = OFF").ok());

  EXPECT_EQ(error_text(plain), "MySqlError { ERROR 1045 (28000): Access denied for user '" +
                                   tls_server().user + "'@'127.0.0.1' (using password: YES) }");
  ASSERT_TRUE(required) << required.error().text();
  EXPECT_TRUE(required->stream().encrypted());
  EXPECT_NE(cipher(*required), "");
}

// Every connection the pool lends is encrypted: the first ones, after a reset on return,
// and the one opened in place of a connection the server killed.
TEST_F(TlsTest, EveryPooledConnectionIsEncrypted) {
  auto pool = ConnectionPool::create(url("ssl_mode=verify_identity&pool_min=2&pool_max=2"));
  ASSERT_TRUE(pool) << pool.error().text();
  std::string killed_id;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("borrow " + std::to_string(round));
    auto borrowed = pool->borrow();
    ASSERT_TRUE(borrowed) << borrowed.error().text();
    EXPECT_TRUE((*borrowed)->stream().encrypted());
    EXPECT_NE(cipher(**borrowed), "");
    killed_id = scalar(**borrowed, "SELECT CONNECTION_ID()");
  }
  ASSERT_TRUE(tls_server().admin_sql("KILL CONNECTION " + killed_id).ok());
  for (int round = 0; round < 2; ++round) {
    auto borrowed = pool->borrow();
    ASSERT_TRUE(borrowed) << borrowed.error().text();
    EXPECT_NE(scalar(**borrowed, "SELECT CONNECTION_ID()"), killed_id);
    EXPECT_NE(cipher(**borrowed), "");
  }
}

TEST_F(TlsTest, CompressionInsideTls) {
  auto connection = open_connection(url("ssl_mode=verify_ca&compress=true"));
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_TRUE(connection->stream().compressed());
  EXPECT_NE(cipher(*connection), "");
  EXPECT_EQ(scalar(*connection,
                   "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                   "WHERE VARIABLE_NAME = 'Compression'"),
            "ON");
}

// An account that requires a client certificate logs in with ssl_cert and ssl_key only.
TEST_F(TlsTest, ClientCertificate) {
  const Account x509{"qp_x509", "pw"};
  ASSERT_TRUE(tls_server()
                  .admin_sql("CREATE USER IF NOT EXISTS 'qp_x509'@'%' IDENTIFIED BY 'pw' "
                             "REQUIRE X509")
                  .ok());
  ASSERT_TRUE(
      tls_server().admin_sql("GRANT ALL ON " + tls_server().db + ".* TO 'qp_x509'@'%'").ok());
  auto without = open_connection(url("ssl_mode=verify_identity", x509));
  auto with = open_connection(url(
      "ssl_mode=verify_identity&ssl_cert=" + tls().client_cert() + "&ssl_key=" + tls().client_key(),
      x509));
  EXPECT_EQ(error_text(without),
            "MySqlError { ERROR 1045 (28000): Access denied for user 'qp_x509'@'127.0.0.1' "
            "(using password: YES) }");
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_NE(cipher(*with), "");
}

// The server's certificate replaced by one for another host while a pool runs: new
// connections are refused under verify_identity, the pool's own go on serving.
TEST_F(TlsTest, CertificateReplacedUnderARunningPool) {
  auto pool = ConnectionPool::create(url("ssl_mode=verify_identity&pool_min=2&pool_max=2"));
  ASSERT_TRUE(pool) << pool.error().text();
  tls().install(tls().ca().issue(named_certificate("db.example", {"db.example"}, {"10.0.0.1"})));
  ASSERT_TRUE(tls_server().admin_sql("FLUSH SSL").ok());

  auto fresh = open_connection(url("ssl_mode=verify_identity"));
  EXPECT_EQ(error_text(fresh),
            "DriverError { TLS handshake failed: certificate verify failed: IP address "
            "mismatch }");
  auto by_name = open_connection(tls_server().tcp_connection_string(
      "prefer_socket=false&ssl_mode=verify_identity&host=localhost&ssl_ca=" + tls().ca_file()));
  EXPECT_EQ(error_text(by_name),
            "DriverError { TLS handshake failed: certificate verify failed: hostname "
            "mismatch }");
  for (int round = 0; round < 3; ++round) {
    auto borrowed = pool->borrow();
    ASSERT_TRUE(borrowed) << borrowed.error().text();
    EXPECT_EQ(scalar(**borrowed, "SELECT 1"), "1");
  }

  tls().install_own();
  ASSERT_TRUE(tls_server().admin_sql("FLUSH SSL").ok());
  EXPECT_EQ(error_text(open_connection(url("ssl_mode=verify_identity"))), "");
}

// A restart drops every connection; the pool opens new ones, over TLS again.
TEST_F(TlsTest, PoolRecoversFromARestart) {
  auto pool = ConnectionPool::create(url("ssl_mode=verify_identity&pool_min=2&pool_max=2"));
  ASSERT_TRUE(pool) << pool.error().text();
  CommandResult restarted = tls_server().restart();
  ASSERT_TRUE(restarted.ok()) << restarted.output;
  for (int round = 0; round < 3; ++round) {
    auto borrowed = pool->borrow();
    ASSERT_TRUE(borrowed) << borrowed.error().text();
    EXPECT_NE(cipher(**borrowed), "");
  }
}

// The Unix socket runs without TLS whatever ssl_mode says, explicit or by the move after a
// loopback login; the server counts it as secure transport.
TEST_F(TlsTest, UnixSocketRunsWithoutTls) {
  ASSERT_TRUE(tls_server().admin_sql("SET GLOBAL require_secure_transport = ON").ok());
  auto explicit_socket =
      open_connection(tls_server().socket_connection_string("ssl_mode=verify_identity"));
  auto moved = open_connection(tls_server().tcp_connection_string("ssl_mode=required"));
  ASSERT_TRUE(tls_server().admin_sql("SET GLOBAL require_secure_transport = OFF").ok());
  for (auto* connection : {&explicit_socket, &moved}) {
    ASSERT_TRUE(*connection) << (*connection).error().text();
    EXPECT_EQ((*connection)->stream().kind(), client::StreamKind::UnixSocket);
    EXPECT_FALSE((*connection)->stream().encrypted());
    EXPECT_EQ(cipher(**connection), "");
  }
}

}  // namespace
}  // namespace quillpost::test
