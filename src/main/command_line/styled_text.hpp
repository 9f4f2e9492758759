// Command-line output assembled from styled pieces, written with or without colour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillpost {

enum class TextStyle {
  Plain,    // no attributes (also value names such as <PORT>)
  Header,   // bold, underlined: "Options:"
  Usage,    // bold, underlined: "Usage:"
  Error,    // bold, red: "error:"
  Literal,  // bold: option names, the program name, "--help" in the closing hint
  Valid,    // green: "tip:", a suggested option, a missing option
  Invalid,  // yellow: an offending argument or value
};

class StyledText {
 public:
  StyledText& plain(std::string_view text) { return add(TextStyle::Plain, text); }
  StyledText& add(TextStyle style, std::string_view text);
  StyledText& append(const StyledText& other);

  // Each styled piece is framed by one SGR sequence per attribute (effects before colour) and
  // a reset; plain pieces get no sequences at all.
  std::string with_colour() const;
  // The same text with every terminal escape sequence removed, including any that the user
  // typed into an argument that an error message echoes.
  std::string without_colour() const;
  std::string render(bool colour) const { return colour ? with_colour() : without_colour(); }

 private:
  struct Piece {
    TextStyle style;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

}  // namespace quillpost
