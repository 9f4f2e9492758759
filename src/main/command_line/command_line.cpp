#include "main/command_line/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "client/common/utf8.hpp"
#include "main/command_line/port_value.hpp"
#include "main/command_line/program_name.hpp"
#include "main/command_line/similarity.hpp"

namespace quillpost {

namespace {

constexpr std::array<std::string_view, 3> long_names = {long_port, long_connection_string,
                                                        long_help};

std::string shown(std::string_view bytes) {
  return client::utf8_lossy(bytes);
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "-" + std::string.
std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

bool is_valid(std::string_view bytes) {
  return client::is_valid_utf8(client::as_bytes(bytes));
}

// Length of the UTF-8 character at the start of `bytes`, or 0 when it is not valid.
std::size_t first_character_length(std::string_view bytes) {
  const std::size_t limit = std::min<std::size_t>(bytes.size(), 4);
  for (std::size_t length = 1; length <= limit; ++length) {
    if (is_valid(bytes.substr(0, length))) return length;
  }
  return 0;
}

class Scanner {
 public:
  explicit Scanner(std::span<const std::string> arguments) : arguments_(arguments) {}

  ScanResult run() {
    for (std::size_t index = 1; index < arguments_.size(); ++index) {
      if (auto taken = take(index); !taken) {
        return std::visit([](auto&& reason) -> ScanResult { return std::move(reason); },
                          std::move(taken.error()));
      }
    }
    if (auto finished = finish(); !finished) return std::move(finished.error());
    return ParsedCommandLine{Options{*port_, *connection_string_, port_given_},
                             connection_string_at_};
  }

 private:
  // Why the scan ends before the last argument: the help flag, or the first problem.
  using Stop = std::variant<HelpRequested, UsageError>;
  using Step = std::expected<void, Stop>;
  using Check = std::expected<void, UsageError>;

  // An option waiting for its value, or holding one given as a separate argument that is
  // converted only when the next option is met or the arguments end.
  struct Pending {
    ValueOption option;
    std::optional<ValueLocation> value;
  };

  Step take(std::size_t index) {
    const std::string_view argument = arguments_[index];
    if (after_separator_) return unexpected_plain(argument);
    if (argument == "--") {
      after_separator_ = true;
      return {};
    }
    // Anything that looks like an option is taken as one, even by an option still waiting for
    // its value: "-p -1" is the unknown option "-1", not a negative port.
    if (argument.starts_with("--")) return take_long(index);
    if (argument.starts_with("-") && argument.size() > 1) return take_short(index);
    if (pending_ && !pending_->value) {
      pending_->value = ValueLocation{index, 0, argument.size()};
      return {};
    }
    return unexpected_plain(argument);
  }

  static Step unexpected_plain(std::string_view argument) {
    return std::unexpected(UsageError::unexpected_argument(shown(argument), UsageLine::Plain));
  }

  Step take_long(std::size_t index) {
    const std::string_view body = std::string_view(arguments_[index]).substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<ValueLocation> attached;
    if (equals != std::string_view::npos) {
      attached = ValueLocation{index, 2 + equals + 1, body.size() - equals - 1};
    }

    if (name == long_port) return start_option(ValueOption::Port, attached);
    if (name == long_connection_string)
      return start_option(ValueOption::ConnectionString, attached);
    if (name == long_help) {
      if (auto resolved = resolve_pending(); !resolved) return std::unexpected(resolved.error());
      if (attached) {
        return std::unexpected(
            UsageError::unexpected_help_value(shown(bytes_at(*attached)), port_.has_value()));
      }
      return std::unexpected(HelpRequested{});
    }

    // Once an option of the command is in play (typed before, or suggested), the usage line
    // shows the option group instead of the general form.
    const std::string typed = shown(name);
    const std::optional<std::string_view> suggestion = most_similar(typed, long_names);
    const UsageLine usage = suggestion || option_seen_ ? UsageLine::Group : UsageLine::Plain;
    return std::unexpected(
        UsageError::unexpected_argument(prefixed("--", typed), usage, suggestion));
  }

  // Only the first character can matter: h ends the scan, p and c take the rest as their
  // value, and anything else is refused.
  Step take_short(std::size_t index) {
    const std::string_view rest = std::string_view(arguments_[index]).substr(1);
    const std::size_t length = first_character_length(rest);
    if (length == 0) {
      return std::unexpected(
          UsageError::unexpected_argument(prefixed("-", shown(rest)), UsageLine::Plain));
    }

    const std::string_view letter = rest.substr(0, length);
    std::optional<ValueOption> option;
    if (letter == "p") option = ValueOption::Port;
    if (letter == "c") option = ValueOption::ConnectionString;
    if (letter == "h") {
      if (auto resolved = resolve_pending(); !resolved) return std::unexpected(resolved.error());
      return std::unexpected(HelpRequested{});
    }
    if (!option) {
      return std::unexpected(
          UsageError::unexpected_argument(prefixed("-", letter), UsageLine::Plain));
    }

    // The rest of the argument after the letter, less one leading "=", is the value; when
    // nothing is left ("-p", "-p="), the value is the next argument.
    const std::size_t size = arguments_[index].size();
    std::size_t offset = 1 + letter.size();  // past "-" and the letter
    if (offset < size && arguments_[index][offset] == '=') ++offset;
    std::optional<ValueLocation> attached;
    if (offset < size) attached = ValueLocation{index, offset, size - offset};
    return start_option(*option, attached);
  }

  Step start_option(ValueOption option, std::optional<ValueLocation> attached) {
    if (auto resolved = resolve_pending(); !resolved) return std::unexpected(resolved.error());
    option_seen_ = true;
    if (attached) {
      if (auto stored = store(option, *attached); !stored) return std::unexpected(stored.error());
      return {};
    }
    pending_ = Pending{option, std::nullopt};
    return {};
  }

  Check resolve_pending() {
    if (!pending_) return {};
    const Pending pending = *pending_;
    pending_.reset();
    if (!pending.value) return std::unexpected(UsageError::missing_value(pending.option));
    return store(pending.option, *pending.value);
  }

  Check store(ValueOption option, ValueLocation at) {
    const std::string_view value = bytes_at(at);
    if (option == ValueOption::Port) {
      if (port_) return std::unexpected(UsageError::used_twice(option));
      if (!is_valid(value)) return std::unexpected(UsageError::invalid_utf8());
      auto port = parse_port(value);
      if (!port) {
        return std::unexpected(
            UsageError::invalid_port(std::string(value), std::move(port.error())));
      }
      port_ = *port;
      return {};
    }
    if (connection_string_) return std::unexpected(UsageError::used_twice(option));
    if (!is_valid(value)) return std::unexpected(UsageError::invalid_utf8());
    connection_string_ = std::string(value);
    connection_string_at_ = at;
    return {};
  }

  Check finish() {
    if (auto resolved = resolve_pending(); !resolved) return resolved;
    port_given_ = port_.has_value();
    if (!port_) port_ = default_port;
    if (!connection_string_) return std::unexpected(UsageError::missing_required(port_given_));
    return {};
  }

  std::string_view bytes_at(ValueLocation at) const {
    return std::string_view(arguments_[at.argument]).substr(at.offset, at.length);
  }

  std::span<const std::string> arguments_;
  bool after_separator_ = false;
  bool option_seen_ = false;  // a port or connection-string option appeared
  std::optional<Pending> pending_;
  std::optional<std::uint16_t> port_;
  bool port_given_ = false;
  std::optional<std::string> connection_string_;
  ValueLocation connection_string_at_;
};

}  // namespace

ScanResult scan_command_line(std::span<const std::string> arguments) {
  return Scanner(arguments).run();
}

CommandLineOutcome parse_command_line(std::span<const std::string> arguments,
                                      const TerminalEnvironment& environment) {
  ScanResult result = scan_command_line(arguments);
  if (auto* parsed = std::get_if<ParsedCommandLine>(&result)) return std::move(*parsed);

  const std::string name = program_name(
      arguments.empty() ? std::nullopt : std::optional<std::string_view>(arguments.front()));
  if (std::holds_alternative<HelpRequested>(result)) {
    const bool colour = colour_enabled(environment, environment.stdout_is_terminal);
    return CommandLineExit{OutputStream::Stdout, help_text(name).render(colour), exit_status_help};
  }
  const bool colour = colour_enabled(environment, environment.stderr_is_terminal);
  return CommandLineExit{OutputStream::Stderr,
                         usage_error_text(std::get<UsageError>(result), name).render(colour),
                         exit_status_usage_error};
}

void finish_command_line(const CommandLineExit& exit) {
  // The help goes through stdio so that anything already buffered on stdout stays in order.
  if (exit.stream == OutputStream::Stdout) {
    std::fwrite(exit.text.data(), 1, exit.text.size(), stdout);
  } else {
    std::fflush(stdout);
    // A rejected command line ends the relay: an error in the journal.
    write_to_stream(OutputStream::Stderr, LogPriority::Error, {exit.text});
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

ParsedCommandLine parse_process_command_line(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  CommandLineOutcome outcome = parse_command_line(arguments, TerminalEnvironment::of_process());
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) finish_command_line(*exit);
  return std::get<ParsedCommandLine>(std::move(outcome));
}

}  // namespace quillpost
