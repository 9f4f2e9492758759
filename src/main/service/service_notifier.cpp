#include "main/service/service_notifier.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "main/environment_variable.hpp"
#include "main/service/watchdog_interval.hpp"

namespace quillpost {

namespace {

// The service manager reads a notification into a buffer of one pipe's atomic size.
constexpr std::size_t message_capacity = 4096;

// One message, built in place: nothing per datagram is allocated. Text that does not fit is
// cut at a character boundary, so the status stays valid UTF-8.
class Message {
 public:
  Message& text(std::string_view piece) {
    std::size_t length = std::min(piece.size(), bytes_.size() - size_);
    if (length < piece.size()) {
      while (length > 0 && (static_cast<unsigned char>(piece[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(bytes_.data() + size_, piece.data(), length);
    size_ += length;
    return *this;
  }

  // The text with its line breaks made spaces: a value ends at the first newline.
  Message& one_line(std::string_view piece) {
    const std::size_t start = size_;
    text(piece);
    for (std::size_t i = start; i < size_; ++i) {
      if (bytes_[i] == '\n' || bytes_[i] == '\r') bytes_[i] = ' ';
    }
    return *this;
  }

  Message& number(std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  std::string_view view() const { return std::string_view(bytes_.data(), size_); }

 private:
  std::array<char, message_capacity> bytes_;
  std::size_t size_ = 0;
};

constexpr std::string_view keep_alive_message = "WATCHDOG=1";

// The service manager learns of the end from the exit as well: a queue it has let fill up
// costs this message, never the end itself.
constexpr int stopping_flags = MSG_DONTWAIT;

// "STATUS=" and the counts since the relay started.
void add_counts(Message& message, std::uint16_t port, std::uint64_t relayed, std::uint64_t refused,
                std::uint64_t not_utf8) {
  message.text("STATUS=Listening on UDP port ")
      .number(port)
      .text("; datagrams relayed: ")
      .number(relayed)
      .text(", refused by the server: ")
      .number(refused)
      .text(", dropped as not UTF-8: ")
      .number(not_utf8);
}

}  // namespace

std::chrono::steady_clock::duration ServiceNotifier::monotonic_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

ServiceNotifier ServiceNotifier::from_environment() {
  const std::optional<std::string> name = take_environment_variable("NOTIFY_SOCKET");
  const std::optional<std::string> watchdog_usec = take_environment_variable("WATCHDOG_USEC");
  const std::optional<std::string> watchdog_pid = take_environment_variable("WATCHDOG_PID");
  if (!name) return ServiceNotifier();
  ServiceNotifier notifier = for_socket(*name);
  if (auto interval = watchdog_interval(c_str_or_null(watchdog_usec), c_str_or_null(watchdog_pid),
                                        ::getpid())) {
    notifier.enable_watchdog(*interval);
  }
  return notifier;
}

ServiceNotifier ServiceNotifier::for_socket(std::string_view name, Clock clock) {
  ServiceNotifier notifier;
  notifier.clock_ = clock;
  sockaddr_un& address = notifier.address_;
  address.sun_family = AF_UNIX;
  const std::size_t path_offset = offsetof(sockaddr_un, sun_path);
  if (name.starts_with('@')) {
    // An abstract name: a leading NUL, and exactly the name's bytes after it.
    if (name.size() > sizeof address.sun_path) return notifier;
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    notifier.address_length_ = static_cast<socklen_t>(path_offset + name.size());
  } else if (name.starts_with('/')) {
    if (name.size() >= sizeof address.sun_path) return notifier;
    std::memcpy(address.sun_path, name.data(), name.size());
    notifier.address_length_ = static_cast<socklen_t>(path_offset + name.size() + 1);
  } else {
    return notifier;
  }
  notifier.socket_ = client::Socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return notifier;
}

void ServiceNotifier::enable_watchdog(std::chrono::microseconds interval) {
  watchdog_period_ = interval / 2;
}

void ServiceNotifier::watch_kernel_drops(int fd, DropCounter counter) {
  if (!active()) return;
  drops_fd_ = fd;
  drop_counter_ = counter;
  last_drop_reading_ = counter(fd);
}

void ServiceNotifier::ready(std::uint16_t port, std::uint64_t open_connections) {
  if (!active()) return;
  port_ = port;
  last_status_ = clock_();
  last_keep_alive_ = last_status_;
  Message message;
  message.text("READY=1\n");
  if (watchdog_enabled()) message.text(keep_alive_message).text("\n");
  message.text("STATUS=Listening on UDP port ")
      .number(port)
      .text("; server connections open: ")
      .number(open_connections);
  send(message.view(), 0);
}

std::optional<std::uint64_t> ServiceNotifier::on_datagram(DatagramOutcome outcome) {
  if (!active()) return std::nullopt;
  switch (outcome) {
    case DatagramOutcome::Relayed:
      ++relayed_;
      break;
    case DatagramOutcome::Refused:
      ++refused_;
      break;
    case DatagramOutcome::NotUtf8:
      ++not_utf8_;
      break;
  }
  status_behind_ = true;
  const auto now = clock_();
  if (now - last_status_ < status_interval) return std::nullopt;
  return send_counts(now);
}

int ServiceNotifier::status_due_in() const {
  if (!status_behind_) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(last_status_ + status_interval - clock_());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

std::optional<std::uint64_t> ServiceNotifier::send_status_when_due() {
  if (!status_behind_) return std::nullopt;
  const auto now = clock_();
  if (now - last_status_ < status_interval) return std::nullopt;
  return send_counts(now);
}

std::optional<std::uint64_t> ServiceNotifier::send_counts(std::chrono::steady_clock::duration now) {
  last_status_ = now;
  status_behind_ = false;
  Message message;
  add_counts(message, port_, relayed_, refused_, not_utf8_);
  const std::optional<std::uint64_t> kernel_drops = read_kernel_drops();
  if (kernel_drops) message.text(", dropped by the kernel (queue full): ").number(*kernel_drops);
  // A full queue at the service manager costs this status, never the datagram's time.
  send(message.view(), MSG_DONTWAIT);
  return kernel_drops ? drops_to_warn_about(now) : std::nullopt;
}

int ServiceNotifier::keep_alive() {
  if (!watchdog_enabled()) return -1;
  const auto now = clock_();
  if (now - last_keep_alive_ >= watchdog_period_) {
    last_keep_alive_ = now;
    send(keep_alive_message, MSG_DONTWAIT);
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(last_keep_alive_ + watchdog_period_ - now);
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

std::optional<std::uint64_t> ServiceNotifier::read_kernel_drops() {
  if (drop_counter_ == nullptr) return std::nullopt;
  const std::optional<std::uint32_t> reading = drop_counter_(drops_fd_);
  if (!reading) return std::nullopt;
  // The system's counter wraps at 2^32: only the step since the last reading is added.
  if (last_drop_reading_)
    kernel_drops_ += static_cast<std::uint32_t>(*reading - *last_drop_reading_);
  last_drop_reading_ = reading;
  return kernel_drops_;
}

std::optional<std::uint64_t> ServiceNotifier::drops_to_warn_about(
    std::chrono::steady_clock::duration now) {
  if (kernel_drops_ == warned_drops_) return std::nullopt;
  if (last_drop_warning_ && now - *last_drop_warning_ < drop_warning_interval) return std::nullopt;
  const std::uint64_t unwarned = kernel_drops_ - warned_drops_;
  warned_drops_ = kernel_drops_;
  last_drop_warning_ = now;
  return unwarned;
}

void ServiceNotifier::stopping(std::string_view reason) {
  if (!active()) return;
  Message message;
  message.text("STOPPING=1\nSTATUS=Stopping after a failure: ").one_line(reason);
  send(message.view(), stopping_flags);
}

void ServiceNotifier::stopping_on_signal(int signal_number) {
  if (!active()) return;
  Message message;
  message.text("STOPPING=1\nSTATUS=Stopping on ")
      .text(signal_number == SIGINT ? "SIGINT" : "SIGTERM")
      .text(": the statement in hand was finished; datagrams not yet sent wait in the socket");
  send(message.view(), stopping_flags);
}

void ServiceNotifier::send(std::string_view message, int flags) const {
  // MSG_NOSIGNAL: a vanished service manager must not raise SIGPIPE, whatever its disposition.
  [[maybe_unused]] const ssize_t sent =
      ::sendto(socket_.fd(), message.data(), message.size(), MSG_NOSIGNAL | flags,
               reinterpret_cast<const sockaddr*>(&address_), address_length_);
}

std::string kernel_drops_warning(std::uint64_t dropped, std::uint16_t port) {
  return "the kernel dropped " + std::to_string(dropped) + " datagrams on UDP port " +
         std::to_string(port) +
         " because the socket's receive queue was full; a larger queue (ReceiveBuffer= in the "
         "socket unit) holds longer bursts";
}

}  // namespace quillpost
