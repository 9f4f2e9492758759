// The service manager's end of the readiness protocol, for tests: a Unix datagram socket that
// a relay (or a notifier) is pointed at through NOTIFY_SOCKET, and the messages it received.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillpost::test {

class NotifyReceiver {
 public:
  enum class Kind { Path, Abstract };

  // A socket of a name no other receiver uses: a path in a fresh temporary folder, or an
  // abstract name. Throws std::runtime_error when it cannot be bound.
  explicit NotifyReceiver(Kind kind);
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  ~NotifyReceiver();

  // What NOTIFY_SOCKET must hold: the path, or "@" and the abstract name.
  const std::string& name() const { return name_; }
  // "NOTIFY_SOCKET=" and the name, for a child's environment.
  std::string environment_entry() const { return "NOTIFY_SOCKET=" + name_; }

  // The next message, waiting at most `limit` for it.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  // The messages already queued, without waiting.
  std::vector<std::string> queued();

 private:
  int fd_ = -1;
  std::string name_;
  std::string folder_;  // the temporary folder of a path socket
};

}  // namespace quillpost::test
