/*
 * Describes the private Galera cluster from environment variables and runs its control script.
 * galera_cluster_from_env() gives either a complete description or nullopt, and script() and
 * relay_with_cluster_hosts() then work from the directory and hosts file it holds.
 */
#include "e2e/galera_cluster.hpp"

#include <charconv>
#include <cstdlib>

#include "e2e/relay_harness.hpp"

namespace quillpost::test {

namespace {

// A variable set to nothing counts as not set.
std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

CommandResult GaleraCluster::script(std::string_view command, std::string_view argument) const {
  std::string line = shell_quote(QUILLPOST_SOURCE_DIR "/scripts/galera");
  line += ' ';
  // `command` goes in unquoted, so it must be a plain word; the directory and the argument are
  // quoted. script("kill", "1") runs the script with kill, the directory and 1.
  line += command;
  line += ' ';
  line += shell_quote(dir);
  if (!argument.empty()) {
    line += ' ';
    line += shell_quote(argument);
  }
  return run_command(line);
}

std::optional<GaleraCluster> galera_cluster_from_env() {
  const std::string prefix = "QUILLPOST_TEST_GALERA_";
  auto host = env(prefix + "HOST");
  auto spare_first_host = env(prefix + "SPARE_FIRST_HOST");
  auto spare_address = env(prefix + "SPARE_ADDRESS");
  auto hosts_file = env(prefix + "HOSTS_FILE");
  auto port_text = env(prefix + "PORT");
  auto user = env(prefix + "USER");
  auto password = env(prefix + "PASSWORD");
  auto db = env(prefix + "DB");
  auto dir = env(prefix + "DIR");
  if (!host || !spare_first_host || !spare_address || !hosts_file || !port_text || !user ||
      !password || !db || !dir)
    return std::nullopt;
  std::uint16_t port = 0;
  const char* end = port_text->data() + port_text->size();
  auto [stop, error] = std::from_chars(port_text->data(), end, port);
  // The whole text must be a port number: "3306x" stops early and "70000" does not fit 16 bits, so
  // both give nullopt.
  if (error != std::errc() || stop != end) return std::nullopt;

  const MariaDbServer account{*host, port, "", *user, *password, *db, *dir, ""};
  GaleraCluster cluster{account, account, *spare_address, *hosts_file, *dir, {}};
  cluster.spare_first.host = *spare_first_host;
  for (std::size_t i = 0; i < cluster.nodes.size(); ++i) {
    // Nodes are numbered from 1 in the variables: nodes[0] reads NODE1_ADDRESS and NODE1_ADMIN.
    const std::string node = prefix + "NODE" + std::to_string(i + 1) + "_";
    auto address = env(node + "ADDRESS");
    auto admin = env(node + "ADMIN");
    if (!address || !admin) return std::nullopt;
    // The copy comes first, as it would overwrite the node's own host and admin command.
    cluster.nodes[i] = account;
    cluster.nodes[i].host = *address;
    cluster.nodes[i].admin_command = *admin;
  }
  return cluster;
}

ProcessOptions relay_with_cluster_hosts(const GaleraCluster& cluster, std::uint16_t port,
                                        const std::string& connection_string) {
  // Only the hosts file comes from the cluster; `connection_string` decides which name the relay
  // connects to.
  return relay_with_hosts_file(cluster.hosts_file, port, connection_string);
}

}  // namespace quillpost::test
