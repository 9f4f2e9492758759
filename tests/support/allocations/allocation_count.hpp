// Counting heap allocations, for tests that show a path allocates nothing, or nothing larger
// than it should. The numbers come from replacing the global allocation functions, which only
// a test program that links the quillpost_allocation_count library does.
#pragma once

#include <cstddef>

namespace quillpost::test {

// Allocations made through operator new since the program started.
std::size_t allocation_count();

// The largest single allocation made since the last reset, for checking that a size read
// from the network is not reserved before the bytes behind it have arrived.
void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace quillpost::test
