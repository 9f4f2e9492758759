// The private Galera cluster that scripts/galera starts, and relays that reach it by name.
//
// The cluster's name resolves to its three nodes only through the hosts file of the cluster's
// directory: each relay runs in a mount namespace of its own (unshare -m) where that file is
// bind-mounted over /etc/hosts. The machine's own /etc/hosts is never changed. To run the
// tests by hand, as root:
//   d=$(mktemp -d /tmp/qp-XXXXXX) && scripts/galera start "$d" && eval "$(scripts/galera env
//   "$d")"
// Without the QUILLPOST_TEST_GALERA_* variables the tests that need the cluster skip
// themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/mariadb.hpp"
#include "support/process.hpp"

namespace quillpost::test {

struct GaleraCluster {
  // The test account at the cluster's name, which resolves to nodes 1, 2 and 3 in order.
  MariaDbServer by_name;
  // The same account at a name that resolves first to `spare_address`, then to node 3.
  MariaDbServer spare_first;
  std::string spare_address;
  std::string hosts_file;
  std::string dir;
  // Each node at its own address; admin_sql runs as its superuser over its Unix socket.
  std::array<MariaDbServer, 3> nodes;

  // Runs scripts/galera with `command`, the cluster's directory and `argument` when given.
  CommandResult script(std::string_view command, std::string_view argument = "") const;
};

// The cluster described by the environment, or nullopt when it is not set.
std::optional<GaleraCluster> galera_cluster_from_env();

inline constexpr const char* galera_missing_text =
    "no private Galera cluster: QUILLPOST_TEST_GALERA_* are not set (scripts/test sets them; "
    "see tests/e2e/galera_cluster.hpp to start one by hand)";

// In a test body: declares `name` as the cluster, or skips the test without one.
#define QUILLPOST_REQUIRE_GALERA(name)                                         \
  const auto name##_or_none = ::quillpost::test::galera_cluster_from_env();    \
  if (!name##_or_none) GTEST_SKIP() << ::quillpost::test::galera_missing_text; \
  const ::quillpost::test::GaleraCluster& name = *name##_or_none

// How to start the relay on `port` so that it resolves names through the cluster's hosts
// file. The relay keeps the pid of the process started: unshare and the shell exec into it.
ProcessOptions relay_with_cluster_hosts(const GaleraCluster& cluster, std::uint16_t port,
                                        const std::string& connection_string);

}  // namespace quillpost::test
