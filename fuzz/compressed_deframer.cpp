// Arbitrary bytes into the compressed deframer.
//
// Input: [max size selector] [piece size] [plain sequence] [compressed sequence] wire...
// Invariants: the outcome does not depend on how the wire is cut; no packet exceeds the
// maximum; every packet survives being sent through the compressed framing and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/transport/compressed_framing.hpp"

using namespace quillpost::client;

namespace {

constexpr std::uint64_t max_sizes[] = {0, 1, 7, 16, 50, 255, 4096, 65536, 4194304};

struct Outcome {
  std::vector<Bytes> packets;
  std::string error;
  std::size_t unread = 0;
  std::uint8_t plain = 0;
  std::uint8_t compressed = 0;
  bool chunk_pending = false;
  bool plain_pending = false;
  bool operator==(const Outcome&) const = default;
};

Outcome run(ByteView wire, std::size_t piece, CompressedSequences sequences, std::uint64_t max) {
  CompressedDeframer deframer;
  Outcome out;
  std::size_t offset = 0;
  auto finish = [&] {
    out.plain = sequences.plain;
    out.compressed = sequences.compressed;
    out.chunk_pending = deframer.chunk_pending();
    out.plain_pending = deframer.plain_bytes_pending();
    return out;
  };
  do {
    const std::size_t length = std::min(piece, wire.size() - offset);
    ByteView input = wire.subspan(offset, length);
    offset += length;
    while (true) {
      auto packet = deframer.next(input, sequences, max);
      if (!packet) {
        out.error = packet.error().text();
        out.unread = input.size() + wire.size() - offset;
        return finish();
      }
      if (!*packet) break;
      if ((*packet)->size() > max) std::abort();
      out.packets.emplace_back((*packet)->begin(), (*packet)->end());
    }
  } while (offset < wire.size());
  return finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t max = max_sizes[data[0] % std::size(max_sizes)];
  const std::size_t piece = std::size_t{data[1]} + 1;
  const CompressedSequences sequences{data[2], data[3]};
  const ByteView wire(data + 4, size - 4);

  const Outcome whole = run(wire, std::max<std::size_t>(wire.size(), 1), sequences, max);
  if (run(wire, piece, sequences, max) != whole) std::abort();

  // A maximum of 0 cannot carry even an empty packet's header in a compressed packet.
  if (max == 0) return 0;
  // The encoder starts every chunk afresh, so one serves every run; building its deflate
  // state each time would dominate the run time.
  static CompressedEncoder encoder;
  CompressedSequences sent;
  for (const Bytes& packet : whole.packets) {
    // Each message starts a command, as the connection does.
    sent = {};
    Bytes one;
    if (!encoder.append_message(packet, {}, max, sent, one)) std::abort();
    const Outcome reread = run(one, 1 + one.size() / 3, {}, max);
    if (reread.packets != std::vector<Bytes>{packet} || !reread.error.empty() ||
        reread.compressed != sent.compressed || reread.chunk_pending || reread.plain_pending)
      std::abort();
  }
  return 0;
}
