// Reading the URL conformance data files.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace quillpost::testing {

using Json = nlohmann::json;

// The web-platform-tests files, kept verbatim with their licence and origin in data/wpt/.
inline std::string upstream_data_path(const std::string& file) {
  return std::string(QUILLPOST_SOURCE_DIR) + "/tests/unit/url/data/wpt/" + file;
}

// Our own cases, in the same format.
inline std::string own_data_path(const std::string& file) {
  return std::string(QUILLPOST_SOURCE_DIR) + "/tests/unit/url/data/" + file;
}

// The code unit of the "\uXXXX" escape whose backslash is at `at`, if there is one.
inline std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  const char* end = text.data() + at + 6;
  auto [stop, error] = std::from_chars(text.data() + at + 2, end, unit, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return unit;
}

// The JSON reader refuses an escaped surrogate without its partner ("a\ud900z"), which
// IdnaTestV2.json has on purpose. A browser turns such a JavaScript string into U+FFFD before
// the URL parser sees it, so the escape is rewritten to U+FFFD before reading.
inline std::string lone_surrogates_replaced(std::string_view text) {
  auto in_range = [](std::optional<unsigned> unit, unsigned low, unsigned high) {
    return unit && *unit >= low && *unit <= high;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const auto unit = escaped_unit(text, i);
    if (!unit) {  // another escape: copied with the character it escapes
      out += text.substr(i, 2);
      i += 2;
    } else if (in_range(unit, 0xD800, 0xDBFF) &&
               in_range(escaped_unit(text, i + 6), 0xDC00, 0xDFFF)) {
      out += text.substr(i, 12);
      i += 12;
    } else {
      out += in_range(unit, 0xD800, 0xDFFF) ? std::string_view("\\uFFFD") : text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

// The whole file as one JSON array, or nullopt with `error` set.
inline std::optional<Json> load_array(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  Json document =
      Json::parse(lone_surrogates_replaced(text.str()), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_array()) {
    error = path + ": " + (document.is_discarded() ? "not valid JSON" : "not an array");
    return std::nullopt;
  }
  return document;
}

// An entry this code is known to get wrong, with the reason it cannot pass.
struct KnownDeviation {
  std::string_view input;
  std::string_view reason;
};

inline bool is_known_deviation(std::span<const KnownDeviation> deviations, std::string_view input) {
  return std::ranges::any_of(deviations, [&](const auto& d) { return d.input == input; });
}

// A string member, or the empty string.
inline std::string member(const Json& entry, std::string_view key) {
  const auto value = entry.find(std::string(key));
  return value != entry.end() && value->is_string() ? value->get<std::string>() : std::string();
}

// A member that is there and not null.
inline bool has_value(const Json& entry, std::string_view key) {
  const auto value = entry.find(std::string(key));
  return value != entry.end() && !value->is_null();
}

}  // namespace quillpost::testing
