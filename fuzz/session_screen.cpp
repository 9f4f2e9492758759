// The statement screen on arbitrary bytes. Invariants: the answer is a set of known parts, and
// a CALL in front of any text asks for everything a CALL may have changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/query/session_screen.hpp"

using namespace quillpost::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ResetDepth depth = reset_depth_for(text);
  constexpr auto all = ResetDepth::Database | ResetDepth::Role | ResetDepth::DefaultRole;
  if (!includes(all, depth)) {
    std::fprintf(stderr, "unknown parts %u\n", static_cast<unsigned>(depth));
    std::abort();
  }
  const std::string called = "CALL p();" + std::string(text);
  if (!includes(reset_depth_for(called), ResetDepth::Database | ResetDepth::Role)) {
    std::fprintf(stderr, "a leading CALL was not counted\n");
    std::abort();
  }
  return 0;
}
