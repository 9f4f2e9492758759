// ERR packets under both settings of the progress-report capability.
#include <cstdint>
#include <cstdlib>

#include "client/common/capability_flags.hpp"
#include "client/error/err_packet.hpp"

using namespace quillpost::client;

// Parses each input twice, without and with the progress flag, and checks that every outcome,
// error or packet, can be turned into text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView packet(data, size);
  for (std::uint32_t capabilities : {0u, CLIENT_PROGRESS_OBSOLETE}) {
    auto parsed = parse_err_packet(packet, capabilities);
    if (!parsed) {
      if (ClientError(parsed.error()).text().empty()) std::abort();
      continue;
    }
    // Success without an error value is allowed only when the progress flag is set.
    if (!parsed->has_value()) {
      if (!(capabilities & CLIENT_PROGRESS_OBSOLETE)) std::abort();
      continue;
    }
    const MySqlError& error = **parsed;
    const std::string text = ClientError(error).text();
    // Searching backwards from position 0 makes rfind a prefix test.
    if (text.rfind("MySqlError { ERROR " + std::to_string(error.code) + " (", 0) != 0) std::abort();
  }
  return 0;
}
