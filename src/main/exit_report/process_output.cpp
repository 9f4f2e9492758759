/*
 * Writes lists of text pieces to a descriptor without joining them in memory. The stream-level
 * function picks the descriptor and the prefix, the piece-level one cuts the text into lines where
 * a prefix is wanted, and a gatherer collects pointers to the parts and hands them to writev in
 * batches. The first failed batch ends the write with its errno.
 */
#include "main/exit_report/process_output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "main/exit_report/journal_stream.hpp"

namespace quillpost {

namespace {

// Pieces gathered for one writev(); a text with many lines is written in several.
constexpr int pieces_per_write = 64;

// Holds pointers into the callers' texts, not copies, so those must stay alive until flush()
// returns. Nothing flushes on destruction: the last batch goes out only through an explicit
// flush().
class GatheredWrite {
 public:
  explicit GatheredWrite(int fd) : fd_(fd) {}

  std::expected<void, int> add(std::string_view piece) {
    if (piece.empty()) return {};
    // The array is full, so it is written out before its first slot is used again.
    if (count_ == pieces_per_write) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    pieces_[count_++] = {const_cast<char*>(piece.data()), piece.size()};
    return {};
  }

  std::expected<void, int> flush() {
    iovec* next = pieces_;
    int count = count_;
    count_ = 0;
    while (count > 0) {
      const ssize_t written = ::writev(fd_, next, count);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      auto left = static_cast<std::size_t>(written);
      // Steps over the pieces that went out whole, then trims the one cut short. With pieces of 3
      // and 5 bytes and 4 written, the first is passed, 1 is left over, and the next writev starts
      // at the second byte of the second piece.
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
    return {};
  }

 private:
  int fd_;
  iovec pieces_[pieces_per_write];
  int count_ = 0;
};

bool ends_line(char c) {
  return c == '\n' || c == '\0';
}

}  // namespace

std::string_view stream_name(OutputStream stream) {
  return stream == OutputStream::Stdout ? "stdout" : "stderr";
}

std::string_view priority_prefix(LogPriority priority) {
  switch (priority) {
    case LogPriority::Error:
      return "<3>";
    case LogPriority::Warning:
      return "<4>";
    case LogPriority::Info:
      break;
  }
  return "<6>";
}

std::expected<void, int> write_pieces(int fd, std::span<const std::string_view> pieces,
                                      std::string_view line_prefix) {
  GatheredWrite write(fd);
  // Kept across pieces, so a line made of several gets one prefix: "a\nb" and "\n" with "<4>" come
  // out as "<4>a\n<4>b\n".
  bool line_start = true;
  for (std::string_view piece : pieces) {
    if (line_prefix.empty()) {
      if (auto added = write.add(piece); !added) return added;
      continue;
    }
    while (!piece.empty()) {
      const auto end = std::find_if(piece.begin(), piece.end(), ends_line);
      const std::size_t length =
          end == piece.end() ? piece.size() : static_cast<std::size_t>(end - piece.begin()) + 1;
      if (line_start) {
        if (auto added = write.add(line_prefix); !added) return added;
      }
      if (auto added = write.add(piece.substr(0, length)); !added) return added;
      line_start = end != piece.end();
      piece.remove_prefix(length);
    }
  }
  return write.flush();
}

std::expected<void, OutputFailure> write_to_stream(OutputStream stream, LogPriority priority,
                                                   std::initializer_list<std::string_view> pieces) {
  const int fd = stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  const std::string_view prefix = goes_to_journal(stream) ? priority_prefix(priority) : "";
  auto written = write_pieces(fd, std::span(pieces.begin(), pieces.size()), prefix);
  if (!written) return std::unexpected(OutputFailure{stream, written.error()});
  return {};
}

}  // namespace quillpost
