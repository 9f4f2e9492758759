/*
 * Moves packets between callers and one socket through two buffers held in State. queue() frames
 * outgoing packets onto the write buffer, and send(), flush_available() or a waiting receive()
 * empties it; receive() lets a deframer take packets from the read buffer and refills that from
 * the socket or from TLS. Both directions share the same sequence counters, so calls have to
 * follow the order of the protocol's commands and replies. A failed read, write or handshake sets
 * `broken`, which then stays set.
 */
#include "client/transport/packet_stream.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "client/transport/compressed_framing.hpp"
#include "client/transport/plain_framing.hpp"
#include "client/transport/socket_io.hpp"
#include "client/transport/stream_candidates.hpp"

namespace quillpost::client {

// Held through a pointer, so moving a PacketStream leaves the buffers, and views into them, in
// place. A moved-from stream has no State, and of the accessors only is_open() and native_handle()
// check for that.
struct PacketStream::State {
  State(Socket s, StreamKind k, std::optional<Deadline> greeting, std::optional<Endpoint> p)
      : socket(std::move(s)),
        kind(k),
        peer(p),
        greeting_deadline(greeting),
        handshake_deadline(greeting) {
    write_buffer.reserve(buffer_size);
  }

  Socket socket;
  StreamKind kind;
  std::optional<Endpoint> peer;
  // Until the first packet has arrived.
  std::optional<Deadline> greeting_deadline;
  // The same limit for a TLS handshake after the greeting.
  std::optional<Deadline> handshake_deadline;
  // Set by limit_receives_until().
  std::optional<Deadline> receive_limit;
  // Once the login has asked for it; destroyed before the socket it runs over.
  std::optional<TlsStream> tls;
  // Applies to packets sent and received alike.
  std::uint64_t max_packet_size = initial_max_packet_size;
  // `plain` is the one sequence counter of the plain framing; `compressed` counts only once
  // compression is on.
  CompressedSequences sequences;
  PlainDeframer plain_deframer;
  // Set together with compressed_deframer by enable_compression(); holding a value is what marks
  // the stream as compressed.
  std::optional<CompressedEncoder> encoder;
  std::optional<CompressedDeframer> compressed_deframer;

  std::array<std::uint8_t, buffer_size> read_buffer{};
  // The bytes from read_pos up to read_end have been read but not yet parsed.
  std::size_t read_pos = 0;
  std::size_t read_end = 0;
  // The stream's end (0) or a failure, found by a read that did not wait (readable_now):
  // the next receive takes it as its own read's outcome.
  std::optional<std::expected<std::size_t, IoError>> early_read;
  // The framed bytes not yet handed to the socket start at write_pos.
  Bytes write_buffer;
  std::size_t write_pos = 0;
  // queued_total minus written_total equals the unsent bytes. With 30 bytes queued and 12 handed
  // over, the totals are 30 and 12 and 18 bytes wait. Dropping written bytes from the buffer
  // changes neither total.
  std::uint64_t written_total = 0;
  std::uint64_t queued_total = 0;
  bool broken = false;

  // The queued output's unsent bytes.
  ByteView unsent_bytes() const { return ByteView(write_buffer).subspan(write_pos); }
  // Counts `count` more bytes as handed to the socket.
  void consume_written(std::size_t count) {
    // The bytes stay in the buffer for now; queue() drops them later.
    write_pos += count;
    written_total += count;
  }
  std::expected<std::size_t, IoError> write_available_now() {
    return tls ? tls->write_available(unsent_bytes())
               : write_available(socket.fd(), unsent_bytes());
  }
  std::expected<std::size_t, IoError> read_while_writing();
};

Result<PacketStream> PacketStream::open(const ConnectionOptions& options) {
  // A single stream, with nothing to learn from earlier attempts.
  AddressMemory failed_addresses;
  auto candidates = StreamCandidates::resolve(options, failed_addresses);
  if (!candidates) return fail(std::move(candidates.error()));
  return candidates->next();
}

PacketStream PacketStream::adopt(Socket socket, StreamKind kind,
                                 std::optional<Deadline> greeting_deadline) {
  return PacketStream(
      std::make_unique<State>(std::move(socket), kind, greeting_deadline, std::nullopt));
}

PacketStream PacketStream::adopt_tcp(Socket socket, const Endpoint& peer,
                                     std::optional<Deadline> greeting_deadline) {
  return PacketStream(
      std::make_unique<State>(std::move(socket), StreamKind::Tcp, greeting_deadline, peer));
}

PacketStream::PacketStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because deleting through unique_ptr<State> needs the
// complete type.
PacketStream::PacketStream(PacketStream&&) noexcept = default;
PacketStream& PacketStream::operator=(PacketStream&&) noexcept = default;
PacketStream::~PacketStream() = default;

Result<void> PacketStream::queue(ByteView head, ByteView body) {
  State& s = *state_;
  if (!s.socket.valid()) return fail(ClientError::transport(IoError::from_errno(EBADF)));
  // Written bytes are dropped from the front once they are the larger part, so that the
  // buffer never holds more than twice what waits and stops growing once it has grown.
  if (s.write_pos == s.write_buffer.size()) {
    s.write_buffer.clear();
    s.write_pos = 0;
  } else if (s.write_pos > s.write_buffer.size() / 2) {
    // With 60 of 100 bytes written, the remaining 40 move to the front; with 40 written nothing
    // moves. Fewer bytes are moved than were written, which keeps the cost of moving in
    // proportion.
    s.write_buffer.erase(s.write_buffer.begin(),
                         s.write_buffer.begin() + static_cast<std::ptrdiff_t>(s.write_pos));
    s.write_pos = 0;
  }
  // Taken after the buffer was compacted, so the growth measured below is this message alone,
  // headers included: in plain framing a 10-byte packet counts as 14.
  const std::size_t before = s.write_buffer.size();
  auto framed =
      s.encoder
          ? s.encoder->append_message(head, body, s.max_packet_size, s.sequences, s.write_buffer)
          : append_plain_packet(head, body, s.max_packet_size, s.sequences.plain, s.write_buffer);
  if (!framed) {
    // Removes whatever a failed framing appended, so that the packets queued earlier remain whole.
    // Nothing has reached the socket, so the stream is not marked broken.
    s.write_buffer.resize(before);
    return framed;
  }
  s.queued_total += s.write_buffer.size() - before;
  return {};
}

Result<void> PacketStream::flush_available() {
  State& s = *state_;
  while (s.write_pos < s.write_buffer.size()) {
    auto written = s.write_available_now();
    if (!written) {
      s.broken = true;
      return fail(ClientError::transport(std::move(written.error())));
    }
    // Nothing was taken this time; the rest stays queued for a later flush, send or receive.
    if (*written == 0) break;
    s.consume_written(*written);
  }
  return {};
}

Result<void> PacketStream::send(ByteView head, ByteView body) {
  State& s = *state_;
  // The packet goes behind whatever is already queued, so the write below sends those earlier
  // packets too.
  if (auto queued = queue(head, body); !queued) return queued;
  // The whole message goes out in one write: one flush per message.
  auto written =
      s.tls ? s.tls->write_all(s.unsent_bytes()) : write_all(s.socket.fd(), s.unsent_bytes());
  // A failed write does not tell how many bytes went out, so write_pos cannot be advanced and the
  // message cannot be resumed.
  if (!written) {
    s.broken = true;
    return fail(ClientError::transport(std::move(written.error())));
  }
  s.consume_written(s.write_buffer.size() - s.write_pos);
  return {};
}

// Reads what the socket has once it has something, writing queued output meanwhile as the
// socket takes it; 0 is the stream's end.
std::expected<std::size_t, IoError> PacketStream::State::read_while_writing() {
  State& s = *this;
  for (;;) {
    // Input is tried before output, so a reply that has arrived is returned without writing more
    // first.
    auto read =
        s.tls ? s.tls->read_available(s.read_buffer) : read_available(s.socket.fd(), s.read_buffer);
    if (!read) return std::unexpected(std::move(read.error()));
    // An empty optional means nothing has arrived yet; a contained 0 is the stream's end and is
    // returned as such.
    if (*read) return **read;
    // With the output all written, only input is left to wait for, and an ordinary waiting read
    // does that.
    if (s.write_pos == s.write_buffer.size()) {
      return s.tls ? s.tls->read_some(s.read_buffer) : read_some(s.socket.fd(), s.read_buffer);
    }
    pollfd ready{.fd = s.socket.fd(), .events = POLLIN | POLLOUT, .revents = 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Input, an error or a hang-up goes back to the read above, which reports it.
    if (!(ready.revents & POLLOUT)) continue;
    auto written = s.write_available_now();
    if (!written) return std::unexpected(std::move(written.error()));
    s.consume_written(*written);
  }
}

// Parses first and reads only when the buffered bytes do not complete a packet. One read may bring
// several packets, which later calls then return without touching the socket.
Result<ByteView> PacketStream::receive() {
  State& s = *state_;
  if (!s.socket.valid()) return fail(ClientError::transport(IoError::from_errno(EBADF)));
  while (true) {
    ByteView input(s.read_buffer.data() + s.read_pos, s.read_end - s.read_pos);
    auto packet = s.compressed_deframer
                      ? s.compressed_deframer->next(input, s.sequences, s.max_packet_size)
                      : s.plain_deframer.next(input, s.sequences.plain, s.max_packet_size);
    // The deframer shortens `input` from the front, so what is left marks the new position: with
    // read_end at 100 and 30 bytes left, read_pos becomes 70.
    s.read_pos = s.read_end - input.size();
    if (!packet) {
      s.broken = true;
      return fail(std::move(packet.error()));
    }
    if (*packet) {
      // Only the first packet is under this limit. handshake_deadline is a separate copy and stays
      // for start_tls().
      s.greeting_deadline.reset();
      return **packet;
    }

    // Every buffered byte has been taken, so the buffer can be refilled from the start.
    const bool cut_short = s.compressed_deframer ? s.compressed_deframer->chunk_pending()
                                                 : s.plain_deframer.chunk_pending();
    if (s.greeting_deadline) {
      // The deadline is a fixed point in time, so a greeting that arrives in pieces does not
      // extend it.
      if (auto ready = wait_readable(s.socket.fd(), *s.greeting_deadline); !ready) {
        s.broken = true;
        if (ready.error().kind() == IoErrorKind::TimedOut)
          return fail(DriverError::connect_timeout());
        return fail(ClientError::transport(std::move(ready.error())));
      }
    } else if (s.receive_limit && !s.early_read && !(s.tls && s.tls->has_pending())) {
      // Reached only when the outcome must come from the socket. A saved early_read or bytes held
      // inside TLS can be taken while the socket itself shows no input, and waiting for it could
      // then time out needlessly.
      if (auto ready = wait_readable(s.socket.fd(), *s.receive_limit); !ready) {
        s.broken = true;
        return fail(ClientError::transport(std::move(ready.error())));
      }
    }
    // A saved outcome goes first and is cleared as it is taken, so it is used once.
    auto read = s.early_read ? std::move(*std::exchange(s.early_read, std::nullopt))
                : s.write_pos < s.write_buffer.size() ? s.read_while_writing()
                : s.tls                               ? s.tls->read_some(s.read_buffer)
                                                      : read_some(s.socket.fd(), s.read_buffer);
    if (!read) {
      s.broken = true;
      return fail(ClientError::transport(std::move(read.error())));
    }
    if (*read == 0) {
      // cut_short was noted before the read. A stream that ends after 2 of a plain header's 4
      // bytes reports BytesRemainingOnStream; one that ends between packets reports
      // ServerDisconnected.
      s.broken = true;
      if (cut_short)
        return fail(
            ClientError::transport(IoError::from_message(IoMessage::BytesRemainingOnStream)));
      return fail(IoError::from_message(IoMessage::ServerDisconnected));
    }
    s.read_pos = 0;
    s.read_end = *read;
  }
}

Result<void> PacketStream::start_tls(const TlsContext& context, const Host& host) {
  State& s = *state_;
  if (!s.socket.valid()) return fail(ClientError::transport(IoError::from_errno(EBADF)));
  // A saved early_read counts as well: the stream has then already ended or failed, or will be
  // reported so by the next receive.
  if (s.read_pos < s.read_end || s.early_read) {
    s.broken = true;
    return fail(DriverError::tls_plain_bytes());
  }
  // Uses what remains of the original connect deadline, not a fresh one; a stream adopted without
  // a deadline passes none.
  auto tls = TlsStream::connect(context, s.socket.fd(), host, s.handshake_deadline);
  if (!tls) {
    s.broken = true;
    return fail(std::move(tls.error()));
  }
  // Set only once the handshake has succeeded. From here on reads and writes choose the TLS path,
  // and that includes output still queued.
  s.tls.emplace(std::move(*tls));
  return {};
}

bool PacketStream::encrypted() const {
  return state_->tls.has_value();
}

std::string_view PacketStream::tls_cipher() const {
  return state_->tls ? state_->tls->cipher() : std::string_view();
}

void PacketStream::reset_sequence() {
  state_->sequences = {};
}

void PacketStream::expect_reply_to_earlier_command() {
  State& s = *state_;
  // A one-packet command goes out as number 0, so its reply starts at 1. Commands framed after it
  // have moved the shared counters, which is why they are set back here.
  s.sequences.plain = 1;
  if (s.encoder) s.sequences.compressed = 1;
}

void PacketStream::sync_sequence() {
  State& s = *state_;
  // Decompressed bytes still waiting carry on the old plain numbering, so the counter is left
  // alone until they are used up. After that, plain 7 and compressed 3 become 3 and 3.
  if (s.compressed_deframer && !s.compressed_deframer->plain_bytes_pending())
    s.sequences.plain = s.sequences.compressed;
}

void PacketStream::enable_compression() {
  State& s = *state_;
  // A second call must not replace the deframer, which may hold part of a packet, or restart the
  // compressed counter.
  if (s.encoder) return;
  s.encoder.emplace();
  s.compressed_deframer.emplace();
  s.sequences.compressed = 0;
}

bool PacketStream::compressed() const {
  return state_->encoder.has_value();
}

void PacketStream::set_max_packet_size(std::uint64_t size) {
  state_->max_packet_size = size;
}
std::uint64_t PacketStream::max_packet_size() const {
  return state_->max_packet_size;
}
std::uint8_t PacketStream::sequence() const {
  return state_->sequences.plain;
}

StreamKind PacketStream::kind() const {
  return state_->kind;
}
const std::optional<Endpoint>& PacketStream::peer() const {
  return state_->peer;
}
bool PacketStream::is_open() const {
  return state_ && state_->socket.valid();
}
bool PacketStream::broken() const {
  return state_->broken;
}
void PacketStream::mark_broken() {
  state_->broken = true;
}
bool PacketStream::readable_now() {
  State& s = *state_;
  // Has to come before the read below, which fills the buffer from its start and would overwrite
  // unparsed bytes.
  if (has_buffered_input() || s.early_read) return true;
  if (!s.socket.valid()) return true;  // a receive fails at once
  // Every buffered byte has been taken, so the buffer can be refilled from the start.
  auto read =
      s.tls ? s.tls->read_available(s.read_buffer) : read_available(s.socket.fd(), s.read_buffer);
  if (read && !*read) return false;
  if (read && **read > 0) {
    s.read_pos = 0;
    s.read_end = **read;
    return true;
  }
  // The end or failure is kept because the socket may report an error only once. `broken` is not
  // set yet; receive() does that when it takes the outcome.
  s.early_read = read ? std::expected<std::size_t, IoError>(0)
                      : std::expected<std::size_t, IoError>(std::unexpect, std::move(read.error()));
  return true;
}
void PacketStream::limit_receives_until(std::optional<Deadline> deadline) {
  state_->receive_limit = deadline;
}

std::size_t PacketStream::unsent() const {
  return state_->write_buffer.size() - state_->write_pos;
}
std::uint64_t PacketStream::written_total() const {
  return state_->written_total;
}
std::uint64_t PacketStream::queued_total() const {
  return state_->queued_total;
}
bool PacketStream::has_buffered_input() const {
  const State& s = *state_;
  // Input can wait at three levels: read but not parsed, decompressed but not parsed, or still
  // inside TLS. A saved early_read is not counted, as it holds no bytes.
  return s.read_pos < s.read_end ||
         (s.compressed_deframer && s.compressed_deframer->plain_bytes_pending()) ||
         (s.tls && s.tls->has_pending());
}
int PacketStream::native_handle() const {
  return state_ ? state_->socket.fd() : -1;
}
void PacketStream::close() {
  // TLS goes first because it runs over the socket's descriptor. State itself remains, so the
  // counters and flags can still be read after closing.
  state_->tls.reset();
  state_->socket.reset();
}

}  // namespace quillpost::client
