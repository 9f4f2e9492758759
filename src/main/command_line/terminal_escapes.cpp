#include "main/command_line/terminal_escapes.hpp"

#include <cstdint>

namespace quillpost {

namespace {

constexpr std::uint8_t escape = 0x1B;
constexpr std::uint8_t bell = 0x07;
constexpr std::uint8_t cancel = 0x18;
constexpr std::uint8_t substitute = 0x1A;
constexpr std::uint8_t del = 0x7F;

// C1 controls arrive as the two-byte UTF-8 forms of U+0080 to U+009F.
constexpr std::uint8_t c1_lead = 0xC2;
constexpr std::uint8_t c1_dcs = 0x90;
constexpr std::uint8_t c1_sos = 0x98;
constexpr std::uint8_t c1_csi = 0x9B;
constexpr std::uint8_t c1_st = 0x9C;
constexpr std::uint8_t c1_osc = 0x9D;
constexpr std::uint8_t c1_pm = 0x9E;
constexpr std::uint8_t c1_apc = 0x9F;

enum class State {
  Ground,
  Escape,              // after ESC
  EscapeIntermediate,  // ESC followed by intermediate bytes
  Csi,                 // control sequence: parameters and intermediates until a final byte
  Osc,                 // operating system command: until BEL or ST
  String,              // DCS, SOS, PM, APC: until ST
};

bool is_kept_whitespace(std::uint8_t byte) {
  return byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

bool is_c1_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]) == c1_lead && at + 1 < text.size() &&
         static_cast<std::uint8_t>(text[at + 1]) >= 0x80 &&
         static_cast<std::uint8_t>(text[at + 1]) <= 0x9F;
}

State state_after_c1(std::uint8_t code) {
  switch (code) {
    case c1_csi:
      return State::Csi;
    case c1_osc:
      return State::Osc;
    case c1_dcs:
    case c1_sos:
    case c1_pm:
    case c1_apc:
      return State::String;
    case c1_st:
      return State::Ground;  // ends a string, or does nothing
    default:
      return State::Ground;  // the other C1 controls are executed and dropped
  }
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  State state = State::Ground;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[at]);

    // Transitions a terminal makes from any state.
    if (is_c1_at(text, at)) {
      state = state_after_c1(static_cast<std::uint8_t>(text[at + 1]));
      at += 2;
      continue;
    }
    if (byte == cancel || byte == substitute) {
      state = State::Ground;
      ++at;
      continue;
    }
    if (byte == escape) {
      state = State::Escape;
      ++at;
      continue;
    }

    switch (state) {
      case State::Ground:
        if (byte >= 0x20 ? byte != del : is_kept_whitespace(byte)) out.push_back(text[at]);
        ++at;
        break;

      case State::Osc:
        if (byte == bell) state = State::Ground;
        ++at;
        break;

      case State::String:
        ++at;
        break;

      case State::Escape:
      case State::EscapeIntermediate:
      case State::Csi:
        if (byte < 0x20) {
          // Controls inside a sequence are executed by the terminal without ending it.
          if (is_kept_whitespace(byte)) out.push_back(text[at]);
          ++at;
          break;
        }
        if (byte >= 0x80) {
          // Not part of any sequence: the sequence is abandoned and the character kept.
          state = State::Ground;
          break;
        }
        ++at;
        if (byte == del) break;
        if (state == State::Escape) {
          if (byte == '[') {
            state = State::Csi;
          } else if (byte == ']') {
            state = State::Osc;
          } else if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
            state = State::String;
          } else if (byte <= 0x2F) {
            state = State::EscapeIntermediate;
          } else {
            state = State::Ground;
          }
        } else if (state == State::EscapeIntermediate) {
          if (byte >= 0x30) state = State::Ground;
        } else if (byte >= 0x40) {
          state = State::Ground;  // the final byte of a control sequence
        }
        break;
    }
  }
  return out;
}

}  // namespace quillpost
