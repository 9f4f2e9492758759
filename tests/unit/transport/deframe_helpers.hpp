// Runs a deframer over wire bytes cut into pieces of a given size and records what came out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "client/common/bytes.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::client::testing {

struct Deframed {
  std::vector<Bytes> packets;
  std::string error;       // text of the error that stopped the run, empty if none
  std::size_t unread = 0;  // wire bytes not taken when the error came
  bool operator==(const Deframed&) const = default;
};

// `next(input)` is the deframer's next() with everything but the input bound.
template <typename Next>
Deframed deframe(ByteView wire, std::size_t piece, Next next) {
  Deframed out;
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(piece, wire.size() - offset);
    ByteView input = wire.subspan(offset, length);
    offset += length;
    while (true) {
      auto packet = next(input);
      if (!packet) {
        out.error = packet.error().text();
        out.unread = input.size() + (wire.size() - offset);
        return out;
      }
      if (!*packet) break;
      out.packets.emplace_back((*packet)->begin(), (*packet)->end());
    }
  } while (offset < wire.size());
  return out;
}

// The pieces every framing input is fed in: whole, and one byte at a time.
inline std::vector<std::size_t> piece_sizes(ByteView wire) {
  return {std::max<std::size_t>(wire.size(), 1), 1};
}

}  // namespace quillpost::client::testing
