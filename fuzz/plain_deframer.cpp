// Arbitrary bytes into the plain deframer.
//
// Input: [max size selector] [piece size] [start sequence] [also-accepted selector] wire...
// Invariants: the outcome does not depend on how the wire is cut; no packet exceeds the
// maximum; every packet survives being framed again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/transport/plain_framing.hpp"

using namespace quillpost::client;

namespace {

constexpr std::uint64_t max_sizes[] = {0, 1, 3, 4, 16, 255, 4096, 65536, 4194304, 16777216};

// What two runs are compared by. The defaulted comparison covers every field, so a new field joins
// the check by itself.
struct Outcome {
  std::vector<Bytes> packets;
  std::string error;
  std::size_t unread = 0;
  std::uint8_t sequence = 0;
  bool chunk_pending = false;
  bool operator==(const Outcome&) const = default;
};

Outcome run(ByteView wire, std::size_t piece, std::uint8_t sequence, std::uint64_t max,
            std::optional<std::uint8_t> also) {
  PlainDeframer deframer;
  Outcome out;
  std::size_t offset = 0;
  // The body runs once even for an empty wire, so the deframer is asked about empty input too.
  do {
    const std::size_t length = std::min(piece, wire.size() - offset);
    ByteView input = wire.subspan(offset, length);
    offset += length;
    // One piece may complete several packets, so it is drained until next reports no packet; then
    // the next piece is cut.
    while (true) {
      auto packet = deframer.next(input, sequence, max, also);
      if (!packet) {
        out.error = packet.error().text();
        // Counts what is left of this piece and the bytes not yet cut. With 10 bytes in pieces of
        // 4 and 1 byte left of the second, 1 + 10 - 8 = 3, the same as for one piece of 10.
        out.unread = input.size() + wire.size() - offset;
        out.sequence = sequence;
        return out;
      }
      if (!*packet) break;
      if ((*packet)->size() > max) std::abort();
      out.packets.emplace_back((*packet)->begin(), (*packet)->end());
    }
  } while (offset < wire.size());
  out.sequence = sequence;
  out.chunk_pending = deframer.chunk_pending();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t max = max_sizes[data[0] % std::size(max_sizes)];
  // From 1 to 256: a piece of zero would not advance offset, and run would not end.
  const std::size_t piece = std::size_t{data[1]} + 1;
  const std::uint8_t sequence = data[2];
  const std::optional<std::uint8_t> also =
      data[3] & 0x80 ? std::optional<std::uint8_t>(data[3] & 0x7F) : std::nullopt;
  const ByteView wire(data + 4, size - 4);

  const Outcome whole = run(wire, std::max<std::size_t>(wire.size(), 1), sequence, max, also);
  if (run(wire, piece, sequence, max, also) != whole) std::abort();

  // Only packets completed before an error are framed again, so this second wire must read without
  // error even if the first did not.
  Bytes again;
  std::uint8_t sent = 0;
  for (const Bytes& packet : whole.packets) {
    if (!append_plain_packet(packet, {}, max, sent, again)) std::abort();
  }
  // Cuts the wire into at most three pieces: 10 bytes go in as 4, 4 and 2. The 1 keeps the piece
  // above zero for an empty wire.
  const Outcome reread = run(again, 1 + again.size() / 3, 0, max, std::nullopt);
  if (reread.packets != whole.packets || !reread.error.empty() || reread.sequence != sent ||
      reread.chunk_pending)
    std::abort();
  return 0;
}
