#include "main/relay_socket.hpp"

#include "main/exit_report/report_contexts.hpp"
#include "main/service/socket_activation.hpp"

namespace quillpost {

std::expected<UdpSocket, ErrorReport> open_relay_socket(const Options& options) {
  auto inherited = take_inherited_socket();
  if (!inherited) {
    return std::unexpected(
        ErrorReport::with_context(socket_bind_context, inherited.error().text()));
  }
  if (*inherited) {
    const std::uint16_t socket_port = (*inherited)->local_port();
    // Without --port any inherited port is accepted; with --port 6000, a socket bound to 5000 is
    // refused.
    if (options.port_given && options.port != socket_port) {
      return std::unexpected(ErrorReport::with_context(
          socket_bind_context, InheritedSocketError::other_port(options.port, socket_port).text()));
    }
    return std::move(**inherited);
  }
  auto bound = UdpSocket::bind_any(options.port);
  if (!bound) {
    return std::unexpected(
        ErrorReport::with_context(socket_bind_context, SystemError{bound.error()}));
  }
  return std::move(*bound);
}

}  // namespace quillpost
