// COM_QUERY and the reading of its reply, result by result and row by row.
#include "client/common/command_bytes.hpp"
#include "client/packet/server_connection.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost::client {

namespace {

constexpr std::uint8_t ok_header = 0x00;
constexpr std::uint8_t local_infile_header = 0xFB;

}  // namespace

Result<QueryReply> ServerConnection::query(std::string_view text) {
  if (auto sent = send_query(text); !sent) return fail(std::move(sent.error()));
  return read_query_reply();
}

Result<void> ServerConnection::send_query(std::string_view text) {
  return send_command(COM_QUERY, as_bytes(text));
}

Result<QueryReply> ServerConnection::read_query_reply() {
  QueryReply reply(*this);
  if (auto head = reply.read_head(); !head) {
    reply.state_ = QueryReply::State::Done;
    return fail(std::move(head.error()));
  }
  return reply;
}

QueryReply::QueryReply(ServerConnection& connection) : connection_(&connection) {}

QueryReply::QueryReply(QueryReply&& other) noexcept
    : connection_(other.connection_),
      state_(std::exchange(other.state_, State::Done)),
      result_index_(other.result_index_),
      failure_(std::move(other.failure_)) {}

QueryReply::~QueryReply() {
  drain();
}

std::span<const ColumnDefinition> QueryReply::columns() const {
  if (state_ != State::InResultSet) return {};
  return std::span<const ColumnDefinition>(connection_->columns_).first(connection_->column_count_);
}

Result<void> QueryReply::read_head() {
  ServerConnection& connection = *connection_;
  if (connection.status_flags_ & SERVER_MORE_RESULTS_EXISTS) connection.stream_.sync_sequence();

  // A head that does not parse leaves the rest of the reply unreadable; the flag that
  // announced a further result is dropped so that nothing waits for one, and the stream is
  // out of step with the commands, so the connection is not lent again.
  auto broken = [&](ClientError error) -> Result<void> {
    connection.status_flags_ &= ~SERVER_MORE_RESULTS_EXISTS;
    connection.stream_.mark_broken();
    return fail(std::move(error));
  };

  auto packet = connection.receive_packet();
  if (!packet) return fail(std::move(packet.error()));
  if (packet->empty()) return broken(IoError::from_message(IoMessage::EmptyPacket));

  if ((*packet)[0] == ok_header) {
    if (auto ok = connection.receive_ok(*packet); !ok) return broken(std::move(ok.error()));
    state_ = State::EmptyResult;
    return {};
  }

  if ((*packet)[0] == local_infile_header) {
    // No file is ever read for the server: an empty packet says the contents have ended.
    if (auto sent = connection.send_packet({}); !sent) return sent;
    auto reply = connection.receive_packet();
    if (!reply) return fail(std::move(reply.error()));
    if (auto ok = connection.receive_ok(*reply); !ok) return broken(std::move(ok.error()));
    state_ = State::EmptyResult;
    return {};
  }

  auto count = parse_column_count(*packet);
  if (!count) return broken(std::move(count.error()));

  // The definitions are stored as they arrive: a count far larger than what follows
  // reserves nothing in advance.
  connection.column_count_ = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto definition = connection.receive_packet();
    if (!definition) return fail(std::move(definition.error()));
    if (connection.columns_.size() <= i) connection.columns_.emplace_back();
    if (auto parsed = parse_column_definition(*definition, connection.columns_[i]); !parsed) {
      return broken(std::move(parsed.error()));
    }
    connection.column_count_ = i + 1;
  }

  // The EOF packet after the definitions (CLIENT_DEPRECATE_EOF is never negotiated).
  if (auto eof = connection.receive_packet(); !eof) return fail(std::move(eof.error()));

  connection.pending_rows_ = *count > 0;
  state_ = State::InResultSet;
  return {};
}

void QueryReply::advance() {
  if (!(connection_->status_flags_ & SERVER_MORE_RESULTS_EXISTS)) {
    state_ = State::Done;
    return;
  }
  ++result_index_;
  if (auto head = read_head(); !head) {
    state_ = State::Failed;
    failure_ = std::move(head.error());
  }
}

void QueryReply::end_broken() {
  connection_->stream_.mark_broken();
  connection_->pending_rows_ = false;
  connection_->status_flags_ &= ~SERVER_MORE_RESULTS_EXISTS;
  state_ = State::Done;
}

Result<std::optional<RowView>> QueryReply::next_row() {
  switch (state_) {
    case State::Done:
      return std::nullopt;
    case State::EmptyResult:
      advance();
      return std::nullopt;
    case State::Failed: {
      ClientError error = std::move(*failure_);
      failure_.reset();
      advance();
      return fail(std::move(error));
    }
    case State::InResultSet:
      break;
  }

  ServerConnection& connection = *connection_;
  if (!connection.pending_rows_) {
    advance();
    return std::nullopt;
  }
  auto packet = connection.receive_packet();
  if (!packet) {
    advance();
    return fail(std::move(packet.error()));
  }
  if (is_end_marker(*packet)) {
    connection.pending_rows_ = false;
    auto eof = parse_eof_packet(*packet);
    if (!eof) {
      end_broken();
      return fail(std::move(eof.error()));
    }
    connection.status_flags_ = eof->status_flags;
    advance();
    return std::nullopt;
  }
  if (packet->empty()) {
    end_broken();
    return fail(IoError::from_message(IoMessage::EmptyPacket));
  }
  if (auto row = parse_text_row(*packet, connection.column_count_, connection.row_); !row) {
    end_broken();
    return fail(std::move(row.error()));
  }
  return RowView(connection.row_);
}

void QueryReply::drain() {
  while (state_ != State::Done) (void)next_row();
}

}  // namespace quillpost::client
