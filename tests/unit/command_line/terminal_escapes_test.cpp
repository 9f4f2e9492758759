/*
 * Runs a table of byte strings through strip_terminal_escapes and compares the whole result, so
 * each row fixes both what disappears and which bytes around it must survive. A failing row is
 * reported under its trace name and the rows after it still run, because the comparison does not
 * abort the test.
 */
#include "main/command_line/terminal_escapes.hpp"

#include <gtest/gtest.h>

namespace quillpost {
namespace {

TEST(TerminalEscapes, RemovesSequencesAndControls) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Literals are split after a hex escape when the next character is itself a hex digit: unsplit,
  // \x1bcb would be read as one escape. The C0 row gives its length, 7, because it holds a NUL
  // that would otherwise end it.
  const Case cases[] = {
      {"plain text", "port 8080", "port 8080"},
      {"kept whitespace", "a\tb\nc\fd\re", "a\tb\nc\fd\re"},
      {"multi-byte text", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"SGR", "\x1b[1m\x1b[31merror:\x1b[0m x", "error: x"},
      {"CSI with intermediates", "a\x1b[?25hb\x1b[1 qc", "abc"},
      {"OSC ended by BEL", "a\x1b]0;title\x07z", "az"},
      {"OSC ended by ST", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\z", "alinkz"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\z", "az"},
      {"APC without end", "a\x1b_hidden", "a"},
      {"two-byte escape",
       "a\x1b"
       "cb\x1b(Bc",
       "abc"},
      {"lone ESC at the end", "abc\x1b", "abc"},
      {"8-bit CSI",
       "a\xC2\x9B"
       "31mb",
       "ab"},
      {"8-bit OSC ended by 8-bit ST",
       "a\xC2\x9Dtitle\xC2\x9C"
       "b",
       "ab"},
      {"other C1 control",
       "a\xC2\x85"
       "b",
       "ab"},
      {"C0 controls",
       std::string("a\x00\x07\x08\x0b\x7f"
                   "b",
                   7),
       "ab"},
      {"cancel ends a sequence",
       "a\x1b[12\x18"
       "b",
       "ab"},
      {"whitespace inside CSI", "a\x1b[1\nmb", "a\nb"},
      {"non-ASCII abandons CSI",
       "a\x1b[\xC3\xA9"
       "b",
       "a\xC3\xA9"
       "b"},
      {"non-ASCII inside OSC", "a\x1b]0;\xC3\xA9\x07z", "az"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_terminal_escapes(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quillpost
