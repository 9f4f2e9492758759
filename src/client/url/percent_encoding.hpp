// Percent-encode sets, percent-encoding and percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace quillpost::client::url {

// Each set is the set it names plus the characters listed; Fragment and Query both build
// on C0Control.
enum class EncodeSet {
  C0Control,       // C0 controls and everything above U+007E
  Fragment,        // C0Control and space " < > `
  Query,           // C0Control and space " # < >
  SpecialQuery,    // Query and '
  Path,            // Query and ? ^ ` { }
  Userinfo,        // Path and / : ; = @ [ \ ] |
  Component,       // Userinfo and $ % & + ,
  FormUrlencoded,  // Component and ! ' ( ) ~
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the byte, or "%XX" (upper-case hex) when the set contains it. Multi-byte UTF-8
// sequences are encoded byte by byte, which is the standard's "UTF-8 percent-encode".
void percent_encode_byte(std::string& out, char byte, EncodeSet set);

std::string percent_encode(std::string_view input, EncodeSet set);

// "Percent-decode": every "%" followed by two hex digits becomes that byte; any other "%"
// stays. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace quillpost::client::url
