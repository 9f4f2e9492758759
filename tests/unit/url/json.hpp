// A small JSON reader for the conformance data files: enough for the URL test data (strings
// with every escape, including surrogate pairs), nothing more.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/common/utf8.hpp"

namespace quillpost::testing::json {

// Value holds Array and Object, and both name Value, so it has to be declared before them.
// std::less<> lets find() look up a string_view without building a std::string.
struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A Value owns its whole tree. The pointers that the accessors return are null when another type
// is held, and they last only as long as this Value keeps its data.
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  // False for every other type too: the string "true" and the number 1 are not true.
  bool is_true() const {
    const bool* b = std::get_if<bool>(&data);
    return b != nullptr && *b;
  }

  // The member `key` of an object, or nullptr.
  const Value* find(std::string_view key) const {
    const Object* o = object();
    // A value that is not an object looks the same to the caller as an object without the key.
    if (o == nullptr) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
};

// Recursive descent over one shared cursor, pos_. The text is a view, so the caller must keep it
// alive while reading. Neither pos_ nor error_ is ever reset, so a Reader serves for one
// document() call.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The document, or nullopt with error() set.
  std::optional<Value> document() {
    auto value = parse_value();
    skip_space();
    // Checked only after a successful parse; a failed one has already recorded its own error.
    if (value && pos_ != text_.size()) return fail("trailing text");
    return value;
  }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first error, which is the one nearest the cause. Returning nullopt_t lets callers
  // write "return fail(...)" whatever optional type they return.
  std::nullopt_t fail(std::string what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
    return std::nullopt;
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool consume(std::string_view word) {
    // substr() clips at the end of the text, so a short remainder simply compares unequal. The
    // cursor moves only on a match.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Value> parse_value() {
    skip_space();
    if (pos_ >= text_.size()) return fail("unexpected end");
    // The first character picks the parser. It is not consumed here: the object, array and string
    // parsers each step over their own opening character without checking it.
    const char c = text_[pos_];
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (c == '"') {
      auto s = parse_string();
      if (!s) return std::nullopt;
      return Value{std::move(*s)};
    }
    if (consume("null")) return Value{nullptr};
    if (consume("true")) return Value{true};
    if (consume("false")) return Value{false};
    return parse_number();
  }

  std::optional<Value> parse_number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    // Also the end of the road for misspelt words: "nul" matches no literal and starts with no
    // number character.
    if (start == pos_) return fail("unexpected character");
    return Value{std::stod(std::string(text_.substr(start, pos_ - start)))};
  }

  std::optional<Value> parse_array() {
    ++pos_;
    Array items;
    skip_space();
    // The empty array is accepted only here. Inside the loop a value must follow each comma, so
    // "[1,]" fails when parse_value() meets the bracket.
    if (consume("]")) return Value{std::move(items)};
    for (;;) {
      auto item = parse_value();
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_space();
      if (consume("]")) return Value{std::move(items)};
      if (!consume(",")) return fail("expected , or ]");
    }
  }

  std::optional<Value> parse_object() {
    ++pos_;
    Object members;
    skip_space();
    if (consume("}")) return Value{std::move(members)};
    for (;;) {
      skip_space();
      // parse_string() skips the quote unchecked, so it must be verified first. This also refuses
      // a comma before the closing brace.
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
      auto key = parse_string();
      if (!key) return std::nullopt;
      skip_space();
      if (!consume(":")) return fail("expected :");
      auto value = parse_value();
      if (!value) return std::nullopt;
      // With a repeated key the last value wins; a plain insert would keep the first.
      members.insert_or_assign(std::move(*key), std::move(*value));
      skip_space();
      if (consume("}")) return Value{std::move(members)};
      if (!consume(",")) return fail("expected , or }");
    }
  }

  // Reads four digits from the cursor, high digit first: "00e9" gives 0xE9. It records no error,
  // because a bad second half of a surrogate pair is not fatal to the caller. The cursor may have
  // moved on failure.
  std::optional<std::uint32_t> parse_hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      unit <<= 4;
      if (h >= '0' && h <= '9') {
        unit |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        unit |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        unit |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return unit;
  }

  // A lone surrogate has no UTF-8 form; it becomes U+FFFD, as a browser turns a JavaScript
  // string into the scalar values the URL parser reads.
  std::optional<std::string> parse_string() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // This break leaves the loop, so a backslash at the very end is reported as an unterminated
      // string. The breaks in the switch leave only the switch.
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto unit = parse_hex4();
          if (!unit) return fail("bad \\u escape");
          std::uint32_t cp = *unit;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            auto low = parse_hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              // Each half carries ten bits. For D83D DE00, 0x3D shifted left by ten is 0xF400;
              // adding 0x200 and 0x10000 gives U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          client::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace quillpost::testing::json
