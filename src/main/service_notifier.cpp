#include "main/service_notifier.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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
    // piece[length] is the first byte left out. While it is a continuation byte the cut would
    // split a character, so the cut moves back: with 2 bytes free and a 3-byte character next,
    // length goes 2, 1, 0 and none of it is copied.
    if (length < piece.size()) {
      while (length > 0 && (static_cast<unsigned char>(piece[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(bytes_.data() + size_, piece.data(), length);
    size_ += length;
    return *this;
  }

  // The text with its line breaks made spaces: a value ends at the first newline.
  Message& one_line(std::string_view piece) {
    // Only the text added here is changed; newlines already in the message separate its
    // assignments and must stay.
    const std::size_t start = size_;
    text(piece);
    for (std::size_t i = start; i < size_; ++i) {
      if (bytes_[i] == '\n' || bytes_[i] == '\r') bytes_[i] = ' ';
    }
    return *this;
  }

  Message& number(std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always
    // fits.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  // Points into this object, so the message must outlive the send. Bytes past size_ are
  // uninitialised and stay out of the view.
  std::string_view view() const { return std::string_view(bytes_.data(), size_); }

 private:
  std::array<char, message_capacity> bytes_;
  std::size_t size_ = 0;
};

}  // namespace

std::chrono::steady_clock::duration ServiceNotifier::monotonic_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

ServiceNotifier ServiceNotifier::from_environment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return ServiceNotifier();
  return for_socket(name);
}

ServiceNotifier ServiceNotifier::for_socket(std::string_view name, Clock clock) {
  ServiceNotifier notifier;
  notifier.clock_ = clock;
  sockaddr_un& address = notifier.address_;
  address.sun_family = AF_UNIX;
  const std::size_t path_offset = offsetof(sockaddr_un, sun_path);
  // The '@' itself is not copied: the zeroed address already holds the leading NUL in its place.
  // The length has to be exact, since further NULs would count as part of an abstract name.
  if (name.starts_with('@')) {
    // An abstract name: a leading NUL, and exactly the name's bytes after it.
    if (name.size() > sizeof address.sun_path) return notifier;
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    notifier.address_length_ = static_cast<socklen_t>(path_offset + name.size());
  } else if (name.starts_with('/')) {
    // A path needs room for its closing NUL, hence >= here where the abstract name has >. The NUL
    // comes from the zeroed address and is the + 1 in the length.
    if (name.size() >= sizeof address.sun_path) return notifier;
    std::memcpy(address.sun_path, name.data(), name.size());
    notifier.address_length_ = static_cast<socklen_t>(path_offset + name.size() + 1);
  } else {
    return notifier;
  }
  notifier.socket_ = client::Socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return notifier;
}

void ServiceNotifier::ready(std::uint16_t port, std::uint64_t open_connections) {
  if (!active()) return;
  port_ = port;
  last_status_ = clock_();
  Message message;
  message.text("READY=1\nSTATUS=Listening on UDP port ")
      .number(port)
      .text("; server connections open: ")
      .number(open_connections);
  send(message.view(), 0);
}

void ServiceNotifier::on_datagram(DatagramOutcome outcome) {
  if (!active()) return;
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
  const auto now = clock_();
  if (now - last_status_ < status_interval) return;
  last_status_ = now;
  Message message;
  message.text("STATUS=Listening on UDP port ")
      .number(port_)
      .text("; datagrams relayed: ")
      .number(relayed_)
      .text(", refused by the server: ")
      .number(refused_)
      .text(", dropped as not UTF-8: ")
      .number(not_utf8_);
  // A full queue at the service manager costs this status, never the datagram's time.
  send(message.view(), MSG_DONTWAIT);
}

void ServiceNotifier::stopping(std::string_view reason) {
  if (!active()) return;
  Message message;
  message.text("STOPPING=1\nSTATUS=Stopping after a failure: ").one_line(reason);
  send(message.view(), 0);
}

void ServiceNotifier::send(std::string_view message, int flags) const {
  // MSG_NOSIGNAL: a vanished service manager must not raise SIGPIPE, whatever its disposition.
  [[maybe_unused]] const ssize_t sent =
      ::sendto(socket_.fd(), message.data(), message.size(), MSG_NOSIGNAL | flags,
               reinterpret_cast<const sockaddr*>(&address_), address_length_);
}

}  // namespace quillpost
