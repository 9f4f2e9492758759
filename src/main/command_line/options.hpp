// What the command line configures.
#pragma once

#include <cstdint>
#include <string>

namespace quillpost {

inline constexpr std::uint16_t default_port = 999;

struct Options {
  std::uint16_t port = default_port;  // UDP port the relay listens on (0: the system picks one)
  std::string connection_string;      // valid UTF-8; checked later by the connection parser
  // -p or --port was on the command line: a socket passed in by the service manager must then
  // be on that port.
  bool port_given = false;

  bool operator==(const Options&) const = default;
};

}  // namespace quillpost
