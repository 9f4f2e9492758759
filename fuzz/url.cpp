// The basic URL parser on arbitrary bytes. Invariant: a parsed URL serialises to an href that
// parses again to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/url/form_urlencoded.hpp"
#include "client/url/parser.hpp"
#include "client/url/serializer.hpp"

using namespace quillpost::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = url::parse(input);
  if (!parsed) return 0;

  const std::string href = url::serialize(*parsed);
  auto again = url::parse(href);
  if (!again) {
    std::fprintf(stderr, "href %s does not parse again: %s\n", href.c_str(),
                 std::string(url::reason(again.error())).c_str());
    std::abort();
  }
  if (url::serialize(*again) != href) {
    std::fprintf(stderr, "href %s parses again as %s\n", href.c_str(),
                 url::serialize(*again).c_str());
    std::abort();
  }
  if (parsed->query) url::parse_form_urlencoded(*parsed->query);
  return 0;
}
