// Text rows. The first byte is the column count; a parsed row, written back with minimal
// lengths, must parse to the same values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "client/query/column_definition.hpp"

using namespace quillpost::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t columns = data[0];
  const ByteView packet(data + 1, size - 1);
  std::vector<std::optional<ByteView>> row;
  if (!parse_text_row(packet, columns, row)) {
    if (!row.empty()) std::abort();
    return 0;
  }
  if (row.size() != columns) std::abort();
  if (columns == 0) return 0;  // nothing to write back: an empty packet is refused

  Bytes written;
  for (const auto& value : row) {
    if (!value) {
      written.push_back(0xFB);
      continue;
    }
    if (value->data() < packet.data() ||
        value->data() + value->size() > packet.data() + packet.size())
      std::abort();
    append_lenenc_bytes(written, *value);
  }
  if (written.size() > packet.size()) std::abort();
  std::vector<std::optional<ByteView>> again;
  if (!parse_text_row(written, columns, again) || again.size() != row.size()) std::abort();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i].has_value() != again[i].has_value()) std::abort();
    if (row[i] && !std::equal(row[i]->begin(), row[i]->end(), again[i]->begin(), again[i]->end()))
      std::abort();
  }
  return 0;
}
