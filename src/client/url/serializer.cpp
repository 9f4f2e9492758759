#include "client/url/serializer.hpp"

#include "client/url/host.hpp"

namespace quillpost::client::url {

std::string serialize_path(const Url& url) {
  // "If url has an opaque path, then return url's path."
  if (const auto* opaque = std::get_if<OpaquePath>(&url.path)) return opaque->text;
  // "For each segment of url's path: append U+002F (/) followed by segment to output."
  std::string out;
  for (const auto& segment : std::get<Segments>(url.path)) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (url.includes_credentials()) {
      out += url.username;
      if (!url.password.empty()) {
        out.push_back(':');
        out += url.password;
      }
      out.push_back('@');
    }
    out += serialize_host(*url.host);
    if (url.port) {
      out.push_back(':');
      out += std::to_string(*url.port);
    }
  }
  // "If url's host is null, url does not have an opaque path, url's path's size is greater
  // than 1, and url's path[0] is the empty string, then append U+002F (/) followed by
  // U+002E (.) to output." Without it "web+demo:/.//not-a-host/" would read back with a
  // host.
  if (!url.host && !url.has_opaque_path()) {
    const auto& segments = std::get<Segments>(url.path);
    if (segments.size() > 1 && segments[0].empty()) out += "/.";
  }
  out += serialize_path(url);
  if (url.query) {
    out.push_back('?');
    out += *url.query;
  }
  if (url.fragment) {
    out.push_back('#');
    out += *url.fragment;
  }
  return out;
}

Components components(const Url& url) {
  Components c;
  c.href = serialize(url);
  c.protocol = url.scheme + ":";
  c.username = url.username;
  c.password = url.password;
  if (url.host) {
    c.hostname = serialize_host(*url.host);
    c.host = c.hostname;
    if (url.port) {
      c.port = std::to_string(*url.port);
      c.host.push_back(':');
      c.host += c.port;
    }
  }
  c.pathname = serialize_path(url);
  if (url.query && !url.query->empty()) c.search = "?" + *url.query;
  if (url.fragment && !url.fragment->empty()) c.hash = "#" + *url.fragment;
  return c;
}

}  // namespace quillpost::client::url
