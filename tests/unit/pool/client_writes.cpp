#include "unit/pool/client_writes.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/common/bytes.hpp"
#include "client/common/command_bytes.hpp"
#include "client/packet/server_connection.hpp"
#include "support/scripted_server.hpp"
#include "support/test_bytes.hpp"

namespace quillpost::test {

namespace {

constexpr std::size_t packet_header_length = 4;

struct Write {
  std::size_t connection = 0;  // the connect() it went out on, counted from 0
  Bytes bytes;
};

struct Log {
  std::mutex lock;
  std::optional<std::thread::id> recording;
  std::size_t connects = 0;
  std::map<int, std::size_t> connection_of_fd;
  std::vector<Write> writes;
};

Log& log() {
  static Log instance;
  return instance;
}

bool recording_this_thread(Log& state) {
  return state.recording && *state.recording == std::this_thread::get_id();
}

void note_connect(int fd) {
  Log& state = log();
  std::lock_guard guard(state.lock);
  if (recording_this_thread(state)) state.connection_of_fd[fd] = state.connects++;
}

void note_write(int fd, const void* data, std::size_t length) {
  Log& state = log();
  std::lock_guard guard(state.lock);
  if (!recording_this_thread(state)) return;
  auto connection = state.connection_of_fd.find(fd);
  if (connection == state.connection_of_fd.end()) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  state.writes.push_back({connection->second, Bytes(bytes, bytes + length)});
}

std::string describe(const Bytes& payload, std::uint8_t seq, bool first_on_connection) {
  using namespace client;
  if (seq != 0) {
    if (first_on_connection && seq == 1) return "HandshakeResponse41";
    return "auth data (seq " + std::to_string(seq) + ")";
  }
  if (payload.empty()) return "empty packet";
  switch (payload[0]) {
    case COM_QUIT:
      return "COM_QUIT";
    case COM_INIT_DB:
      return "COM_INIT_DB " + std::string(payload.begin() + 1, payload.end());
    case COM_QUERY:
      return "COM_QUERY " + std::string(payload.begin() + 1, payload.end());
    case COM_PING:
      return "COM_PING";
    case COM_CHANGE_USER:
      return "COM_CHANGE_USER";
    case COM_RESET_CONNECTION:
      return "COM_RESET_CONNECTION";
  }
  return "command " + hex(ByteView(payload).first(1));
}

}  // namespace

std::string opening_lines(int n) {
  std::string tag = "#";
  tag += std::to_string(n);
  tag += ' ';
  std::string lines = tag;
  lines += "HandshakeResponse41\n";
  lines += tag;
  lines += "COM_QUERY SELECT @@max_allowed_packet\n";
  return lines;
}

ClientWrites::ClientWrites() {
  Log& state = log();
  std::lock_guard guard(state.lock);
  state.recording = std::this_thread::get_id();
  state.connects = 0;
  state.connection_of_fd.clear();
  state.writes.clear();
}

ClientWrites::~ClientWrites() {
  Log& state = log();
  std::lock_guard guard(state.lock);
  state.recording.reset();
}

std::string ClientWrites::transcript() const {
  Log& state = log();
  std::lock_guard guard(state.lock);
  // Writes are cut into plain packets per connection; connections are renumbered in the
  // order of their first packet.
  std::map<std::size_t, Bytes> pending;
  std::map<std::size_t, std::size_t> number;
  std::map<std::size_t, bool> seen_packet;
  std::string out;
  for (const Write& write : state.writes) {
    Bytes& buffer = pending[write.connection];
    client::append_bytes(buffer, write.bytes);
    while (buffer.size() >= packet_header_length) {
      const std::size_t length = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16);
      if (buffer.size() < packet_header_length + length) break;
      const std::uint8_t seq = buffer[3];
      Bytes payload(buffer.begin() + packet_header_length,
                    buffer.begin() + static_cast<std::ptrdiff_t>(packet_header_length + length));
      buffer.erase(buffer.begin(),
                   buffer.begin() + static_cast<std::ptrdiff_t>(packet_header_length + length));
      auto [slot, added] = number.try_emplace(write.connection, number.size());
      out += '#';
      out += std::to_string(slot->second);
      out += ' ';
      out += describe(payload, seq, !seen_packet[write.connection]);
      out += '\n';
      seen_packet[write.connection] = true;
    }
  }
  return out;
}

}  // namespace quillpost::test

// The client's only socket calls that matter here, defined in this binary so that they take
// precedence over the C library's; each is noted and then made as the system call itself.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  int result = static_cast<int>(::syscall(SYS_connect, fd, address, length));
  const int error = errno;
  // A non-blocking connect that is still in progress goes on to carry the connection.
  if (result == 0 || error == EINPROGRESS) quillpost::test::note_connect(fd);
  errno = error;
  return result;
}

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
  ssize_t result = ::syscall(SYS_sendto, fd, data, length, flags, nullptr, 0);
  const int error = errno;
  // A write that fails is noted all the same: the attempt is what the pool is held to
  // (COM_QUIT on a connection the server has already closed).
  if (result > 0)
    quillpost::test::note_write(fd, data, static_cast<std::size_t>(result));
  else if (result < 0 && error != EINTR && error != EAGAIN)
    quillpost::test::note_write(fd, data, length);
  errno = error;
  return result;
}
