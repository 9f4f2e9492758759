// AuthSwitchRequest packets, and the answer a switch would send.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/handshake/auth_switch.hpp"
#include "client/handshake/scramble.hpp"

using namespace quillpost::client;

// Parses the input as one switch request, then answers it with a fixed password. A rejected packet
// ends the run quietly; an accepted one must give an answer whose length fits the plugin's method.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView packet(data, size);
  auto request = parse_auth_switch_request(packet);
  if (!request) return 0;
  if (packet.empty() || packet[0] != 0xFE) std::abort();
  // The leading 0xFE is not part of the data, so the data must be strictly shorter than the
  // packet.
  if (request->data.size() >= packet.size()) std::abort();
  if (request->plugin.method != AuthMethod::Unknown &&
      request->plugin.name.find('\0') != std::string::npos)
    std::abort();

  const std::optional<std::string> password = "password";
  auto answer = auth_switch_response(request->plugin, password, request->data);
  // A refusal is accepted in one case: OldPassword with empty data.
  if (!answer) {
    if (request->plugin.method != AuthMethod::OldPassword || !request->data.empty()) std::abort();
    return 0;
  }
  std::size_t expected = 0;
  switch (request->plugin.method) {
    case AuthMethod::NativePassword:
      expected = 20;
      break;
    case AuthMethod::CachingSha2:
      expected = 32;
      break;
    case AuthMethod::OldPassword:
      expected = 9;
      break;
    case AuthMethod::ClearPassword:
      // Eight characters and one more byte: 9.
      expected = password->size() + 1;
      break;
    case AuthMethod::Unknown:
      expected = 0;
      break;
  }
  if (answer->size() != expected) std::abort();
  return 0;
}
