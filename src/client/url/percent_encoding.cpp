#include "client/url/percent_encoding.hpp"

#include "client/url/code_points.hpp"

namespace quillpost::client::url {

namespace {

// Only the characters a set adds over the set it builds on.
bool adds(EncodeSet set, char c) {
  std::string_view extra;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      extra = " \"<>`";
      break;
    case EncodeSet::Query:
      extra = " \"#<>";
      break;
    case EncodeSet::SpecialQuery:
      extra = "'";
      break;
    case EncodeSet::Path:
      extra = "?^`{}";
      break;
    case EncodeSet::Userinfo:
      extra = "/:;=@[\\]|";
      break;
    case EncodeSet::Component:
      extra = "$%&+,";
      break;
    case EncodeSet::FormUrlencoded:
      extra = "!'()~";
      break;
  }
  return extra.find(c) != std::string_view::npos;
}

// The set each one is built on; the fragment set and the query set both start from the
// C0 control set.
EncodeSet parent(EncodeSet set) {
  switch (set) {
    case EncodeSet::SpecialQuery:
      return EncodeSet::Query;
    case EncodeSet::Path:
      return EncodeSet::Query;
    case EncodeSet::Userinfo:
      return EncodeSet::Path;
    case EncodeSet::Component:
      return EncodeSet::Userinfo;
    case EncodeSet::FormUrlencoded:
      return EncodeSet::Component;
    default:
      return EncodeSet::C0Control;
  }
}

constexpr char upper_hex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  // "The C0 control percent-encode set are the C0 controls and all code points greater
  // than U+007E (~)."
  if (byte <= 0x1F || byte > 0x7E) return true;
  for (;;) {
    if (adds(set, static_cast<char>(byte))) return true;
    if (set == EncodeSet::C0Control) return false;
    set = parent(set);
  }
}

void percent_encode_byte(std::string& out, char byte, EncodeSet set) {
  const auto b = static_cast<unsigned char>(byte);
  if (!in_encode_set(b, set)) {
    out.push_back(byte);
    return;
  }
  out.push_back('%');
  out.push_back(upper_hex[b >> 4]);
  out.push_back(upper_hex[b & 0x0F]);
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) percent_encode_byte(out, c, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillpost::client::url
