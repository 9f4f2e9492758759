// Throughput of the plain and compressed framing, both ways, for a short packet (30 bytes),
// one read buffer's worth (8 KiB) and a large packet (1 MiB). Decoding is fed in pieces of
// the stream's 8192-byte read buffer, as the socket would hand them over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "client/transport/compressed_framing.hpp"
#include "client/transport/packet_stream.hpp"
#include "client/transport/plain_framing.hpp"

using namespace quillpost::client;

namespace {

constexpr std::uint64_t max_packet_size = PacketStream::initial_max_packet_size;
constexpr std::size_t read_piece = PacketStream::buffer_size;

// SQL-like text: repetitive keywords with varying numbers, so deflate has some work to do.
Bytes payload(std::size_t length) {
  Bytes out;
  out.reserve(length);
  std::uint32_t state = 2024;
  while (out.size() < length) {
    state = state * 1103515245 + 12345;
    std::string part = "INSERT INTO events VALUES (" + std::to_string(state % 100000) + ", 'x" +
                       std::to_string(state >> 20) + "');";
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(length);
  return out;
}

// Enough packets of this length to fill at least one read buffer, so that short packets
// are measured as they arrive: many per read.
std::size_t packets_per_batch(std::size_t length) {
  return std::max<std::size_t>(1, read_piece / (length + plain_header_size));
}

template <typename Next>
void decode_all(ByteView wire, std::size_t expected, Next next) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < wire.size(); offset += read_piece) {
    ByteView input = wire.subspan(offset, std::min(read_piece, wire.size() - offset));
    while (true) {
      auto packet = next(input);
      if (!packet || !*packet) break;
      benchmark::DoNotOptimize((*packet)->data());
      ++count;
    }
  }
  if (count != expected) std::abort();
}

void PlainEncode(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  Bytes out;
  std::uint8_t sequence = 0;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(append_plain_packet({}, body, max_packet_size, sequence, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void PlainDecode(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  const std::size_t count = packets_per_batch(body.size());
  Bytes wire;
  std::uint8_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sent = 0;
    (void)append_plain_packet({}, body, max_packet_size, sent, wire);
  }
  PlainDeframer deframer;
  for (auto _ : state) {
    decode_all(wire, count, [&](ByteView& input) {
      std::uint8_t sequence = 0;
      return deframer.next(input, sequence, max_packet_size);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * body.size()));
}

void CompressedEncode(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  CompressedEncoder encoder;
  Bytes out;
  for (auto _ : state) {
    out.clear();
    CompressedSequences sequences;
    benchmark::DoNotOptimize(encoder.append_message({}, body, max_packet_size, sequences, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["wire_bytes"] = static_cast<double>(out.size());
}

void CompressedDecode(benchmark::State& state) {
  const Bytes body = payload(static_cast<std::size_t>(state.range(0)));
  const std::size_t count = packets_per_batch(body.size());
  CompressedEncoder encoder;
  Bytes wire;
  CompressedSequences sent;
  for (std::size_t i = 0; i < count; ++i) {
    (void)encoder.append_message({}, body, max_packet_size, sent, wire);
  }
  CompressedDeframer deframer;
  for (auto _ : state) {
    CompressedSequences sequences;
    decode_all(wire, count,
               [&](ByteView& input) { return deframer.next(input, sequences, max_packet_size); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * body.size()));
}

}  // namespace

BENCHMARK(PlainEncode)->Arg(30)->Arg(8192)->Arg(1 << 20);
BENCHMARK(PlainDecode)->Arg(30)->Arg(8192)->Arg(1 << 20);
BENCHMARK(CompressedEncode)->Arg(30)->Arg(8192)->Arg(1 << 20);
BENCHMARK(CompressedDecode)->Arg(30)->Arg(8192)->Arg(1 << 20);
