#include "main/service/socket_activation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace quillpost {
namespace {

std::string count_outcome(const char* listen_pid, const char* listen_fds, pid_t own_pid) {
  const auto count = inherited_descriptor_count(listen_pid, listen_fds, own_pid);
  return count ? std::to_string(*count) : count.error().text();
}

TEST(SocketActivation, CountsTheDescriptorsPassedToThisProcessOnly) {
  struct Case {
    const char* name;
    const char* listen_pid;
    const char* listen_fds;
    std::string expected;
  };
  const Case cases[] = {
      {"no variables", nullptr, nullptr, "0"},
      {"LISTEN_FDS alone", nullptr, "1", "0"},
      {"LISTEN_PID alone", "4321", nullptr, "0"},
      {"another process", "4322", "1", "0"},
      {"another process, any count", "4322", "x", "0"},
      {"LISTEN_PID not a number", "4321x", "1", "0"},
      {"none passed", "4321", "0", "0"},
      {"one", "4321", "1", "1"},
      {"leading zeros", "04321", "01", "1"},
      {"two", "4321", "2",
       "the service manager passed 2 file descriptors (LISTEN_FDS=2); quillpost receives on "
       "exactly one datagram socket"},
      {"not a number", "4321", "one", "LISTEN_FDS is not a number of file descriptors: 'one'"},
      {"empty", "4321", "", "LISTEN_FDS is not a number of file descriptors: ''"},
      {"negative", "4321", "-1", "LISTEN_FDS is not a number of file descriptors: '-1'"},
      {"too large", "4321", "99999999999999999999",
       "LISTEN_FDS is not a number of file descriptors: '99999999999999999999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_outcome(c.listen_pid, c.listen_fds, 4321), c.expected);
  }
}

// A descriptor made for one case, closed after it.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

int bound_udp(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_storage address{};
  address.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_loopback;
  }
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
  return fd;
}

TEST(SocketActivation, TakesOverABoundInternetDatagramSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    // Made non-blocking and inheritable, as a service manager may pass it.
    const int fd = bound_udp(family);
    const std::uint16_t port = bound_port(fd);
    ASSERT_NE(port, 0);
    auto socket = adopt_inherited_socket(fd);
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    EXPECT_EQ(socket->local_port(), port);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(SocketActivation, NamesWhatWasFoundInsteadOfAUsableSocket) {
  const std::string folder = std::filesystem::temp_directory_path();
  struct Case {
    const char* name;
    std::function<int()> make;
    std::string found;
  };
  const Case cases[] = {
      {"closed",
       [] {
         // Nothing opens a descriptor between this close and the check.
         const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         ::close(fd);
         return fd;
       },
       "is not open"},
      {"regular file", [&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); },
       "is a regular file, not a socket"},
      {"directory", [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
       "is a directory, not a socket"},
      {"null device", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
       "is a character device, not a socket"},
      {"pipe",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[1]);
         return ends[0];
       },
       "is a pipe, not a socket"},
      {"stream socket", [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); },
       "is a stream socket, not a datagram socket"},
      {"sequenced-packet socket",
       [] { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); },
       "is a sequenced-packet socket, not a datagram socket"},
      {"Unix-domain datagram socket",
       [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); },
       "is a datagram socket of family AF_UNIX, not AF_INET or AF_INET6"},
      {"unbound UDP socket", [] { return ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); },
       "is a datagram socket bound to no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor descriptor{c.make()};
    ASSERT_GE(descriptor.fd, 0);
    const int fd = descriptor.fd;
    if (::fcntl(fd, F_GETFD) < 0) descriptor.fd = -1;  // the closed case: not ours to close
    auto socket = adopt_inherited_socket(fd);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().text(), "file descriptor " + std::to_string(fd) +
                                         ", passed by the service manager (LISTEN_FDS=1), " +
                                         c.found);
  }
}

TEST(SocketActivation, UnsetsTheVariablesWhateverTheyHold) {
  struct Case {
    const char* name;
    std::string listen_pid;
    const char* listen_fds;
    std::string outcome;
  };
  const std::string own_pid = std::to_string(::getpid());
  const Case cases[] = {
      {"meant for another process", std::to_string(::getpid() + 1), "1", "none"},
      {"two passed", own_pid, "2",
       "the service manager passed 2 file descriptors (LISTEN_FDS=2); quillpost receives on "
       "exactly one datagram socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("LISTEN_PID", c.listen_pid.c_str(), 1);
    ::setenv("LISTEN_FDS", c.listen_fds, 1);
    ::setenv("LISTEN_FDNAMES", "relay", 1);
    auto socket = take_inherited_socket();
    EXPECT_EQ(socket ? (*socket ? "a socket" : "none") : socket.error().text(), c.outcome);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  }
}

}  // namespace
}  // namespace quillpost
