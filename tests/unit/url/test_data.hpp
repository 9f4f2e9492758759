// Reading the URL conformance data files.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "json.hpp"

namespace quillpost::testing {

// The web-platform-tests files, kept verbatim with their licence and origin in data/wpt/.
inline std::string upstream_data_path(const std::string& file) {
  return std::string(QUILLPOST_SOURCE_DIR) + "/tests/unit/url/data/wpt/" + file;
}

// Our own cases, in the same format.
inline std::string own_data_path(const std::string& file) {
  return std::string(QUILLPOST_SOURCE_DIR) + "/tests/unit/url/data/" + file;
}

// The whole file as one JSON array, or nullopt with `error` set.
inline std::optional<json::Array> load_array(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  json::Reader reader(content);
  auto document = reader.document();
  if (!document || document->array() == nullptr) {
    error = path + ": " + (reader.error().empty() ? "not an array" : reader.error());
    return std::nullopt;
  }
  return *document->array();
}

// A string member, or the empty string.
inline std::string member(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  return value != nullptr && value->string() != nullptr ? *value->string() : std::string();
}

}  // namespace quillpost::testing
