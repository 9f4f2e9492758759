// Column definitions and column counts; a parsed definition is written back and must parse
// to the same fields.
#include <cstdint>
#include <cstdlib>

#include "client/query/column_definition.hpp"

using namespace quillpost::client;

namespace {

// Checks the parser by round trip: an accepted packet is rebuilt from its parsed fields, parsed
// again, and the two records are compared. The rebuilt bytes are not compared with the input, so
// only the fields have to survive.
Bytes serialize(const ColumnDefinition& column) {
  Bytes out;
  for (const std::string* text : {&column.catalog, &column.schema, &column.table, &column.org_table,
                                  &column.name, &column.org_name})
    append_lenenc_bytes(out, as_bytes(*text));
  // Length of the fixed part that follows: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes.
  out.push_back(0x0C);
  append_le(out, column.character_set, 2);
  append_le(out, column.column_length, 4);
  out.push_back(column.type);
  append_le(out, column.flags, 2);
  out.push_back(column.decimals);
  // Two filler bytes; the record has no field for them.
  append_le(out, 0, 2);
  return out;
}

bool same(const ColumnDefinition& a, const ColumnDefinition& b) {
  return a.catalog == b.catalog && a.schema == b.schema && a.table == b.table &&
         a.org_table == b.org_table && a.name == b.name && a.org_name == b.org_name &&
         a.character_set == b.character_set && a.column_length == b.column_length &&
         a.type == b.type && a.flags == b.flags && a.decimals == b.decimals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView packet(data, size);
  (void)parse_column_count(packet);

  ColumnDefinition column;
  if (!parse_column_definition(packet, column)) return 0;
  if (column.catalog != "def") std::abort();
  ColumnDefinition again;
  // same() runs only once the second parse has succeeded, so it never compares a half-filled
  // record.
  if (!parse_column_definition(serialize(column), again) || !same(column, again)) std::abort();
  return 0;
}
