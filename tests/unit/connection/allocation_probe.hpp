// The largest single allocation made since the last reset, for checking that a size read
// from the network is not reserved before the bytes behind it have arrived. Counted by
// replacing the global allocation functions of this test program.
#pragma once

#include <cstddef>

namespace quillpost::test {

void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace quillpost::test
