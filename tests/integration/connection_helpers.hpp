// Opening connections to the private MariaDB server and reading single values back, for
// the access layer's integration tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/options/connection_options.hpp"
#include "client/packet/server_connection.hpp"
#include "client/query/query_reply.hpp"

namespace quillpost::test {

// ServerConnection::open for a connection string.
inline client::Result<client::ServerConnection> open_connection(std::string_view url) {
  auto options = client::ConnectionOptions::parse(url);
  if (!options) return client::fail(std::move(options.error()));
  return client::ServerConnection::open(*options);
}

// "" for a success, else the error's text.
template <typename T>
std::string error_text(const client::Result<T>& result) {
  return result ? std::string() : result.error().text();
}

// The first column of the first row of a statement's reply, or an error's text in angle
// brackets; the rest of the reply is drained.
inline std::string scalar(client::ServerConnection& connection, std::string_view sql) {
  auto bracketed = [](std::string text) {
    std::string out = "<";
    out += text;
    out += '>';
    return out;
  };
  auto reply = connection.query(sql);
  if (!reply) return bracketed(reply.error().text());
  auto row = reply->next_row();
  if (!row) return bracketed(row.error().text());
  if (!*row || (*row)->empty()) return "<no row>";
  const auto& value = (**row)[0];
  return value ? std::string(client::as_text(*value)) : "<NULL>";
}

}  // namespace quillpost::test
