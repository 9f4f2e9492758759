// The URL serializer, and the component getters of the URL API that tests compare against.
#pragma once

#include <string>

#include "client/url/url_record.hpp"

namespace quillpost::client::url {

// The "URL serializer" (href), fragment included.
std::string serialize(const Url& url);

// The "URL path serializer".
std::string serialize_path(const Url& url);

// Getters of the URL API: "protocol" is the scheme and ":", "host" includes the port,
// "hostname" does not; "search" and "hash" are empty for an absent or empty component and
// carry "?" or "#" otherwise.
struct Components {
  std::string href;
  std::string protocol;
  std::string username;
  std::string password;
  std::string host;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};

Components components(const Url& url);

}  // namespace quillpost::client::url
