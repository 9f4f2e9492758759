// The order in which a name's addresses are tried after some of them failed, and the memory
// of those failures: its span, its refreshes and its capacity.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/transport/address_memory.hpp"
#include "client/transport/packet_stream.hpp"
#include "client/transport/tcp_connect.hpp"

namespace quillpost::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An arbitrary moment, far enough from the clock's start for the cases to count back from it.
const FailureTime t = FailureTime{} + std::chrono::hours(1);

// A numeric literal should resolve to exactly one endpoint. If it does not, the test is marked as
// failed but goes on with an empty Endpoint, so front() is never called on an empty list.
Endpoint at(const std::string& literal, std::uint16_t port = 3306) {
  auto endpoints = resolve_endpoints(literal, port);
  EXPECT_TRUE(endpoints && endpoints->size() == 1) << literal;
  return endpoints && !endpoints->empty() ? endpoints->front() : Endpoint{};
}

// "address" for the default port, "address port N" for another.
std::string text(const Endpoint& endpoint) {
  char buffer[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  // Other families are read as IPv4, which is the only other kind the literals in these tests
  // name.
  if (endpoint.address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(endpoint.address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
    port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(endpoint.address);
    ::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
    port = ntohs(v4.sin_port);
  }
  return port == 3306 ? std::string(buffer) : std::string(buffer) + " port " + std::to_string(port);
}

// Comparing text lets a failed expectation print the addresses in the order they came out.
std::vector<std::string> texts(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> result;
  for (const auto& endpoint : endpoints) result.push_back(text(endpoint));
  return result;
}

// Order and duplicates are kept, so the list can stand for a resolver's answer, including one that
// names an address twice.
std::vector<Endpoint> endpoints(const std::vector<std::string>& literals) {
  std::vector<Endpoint> result;
  for (const auto& literal : literals) result.push_back(at(literal));
  return result;
}

TEST(OrderCandidates, TriesRecentFailuresLastAndKeepsTheResolversOrderOtherwise) {
  const Endpoint a = at("10.0.0.1"), c = at("10.0.0.3");
  struct Case {
    const char* name;
    std::vector<std::string> resolved;
    std::vector<FailedAddress> failures;
    // The time is an argument, so the cases reach the edge of the span without sleeping.
    FailureTime now;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"nothing remembered",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {},
       t,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"the first failed just now",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{a, t}},
       t,
       {"10.0.0.2", "10.0.0.3", "10.0.0.1"}},
      {"still remembered a moment before the span ends",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{a, t}},
       t + seconds(30) - milliseconds(1),
       {"10.0.0.2", "10.0.0.3", "10.0.0.1"}},
      {"back in the resolver's order when the span ends",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{a, t}},
       t + seconds(30),
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"several failures: the resolver's order among them, not the order they failed in",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{c, t}, {a, t + seconds(1)}},
       t + seconds(2),
       {"10.0.0.2", "10.0.0.1", "10.0.0.3"}},
      {"one failure over, the other not",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{c, t}, {a, t + seconds(10)}},
       t + seconds(30),
       {"10.0.0.2", "10.0.0.3", "10.0.0.1"}},
      {"every address failed: the resolver's order",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {{a, t}, {at("10.0.0.2"), t}, {c, t}},
       t,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"the same address at another port is another server",
       {"10.0.0.1", "10.0.0.2"},
       {{at("10.0.0.1", 3307), t}},
       t,
       {"10.0.0.1", "10.0.0.2"}},
      {"an address the name no longer gives changes nothing",
       {"10.0.0.2", "10.0.0.3"},
       {{a, t}},
       t,
       {"10.0.0.2", "10.0.0.3"}},
      {"a duplicate of a failed address goes last with it",
       {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
       {{a, t}},
       t,
       {"10.0.0.2", "10.0.0.1", "10.0.0.1"}},
      {"IPv6 first and failed: IPv4 first",
       {"::1", "127.0.0.1"},
       {{at("::1"), t}},
       t,
       {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(order_candidates(endpoints(c.resolved), c.failures, c.now)), c.order);
  }
}

TEST(AddressMemory, CountsARepeatedFailureFromItsLatestTime) {
  AddressMemory memory;
  const auto resolved = endpoints({"10.0.0.1", "10.0.0.2"});
  memory.remember(resolved[0], t);
  // The later time replaces the first, which moves the end of the span from t + 30 s to t + 50 s.
  memory.remember(resolved[0], t + seconds(20));
  struct Case {
    const char* name;
    FailureTime now;
    std::vector<std::string> order;
  };
  // At t + 30 s the first failure alone would be over, so the address goes last only because of
  // the second, then 10 s old. The cases share one memory and ask it in rising order of time.
  const Case cases[] = {
      {"30 s after the first failure", t + seconds(30), {"10.0.0.2", "10.0.0.1"}},
      {"just before 30 s after the second",
       t + seconds(50) - milliseconds(1),
       {"10.0.0.2", "10.0.0.1"}},
      {"30 s after the second", t + seconds(50), {"10.0.0.1", "10.0.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(memory.order(resolved, c.now)), c.order);
  }
}

// The resolver's list: `count` failing addresses 10.0.1.N, then a healthy 10.0.0.1.
std::vector<Endpoint> failing_then_healthy(std::size_t count) {
  // The healthy address stands last, so it comes out first only if every address before it is
  // remembered as failed. A single forgotten one would take the front.
  std::vector<Endpoint> resolved;
  // The index becomes the last octet, so count can be at most 256.
  for (std::size_t i = 0; i < count; ++i) resolved.push_back(at("10.0.1." + std::to_string(i)));
  resolved.push_back(at("10.0.0.1"));
  return resolved;
}

TEST(AddressMemory, ForgetsTheOldestFailureWhenFull) {
  struct Case {
    const char* name;
    std::size_t failing;
    bool repeat_the_first;  // the first address fails again after all the others
    std::string first_tried;
  };
  // What stays are the latest failures, up to the capacity. With addresses 0 to capacity failing
  // in turn, number 0 is left out and, no longer counted as failed, leads the list. When number 0
  // then fails again, the one left out is number 1.
  const Case cases[] = {
      {"as many as it holds: all remembered", failed_address_capacity, false, "10.0.0.1"},
      {"one more: the first to fail is forgotten", failed_address_capacity + 1, false, "10.0.1.0"},
      {"one more, the first failing again: the second is forgotten", failed_address_capacity + 1,
       true, "10.0.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressMemory memory;
    const auto resolved = failing_then_healthy(c.failing);
    // Each failure gets its own millisecond, so which is oldest is never a tie. The steps together
    // must stay well under 30 s, or failures would be dropped for their age and not for lack of
    // room.
    FailureTime now = t;
    for (std::size_t i = 0; i < c.failing; ++i)
      memory.remember(resolved[i], now += milliseconds(1));
    if (c.repeat_the_first) {
      // Counted again, it takes no second place: the failure longest ago is now the second's.
      memory.remember(resolved[0], now += milliseconds(1));
    }
    const auto order = memory.order(resolved, now);
    EXPECT_EQ(text(order.front()), c.first_tried);
    // Failed addresses move to the back and are not removed, so a caller can still try them when
    // the others fail.
    EXPECT_EQ(order.size(), resolved.size());
  }
}

TEST(AddressMemory, RemembersNothingForAUnixSocketStream) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Each end is handed to a Socket, which closes it when the test ends.
  Socket peer(fds[1]);
  const auto stream = PacketStream::adopt(Socket(fds[0]), StreamKind::UnixSocket);
  EXPECT_FALSE(stream.peer().has_value());
  AddressMemory memory;
  // With no peer address to store, this call must leave the memory empty and the order below
  // unchanged.
  memory.remember(stream, t);
  const auto resolved = endpoints({"10.0.0.1", "10.0.0.2"});
  EXPECT_EQ(texts(memory.order(resolved, t)), texts(resolved));
}

}  // namespace
}  // namespace quillpost::client
