#include "main/datagram_report.hpp"

#include <string>

#include "client/common/utf8.hpp"
#include "main/output.hpp"

namespace quillpost {

std::expected<std::optional<std::string_view>, LoopEnd> DatagramReport::text_of(
    client::ByteView datagram) {
  if (auto checked = client::check_utf8(datagram); !checked) {
    const client::Utf8ErrorText reason = checked.error().text_in_place();
    auto written = write_line(OutputStream::Stderr, LogPriority::Warning,
                              "failed to read input text: ", reason.view());
    if (!written) return std::unexpected(written.error());
    if (auto end = counted(DatagramOutcome::NotUtf8)) return std::unexpected(std::move(*end));
    return std::nullopt;
  }
  return client::as_text(datagram);
}

std::optional<LoopEnd> DatagramReport::echo(std::string_view text) {
  if (auto written = write_line(OutputStream::Stdout, LogPriority::Info, text); !written) {
    return written.error();
  }
  return std::nullopt;
}

std::optional<LoopEnd> DatagramReport::refused(const client::ClientError& error) {
  auto written = write_line(OutputStream::Stderr, LogPriority::Warning, error.text());
  if (!written) return written.error();
  return counted(DatagramOutcome::Refused);
}

std::optional<LoopEnd> DatagramReport::counted(DatagramOutcome outcome) {
  return warn_of_kernel_drops(notifier_.on_datagram(outcome));
}

std::optional<LoopEnd> DatagramReport::warn_of_kernel_drops(std::optional<std::uint64_t> dropped) {
  if (!dropped) return std::nullopt;
  const std::string warning = kernel_drops_warning(*dropped, socket_.local_port());
  if (auto written = write_line(OutputStream::Stderr, LogPriority::Warning, warning); !written) {
    return written.error();
  }
  return std::nullopt;
}

}  // namespace quillpost
