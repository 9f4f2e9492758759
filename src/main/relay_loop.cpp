#include "main/relay_loop.hpp"

#include "client/common/utf8.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost {

LoopEnd RelayLoop::run() {
  if (auto said = autocommit_notice_.check(pool_); !said) return said.error();
  for (;;) {
    if (stop_ != nullptr && stop_->requested() != 0) return StopRequested{stop_->requested()};
    auto received = receive();
    if (!received) return ReceiveFailure{received.error()};
    if (!*received) continue;
    if (auto end = handle(**received)) return std::move(*end);
  }
}

std::expected<std::optional<std::size_t>, int> RelayLoop::receive() {
  // Without a stop to watch for or a watchdog to keep, one plain blocking receive.
  if (stop_ == nullptr && !notifier_.watchdog_enabled()) return socket_.receive(buffer_);
  const int limit_ms = notifier_.keep_alive();
  return socket_.receive_or_wake(buffer_, stop_ != nullptr ? stop_->wake_fd() : -1, limit_ms);
}

std::optional<LoopEnd> RelayLoop::handle(std::size_t length) {
  const client::ByteView datagram(buffer_.data(), length);
  if (auto checked = client::check_utf8(datagram); !checked) {
    const client::Utf8ErrorText reason = checked.error().text_in_place();
    auto written = write_line(OutputStream::Stderr, LogPriority::Warning,
                              "failed to read input text: ", reason.view());
    if (!written) return written.error();
    return report(DatagramOutcome::NotUtf8);
  }
  const std::string_view text = client::as_text(datagram);
  if (auto written = write_line(OutputStream::Stdout, LogPriority::Info, text); !written) {
    return written.error();
  }

  // Releasing the connection at the end of this function returns it to the pool, which
  // resets it there; the reply, if not read to its end, drains in its destructor first.
  auto connection = pool_.borrow();
  if (!connection) return LoopEnd(std::move(connection.error()));
  // With pool_min=0 the first login happens here.
  if (auto said = autocommit_notice_.check(pool_); !said) return said.error();

  auto sent = (*connection)->send_query(text);
  // While the server runs the statement, the next datagram's connection can be pinged.
  if (sent && pool_.pings_ahead() && socket_.datagram_waiting()) pool_.ping_ahead();
  auto reply = sent ? (*connection)->read_query_reply()
                    : client::Result<client::QueryReply>(std::unexpected(std::move(sent.error())));
  if (!reply) {
    auto written = write_line(OutputStream::Stderr, LogPriority::Warning, reply.error().text());
    if (!written) return written.error();
    return report(DatagramOutcome::Refused);
  }
  reply->drain();
  return report(DatagramOutcome::Relayed);
}

std::optional<LoopEnd> RelayLoop::report(DatagramOutcome outcome) {
  const std::optional<std::uint64_t> dropped = notifier_.on_datagram(outcome);
  if (!dropped) return std::nullopt;
  const std::string warning = kernel_drops_warning(*dropped, socket_.local_port());
  if (auto written = write_line(OutputStream::Stderr, LogPriority::Warning, warning); !written) {
    return written.error();
  }
  return std::nullopt;
}

}  // namespace quillpost
