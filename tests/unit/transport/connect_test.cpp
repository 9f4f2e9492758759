// Connecting to loopback addresses and local socket paths only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/transport/packet_stream.hpp"
#include "client/transport/stream_candidates.hpp"
#include "client/transport/tcp_connect.hpp"

namespace quillpost::client {
namespace {

constexpr Ipv4Address ipv4_loopback{{127, 0, 0, 1}};
constexpr Ipv6Address ipv6_loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// A loopback TCP socket on a port of the system's choosing; listening only when asked, so
// that a port bound without listening refuses every connect.
struct LocalPort {
  // Keeps the port bound, so a test holds it for as long as it relies on the port refusing or
  // accepting.
  Socket socket;
  std::uint16_t port = 0;
  // The bound address with the chosen port filled in, ready to be passed to connect().
  Endpoint endpoint;
};

// Leaves the port in the address unset so that bind() lets the system choose, then has
// getsockname() write the chosen number back into the same endpoint. Once the socket listens, the
// kernel completes connects by itself up to the backlog, which lets a test connect first and
// accept later on one thread.
LocalPort local_port(int family, bool listening, int backlog = 16) {
  LocalPort local;
  local.socket = Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(local.socket.valid());
  // The family picks the layout laid over the generic storage. The length has to match it, because
  // bind() reads only that many bytes.
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local.endpoint.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    local.endpoint.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local.endpoint.address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.endpoint.length = sizeof(sockaddr_in);
  }
  auto* address = reinterpret_cast<sockaddr*>(&local.endpoint.address);
  EXPECT_EQ(::bind(local.socket.fd(), address, local.endpoint.length), 0);
  if (listening) {
    EXPECT_EQ(::listen(local.socket.fd(), backlog), 0);
  }
  EXPECT_EQ(::getsockname(local.socket.fd(), address, &local.endpoint.length), 0);
  local.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(address)->sin_port);
  return local;
}

// A listener whose accept queue is full, so that the SYN of any further connect is dropped
// and that connect never completes.
struct SilentPort {
  LocalPort listener;
  // The filler connects, held open for as long as the port has to stay silent.
  std::vector<Socket> queued;
};

// Fills the queue by experiment, since how many connections a backlog admits is up to the kernel:
// Linux still queues one at backlog 0. Fillers are added until one fails to complete within 500
// ms, which shows that the next connect will hang as well. After eight completed ones the test is
// marked as failed.
SilentPort silent_port() {
  SilentPort silent{local_port(AF_INET, true, 0), {}};
  for (int i = 0; i < 8; ++i) {
    Socket filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(filler.fd(), reinterpret_cast<const sockaddr*>(&silent.listener.endpoint.address),
              silent.listener.endpoint.length);
    pollfd entry{filler.fd(), POLLOUT, 0};
    // The socket is non-blocking, so connect() returns at once and poll() does the waiting. A
    // result of 0 means that the connect is still pending after 500 ms.
    const bool completed = ::poll(&entry, 1, 500) > 0;
    // The pending filler is kept too, so it is stored before the check that may return.
    silent.queued.push_back(std::move(filler));
    if (!completed) return silent;
  }
  ADD_FAILURE() << "the accept queue never filled";
  return silent;
}

ConnectionOptions tcp_options(Host host, std::uint16_t port) {
  ConnectionOptions options;
  options.host = std::move(host);
  options.port = port;
  return options;
}

// Success gives the word "connected" and not an empty string, so a comparison with an expected
// error fails with a readable message.
std::string open_error(const ConnectionOptions& options) {
  auto stream = PacketStream::open(options);
  return stream ? "connected" : stream.error().text();
}

// Reading the port through sockaddr_in also works for an IPv6 peer, because sin_port and sin6_port
// lie at the same offset. ntohs() turns it into host order, so it compares directly with
// LocalPort::port.
std::uint16_t peer_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
std::uint16_t peer_port(const Socket& socket) {
  return peer_port(socket.fd());
}

// An empty string stands for success, so comparing with "" checks that nothing went wrong and
// shows the error text if something did.
template <typename T>
std::string error_text(const Result<T>& result) {
  return result ? std::string() : result.error().text();
}

TEST(PacketStreamOpen, NamesTheAddressThatCouldNotBeReached) {
  auto refused = local_port(AF_INET, false);
  auto refused6 = local_port(AF_INET6, false);
  auto listening = local_port(AF_INET, true);
  const std::string port = std::to_string(refused.port);
  const std::string port6 = std::to_string(refused6.port);
  const std::string listening_port = std::to_string(listening.port);

  // Uses the listening port, so the connect itself would succeed and the error can only come from
  // the option. 999 ms is 0 whole seconds, and the kernel rejects a keep-alive idle time of 0 as
  // an invalid argument.
  auto keepalive_999 = tcp_options(ipv4_loopback, listening.port);
  keepalive_999.tcp_keepalive_time_ms = 999;
  auto missing_path = tcp_options(ipv4_loopback, refused.port);
  missing_path.socket = "/nonexistent/quillpost-test.sock";
  auto long_path = tcp_options(ipv4_loopback, refused.port);
  // 125 characters, more than the 108 bytes that sun_path has on Linux, so the path cannot be put
  // into an address at all.
  long_path.socket = "/tmp/" + std::string(120, 'p');

  struct Case {
    const char* name;
    ConnectionOptions options;
    std::string error;
  };
  // The message names the target as it was configured and not the address tried: "localhost" stays
  // a name, and a socket path stands there without a port.
  const Case cases[] = {
      {"refused IPv4 address", tcp_options(ipv4_loopback, refused.port),
       "DriverError { Could not connect to address `127.0.0.1:" + port +
           "': Connection refused (os error 111) }"},
      {"refused IPv6 address, no brackets", tcp_options(ipv6_loopback, refused6.port),
       "DriverError { Could not connect to address `::1:" + port6 +
           "': Connection refused (os error 111) }"},
      {"refused name", tcp_options(std::string("localhost"), refused.port),
       "DriverError { Could not connect to address `localhost:" + port +
           "': Connection refused (os error 111) }"},
      {"keep-alive below one second", keepalive_999,
       "DriverError { Could not connect to address `127.0.0.1:" + listening_port +
           "': Invalid argument (os error 22) }"},
      {"socket path that does not exist", missing_path,
       "DriverError { Could not connect to address `/nonexistent/quillpost-test.sock': No such "
       "file or directory (os error 2) }"},
      {"socket path too long", long_path,
       "DriverError { Could not connect to address `" + *long_path.socket +
           "': File name too long (os error 36) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(c.options), c.error);
  }
}

TEST(PacketStreamOpen, GivesUpOnAConnectThatOutlastsTheLimit) {
  auto silent = silent_port();
  auto options = tcp_options(ipv4_loopback, silent.listener.port);
  // The second member counts nanoseconds, so this limit is 1 ms.
  options.tcp_connect_timeout_ms = Duration{0, 1000000};
  // Unlike a refused connect, a timeout is reported without the address.
  EXPECT_EQ(open_error(options), "DriverError { Could not connect: connection timeout }");
}

TEST(PacketStreamOpen, SetsOnlyTheConfiguredSocketOptions) {
  auto listening = local_port(AF_INET, true);
  struct Expected {
    int keepalive, idle, interval, count, user_timeout;
  };
  struct Case {
    const char* name;
    // An empty optional means that the option is not configured and the socket must keep the
    // platform's value.
    std::optional<std::uint32_t> time_ms, interval_secs, count, user_timeout_ms;
    Expected expected;
  };
  // Platform defaults that the options leave alone.
  Socket fresh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // value starts at -1, so a failed getsockopt() cannot pass for one of the expected settings.
  auto get = [](int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  const int default_idle = get(fresh.fd(), IPPROTO_TCP, TCP_KEEPIDLE);
  const int default_interval = get(fresh.fd(), IPPROTO_TCP, TCP_KEEPINTVL);

  // In the first case only the probe count is set: keep-alive stays off, because the time is what
  // turns it on, but the count of 7 still reaches the socket. In the second, 5999 ms is cut down
  // to 5 whole seconds, while the user timeout is passed on in milliseconds as 6000.
  const Case cases[] = {
      {"count without time", {}, {}, 7, {}, {0, default_idle, default_interval, 7, 0}},
      {"everything", 5999, 3, 4, 6000, {1, 5, 3, 4, 6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = tcp_options(ipv4_loopback, listening.port);
    options.tcp_keepalive_time_ms = c.time_ms;
    options.tcp_keepalive_probe_interval_secs = c.interval_secs;
    options.tcp_keepalive_probe_count = c.count;
    options.tcp_user_timeout_ms = c.user_timeout_ms;
    auto stream = PacketStream::open(options);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->kind(), StreamKind::Tcp);
    const int fd = stream->native_handle();
    EXPECT_EQ(get(fd, SOL_SOCKET, SO_KEEPALIVE), c.expected.keepalive);
    EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.expected.idle);
    EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.expected.interval);
    EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_KEEPCNT), c.expected.count);
    EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.expected.user_timeout);
    // These two hold in both cases, whatever the options say: small packets are sent without
    // delay, and the descriptor is not inherited across exec.
    EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Takes this case's connection off the listener's queue and drops it, so the next case finds
    // the queue empty.
    Socket accepted(::accept4(listening.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }
}

TEST(PacketStreamOpen, ConnectsToASocketPath) {
  // A writable array and not a string literal, because mkdtemp() replaces the six X characters in
  // place.
  char directory[] = "/tmp/quillpost-transport-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/server.sock";
  Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is 43 characters long, well within sun_path, so the unbounded copy fits with its
  // terminating zero.
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);

  // The socket path wins over host and port.
  auto options = tcp_options(std::string("no-such-host.invalid"), 1);
  // The host cannot be resolved, so a successful open proves that no lookup or TCP connect was
  // needed.
  options.socket = path;
  auto stream = PacketStream::open(options);
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(stream->kind(), StreamKind::UnixSocket);
  Socket server(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(stream->send(Bytes{0x0E}));
  std::uint8_t buffer[16];
  // Four header bytes and the one payload byte: send() frames the payload before writing it.
  EXPECT_EQ(::recv(server.fd(), buffer, sizeof buffer, 0), 5);

  ::unlink(path.c_str());
  ::rmdir(directory);
}

TEST(ConnectFirst, TriesEveryAddressInOrderAndKeepsTheLastError) {
  auto refused = local_port(AF_INET, false);
  auto listening = local_port(AF_INET, true);
  auto silent = silent_port();
  Endpoint malformed = refused.endpoint;
  malformed.length = 1;  // refused by connect() with EINVAL

  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    // Without a value a connect may take as long as the system allows, so the cases with a silent
    // port set one.
    std::optional<Duration> limit;
    std::string result;  // the error, or "port N" of the connected peer
  };
  const std::string connected = "port " + std::to_string(listening.port);
  // The limit counts for each address and not for the whole list: a silent address uses up its
  // full 1 ms, and the listening one after it still connects. The malformed and refused pair
  // appears in both orders to show that the last error wins, not the first or the most telling
  // one. An empty list has no such error and gets a text of its own.
  const Case cases[] = {
      {"refused, then listening", {refused.endpoint, listening.endpoint}, {}, connected},
      {"silent, then listening",
       {silent.listener.endpoint, listening.endpoint},
       Duration{0, 1000000},
       connected},
      {"malformed, then refused",
       {malformed, refused.endpoint},
       {},
       "Connection refused (os error 111)"},
      {"refused, then malformed",
       {refused.endpoint, malformed},
       {},
       "Invalid argument (os error 22)"},
      {"refused, then silent",
       {refused.endpoint, silent.listener.endpoint},
       Duration{0, 1000000},
       "Connection timed out (os error 110)"},
      {"no address", {}, {}, "could not connect to any address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect_first(c.endpoints, c.limit);
    EXPECT_EQ(connected ? "port " + std::to_string(peer_port(connected->socket))
                        : connected.error().text(),
              c.result);
    if (connected) {
      // index is the position of the endpoint that connected. In the cases that succeed the
      // listening one comes last, so this is the final position.
      EXPECT_EQ(connected->index, c.endpoints.size() - 1);
      // The wait for the greeting ends where the connect's limit does.
      EXPECT_EQ(connected->deadline.has_value(), c.limit.has_value());
      // Connected sockets are handed over blocking.
      EXPECT_EQ(::fcntl(connected->socket.fd(), F_GETFL) & O_NONBLOCK, 0);
      Socket accepted(::accept4(listening.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
}

// What a caller sees of each candidate in turn: "port N" for a stream to port N, else the
// error, then "|" and whether a candidate is left.
std::vector<std::string> walk(StreamCandidates candidates, std::size_t steps) {
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < steps; ++i) {
    // The stream is dropped at the end of each round, so the walk holds at most one connection
    // open.
    auto stream = candidates.next();
    std::string step = stream ? "port " + std::to_string(peer_port(stream->native_handle()))
                              : stream.error().text();
    // remaining() is asked after next(), so it no longer counts the candidates that the call has
    // used up.
    seen.push_back(step + (candidates.remaining() ? " | more" : " | last"));
  }
  return seen;
}

TEST(StreamCandidates, GoesOnAfterACandidateThatAcceptedAndKeepsTheLastError) {
  auto first = local_port(AF_INET, true);
  auto refused = local_port(AF_INET, false);
  auto second = local_port(AF_INET, true);
  // The name and port appear only in the error text. The endpoints are handed over directly, so
  // nothing is looked up.
  const auto options = tcp_options(std::string("candidates.test"), 3306);
  const std::string at_first = "port " + std::to_string(first.port);
  const std::string at_second = "port " + std::to_string(second.port);
  const std::string refused_error =
      "DriverError { Could not connect to address `candidates.test:3306': Connection refused "
      "(os error 111) }";

  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    std::vector<std::string> seen;
  };
  // One next() passes over failing candidates until one accepts, which is why three endpoints give
  // two steps in the first case. In the second, the refused address still counts as remaining
  // after the first step, and its error shows only when it is tried and nothing follows.
  const Case cases[] = {
      {"accepting, refused, accepting",
       {first.endpoint, refused.endpoint, second.endpoint},
       {at_first + " | more", at_second + " | last"}},
      {"accepting, then refused",
       {first.endpoint, refused.endpoint},
       {at_first + " | more", refused_error + " | last"}},
      {"refused only", {refused.endpoint}, {refused_error + " | last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new memory for each case, so that an address refused in one case does not change the order
    // in the next.
    AddressMemory failed_addresses;
    EXPECT_EQ(walk(StreamCandidates(options, c.endpoints, failed_addresses), c.seen.size()),
              c.seen);
    for (auto* listener : {&first, &second}) {
      // Leave nothing queued for the next case.
      ::fcntl(listener->socket.fd(), F_SETFL, O_NONBLOCK);
      // The listener was made non-blocking just above, so accept4() returns an invalid descriptor
      // once the queue is empty and the loop ends instead of waiting.
      while (Socket(::accept4(listener->socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)).valid()) {
      }
    }
  }
}

// The port alone identifies an endpoint here, since all of them are on the same loopback address,
// and numbers are easier to read in a failure.
std::vector<std::uint16_t> ports(const std::vector<Endpoint>& endpoints) {
  std::vector<std::uint16_t> result;
  for (const auto& endpoint : endpoints)
    result.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_port));
  return result;
}

TEST(StreamCandidates, RemembersTheAddressesItPassedOverAndTriesThemLastNextTime) {
  auto refused = local_port(AF_INET, false);
  auto silent = silent_port();
  auto listening = local_port(AF_INET, true);
  auto other = local_port(AF_INET, true);
  auto options = tcp_options(std::string("candidates.test"), 3306);
  options.tcp_connect_timeout_ms = Duration{0, 1000000};
  const auto& r = refused.endpoint;
  const auto& s = silent.listener.endpoint;
  const auto& l = listening.endpoint;
  const auto& o = other.endpoint;

  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    // The order of these and `other` for the next candidates.
    std::vector<Endpoint> next_order;
  };
  // Addresses that failed move behind the rest and keep their relative order. From r, s, l the
  // first two fail, so with o added the next order is l, o, r, s. An address that was not reached
  // counts as untried and keeps its place.
  const Case cases[] = {
      {"refused and silent before the one that accepts", {r, s, l}, {l, o, r, s}},
      {"the first accepts: the others are not tried", {l, r}, {l, r, o}},
      {"every one fails", {s, r}, {o, s, r}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressMemory failed_addresses;
    // One step is enough: next() goes through the failing addresses by itself, and the memory
    // passed in is where it notes them.
    walk(StreamCandidates(options, c.endpoints, failed_addresses), 1);
    auto with_other = c.endpoints;
    // o was not among the candidates just walked, so its place shows how an address without a
    // failure ranks against the remembered ones.
    with_other.push_back(o);
    EXPECT_EQ(ports(failed_addresses.order(with_other)), ports(c.next_order));
  }

  // A stream whose server went away after the connect is remembered by the login; the next
  // candidates start with the other address.
  AddressMemory failed_addresses;
  StreamCandidates first(options, {l, o}, failed_addresses);
  auto stream = first.next();
  ASSERT_TRUE(stream) << stream.error().text();
  // The connect succeeded, so the candidates have nothing to remember by themselves; the caller
  // that finds the stream dead has to report it.
  failed_addresses.remember(*stream);
  EXPECT_EQ(walk(StreamCandidates(options, {l, o}, failed_addresses), 2),
            (std::vector<std::string>{"port " + std::to_string(other.port) + " | more",
                                      "port " + std::to_string(listening.port) + " | last"}));
}

TEST(StreamCandidates, ASocketPathIsTheOnlyCandidate) {
  auto options = tcp_options(ipv4_loopback, 1);
  options.socket = "/nonexistent/quillpost-test.sock";
  AddressMemory failed_addresses;
  // resolve() succeeds although the path does not exist. A missing socket shows up only when
  // next() tries to connect.
  auto candidates = StreamCandidates::resolve(options, failed_addresses);
  ASSERT_TRUE(candidates) << candidates.error().text();
  EXPECT_TRUE(candidates->remaining());
  EXPECT_EQ(error_text(candidates->next()),
            "DriverError { Could not connect to address `/nonexistent/quillpost-test.sock': No "
            "such file or directory (os error 2) }");
  EXPECT_FALSE(candidates->remaining());
}

TEST(StreamCandidates, ResolvesANameIntoItsAddresses) {
  auto listening = local_port(AF_INET, true);
  auto options = tcp_options(std::string("localhost"), listening.port);
  AddressMemory failed_addresses;
  auto candidates = StreamCandidates::resolve(options, failed_addresses);
  ASSERT_TRUE(candidates) << candidates.error().text();
  // A name may give an IPv6 address as well as an IPv4 one. The port listens on IPv4 only, so
  // next() may have to pass over a refused ::1 first.
  auto stream = candidates->next();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(peer_port(stream->native_handle()), listening.port);

  // The resolver's own words depend on how the machine resolves names; the prefix does not.
  options.host = std::string("no-such-host.invalid");
  // Here the lookup itself fails, so the error comes from resolve() and there are no candidates to
  // try.
  const std::string error = error_text(StreamCandidates::resolve(options, failed_addresses));
  EXPECT_TRUE(error.starts_with(
      "DriverError { Could not connect to address `no-such-host.invalid:" +
      std::to_string(listening.port) + "': failed to lookup address information: "))
      << error;
}

TEST(GreetingDeadline, BoundsOnlyTheFirstPacket) {
  auto listening = local_port(AF_INET, true);
  auto options = tcp_options(ipv4_loopback, listening.port);
  AddressMemory failed_addresses;
  // Each packet is a three-byte length of 1, a sequence number and one payload byte. The numbers 0
  // and 1 follow on from each other, as the stream expects for two packets in a row.
  const Bytes greeting_packet{0x01, 0x00, 0x00, 0x00, 0x0A};
  const Bytes later_packet{0x01, 0x00, 0x00, 0x01, 0x00};

  // Silent: the connect completes (the kernel accepts for the listener) and nothing follows.
  options.tcp_connect_timeout_ms = Duration{0, 50000000};
  auto silent = StreamCandidates(options, {listening.endpoint}, failed_addresses).next();
  ASSERT_TRUE(silent) << silent.error().text();
  EXPECT_EQ(error_text(silent->receive()), "DriverError { Could not connect: connection timeout }");
  // Removes the silent connection from the queue. Otherwise the accept below would return it, and
  // the greeting would go to the wrong stream.
  Socket(::accept4(listening.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));

  // A greeting in time lifts the limit: a later packet may take longer than the whole limit.
  options.tcp_connect_timeout_ms = Duration{0, 200000000};
  auto talking = StreamCandidates(options, {listening.endpoint}, failed_addresses).next();
  ASSERT_TRUE(talking) << talking.error().text();
  Socket server(::accept4(listening.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(::send(server.fd(), greeting_packet.data(), greeting_packet.size(), 0), 5);
  EXPECT_EQ(error_text(talking->receive()), "");
  ::usleep(300000);
  ASSERT_EQ(::send(server.fd(), later_packet.data(), later_packet.size(), 0), 5);
  EXPECT_EQ(error_text(talking->receive()), "");
}

TEST(WentAway, OnlyAStreamThatBrokeOrStayedSilent) {
  struct Case {
    const char* name;
    ClientError error;
    bool went_away;
  };
  // What counts is whether the server answered. A connection that was closed, reset or silent
  // means it went away. An ERR packet, a malformed greeting or a wrong sequence number did arrive
  // from a live server, and an unsupported protocol is the client's own decision.
  const Case cases[] = {
      {"closed between packets", IoError::from_message(IoMessage::ServerDisconnected), true},
      {"closed inside a packet",
       ClientError::transport(IoError::from_message(IoMessage::BytesRemainingOnStream)), true},
      {"reset", ClientError::transport(IoError::from_errno(ECONNRESET)), true},
      {"broken pipe", ClientError::transport(IoError::from_errno(EPIPE)), true},
      {"no greeting in time", DriverError::connect_timeout(), true},
      {"server's ERR packet", MySqlError{1040, "08004", "Too many connections"}, false},
      {"malformed greeting", IoError::from_message(IoMessage::NotEnoughData), false},
      {"packets out of sync", CodecError::packets_out_of_sync(), false},
      {"client's refusal", DriverError::unsupported_protocol(9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(went_away(c.error), c.went_away);
  }
}

TEST(ResolveEndpoints, TakesLiteralsWithoutLookup) {
  struct Case {
    const char* host;
    int family;
  };
  for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}}) {
    SCOPED_TRACE(c.host);
    auto endpoints = resolve_endpoints(c.host, 3306);
    ASSERT_TRUE(endpoints);
    ASSERT_EQ(endpoints->size(), 1u);
    char text[INET6_ADDRSTRLEN] = {};
    const auto& address = (*endpoints)[0].address;
    EXPECT_EQ(address.ss_family, c.family);
    // The address bytes lie at different offsets in the two layouts, so the family has to choose
    // the field. The port, checked below, needs no such choice.
    const void* raw =
        c.family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
    ::inet_ntop(c.family, raw, text, sizeof text);
    EXPECT_EQ(std::string(text), c.host);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port), 3306);
  }
}

TEST(ResolveEndpoints, PutsThePortOnEveryResolvedAddress) {
  auto endpoints = resolve_endpoints("localhost", 4321);
  ASSERT_TRUE(endpoints);
  // Without this check an empty result would pass, because the loop below would compare nothing.
  ASSERT_FALSE(endpoints->empty());
  for (const auto& endpoint : *endpoints) {
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_port), 4321);
  }
}

// EAI_SYSTEM means that the reason is in errno, so the text comes from the second argument. For
// EAI_NONAME the resolver's own text is used.
TEST(ResolverError, UsesTheResolverTextOrTheSystemError) {
  EXPECT_EQ(resolver_error(EAI_NONAME, 0).text(),
            "failed to lookup address information: Name or service not known");
  EXPECT_EQ(resolver_error(EAI_SYSTEM, ENOMEM).text(), "Cannot allocate memory (os error 12)");
}

}  // namespace
}  // namespace quillpost::client
