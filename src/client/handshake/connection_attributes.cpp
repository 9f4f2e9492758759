/*
 * Builds the block of key and value pairs that describes this client to the server. The client
 * name, version, system and processor are fixed at compile time, while the process id and program
 * name are filled in on each call.
 */
#include "client/handshake/connection_attributes.hpp"

#include <unistd.h>

#include <string>

#include "client/common/utf8.hpp"

namespace quillpost::client {

namespace {

constexpr std::string_view client_name = "quillpost-mysql";
constexpr std::string_view client_version = QUILLPOST_VERSION;

#if defined(__linux__)
constexpr std::string_view target_os = "linux";
#else
#error "quillpost is built for Linux only"
#endif

#if defined(__x86_64__)
constexpr std::string_view target_arch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view target_arch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view target_arch = "x86";
#else
#error "unknown processor architecture"
#endif

// Each string carries its own length in front: "_os" with "linux" becomes 03 "_os" 05 "linux", ten
// bytes in all.
void append_attribute(Bytes& out, std::string_view key, std::string_view value) {
  append_lenenc_bytes(out, as_bytes(key));
  append_lenenc_bytes(out, as_bytes(value));
}

}  // namespace

Bytes encode_connection_attributes(std::string_view program_name) {
  Bytes attributes;
  append_attribute(attributes, "_client_name", client_name);
  append_attribute(attributes, "_client_version", client_version);
  append_attribute(attributes, "_os", target_os);
  append_attribute(attributes, "_pid", std::to_string(::getpid()));
  append_attribute(attributes, "_platform", target_arch);
  append_attribute(attributes, "program_name", utf8_lossy(program_name));

  // The total length goes in front and its encoding grows with the value, so the pairs are
  // collected first and then wrapped as a whole.
  Bytes out;
  append_lenenc_bytes(out, attributes);
  return out;
}

}  // namespace quillpost::client
