/*
 * Collects text as a list of styled pieces and turns it into one string at the end. Styles stay
 * symbolic until then, so the same pieces can be rendered with SGR sequences or stripped of
 * escapes. Adding and appending return the object itself, which allows chained calls.
 */
#include "main/command_line/styled_text.hpp"

#include "main/command_line/terminal_escapes.hpp"

namespace quillpost {

namespace {

constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view underline = "\x1b[4m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

std::string start_sequences(TextStyle style) {
  switch (style) {
    case TextStyle::Plain:
      return "";
    case TextStyle::Header:
    case TextStyle::Usage:
      return std::string(bold) + std::string(underline);
    case TextStyle::Error:
      return std::string(bold) + std::string(red);
    case TextStyle::Literal:
      return std::string(bold);
    case TextStyle::Valid:
      return std::string(green);
    case TextStyle::Invalid:
      return std::string(yellow);
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "";
}

}  // namespace

StyledText& StyledText::add(TextStyle style, std::string_view text) {
  pieces_.push_back({style, std::string(text)});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  return *this;
}

std::string StyledText::with_colour() const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (piece.style == TextStyle::Plain) {
      out += piece.text;
      continue;
    }
    // Each piece sets its attributes afresh because the reset after the previous one cleared them.
    // An Error piece "error:" becomes ESC[1m ESC[31m error: ESC[0m, without the spaces.
    out += start_sequences(piece.style);
    out += piece.text;
    out += reset;
  }
  return out;
}

std::string StyledText::without_colour() const {
  // Piece by piece, so that an unfinished sequence in echoed text cannot swallow the fixed
  // text that follows it.
  std::string out;
  for (const Piece& piece : pieces_) out += strip_terminal_escapes(piece.text);
  return out;
}

}  // namespace quillpost
