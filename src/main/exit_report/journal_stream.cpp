/*
 * Decides whether a standard stream is the one JOURNAL_STREAM names, by comparing the device and
 * inode in that variable with what fstat reports for the descriptor. The answers for both streams
 * are worked out together at the first query and reused, so later redirections go unnoticed.
 */
#include "main/exit_report/journal_stream.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "main/environment_variable.hpp"

namespace quillpost {

namespace {

bool descriptor_goes_to_journal(int fd) {
  const char* variable = std::getenv("JOURNAL_STREAM");
  if (variable == nullptr) return false;
  struct stat status {};
  // A descriptor that can't be examined counts as not going to the journal, so its lines get no
  // prefix.
  if (::fstat(fd, &status) != 0) return false;
  return names_journal_stream(variable, status);
}

}  // namespace

bool names_journal_stream(std::optional<std::string_view> journal_stream,
                          const struct stat& status) {
  if (!journal_stream) return false;
  const std::size_t colon = journal_stream->find(':');
  if (colon == std::string_view::npos) return false;
  // "9:4711" is split into device 9 and inode 4711. Both must match: a child process can inherit
  // the variable while its output is redirected elsewhere.
  const auto device = whole_number<std::uint64_t>(journal_stream->substr(0, colon));
  const auto inode = whole_number<std::uint64_t>(journal_stream->substr(colon + 1));
  return device && inode && *device == static_cast<std::uint64_t>(status.st_dev) &&
         *inode == static_cast<std::uint64_t>(status.st_ino);
}

bool goes_to_journal(OutputStream stream) {
  static const bool stdout_journal = descriptor_goes_to_journal(STDOUT_FILENO);
  static const bool stderr_journal = descriptor_goes_to_journal(STDERR_FILENO);
  return stream == OutputStream::Stdout ? stdout_journal : stderr_journal;
}

}  // namespace quillpost
