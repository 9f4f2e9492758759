#include "main/relay_loop.hpp"

#include "client/common/utf8.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost {

LoopEnd RelayLoop::run() {
  for (;;) {
    auto received = socket_.receive(buffer_);
    if (!received) return ReceiveFailure{received.error()};
    if (auto end = handle(*received)) return std::move(*end);
  }
}

std::optional<LoopEnd> RelayLoop::handle(std::size_t length) {
  const client::ByteView datagram(buffer_.data(), length);
  if (auto bad = client::check_utf8(datagram)) {
    const client::Utf8ErrorText reason = bad->text_in_place();
    if (auto failed =
            write_line(OutputStream::Stderr, "failed to read input text: ", reason.view())) {
      return *failed;
    }
    notifier_.on_datagram(DatagramOutcome::NotUtf8);
    return std::nullopt;
  }
  const std::string_view text = client::as_text(datagram);
  if (auto failed = write_line(OutputStream::Stdout, text)) return *failed;

  auto connection = pool_.borrow();
  if (!connection) return LoopEnd(std::move(connection.error()));

  auto reply = (*connection)->query(text);
  notifier_.on_datagram(reply ? DatagramOutcome::Relayed : DatagramOutcome::Refused);
  if (!reply) {
    if (auto failed = write_line(OutputStream::Stderr, reply.error().text())) return *failed;
    return std::nullopt;
  }
  reply->drain();
  return std::nullopt;
}

}  // namespace quillpost
