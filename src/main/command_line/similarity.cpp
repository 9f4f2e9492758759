/*
 * Scores how alike two texts are and picks the best-scoring candidate for a typed word. Both texts
 * are first decoded to code points, so a multi-byte character counts as one unit. Characters then
 * pair up greedily within a limited distance, and the score averages the matched share of each
 * text and the share of matches found in order.
 */
#include "main/command_line/similarity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "client/common/utf8.hpp"

namespace quillpost {

namespace {

// Decodes text that is valid UTF-8 (utf8_lossy output) into code points.
std::vector<char32_t> code_points(std::string_view text) {
  const std::string valid = client::utf8_lossy(text);
  std::vector<char32_t> out;
  out.reserve(valid.size());
  std::size_t at = 0;
  while (at < valid.size()) {
    const auto lead = static_cast<unsigned char>(valid[at]);
    // The lead byte alone gives the width, and the continuation bytes are read without a bounds
    // check, which relies on utf8_lossy having run. For E2 82 AC the width is 3, the lead
    // contributes 2, and the result is U+20AC.
    std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = width == 1 ? lead : lead & (0x7F >> width);
    for (std::size_t i = 1; i < width; ++i) {
      value = (value << 6) | (static_cast<unsigned char>(valid[at + i]) & 0x3F);
    }
    out.push_back(value);
    at += width;
  }
  return out;
}

}  // namespace

double similarity(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Must come before the reach is computed: with two lengths of 1, 1 / 2 - 1 would wrap around.
  if (a.size() == 1 && b.size() == 1) return a[0] == b[0] ? 1.0 : 0.0;

  const std::size_t reach = std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> used(b.size(), false);
  double matches = 0.0;
  double transpositions = 0.0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > reach ? i - reach : 0;
    const std::size_t high = std::min(b.size() - 1, i + reach);
    for (std::size_t j = low; j <= high; ++j) {
      if (used[j] || a[i] != b[j]) continue;
      used[j] = true;
      matches += 1.0;
      // "prot" against "port" has reach 1 and four matches; "o" matches before "r" did, so one
      // transposition gives (1 + 1 + 0.75) / 3, about 0.92.
      if (j < last) transpositions += 1.0;
      last = j;
      break;
    }
  }
  if (matches == 0.0) return 0.0;
  return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
          (matches - transpositions) / matches) /
         3.0;
}

std::optional<std::string_view> most_similar(std::string_view typed,
                                             std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  double best_score = 0.0;
  for (std::string_view candidate : candidates) {
    const double score = similarity(typed, candidate);
    if (score > suggestion_threshold && (!best || score >= best_score)) {
      // The result views the candidate's own characters, so these must outlive it.
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

}  // namespace quillpost
