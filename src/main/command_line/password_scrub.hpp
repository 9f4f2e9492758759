// Hiding the connection-string password from other users of the machine.
//
// The command line of a running process is readable by everyone (ps, /proc/PID/cmdline), and
// it holds the connection string. Once the string has been copied out, the password bytes in
// the process's own argument memory are overwritten.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "main/command_line/command_line.hpp"

namespace quillpost {

struct ByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// Where passwords sit in a connection string: the password of the user info (after the first
// ":" of the text before the authority's last "@") and the value of every query parameter whose
// percent-decoded name is exactly "password". Ranges are in order and do not overlap.
std::vector<ByteRange> password_ranges(std::string_view connection_string);

inline constexpr char password_mask = 'x';

// Replaces every password byte with 'x'; the length and every other byte stay as they are.
void mask_passwords(std::span<char> connection_string);

// Masks the passwords inside the process's own argument strings, where the command line put
// the connection string. Does nothing when the location does not fit the arguments.
void scrub_password_arguments(int argc, char** argv, const ValueLocation& connection_string_at);

}  // namespace quillpost
