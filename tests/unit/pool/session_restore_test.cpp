/*
 * Runs a table of optional role names through set_role_statement and compares the whole statement
 * text, so a changed space or quote fails too.
 */
#include "client/pool/session_restore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillpost::client {
namespace {

// The role comes from the server; whatever it holds, it stays one quoted name.
TEST(SessionRestore, SetRoleQuotesTheRoleAsOneName) {
  struct Case {
    const char* name;
    // An absent role and an empty name differ: std::nullopt gives the bare keyword NONE, while an
    // empty string, like the name NONE itself, is still put in backticks.
    std::optional<std::string> role;
    std::string statement;
  };
  const Case cases[] = {
      {"no role", std::nullopt, "SET ROLE NONE"},
      {"a plain name", "app_writer", "SET ROLE `app_writer`"},
      {"a name with a quote", "a`b", "SET ROLE `a``b`"},
      {"a name that ends the quote", "x`; SET ROLE admin; -- ",
       "SET ROLE `x``; SET ROLE admin; -- `"},
      {"a name with spaces and quotes", "my 'role\"", "SET ROLE `my 'role\"`"},
      {"the name NONE", "NONE", "SET ROLE `NONE`"},
      {"an empty name", "", "SET ROLE ``"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_role_statement(c.role), c.statement);
  }
}

}  // namespace
}  // namespace quillpost::client
