#include "client/pool/connection_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/pool/idle_queue.hpp"

namespace quillpost::client {

struct PoolState {
  explicit PoolState(ConnectionOptions parsed) : options(std::move(parsed)) {}

  // The end of the pool closes every idle connection, front first.
  ~PoolState() {
    while (!idle.empty()) idle.pop_front()->quit();
  }

  const ConnectionOptions options;
  std::mutex lock;
  std::condition_variable returned;
  IdleQueue idle;
  std::atomic<std::uint64_t> open_count{0};
};

namespace {

// Gives up a connection whose reset failed on return. A borrower waiting because the pool
// was full is woken as a return would wake it: it may now open a connection in this one's
// place, and if the given-up connection was the only one out, no return will ever come.
void give_up(PoolState& state, std::unique_ptr<ServerConnection> connection) {
  state.open_count.fetch_sub(1);
  // Passing through the lock puts the lowered count before a waiter's next test of it, so
  // the wake-up cannot fall between that test and the wait.
  { std::lock_guard guard(state.lock); }
  state.returned.notify_one();
  connection->quit();
}

}  // namespace

Result<ConnectionPool> ConnectionPool::create(std::string_view connection_string) {
  auto options = ConnectionOptions::parse(connection_string);
  if (!options) return fail(std::move(options.error()));
  return create(*options);
}

Result<ConnectionPool> ConnectionPool::create(const ConnectionOptions& options) {
  auto state = std::make_shared<PoolState>(options);
  for (std::uint64_t i = 0; i < options.pool_min; ++i) {
    auto connection = ServerConnection::open(options);
    // Dropping the state closes the connections opened so far, in the order they opened.
    if (!connection) return fail(std::move(connection.error()));
    state->idle.push_back(std::make_unique<ServerConnection>(std::move(*connection)));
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
    std::unique_ptr<ServerConnection> connection;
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
          auto fresh = ServerConnection::open(state.options);
          if (!fresh) {
            guard.unlock();
            close_failed();
            return fail(std::move(fresh.error()));
          }
          state.idle.push_back(std::make_unique<ServerConnection>(std::move(*fresh)));
          state.open_count.fetch_add(1);
          opened_here = true;
        } else {
          state.returned.wait(guard);
        }
      }
      connection = state.idle.pop_front();
    }

    if (state.options.check_health && !opened_here && !connection->ping()) {
      state.open_count.fetch_sub(1);
      failed.push_back(std::move(connection));
      continue;
    }
    close_failed();
    return BorrowedConnection(std::move(connection), state_);
  }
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
  if (connection_->reset_on_return()) {
    if (!connection_->reset()) {
      give_up(state, std::move(connection_));
      return;
    }
  }
  connection_->set_reset_on_return(state.options.reset_connection);
  {
    std::lock_guard guard(state.lock);
    state.idle.push_back(std::move(connection_));
  }
  state.returned.notify_one();
}

}  // namespace quillpost::client
