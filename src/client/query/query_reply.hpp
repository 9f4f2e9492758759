// The reply to one text query, read result by result and row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/common/bytes.hpp"
#include "client/error/client_error.hpp"
#include "client/query/column_definition.hpp"

namespace quillpost::client {

class ServerConnection;
struct ReplyScratch;

// One text row: per column NULL (nullopt) or the value's bytes. Valid until the next read.
using RowView = std::span<const std::optional<ByteView>>;

class QueryReply {
 public:
  enum class State { InResultSet, EmptyResult, Failed, Done };

  // Reads the head of the first result of the reply that `connection` owes for the COM_QUERY
  // it has just sent (ServerConnection::read_query_reply).
  static Result<QueryReply> read(ServerConnection& connection);

  QueryReply(QueryReply&& other) noexcept;
  QueryReply& operator=(QueryReply&&) = delete;
  QueryReply(const QueryReply&) = delete;
  // A reply that is not done is drained first.
  ~QueryReply();

  // The next row of the current result set; nullopt is the end-of-result answer (the reply
  // has then moved on to the next result or to done).
  Result<std::optional<RowView>> next_row();
  // Reads the rest of the first result set. A server error in place of one of its rows is
  // returned: the statement failed after its columns were sent (EXPLAIN of an unknown
  // column, a subquery that returns more than one row), so it produced no result, as much
  // as one refused before its head. Any other failure is dropped, as drain() drops it.
  Result<void> finish_first_result();
  // Reads every remaining row and result, dropping them and any error.
  void drain();

  State state() const { return state_; }
  std::size_t result_index() const { return result_index_; }
  // The current result set's column definitions.
  std::span<const ColumnDefinition> columns() const;

 private:
  explicit QueryReply(ServerConnection& connection);

  // Reads the head of a result; sets the state.
  Result<void> read_head();
  void advance();

  // Ends a reply whose packets no longer parse: nothing after the failure is trusted to be
  // a result head, so the reply stops there instead of waiting for one.
  void end_broken();

  ServerConnection* connection_;
  // The connection's, reused from one reply to the next.
  ReplyScratch* scratch_;
  State state_ = State::Done;
  std::size_t result_index_ = 0;
  std::optional<ClientError> failure_;
};

}  // namespace quillpost::client
