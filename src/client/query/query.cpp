// COM_QUERY and the reading of its reply, result by result and row by row.
#include "client/query/query_reply.hpp"

#include <vector>

#include "client/common/command_bytes.hpp"
#include "client/packet/server_connection.hpp"
#include "client/query/session_screen.hpp"

namespace quillpost::client {

// Kept on the connection from one reply to the next: the definitions of the current result's
// columns (the first column_count of them) and the values of the row being read.
struct ReplyScratch {
  std::vector<ColumnDefinition> columns;
  std::size_t column_count = 0;
  std::vector<std::optional<ByteView>> row;
  // From the head of a result set with columns until its end marker or a failed read.
  bool pending_rows = false;
};

namespace {

constexpr std::uint8_t ok_header = 0x00;
constexpr std::uint8_t local_infile_header = 0xFB;

ReplyScratch& scratch_of(ServerConnection& connection) {
  ReplyScratchHolder& holder = connection.reply_scratch();
  if (!holder) holder = ReplyScratchHolder(new ReplyScratch, [](ReplyScratch* s) { delete s; });
  return *holder;
}

}  // namespace

Result<QueryReply> ServerConnection::query(std::string_view text) {
  if (auto sent = send_query(text); !sent) return fail(std::move(sent.error()));
  return read_query_reply();
}

Result<void> ServerConnection::send_query(std::string_view text) {
  require_reset_depth(reset_depth_for(text));
  return send_command(COM_QUERY, as_bytes(text));
}

Result<QueryReply> ServerConnection::read_query_reply() {
  return QueryReply::read(*this);
}

Result<void> ServerConnection::queue_query(std::string_view text) {
  require_reset_depth(reset_depth_for(text));
  return queue_command(COM_QUERY, as_bytes(text));
}

Result<QueryReply> ServerConnection::read_earlier_query_reply() {
  stream_.expect_reply_to_earlier_command();
  return QueryReply::read(*this);
}

Result<QueryReply> QueryReply::read(ServerConnection& connection) {
  QueryReply reply(connection);
  if (auto head = reply.read_head(); !head) {
    reply.state_ = State::Done;
    return fail(std::move(head.error()));
  }
  return reply;
}

QueryReply::QueryReply(ServerConnection& connection)
    : connection_(&connection), scratch_(&scratch_of(connection)) {}

QueryReply::QueryReply(QueryReply&& other) noexcept
    : connection_(other.connection_),
      scratch_(other.scratch_),
      state_(std::exchange(other.state_, State::Done)),
      result_index_(other.result_index_),
      failure_(std::move(other.failure_)) {}

QueryReply::~QueryReply() {
  drain();
}

std::span<const ColumnDefinition> QueryReply::columns() const {
  if (state_ != State::InResultSet) return {};
  return std::span<const ColumnDefinition>(scratch_->columns).first(scratch_->column_count);
}

Result<void> QueryReply::read_head() {
  ServerConnection& connection = *connection_;
  ReplyScratch& scratch = *scratch_;
  if (connection.status_flags() & SERVER_MORE_RESULTS_EXISTS) connection.stream().sync_sequence();

  // A head that does not parse leaves the rest of the reply unreadable; the flag that
  // announced a further result is dropped so that nothing waits for one, and the stream is
  // out of step with the commands, so the connection is not lent again.
  auto broken = [&](ClientError error) -> Result<void> {
    connection.mark_broken();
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
    // Where the login did not offer it, because commands may be written behind this one, the
    // server is out of step: answering would put the empty packet among those commands.
    // The server now waits for the file's contents and would take any byte for them, even a
    // goodbye: the stream closes at once.
    if (connection.options().pipeline_depth > 1) {
      connection.stream().close();
      return broken(IoError::from_message(IoMessage::UnaskedLocalFile));
    }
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
  scratch.column_count = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto definition = connection.receive_packet();
    if (!definition) return fail(std::move(definition.error()));
    if (scratch.columns.size() <= i) scratch.columns.emplace_back();
    if (auto parsed = parse_column_definition(*definition, scratch.columns[i]); !parsed) {
      return broken(std::move(parsed.error()));
    }
    scratch.column_count = i + 1;
  }

  // The EOF packet after the definitions (CLIENT_DEPRECATE_EOF is never negotiated).
  if (auto eof = connection.receive_packet(); !eof) return fail(std::move(eof.error()));

  scratch.pending_rows = *count > 0;
  state_ = State::InResultSet;
  return {};
}

void QueryReply::advance() {
  if (!(connection_->status_flags() & SERVER_MORE_RESULTS_EXISTS)) {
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
  connection_->mark_broken();
  scratch_->pending_rows = false;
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
  ReplyScratch& scratch = *scratch_;
  if (!scratch.pending_rows) {
    advance();
    return std::nullopt;
  }
  auto packet = connection.receive_packet();
  if (!packet) {
    scratch.pending_rows = false;
    advance();
    return fail(std::move(packet.error()));
  }
  if (is_end_marker(*packet)) {
    scratch.pending_rows = false;
    auto eof = connection.receive_eof(*packet);
    if (!eof) {
      end_broken();
      return fail(std::move(eof.error()));
    }
    advance();
    return std::nullopt;
  }
  if (packet->empty()) {
    end_broken();
    return fail(IoError::from_message(IoMessage::EmptyPacket));
  }
  if (auto row = parse_text_row(*packet, scratch.column_count, scratch.row); !row) {
    end_broken();
    return fail(std::move(row.error()));
  }
  return RowView(scratch.row);
}

Result<void> QueryReply::finish_first_result() {
  while (state_ == State::InResultSet && result_index_ == 0) {
    auto row = next_row();
    if (!row) {
      if (row.error().is_server_error()) return fail(std::move(row.error()));
      return {};
    }
    if (!*row) return {};
  }
  return {};
}

void QueryReply::drain() {
  while (state_ != State::Done) (void)next_row();
}

}  // namespace quillpost::client
