// The built program's command line, exit report and password scrub, seen from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/help_text.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/server_packets.hpp"

namespace quillpost {
namespace {

using test::ProcessOptions;
using test::ProcessResult;

const std::string help(test::help_text);

const std::string misspelt_port_error =
    "error: unexpected argument '--prot' found\n"
    "\n"
    "  tip: a similar argument exists: '--port'\n"
    "\n"
    "Usage: quillpost <--port <PORT>|--connection-string <CONNECTION_STRING>>\n"
    "\n"
    "For more information, try '--help'.\n";

ProcessOptions quillpost(std::vector<std::string> arguments,
                         std::vector<std::string> environment = {}) {
  ProcessOptions options;
  options.program = QUILLPOST_BINARY;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return options;
}

// A private directory for files a test creates, removed afterwards.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillpost-e2e-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(CommandLineEndToEnd, PrintsTheHelpOnStdout) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const ProcessResult result = test::run_process(quillpost({flag}));
    EXPECT_EQ(result.stdout_text, help);
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST(CommandLineEndToEnd, RejectsBadCommandLinesOnStderrWithStatusTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"no arguments",
       {},
       "error: the following required arguments were not provided:\n"
       "  --connection-string <CONNECTION_STRING>\n\n"
       "Usage: quillpost --connection-string <CONNECTION_STRING>\n\n"
       "For more information, try '--help'.\n"},
      {"misspelt option", {"--prot", "8080", "-c", "x"}, misspelt_port_error},
      {"port out of range",
       {"-p70000"},
       "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535\n\n"
       "For more information, try '--help'.\n"},
      {"nothing after short equals at the end",
       {"-c="},
       "error: a value is required for '--connection-string <CONNECTION_STRING>' but none was "
       "supplied\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = test::run_process(quillpost(c.arguments));
    EXPECT_EQ(result.stderr_text, c.expected);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.exit_status, 2);
  }
}

TEST(CommandLineEndToEnd, ColoursWhenForced) {
  const ProcessResult result = test::run_process(quillpost({"-p"}, {"CLICOLOR_FORCE=1"}));
  EXPECT_EQ(result.stderr_text,
            "\x1b[1m\x1b[31merror:\x1b[0m a value is required for '\x1b[1m--port <PORT>\x1b[0m' "
            "but none was supplied\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
  EXPECT_EQ(result.exit_status, 2);
}

TEST(CommandLineEndToEnd, NamesItselfAfterThePathItWasStartedBy) {
  TemporaryDirectory directory;
  const std::filesystem::path link = directory.path() / "relay";
  std::filesystem::create_symlink(QUILLPOST_BINARY, link);

  ProcessOptions through_link = quillpost({"-h"});
  through_link.program = link;
  ProcessOptions renamed_argument = quillpost({"-h"});
  renamed_argument.argv0 = "/somewhere/else/relay";

  for (const ProcessOptions& options : {through_link, renamed_argument}) {
    SCOPED_TRACE(options.argv0.value_or(options.program));
    const ProcessResult result = test::run_process(options);
    EXPECT_TRUE(result.stdout_text.starts_with(
        "Usage: relay [OPTIONS] --connection-string <CONNECTION_STRING>\n"))
        << result.stdout_text;
  }
}

// The login names the first argument, as it was given, in its "program_name" attribute.
TEST(CommandLineEndToEnd, NamesItsFirstArgumentToTheServer) {
  // The refused login ends the relay once its response has been read.
  auto server = test::ScriptedServer::listen_tcp(
      test::Script()
          .send_packet(0, test::greeting())
          .expect_packet()
          .send_packet(2, test::err_packet(1045, "28000", "Access denied"))
          .close());
  ASSERT_TRUE(server) << server.error();
  const std::string first_argument = "/opt/relays/qp-attributes";
  ProcessOptions options = quillpost(
      {"-c", "mysql://u:pw@127.0.0.1:" + std::to_string(server->port()) + "/?pool_min=1"});
  options.argv0 = first_argument;
  const ProcessResult result = test::run_process(options);
  EXPECT_EQ(result.exit_status, 1) << result.stderr_text;

  const test::ScriptOutcome outcome = server->finish();
  ASSERT_EQ(outcome.failures, "");
  ASSERT_EQ(outcome.packets.size(), 1u);
  ASSERT_EQ(outcome.packets[0].size(), 1u);
  const test::Bytes& response = outcome.packets[0][0].payload;
  // Key and value, each after its one-byte length.
  const std::string attribute =
      "\x0cprogram_name" + std::string(1, char(first_argument.size())) + first_argument;
  EXPECT_NE(std::string(client::as_text(response)).find(attribute), std::string::npos)
      << test::hex(response);
}

TEST(CommandLineEndToEnd, WritesNoEscapesToAFileEvenWhenTheTerminalCouldShowColour) {
  TemporaryDirectory directory;
  const std::filesystem::path path = directory.path() / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ProcessOptions options = quillpost({"--prot", "8080", "-c", "x"}, {"TERM=xterm", "CLICOLOR=1"});
  options.stderr_fd = file;
  const ProcessResult result = test::run_process(options);
  ::close(file);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(read_file(path), misspelt_port_error);
}

TEST(CommandLineEndToEnd, ColoursOnATerminal) {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(controller, 0);
  ASSERT_EQ(::grantpt(controller), 0);
  ASSERT_EQ(::unlockpt(controller), 0);
  int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(terminal, &settings), 0);
  ::cfmakeraw(&settings);  // no newline translation
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &settings), 0);

  ProcessOptions options = quillpost({"-p"}, {"TERM=xterm"});
  options.stderr_fd = terminal;
  const ProcessResult result = test::run_process(options);
  ::close(terminal);
  EXPECT_EQ(result.exit_status, 2);

  std::string written;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(controller, buffer, sizeof buffer)) > 0) {
    written.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(controller);
  EXPECT_EQ(written,
            "\x1b[1m\x1b[31merror:\x1b[0m a value is required for '\x1b[1m--port <PORT>\x1b[0m' "
            "but none was supplied\n\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

TEST(ExitReportEndToEnd, ReportsEveryKindOfBadConnectionStringWithStatusOne) {
  struct Case {
    const char* connection_string;
    const char* cause;
  };
  const Case cases[] = {
      {"", "URL ParseError { relative URL without a base }"},
      {"mysql://:3306/", "URL ParseError { empty host }"},
      {"mysql://localhost:65536/", "URL ParseError { invalid port number }"},
      {"mysql://[::1/app", "URL ParseError { invalid IPv6 address }"},
      {"mysql://a b/", "URL ParseError { invalid domain character }"},
      {"ftp://\xEF\xBF\xBD/", "URL ParseError { invalid international domain name }"},
      {"ftp://1.2.3.256/", "URL ParseError { invalid IPv4 address }"},
      {"postgres://localhost/app", "URL scheme `postgres' is not supported"},
      {"localhost:3306", "URL scheme `localhost' is not supported"},
      {"mysql:localhost", "Invalid or incomplete connection URL"},
      {"mysql:///db", "Invalid or incomplete connection URL"},
      {"mysql://256.0.0.1/", "Invalid or incomplete connection URL"},
      {"mysql://localhost/?port=abc", "Invalid value `abc' for URL parameter `port'"},
      {"mysql://localhost/?Pool_Min=5", "Unknown URL parameter `Pool_Min'"},
      {"mysql://localhost/?pool_min=5&pool_max=2",
       "Invalid pool constraints: pool_min (5) > pool_max (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_string);
    const ProcessResult result = test::run_process(quillpost({"-c", c.connection_string}));
    EXPECT_EQ(result.stderr_text,
              std::string("Error: failed to create a MySQL connection pool\n\nCaused by:\n"
                          "    UrlError { ") +
                  c.cause + " }\n");
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.exit_status, 1);
  }
}

TEST(ExitReportEndToEnd, AddsABacktraceWhenSwitchedOn) {
  const ProcessResult result = test::run_process(quillpost({"-c", ""}, {"QUILLPOST_BACKTRACE=1"}));
  EXPECT_NE(result.stderr_text.find(" }\n\nStack backtrace:\n   0: "), std::string::npos)
      << result.stderr_text;
  EXPECT_EQ(result.exit_status, 1);
}

// A TCP port that accepts connections into its backlog and never answers, so a client that
// connects there waits for a greeting forever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PasswordScrubEndToEnd, HidesPasswordsFromTheVisibleCommandLine) {
  SilentListener server;
  const std::string url = "mysql://app:Secret1@127.0.0.1:" + std::to_string(server.port()) +
                          "/db?password=Secret2&pool_min=1";
  test::Process process =
      test::Process::start(quillpost({"-p", "0", "--connection-string=" + url}));
  ASSERT_TRUE(process.wait_until_sleeping(std::chrono::seconds(30)));

  const std::string masked = "mysql://app:xxxxxxx@127.0.0.1:" + std::to_string(server.port()) +
                             "/db?password=xxxxxxx&pool_min=1";
  const std::string expected = std::string(QUILLPOST_BINARY) + '\0' + "-p" + '\0' + "0" + '\0' +
                               "--connection-string=" + masked + '\0';
  EXPECT_EQ(process.visible_command_line(), expected);

  process.kill(SIGKILL);
  const ProcessResult result = process.wait();
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.stdout_text.find("Secret"), std::string::npos);
  EXPECT_EQ(result.stderr_text.find("Secret"), std::string::npos);
}

}  // namespace
}  // namespace quillpost
