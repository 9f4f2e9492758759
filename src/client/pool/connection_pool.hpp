// The pool of server connections: opens them, lends the longest-idle one per borrow after a
// ping, resets them on return, gives up broken ones and closes the idle ones at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "client/error/client_error.hpp"
#include "client/packet/server_connection.hpp"

namespace quillpost::client {

struct PoolState;
class BorrowedConnection;

class ConnectionPool {
 public:
  // Parses the connection string and opens pool_min connections, one after another.
  // `program_name` is the program's first command-line argument, which every login names to
  // the server (ConnectionOptions::program_name).
  static Result<ConnectionPool> create(std::string_view connection_string,
                                       std::string_view program_name = {});
  // The same from parsed options (tests).
  static Result<ConnectionPool> create(const ConnectionOptions& options);

  ConnectionPool(ConnectionPool&&) noexcept = default;
  ConnectionPool& operator=(ConnectionPool&&) noexcept = default;
  // Once the shared state ends, every idle connection is closed, front first.
  ~ConnectionPool() = default;

  // Lends the connection idle longest. It first reads whatever reply that connection still
  // owes (its reset's, or a ping ahead's), then pings it unless a ping ahead answered.
  Result<BorrowedConnection> borrow();

  // A hint that another borrow follows soon: writes COM_PING on the connection the next
  // borrow will take, so that the ping travels while the caller waits for something else.
  // It never waits: a connection whose previous reply has not arrived yet is left alone.
  // Failures give the connection up, as a failed ping at the borrow would.
  void ping_ahead();
  // Whether ping_ahead() does anything (the health check is on), so that a caller can spare
  // the work of finding out whether another borrow follows.
  bool pings_ahead() const;

  // How old a ping ahead's reply may be, counted from its arrival, for the borrow to count
  // it as the health check; an older one is read and followed by a fresh ping. Counted from
  // the arrival, not from the writing, so that a server farther away than the window still
  // gets one round trip per borrow.
  static constexpr std::chrono::milliseconds ping_ahead_window{5};

  // The socket of the connection the next borrow takes, while the reply it owes is worth a
  // watch by a caller that waits for something else anyway: a ping ahead's reply on a server
  // whose replies take longer than the window (the watch sees when it arrives), or a reset's
  // reply behind which a ping ahead waits to go out. -1 when there is none. The caller waits
  // on it right away and then reports with ping_ahead_watched().
  int ping_ahead_socket();
  // What the wait on ping_ahead_socket() `fd` saw: the reply there (a reset's is then read
  // and the ping ahead written; a ping's arrival is noted), or not yet (the reply is younger
  // than this moment).
  void ping_ahead_watched(int fd, bool replied);
  // How soon after the last look at a ping ahead's reply (its writing, or a watch that found
  // it missing) a wait must begin for a reply it sees to count as arriving during that wait.
  // The relay's work between two waits is far shorter; a ping left unread from an earlier
  // burst is far older, and its arrival is unknown.
  static constexpr std::chrono::milliseconds watch_gap{1};

  // Counts the address of `connection` as failed, as an open does for a server that went
  // away: the next opens try it after the others for a while. For a caller that gives up a
  // connection whose server answers but cannot serve. A Unix socket connection: nothing.
  void remember_failed_address(const ServerConnection& connection);
  // The status flags with which the pool's first connection ended its login and setup
  // (SERVER_STATUS_AUTOCOMMIT shows how the server starts every session); none before the
  // pool has opened a connection.
  std::optional<std::uint16_t> first_login_status_flags() const;

  // Leaves the node of a connection whose server refused a statement because it cannot
  // serve (ClientError::is_node_not_ready): the connection is given up, its address counts
  // as failed, and the idle connections to the same address are given up too. They were
  // opened to the same node, so a statement run once more on the next borrow would most
  // likely meet one of them and the same refusal; with them gone that borrow opens a
  // connection, which goes to another address.
  void leave_node(BorrowedConnection connection);

  // For a caller that writes the statements of several datagrams on one lent connection
  // before reading their replies (pipeline_depth above 1): queues the statement and behind it
  // what a return to the pool would write, COM_RESET_CONNECTION and, where the text may have
  // changed them, the commands that give back the database and the role (nothing when the
  // connection does not reset on return). Returns how many replies follow the statement's,
  // each an OK packet (read_restore_reply). Nothing is queued, and the result is nullopt,
  // where only a login or a new connection gives the session back (COM_CHANGE_USER, a
  // fresh session not learned yet): the statement must then go alone, and its return to the
  // pool gives the session back.
  Result<std::optional<std::size_t>> queue_statement(BorrowedConnection& borrowed,
                                                     std::string_view text);
  // One of the replies behind a statement that gave back a database or role failed: what the
  // pool learned of a fresh login is learned again, as after a failed return.
  void forget_fresh_session();

  // The connection string's pipeline_depth: how many datagrams' statements the relay may have
  // in flight on one connection.
  std::size_t pipeline_depth() const;

  // Connections opened and not given up, idle and lent alike.
  std::uint64_t open_count() const;
  std::size_t idle_count() const;

 private:
  explicit ConnectionPool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<PoolState> state_;
};

// One lent connection; releasing it (its destructor) returns it to the pool.
class BorrowedConnection {
 public:
  BorrowedConnection(BorrowedConnection&&) noexcept;
  BorrowedConnection& operator=(BorrowedConnection&&) = delete;
  BorrowedConnection(const BorrowedConnection&) = delete;
  ~BorrowedConnection();

  ServerConnection& operator*() { return *connection_; }
  ServerConnection* operator->() { return connection_.get(); }

 private:
  friend class ConnectionPool;
  BorrowedConnection(std::unique_ptr<ServerConnection> connection, std::shared_ptr<PoolState> pool);

  std::unique_ptr<ServerConnection> connection_;
  std::shared_ptr<PoolState> pool_;
};

}  // namespace quillpost::client
