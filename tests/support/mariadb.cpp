#include "support/mariadb.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

namespace quillpost::test {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The NAME=value lines that scripts/test-server writes into the build folder when ctest's
// fixture starts the server.
std::map<std::string, std::string, std::less<>> fixture_variables() {
  std::map<std::string, std::string, std::less<>> variables;
  std::ifstream file(QUILLPOST_TEST_SERVER_FILE);
  std::string line;
  while (std::getline(file, line)) {
    auto equals = line.find('=');
    if (equals != std::string::npos)
      variables.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return variables;
}

// The server's variables from the environment when it names a server (scripts/test, or by
// hand), else from the fixture's file: never a mix of the two.
std::optional<std::string> server_variable(const char* name) {
  if (env("QUILLPOST_TEST_MYSQL_HOST")) return env(name);
  static const auto from_fixture = fixture_variables();
  auto found = from_fixture.find(std::string_view(name));
  if (found == from_fixture.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Percent-encodes everything but the URL's unreserved characters (and "/" where a path
// may keep it), so user names, passwords and socket paths pass through the URL unchanged.
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~' || (keep_slash && byte == '/');
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  return out;
}

std::string url(const Account& login, std::string_view host_and_port, std::string_view db,
                std::string parameters) {
  // Appended piece by piece: GCC 12 warns falsely about literal + string temporaries here.
  std::string out = "mysql://";
  out += percent_encode(login.user, false);
  if (!login.password.empty()) {
    out += ':';
    out += percent_encode(login.password, false);
  }
  out += '@';
  out += host_and_port;
  out += '/';
  out += percent_encode(db, false);
  if (!parameters.empty()) {
    out += '?';
    out += parameters;
  }
  return out;
}

std::string join_parameters(std::string first, std::string_view more) {
  if (!more.empty()) {
    first += '&';
    first += more;
  }
  return first;
}

}  // namespace

CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  std::string full = command_line + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) {
    result.output = "popen failed for: " + command_line;
    return result;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string MariaDbServer::tcp_connection_string(std::string_view parameters) const {
  return tcp_connection_string(account(), parameters);
}

std::string MariaDbServer::tcp_connection_string(const Account& login,
                                                 std::string_view parameters) const {
  return url(login, host + ":" + std::to_string(port), db, std::string(parameters));
}

std::string MariaDbServer::socket_connection_string(std::string_view parameters) const {
  return socket_connection_string(account(), parameters);
}

std::string MariaDbServer::socket_connection_string(const Account& login,
                                                    std::string_view parameters) const {
  return url(login, "localhost", db,
             join_parameters("socket=" + percent_encode(socket, true), parameters));
}

CommandResult MariaDbServer::admin_sql(std::string_view sql) const {
  CommandResult result =
      run_command(admin_command + " --batch --skip-column-names -e " + shell_quote(sql));
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

CommandResult MariaDbServer::restart() const {
  return run_command(shell_quote(QUILLPOST_SOURCE_DIR "/scripts/mariadb") + " restart " +
                     shell_quote(dir));
}

ConfiguredMariaDb::ConfiguredMariaDb(const MariaDbServer& like) : server_(like) {
  // Short, for the socket path's sake.
  std::string pattern = "/tmp/qp-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

ConfiguredMariaDb::~ConfiguredMariaDb() {
  script("stop");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

CommandResult ConfiguredMariaDb::start(const std::vector<std::string>& options) {
  if (CommandResult stopped = script("stop"); !stopped.ok()) return stopped;
  CommandResult started = script("start", options);
  if (!started.ok()) {
    // The server's own account of the failure, before the folder goes.
    std::ifstream log(dir_ + "/server.log");
    started.output += "\nserver.log:\n";
    started.output.append(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return started;
  }

  std::ifstream port_file(dir_ + "/port");
  unsigned port = 0;
  port_file >> port;
  server_.port = static_cast<std::uint16_t>(port);
  server_.socket = dir_ + "/mysqld.sock";
  server_.dir = dir_;
  // The superuser is the account that runs the server, as for every private server.
  const passwd* owner = ::getpwuid(::geteuid());
  server_.admin_command = "mariadb --no-defaults --socket=" + shell_quote(server_.socket) +
                          " --user=" + shell_quote(owner ? owner->pw_name : "root");
  return started;
}

CommandResult ConfiguredMariaDb::script(std::string_view command,
                                        const std::vector<std::string>& options) {
  // Appended piece by piece: GCC 12 warns falsely about literal + string temporaries here.
  std::string line = shell_quote(QUILLPOST_SOURCE_DIR "/scripts/mariadb");
  line += ' ';
  line += command;
  line += ' ';
  line += shell_quote(dir_);
  for (const std::string& option : options) {
    line += ' ';
    line += shell_quote(option);
  }
  return run_command(line);
}

std::optional<MariaDbServer> mariadb_server_from_env() {
  auto host = server_variable("QUILLPOST_TEST_MYSQL_HOST");
  auto port_text = server_variable("QUILLPOST_TEST_MYSQL_PORT");
  auto socket = server_variable("QUILLPOST_TEST_MYSQL_SOCKET");
  auto user = server_variable("QUILLPOST_TEST_MYSQL_USER");
  auto password = server_variable("QUILLPOST_TEST_MYSQL_PASSWORD");
  auto db = server_variable("QUILLPOST_TEST_MYSQL_DB");
  auto dir = server_variable("QUILLPOST_TEST_MYSQL_DIR");
  auto admin = server_variable("QUILLPOST_TEST_MYSQL_ADMIN");
  if (!host || !port_text || !socket || !user || !password || !db || !dir || !admin)
    return std::nullopt;
  std::uint16_t port = 0;
  const char* end = port_text->data() + port_text->size();
  auto [stop, error] = std::from_chars(port_text->data(), end, port);
  if (error != std::errc() || stop != end) return std::nullopt;
  return MariaDbServer{*host, port, *socket, *user, *password, *db, *dir, *admin};
}

}  // namespace quillpost::test
