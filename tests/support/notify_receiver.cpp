/*
 * Binds a Unix datagram socket under a fresh name and hands out what arrives, one string per
 * datagram. The constructor picks the name and the address length that goes with it, next() polls
 * before it receives, and queued() repeats next() with a zero wait until nothing is left. The
 * destructor closes the socket and removes the folder if one was made.
 */
#include "support/notify_receiver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quillpost::test {

namespace {

std::atomic<int> receivers_made{0};

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

NotifyReceiver::NotifyReceiver(Kind kind) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (kind == Kind::Path) {
    std::string folder = (std::filesystem::temp_directory_path() / "qp-notify-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) fail_with_errno("mkdtemp");
    folder_ = folder;
    name_ = folder_ + "/notify";
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // A path address counts its terminating zero byte, which the zeroed struct already holds.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
  } else {
    const std::string abstract = "quillpost-test-notify-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(++receivers_made);
    name_ = "@" + abstract;
    std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
    // An abstract name starts with a zero byte and ends where the length says, so a counted
    // trailing zero would become part of the name.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail_with_errno("socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // close() may overwrite errno, and the message must name the bind error.
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail_with_errno("binding " + name_);
  }
}

NotifyReceiver::~NotifyReceiver() {
  ::close(fd_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::optional<std::string> NotifyReceiver::next(std::chrono::milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) fail_with_errno("poll");
  if (polled == 0) return std::nullopt;
  char buffer[8192];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got < 0) fail_with_errno("recv");
  // An empty datagram gives an empty string; nullopt is kept for a wait that ran out.
  return std::string(buffer, static_cast<std::size_t>(got));
}

std::vector<std::string> NotifyReceiver::queued() {
  std::vector<std::string> messages;
  while (auto message = next(std::chrono::milliseconds(0))) messages.push_back(std::move(*message));
  return messages;
}

}  // namespace quillpost::test
