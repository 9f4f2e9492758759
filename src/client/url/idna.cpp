#include "client/url/idna.hpp"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "client/common/utf8.hpp"
#include "client/url/code_points.hpp"

namespace quillpost::client::url {

namespace {

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// CheckBidi and CheckJoiners on, UseSTD3ASCIIRules off, Nontransitional_Processing.
// CheckHyphens and VerifyDnsLength are off too, but ICU always performs those checks and
// only reports them, so their error bits are ignored below.
const UIDNA* processor() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) opened = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(opened);
  }();
  return idna.get();
}

constexpr std::uint32_t ignored_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The UTS #46 mapping table of Unicode 16 changed the status of a few code points that ICU 72
// (Unicode 15) still disallows; the URL Standard follows the current table. Before ICU sees
// a domain, each of these is mapped the way the current table maps it: to its small letter,
// to its canonical ideograph, or to nothing (now ignored). With an ICU that already has the
// new table these mappings agree with its own. IdnaTestV2.json checks them.
struct Remap {
  char32_t first;
  char32_t last;
  char32_t to;  // first maps to `to`, first + 1 to `to` + 1 ...; 0: ignored
};
constexpr Remap unicode16_remaps[] = {
    {0x04C0, 0x04C0, 0x04CF},     // Cyrillic palochka
    {0x10A0, 0x10C5, 0x2D00},     // Georgian capital letters
    {0x10C7, 0x10C7, 0x2D27},     //
    {0x10CD, 0x10CD, 0x2D2D},     //
    {0x115F, 0x1160, 0},          // Hangul fillers
    {0x17B4, 0x17B5, 0},          // Khmer inherent vowels
    {0x180E, 0x180E, 0},          // Mongolian vowel separator
    {0x1E9E, 0x1E9E, 0x00DF},     // capital sharp s
    {0x206A, 0x206F, 0},          // deprecated format characters
    {0x2132, 0x2132, 0x214E},     // turned capital F
    {0x2183, 0x2183, 0x2184},     // reversed capital C
    {0x3164, 0x3164, 0},          // Hangul filler
    {0xFFA0, 0xFFA0, 0},          // halfwidth Hangul filler
    {0x1D173, 0x1D17A, 0},        // musical symbol format controls
    {0x2F868, 0x2F868, 0x36FC},   // CJK compatibility ideographs
    {0x2F874, 0x2F874, 0x5F53},   //
    {0x2F91F, 0x2F91F, 0x243AB},  //
    {0x2F95F, 0x2F95F, 0x7AEE},   //
    {0x2F9BF, 0x2F9BF, 0x45D7},   //
};

// `domain` is valid UTF-8 (the host parser decoded it lossily).
std::string apply_unicode16_remaps(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  std::size_t i = 0;
  while (i < domain.size()) {
    const auto lead = static_cast<unsigned char>(domain[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (width == 1 || i + width > domain.size()) {
      out.push_back(domain[i++]);
      continue;
    }
    char32_t cp = lead & (0xFF >> (width + 1));
    for (std::size_t k = 1; k < width; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(domain[i + k]) & 0x3F);
    }
    const Remap* hit = nullptr;
    for (const auto& r : unicode16_remaps) {
      if (cp >= r.first && cp <= r.last) hit = &r;
    }
    if (hit == nullptr) {
      out.append(domain.substr(i, width));
    } else if (hit->to != 0) {
      append_utf8(out, hit->to + (cp - hit->first));
    }
    i += width;
  }
  return out;
}

// Mapping may lengthen a domain (one code point can map to eighteen), and Punycode adds a
// prefix per label; this first guess avoids a second call in the usual case.
std::size_t first_capacity(std::size_t input_size) {
  return input_size * 2 + 64;
}

std::optional<std::string> to_ascii_with_icu(std::string_view domain) {
  const UIDNA* idna = processor();
  if (idna == nullptr || domain.size() > INT32_MAX / 2) return std::nullopt;

  std::string out(first_capacity(domain.size()), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0 || length < 0) {
      return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain only needs lower-casing: UTS #46 maps nothing else in ASCII when
  // UseSTD3ASCIIRules is off, and a Punycode label written in ASCII is kept as written
  // rather than checked.
  std::string result;
  if (is_ascii(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result.push_back(ascii_lower(c));
  } else {
    auto mapped = to_ascii_with_icu(apply_unicode16_remaps(domain));
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  // "If result is the empty string, domain-to-ASCII validation error, return failure."
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace quillpost::client::url
