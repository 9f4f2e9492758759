#include "client/url/form_urlencoded.hpp"

#include "client/common/utf8.hpp"
#include "client/url/percent_encoding.hpp"

namespace quillpost::client::url {

namespace {

// "Replace any 0x2B (+) in name and value with 0x20 (SP)", then "UTF-8 decode without BOM
// on the percent-decoding".
std::string decode(std::string_view bytes) {
  std::string spaced(bytes);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return utf8_lossy(percent_decode(spaced));
}

}  // namespace

std::vector<NameValue> parse_form_urlencoded(std::string_view input) {
  std::vector<NameValue> output;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view bytes = input.substr(start, end - start);
    start = end + 1;
    // "If bytes is the empty byte sequence, then continue."
    if (bytes.empty()) continue;
    // "If bytes contains a 0x3D (=), then let name be the bytes from the start of bytes up
    // to but excluding its first 0x3D (=), and let value be the bytes, if any, after the
    // first 0x3D (=) up to the end of bytes." Otherwise the value is empty.
    const std::size_t equals = bytes.find('=');
    const std::string_view name = bytes.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : bytes.substr(equals + 1);
    output.emplace_back(decode(name), decode(value));
  }
  return output;
}

}  // namespace quillpost::client::url
