// Throughput of reading query replies: text rows parsed from bytes in memory, and whole
// replies (a result set of 10000 rows) drained by ServerConnection::query and
// QueryReply::drain from a socketpair whose other end a thread fills as a server would,
// plain and compressed. Bytes are counted as the ordinary packets of the reply.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/packet/server_connection.hpp"
#include "client/query/column_definition.hpp"
#include "client/query/query_reply.hpp"
#include "client/transport/packet_stream.hpp"

using namespace quillpost::client;
using namespace std::literals;

namespace {

constexpr std::size_t reply_rows = 10000;
constexpr std::size_t compressed_chunk = 16384;
constexpr std::string_view query_text = "SELECT id, name, note FROM t";

// A row as a table of ids, short names and mostly NULL notes would give.
Bytes row_payload(std::size_t i) {
  Bytes out;
  const std::string id = std::to_string(100000 + i);
  const std::string name = "customer-" + std::to_string(i * 7919 % 100000) + "-example";
  append_lenenc_bytes(out, as_bytes(id));
  append_lenenc_bytes(out, as_bytes(name));
  if (i % 4 == 0)
    append_lenenc_bytes(out, as_bytes("a note of some length for every fourth row"));
  else
    out.push_back(0xFB);
  return out;
}

Bytes column_payload(std::string_view name, std::uint8_t type) {
  Bytes out;
  for (std::string_view text : {"def"sv, "db"sv, "t"sv, "t"sv, name, name})
    append_lenenc_bytes(out, as_bytes(text));
  out.push_back(0x0C);
  append_le(out, 45, 2);
  append_le(out, 255, 4);
  out.push_back(type);
  append_le(out, 0, 2);
  out.push_back(0);
  append_le(out, 0, 2);
  return out;
}

Bytes eof_payload() {
  return {0xFE, 0x00, 0x00, 0x02, 0x00};
}

// The reply's ordinary packets, sequence numbers from 1 on.
Bytes plain_reply() {
  Bytes out;
  std::uint8_t seq = 1;
  auto add = [&](const Bytes& payload) {
    append_le(out, payload.size(), 3);
    out.push_back(seq++);
    append_bytes(out, payload);
  };
  add({3});
  add(column_payload("id", 3));
  add(column_payload("name", 253));
  add(column_payload("note", 253));
  add(eof_payload());
  for (std::size_t i = 0; i < reply_rows; ++i) add(row_payload(i));
  add(eof_payload());
  return out;
}

// The same bytes carried in deflated compressed packets, sequence numbers from 1 on.
Bytes compressed_reply(const Bytes& plain) {
  Bytes out;
  std::uint8_t seq = 1;
  for (std::size_t at = 0; at < plain.size(); at += compressed_chunk) {
    const std::size_t length = std::min(compressed_chunk, plain.size() - at);
    uLongf body_length = compressBound(length);
    Bytes body(body_length);
    if (compress2(body.data(), &body_length, plain.data() + at, length, 6) != Z_OK) std::abort();
    append_le(out, body_length, 3);
    out.push_back(seq++);
    append_le(out, length, 3);
    out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body_length));
  }
  return out;
}

// The server end: for every command of `command_length` bytes, the whole reply.
void serve(int fd, std::size_t command_length, const Bytes& reply) {
  Bytes command(command_length);
  while (true) {
    std::size_t got = 0;
    while (got < command_length) {
      ssize_t n = ::recv(fd, command.data() + got, command_length - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
}

void ParseTextRow(benchmark::State& state) {
  const Bytes row = row_payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::optional<ByteView>> values;
  for (auto _ : state) {
    if (!parse_text_row(row, 3, values)) std::abort();
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * row.size()));
}
BENCHMARK(ParseTextRow)->Arg(1)->Arg(4);

void QueryAndDrain(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const Bytes plain = plain_reply();
  const Bytes reply = compressed ? compressed_reply(plain) : plain;
  // A command this short travels stored: a 7-byte header more when compressed.
  const std::size_t command_length = 4 + 1 + query_text.size() + (compressed ? 7 : 0);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  Socket server_end(fds[1]);
  std::thread server([&] { serve(server_end.fd(), command_length, reply); });
  {
    ServerConnection connection(ConnectionOptions{},
                                PacketStream::adopt(Socket(fds[0]), StreamKind::UnixSocket));
    if (compressed) connection.stream().enable_compression();
    for (auto _ : state) {
      auto result = connection.query(query_text);
      if (!result) std::abort();
      result->drain();
    }
  }
  ::shutdown(server_end.fd(), SHUT_RDWR);
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reply_rows));
}
BENCHMARK(QueryAndDrain)->ArgName("compressed")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
