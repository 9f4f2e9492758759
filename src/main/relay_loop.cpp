#include "main/relay_loop.hpp"

#include "client/common/utf8.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost {

LoopEnd RelayLoop::run() {
  if (auto said = autocommit_notice_.check(pool_); !said) return said.error();
  for (;;) {
    auto received = socket_.receive(buffer_);
    if (!received) return ReceiveFailure{received.error()};
    if (auto end = handle(*received)) return std::move(*end);
  }
}

std::optional<LoopEnd> RelayLoop::handle(std::size_t length) {
  const client::ByteView datagram(buffer_.data(), length);
  if (auto checked = client::check_utf8(datagram); !checked) {
    const client::Utf8ErrorText reason = checked.error().text_in_place();
    auto written = write_line(OutputStream::Stderr, "failed to read input text: ", reason.view());
    if (!written) return written.error();
    notifier_.on_datagram(DatagramOutcome::NotUtf8);
    return std::nullopt;
  }
  const std::string_view text = client::as_text(datagram);
  if (auto written = write_line(OutputStream::Stdout, text); !written) return written.error();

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
  notifier_.on_datagram(reply ? DatagramOutcome::Relayed : DatagramOutcome::Refused);
  if (!reply) {
    auto written = write_line(OutputStream::Stderr, reply.error().text());
    if (!written) return written.error();
    return std::nullopt;
  }
  reply->drain();
  return std::nullopt;
}

}  // namespace quillpost
