#include "client/pool/connection_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/common/command_bytes.hpp"
#include "client/pool/commands.hpp"
#include "client/pool/idle_queue.hpp"
#include "client/pool/session_restore.hpp"
#include "client/query/session_screen.hpp"

namespace quillpost::client {

using Clock = std::chrono::steady_clock;

struct PoolState {
  PoolState(ConnectionOptions parsed, std::shared_ptr<const TlsContext> context)
      : options(std::move(parsed)), tls(std::move(context)) {}

  // The end of the pool closes every idle connection, front first; one that still owes a
  // reply gets COM_QUIT all the same, since the server handles its commands in order.
  ~PoolState() {
    while (!idle.empty()) idle.pop_front().connection->quit();
  }

  const ConnectionOptions options;
  // Read once for every connection the pool opens; absent without TLS.
  const std::shared_ptr<const TlsContext> tls;
  std::mutex lock;
  std::condition_variable returned;
  IdleQueue idle;
  std::atomic<std::uint64_t> open_count{0};
  // Shared by every open of this pool, so that an address one connection found dead is not
  // waited for again by the next; it has its own lock, as it is also marked from outside.
  AddressMemory failed_addresses;
  // Guarded by the lock, like the idle queue.
  std::optional<std::uint16_t> first_login_status_flags;
  // The last ping ahead read by a borrow came later than the window after its writing: the
  // server is far enough away for a watch on its reply to pay (ping_ahead_socket).
  std::atomic<bool> replies_outlive_window{false};
  // What a fresh login has, learned the first time a connection must give back a role and
  // forgotten when giving it back fails; guarded by the lock.
  std::optional<FreshSession> fresh_session;

  // Queues a connection just opened; called with the lock held (or before the pool is shared).
  void add_opened(ServerConnection connection) {
    if (!first_login_status_flags) first_login_status_flags = connection.status_flags();
    IdleConnection opened;
    opened.connection = std::make_unique<ServerConnection>(std::move(connection));
    idle.push_back(std::move(opened));
  }
};

namespace {

// Gives up a connection that failed on its way back to the pool or out of it. A borrower
// waiting because the pool was full is woken as a return would wake it: it may now open a
// connection in this one's place, and if the given-up connection was the only one out, no
// return will ever come.
void give_up(PoolState& state, std::unique_ptr<ServerConnection> connection) {
  state.open_count.fetch_sub(1);
  // Passing through the lock puts the lowered count before a waiter's next test of it, so
  // the wake-up cannot fall between that test and the wait.
  { std::lock_guard guard(state.lock); }
  state.returned.notify_one();
  connection->quit();
}

// Notes that commands were just written on an idle connection, whose replies its next
// borrow reads.
void note_written(IdleConnection& idle) {
  idle.written_at = Clock::now();
  idle.unanswered_at = idle.written_at;
  idle.ping_wanted = false;
  idle.reply_seen = false;
}

// Reads the replies that an idle connection owes, so that the connection can take its next
// command. A reset owed alone falls back to COM_CHANGE_USER on an ERR packet; with
// commands written behind it, COM_CHANGE_USER would come too late, so there any failure
// means the connection cannot be lent, and what the pool learned of a fresh login is
// learned again. Returns whether a ping ahead answered recently enough to count as the
// health check.
Result<bool> settle(PoolState& state, IdleConnection& idle) {
  const bool reset_alone = idle.owed.size() == 1 && idle.owed.front_is(OwedReply::Reset);
  const bool restoring = idle.owed.size() > 1 || idle.owed.front_is(OwedReply::Restore);
  bool pinged_ahead = false;
  while (!idle.owed.empty()) {
    Result<void> reply;
    switch (idle.owed.pop_front()) {
      case OwedReply::Reset:
        reply = reset_alone ? read_reset_connection_reply(*idle.connection)
                            : read_restore_reply(*idle.connection);
        break;
      case OwedReply::Restore:
        reply = read_restore_reply(*idle.connection);
        break;
      case OwedReply::Ping: {
        reply = read_ping_reply(*idle.connection);
        const Clock::time_point now = Clock::now();
        state.replies_outlive_window = now - idle.written_at > ConnectionPool::ping_ahead_window;
        pinged_ahead = now - idle.unanswered_at <= ConnectionPool::ping_ahead_window;
        break;
      }
    }
    if (!reply) {
      if (restoring) {
        std::lock_guard guard(state.lock);
        state.fresh_session.reset();
      }
      idle.owed.clear();
      return fail(std::move(reply.error()));
    }
  }
  return pinged_ahead;
}

// Replaces a returned connection by a new one, on which the pool learns what a fresh login
// has, if it does not know yet. The old one goes first, so that a server at its connection
// limit has room for the new one. Returns false when the connection was given up.
bool replace_with_fresh(PoolState& state, IdleConnection& idle) {
  idle.connection->quit();
  auto fresh = ServerConnection::open(state.options, state.failed_addresses, state.tls);
  if (!fresh) {
    give_up(state, std::move(idle.connection));
    return false;
  }
  idle.connection = std::make_unique<ServerConnection>(std::move(*fresh));
  if (!restores_roles(*idle.connection)) return true;
  {
    std::lock_guard guard(state.lock);
    if (state.fresh_session) return true;
  }
  auto learned = learn_fresh_session(*idle.connection);
  if (!learned) {
    give_up(state, std::move(idle.connection));
    return false;
  }
  std::lock_guard guard(state.lock);
  state.fresh_session = std::move(*learned);
  return true;
}

// Gives back what a fresh login has after a text that may have changed more than
// COM_RESET_CONNECTION undoes: COM_RESET_CONNECTION, then SET ROLE and COM_INIT_DB written at
// once behind it; their replies are read at the next borrow. Only a login gives a session
// without a database, so with none configured a USE costs a COM_CHANGE_USER; only a new
// connection shows what a fresh login has, so the first role to give back (and the first
// after SET DEFAULT ROLE or a failed restore) costs a new connection. Returns false when
// the connection was given up.
bool restore_fresh_session(PoolState& state, IdleConnection& idle, ResetDepth depth) {
  ServerConnection& connection = *idle.connection;
  const bool role = includes(depth, ResetDepth::Role);
  const bool database = includes(depth, ResetDepth::Database);
  auto given_up = [&] {
    give_up(state, std::move(idle.connection));
    return false;
  };
  if (!has_reset_connection(connection) || (role && !restores_roles(connection))) {
    // Servers without COM_RESET_CONNECTION or MariaDB's roles: a login undoes a USE, and
    // only a new connection starts without the role.
    if (role) return replace_with_fresh(state, idle);
    return connection.change_user() ? true : given_up();
  }

  std::optional<FreshSession> fresh;
  if (role) {
    std::lock_guard guard(state.lock);
    if (includes(depth, ResetDepth::DefaultRole)) state.fresh_session.reset();
    fresh = state.fresh_session;
  }
  if (role && !fresh) return replace_with_fresh(state, idle);

  const std::optional<std::string>& db_name = state.options.db_name;
  const bool has_database = db_name && !db_name->empty();
  if (database && !has_database) {
    if (!connection.change_user()) return given_up();
  } else {
    if (!send_reset_connection(connection)) return given_up();
    idle.owed.push_back(OwedReply::Reset);
    if (database) {
      if (!send_init_db(connection, *db_name)) return given_up();
      idle.owed.push_back(OwedReply::Restore);
    }
  }
  if (role) {
    if (!send_set_role(connection, *fresh)) return given_up();
    idle.owed.push_back(OwedReply::Restore);
  }
  note_written(idle);
  return true;
}

// Puts a connection taken off the queue while its commands travelled back at the front,
// where the next borrow takes it.
void put_back_front(PoolState& state, IdleConnection idle) {
  {
    std::lock_guard guard(state.lock);
    state.idle.push_front(std::move(idle));
  }
  state.returned.notify_one();
}

// Reads the reply that a connection taken off the queue owes, writes COM_PING on it and
// puts it back at the front. A failure gives it up, as a failed ping at the borrow would.
void write_ping_ahead(PoolState& state, IdleConnection idle) {
  if (auto settled = settle(state, idle); !settled)
    return give_up(state, std::move(idle.connection));
  if (!send_ping(*idle.connection)) return give_up(state, std::move(idle.connection));
  idle.owed.push_back(OwedReply::Ping);
  note_written(idle);
  put_back_front(state, std::move(idle));
}

}  // namespace

Result<ConnectionPool> ConnectionPool::create(std::string_view connection_string,
                                              std::string_view program_name) {
  auto options = ConnectionOptions::parse(connection_string);
  if (!options) return fail(std::move(options.error()));
  options->program_name = program_name;
  return create(*options);
}

Result<ConnectionPool> ConnectionPool::create(const ConnectionOptions& options) {
  // The certificate files are read here, before any connection, so that a bad file fails the
  // pool's creation with its path and nothing has gone to the server.
  auto tls = TlsContext::create_if_needed(options);
  if (!tls) return fail(std::move(tls.error()));
  auto state = std::make_shared<PoolState>(options, std::move(*tls));
  for (std::uint64_t i = 0; i < options.pool_min; ++i) {
    auto connection = ServerConnection::open(options, state->failed_addresses, state->tls);
    // Dropping the state closes the connections opened so far, in the order they opened.
    if (!connection) return fail(std::move(connection.error()));
    state->add_opened(std::move(*connection));
  }
  state->open_count = options.pool_min;
  return ConnectionPool(std::move(state));
}

Result<BorrowedConnection> ConnectionPool::borrow() {
  PoolState& state = *state_;
  // Connections that failed their ping are closed only once the borrow has its answer,
  // latest first, as a borrow that starts over for each of them would.
  std::vector<std::unique_ptr<ServerConnection>> failed;
  auto close_failed = [&] {
    while (!failed.empty()) {
      failed.back()->quit();
      failed.pop_back();
    }
  };

  for (;;) {
    IdleConnection idle;
    bool opened_here = false;
    {
      std::unique_lock guard(state.lock);
      while (state.idle.empty()) {
        // With pool_max 0 nothing could ever be lent or returned: fail instead of waiting.
        if (state.options.pool_max == 0) {
          guard.unlock();
          close_failed();
          return fail(DriverError::pool_cannot_lend());
        }
        if (state.open_count.load() < state.options.pool_max) {
          auto fresh = ServerConnection::open(state.options, state.failed_addresses, state.tls);
          if (!fresh) {
            guard.unlock();
            close_failed();
            return fail(std::move(fresh.error()));
          }
          state.add_opened(std::move(*fresh));
          state.open_count.fetch_add(1);
          opened_here = true;
        } else {
          state.returned.wait(guard);
        }
      }
      idle = state.idle.pop_front();
    }

    auto pinged_ahead = settle(state, idle);
    const bool alive = pinged_ahead && (!state.options.check_health || opened_here ||
                                        *pinged_ahead || ping(*idle.connection));
    if (!alive) {
      state.open_count.fetch_sub(1);
      failed.push_back(std::move(idle.connection));
      continue;
    }
    close_failed();
    return BorrowedConnection(std::move(idle.connection), state_);
  }
}

void ConnectionPool::ping_ahead() {
  PoolState& state = *state_;
  if (!state.options.check_health) return;
  IdleConnection idle;
  {
    std::lock_guard guard(state.lock);
    if (state.idle.empty()) return;
    idle = state.idle.pop_front();
  }
  // Taken off the queue while its commands travel, so no other borrower can use it
  // meanwhile; it goes back to the front, where the next borrow takes it.
  // A ping ahead that went unused is still out: the borrow reads it and judges its age.
  if (idle.owed.front_is(OwedReply::Ping)) return put_back_front(state, std::move(idle));
  // Nothing is written before the previous commands' replies have been read, and they are
  // read only if the first is already there (the others were written with it and follow
  // it closely): the relay must not wait here. The ping goes out once a watch
  // (ping_ahead_socket) sees the first reply in.
  if (!idle.owed.empty() && !idle.connection->stream().readable_now()) {
    idle.ping_wanted = true;
    return put_back_front(state, std::move(idle));
  }
  write_ping_ahead(state, std::move(idle));
}

int ConnectionPool::ping_ahead_socket() {
  PoolState& state = *state_;
  std::lock_guard guard(state.lock);
  if (state.idle.empty()) return -1;
  const IdleConnection& next = state.idle.front();
  const PacketStream& stream = next.connection->stream();
  // Bytes taken from the socket already are not announced by it.
  if (next.reply_seen || stream.has_buffered_input()) return -1;
  const bool reset_before_ping = next.ping_wanted && !next.owed.empty();
  // Near the server a ping ahead's reply comes within the window anyway, and a watch would
  // only cost the caller a wake-up when it comes before what the caller waits for.
  const bool far_ping = next.owed.front_is(OwedReply::Ping) && state.replies_outlive_window &&
                        Clock::now() - next.unanswered_at <= watch_gap;
  return reset_before_ping || far_ping ? stream.native_handle() : -1;
}

void ConnectionPool::ping_ahead_watched(int fd, bool replied) {
  PoolState& state = *state_;
  IdleConnection idle;
  {
    std::lock_guard guard(state.lock);
    if (state.idle.empty()) return;
    IdleConnection& next = state.idle.front();
    if (next.connection->stream().native_handle() != fd) return;
    if (!replied || next.owed.front_is(OwedReply::Ping)) {
      // A reply the wait found is taken as arriving at its end: the wait began right after
      // the last look found it missing (watch_gap) and ended once something came.
      next.unanswered_at = Clock::now();
      next.reply_seen = replied;
      return;
    }
    if (!next.ping_wanted || next.owed.empty()) return;
    idle = state.idle.pop_front();
  }
  write_ping_ahead(state, std::move(idle));
}

void ConnectionPool::remember_failed_address(const ServerConnection& connection) {
  state_->failed_addresses.remember(connection.stream());
}

void ConnectionPool::leave_node(BorrowedConnection borrowed) {
  PoolState& state = *state_;
  std::unique_ptr<ServerConnection> left = std::move(borrowed.connection_);
  if (!left) return;
  remember_failed_address(*left);
  const std::optional<Endpoint> node = left->stream().peer();
  give_up(state, std::move(left));
  // A connection over a Unix socket has no address that others could share.
  if (!node) return;

  std::vector<std::unique_ptr<ServerConnection>> same_node;
  {
    std::lock_guard guard(state.lock);
    IdleQueue others;
    while (!state.idle.empty()) {
      IdleConnection idle = state.idle.pop_front();
      const auto& peer = idle.connection->stream().peer();
      if (peer && same_endpoint(*peer, *node)) {
        same_node.push_back(std::move(idle.connection));
      } else {
        others.push_back(std::move(idle));
      }
    }
    state.idle = std::move(others);
  }
  for (auto& connection : same_node) give_up(state, std::move(connection));
}

Result<std::optional<std::size_t>> ConnectionPool::queue_statement(BorrowedConnection& borrowed,
                                                                   std::string_view text) {
  PoolState& state = *state_;
  ServerConnection& connection = *borrowed;
  const ResetDepth depth = reset_depth_for(text);
  const bool resets = connection.reset_on_return();
  const bool role = resets && includes(depth, ResetDepth::Role);
  const bool database = resets && includes(depth, ResetDepth::Database);
  const std::optional<std::string>& db_name = state.options.db_name;
  // The same choices as a return makes (restore_fresh_session), where they need no login.
  if (resets && !has_reset_connection(connection)) return std::nullopt;
  if (database && !(db_name && !db_name->empty())) return std::nullopt;
  std::optional<FreshSession> fresh;
  if (role) {
    if (includes(depth, ResetDepth::DefaultRole) || !restores_roles(connection))
      return std::nullopt;
    std::lock_guard guard(state.lock);
    if (!state.fresh_session) return std::nullopt;
    fresh = state.fresh_session;
  }

  // The text was screened above, and what it may change is given back here, not by the
  // return: the statement goes as a plain command.
  if (auto queued = connection.queue_command(COM_QUERY, as_bytes(text)); !queued)
    return fail(std::move(queued.error()));
  if (!resets) return 0;
  // A command refused behind the statement leaves it without the commands that were to
  // follow it: the connection can no longer be lent.
  auto cut_short = [&](ClientError error) -> Result<std::optional<std::size_t>> {
    connection.mark_broken();
    return fail(std::move(error));
  };
  std::size_t replies = 1;
  if (auto reset = queue_reset_connection(connection); !reset) return cut_short(reset.error());
  if (database) {
    if (auto init = queue_init_db(connection, *db_name); !init) return cut_short(init.error());
    ++replies;
  }
  if (role) {
    if (auto set = queue_set_role(connection, *fresh); !set) return cut_short(set.error());
    ++replies;
  }
  return replies;
}

void ConnectionPool::forget_fresh_session() {
  std::lock_guard guard(state_->lock);
  state_->fresh_session.reset();
}

std::size_t ConnectionPool::pipeline_depth() const {
  return state_->options.pipeline_depth;
}

bool ConnectionPool::pings_ahead() const {
  return state_->options.check_health;
}

std::optional<std::uint16_t> ConnectionPool::first_login_status_flags() const {
  std::lock_guard guard(state_->lock);
  return state_->first_login_status_flags;
}

std::uint64_t ConnectionPool::open_count() const {
  return state_->open_count.load();
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard guard(state_->lock);
  return state_->idle.size();
}

BorrowedConnection::BorrowedConnection(std::unique_ptr<ServerConnection> connection,
                                       std::shared_ptr<PoolState> pool)
    : connection_(std::move(connection)), pool_(std::move(pool)) {}

BorrowedConnection::BorrowedConnection(BorrowedConnection&&) noexcept = default;

BorrowedConnection::~BorrowedConnection() {
  if (!connection_) return;
  PoolState& state = *pool_;
  // A stream that failed (during the statement, its drain, or a reset) cannot be trusted
  // with another command, whatever the settings: without this, a pool that neither pings
  // nor resets would lend a dead connection forever.
  if (connection_->stream().broken()) {
    give_up(state, std::move(connection_));
    return;
  }

  IdleConnection idle;
  idle.connection = std::move(connection_);
  if (idle.connection->reset_on_return()) {
    // A text that may have changed what a reset keeps pays for the deeper reset at once, so
    // that the next borrower finds it done.
    const ResetDepth depth = idle.connection->reset_depth();
    if (depth != ResetDepth::Session) {
      if (!restore_fresh_session(state, idle, depth)) return;
    } else if (has_reset_connection(*idle.connection)) {
      // The reply is read by the connection's next borrow: with connections in rotation it
      // has long arrived by then, and the return costs no wait.
      if (!send_reset_connection(*idle.connection)) {
        give_up(state, std::move(idle.connection));
        return;
      }
      idle.owed.push_back(OwedReply::Reset);
      note_written(idle);
    } else if (!idle.connection->change_user()) {
      give_up(state, std::move(idle.connection));
      return;
    }
  }
  idle.connection->set_reset_on_return(state.options.reset_connection);
  idle.connection->clear_reset_depth();
  {
    std::lock_guard guard(state.lock);
    state.idle.push_back(std::move(idle));
  }
  state.returned.notify_one();
}

}  // namespace quillpost::client
