// The similarity measure behind "a similar argument exists" suggestions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quillpost {

// A Jaro-style similarity of two UTF-8 texts, compared by code point: 1 for equal texts, 0
// for texts with nothing in common. Invalid UTF-8 bytes count as one U+FFFD each.
double similarity(std::string_view a, std::string_view b);

// A suggestion needs a similarity strictly above this.
inline constexpr double suggestion_threshold = 0.7;

// The candidate most similar to `typed` above the threshold; among equal best values the later
// candidate wins.
std::optional<std::string_view> most_similar(std::string_view typed,
                                             std::span<const std::string_view> candidates);

}  // namespace quillpost
