#include "client/url/parser.hpp"

#include <expected>
#include <string>
#include <utility>

#include "client/common/utf8.hpp"
#include "client/url/code_points.hpp"
#include "client/url/host.hpp"
#include "client/url/percent_encoding.hpp"

namespace quillpost::client::url {

namespace {

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  PathOrAuthority,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int eof = -1;

// One run of the state machine: nothing, or the failure that ends the parse.
using Step = std::expected<void, ParseError>;

// "A Windows drive letter is two code points, of which the first is an ASCII alpha and the
// second is either U+003A (:) or U+007C (|)."
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// "A normalized Windows drive letter is a Windows drive letter of which the second code
// point is U+003A (:)."
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || ascii_equal_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_equal_ignoring_case(s, ".%2e") ||
         ascii_equal_ignoring_case(s, "%2e.") || ascii_equal_ignoring_case(s, "%2e%2e");
}

// "Remove any leading and trailing C0 control or space from input", then "remove all ASCII
// tab or newline from input". Bytes that are not UTF-8 become U+FFFD first.
std::string prepare_input(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_c0_control_or_space(text[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(text[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_ascii_tab_or_newline(text[i])) out.push_back(text[i]);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  std::expected<Url, ParseError> run() {
    // "Keep running the following state machine by switching on state. If after a run
    // pointer points to the EOF code point, go to the next step. Otherwise, increase
    // pointer by 1 and continue with the state machine."
    for (;;) {
      if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  int c() const {
    if (pointer_ < 0 || pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return eof;
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
  }
  // "The remaining is the substring after pointer."
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  bool c_is(char x) const { return c() == static_cast<unsigned char>(x); }
  bool special_backslash() const { return url_.is_special() && c_is('\\'); }
  Segments& segments() { return std::get<Segments>(url_.path); }

  Step step() {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start();
      case State::Scheme:
        return scheme();
      case State::NoScheme:
        // "If base is null, or base has an opaque path and c is not U+0023 (#),
        // missing-scheme-non-relative-URL validation error, return failure."
        return std::unexpected(ParseError::RelativeUrlWithoutBase);
      case State::SpecialAuthoritySlashes:
        return special_authority_slashes();
      case State::PathOrAuthority:
        return path_or_authority();
      case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes();
      case State::Authority:
        return authority();
      case State::Host:
        return host();
      case State::Port:
        return port();
      case State::File:
        return file();
      case State::FileSlash:
        return file_slash();
      case State::FileHost:
        return file_host();
      case State::PathStart:
        return path_start();
      case State::Path:
        return path();
      case State::OpaquePath:
        return opaque_path();
      case State::Query:
        return query();
      case State::Fragment:
        return fragment();
    }
    return {};
  }

  Step scheme_start() {
    // "If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme
    // state."
    if (c() != eof && is_ascii_alpha(static_cast<char>(c()))) {
      buffer_.push_back(ascii_lower(static_cast<char>(c())));
      state_ = State::Scheme;
      return {};
    }
    // "Otherwise, if state override is not given, set state to no scheme state and decrease
    // pointer by 1."
    state_ = State::NoScheme;
    --pointer_;
    return {};
  }

  Step scheme() {
    const int ch = c();
    // "If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.), append c,
    // lowercased, to buffer."
    if (ch != eof &&
        (is_ascii_alphanumeric(static_cast<char>(ch)) || ch == '+' || ch == '-' || ch == '.')) {
      buffer_.push_back(ascii_lower(static_cast<char>(ch)));
      return {};
    }
    if (ch != ':') {
      // "Otherwise, if state override is not given, set buffer to the empty string, state
      // to no scheme state, and start over (from the first code point in input)."
      buffer_.clear();
      state_ = State::NoScheme;
      pointer_ = -1;
      return {};
    }
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      // "If url's scheme is "file", then: if remaining does not start with "//",
      // special-scheme-missing-following-solidus validation error. Set state to file state."
      state_ = State::File;
    } else if (url_.is_special()) {
      // Without a base, a special URL always goes on to its authority.
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      // "Otherwise, if remaining starts with an U+002F (/), set state to path or authority
      // state and increase pointer by 1."
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      // "Otherwise, set url's path to the empty string and set state to opaque path
      // state."
      url_.path = OpaquePath{};
      state_ = State::OpaquePath;
    }
    return {};
  }

  Step special_authority_slashes() {
    // "If c is U+002F (/) and remaining starts with U+002F (/), then set state to special
    // authority ignore slashes state and increase pointer by 1."
    if (c_is('/') && remaining().starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      // "Otherwise, special-scheme-missing-following-solidus validation error, set state
      // to special authority ignore slashes state and decrease pointer by 1."
      state_ = State::SpecialAuthorityIgnoreSlashes;
      --pointer_;
    }
    return {};
  }

  Step path_or_authority() {
    if (c_is('/')) {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Step special_authority_ignore_slashes() {
    // "If c is neither U+002F (/) nor U+005C (\), then set state to authority state and
    // decrease pointer by 1." Otherwise the slash is skipped.
    if (!c_is('/') && !c_is('\\')) {
      state_ = State::Authority;
      --pointer_;
    }
    return {};
  }

  bool at_end_of_authority() const {
    return c() == eof || c_is('/') || c_is('?') || c_is('#') || special_backslash();
  }

  Step authority() {
    if (c_is('@')) {
      // "If atSignSeen is true, then prepend "%40" to buffer."
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      // "For each codePoint in buffer: if codePoint is U+003A (:) and passwordTokenSeen is
      // false, then set passwordTokenSeen to true and continue; UTF-8 percent-encode it
      // using the userinfo percent-encode set and append it to url's password if
      // passwordTokenSeen is true, to url's username otherwise."
      for (char ch : buffer_) {
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode_byte(password_token_seen_ ? url_.password : url_.username, ch,
                            EncodeSet::Userinfo);
      }
      buffer_.clear();
      return {};
    }
    if (at_end_of_authority()) {
      // "If atSignSeen is true and buffer is the empty string, host-missing validation
      // error, return failure."
      if (at_sign_seen_ && buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
      // "Decrease pointer by buffer's code point length + 1, set buffer to the empty
      // string, and set state to host state."
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    buffer_.push_back(static_cast<char>(c()));
    return {};
  }

  Step host() {
    if (c_is(':') && !inside_brackets_) {
      // "If buffer is the empty string, host-missing validation error, return failure."
      if (buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
      auto parsed = parse_host(buffer_, !url_.is_special());
      if (!parsed) return std::unexpected(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::Port;
      return {};
    }
    if (at_end_of_authority()) {
      --pointer_;
      // "If url is special and buffer is the empty string, host-missing validation error,
      // return failure."
      if (url_.is_special() && buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
      auto parsed = parse_host(buffer_, !url_.is_special());
      if (!parsed) return std::unexpected(parsed.error());
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::PathStart;
      return {};
    }
    // "If c is U+005B ([), then set insideBrackets to true. If c is U+005D (]), then set
    // insideBrackets to false. Append c to buffer."
    if (c_is('[')) inside_brackets_ = true;
    if (c_is(']')) inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c()));
    return {};
  }

  Step port() {
    if (c() != eof && is_ascii_digit(static_cast<char>(c()))) {
      buffer_.push_back(static_cast<char>(c()));
      return {};
    }
    if (!at_end_of_authority()) {
      // "Otherwise, port-invalid validation error, return failure."
      return std::unexpected(ParseError::InvalidPort);
    }
    if (!buffer_.empty()) {
      // "If port is greater than 2^16 − 1, port-out-of-range validation error, return
      // failure." Leading zeros are allowed, so the digits are read one by one.
      std::uint32_t value = 0;
      for (char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 0xFFFF) return std::unexpected(ParseError::InvalidPort);
      }
      // "Set url's port to null, if port is url's scheme's default port; otherwise to port."
      const auto port = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return {};
  }

  Step file() {
    url_.scheme = "file";
    url_.host = EmptyHost{};
    if (c_is('/') || c_is('\\')) {
      state_ = State::FileSlash;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Step file_slash() {
    if (c_is('/') || c_is('\\')) {
      state_ = State::FileHost;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  Step file_host() {
    if (!(c() == eof || c_is('/') || c_is('\\') || c_is('?') || c_is('#'))) {
      buffer_.push_back(static_cast<char>(c()));
      return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "If state override is not given and buffer is a Windows drive letter,
      // file-invalid-Windows-drive-letter-host validation error, set state to path state."
      // The buffer is kept: the path state takes it as the first segment.
      state_ = State::Path;
      return {};
    }
    if (buffer_.empty()) {
      url_.host = EmptyHost{};
      state_ = State::PathStart;
      return {};
    }
    auto parsed = parse_host(buffer_, !url_.is_special());
    if (!parsed) return std::unexpected(parsed.error());
    // "If host is "localhost", then set host to the empty string."
    if (const auto* domain = std::get_if<Domain>(&*parsed); domain && domain->name == "localhost") {
      *parsed = EmptyHost{};
    }
    url_.host = std::move(*parsed);
    buffer_.clear();
    state_ = State::PathStart;
    return {};
  }

  Step path_start() {
    if (url_.is_special()) {
      state_ = State::Path;
      if (!c_is('/') && !c_is('\\')) --pointer_;
    } else if (c_is('?')) {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c_is('#')) {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c() != eof) {
      state_ = State::Path;
      if (!c_is('/')) --pointer_;
    }
    return {};
  }

  // "To shorten a url's path: ... If url's scheme is "file", path's size is 1, and path[0]
  // is a normalized Windows drive letter, then return. Remove path's last item, if any."
  void shorten_path() {
    Segments& path = segments();
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  Step path() {
    const bool slash = c_is('/') || special_backslash();
    if (c() == eof || slash || c_is('?') || c_is('#')) {
      if (is_double_dot_segment(buffer_)) {
        // "Shorten url's path. If neither c is U+002F (/), nor url is special and c is
        // U+005C (\), append the empty string to url's path."
        shorten_path();
        if (!slash) segments().emplace_back();
      } else if (is_single_dot_segment(buffer_) && !slash) {
        segments().emplace_back();
      } else if (!is_single_dot_segment(buffer_)) {
        // "If url's scheme is "file", url's path is empty, and buffer is a Windows drive
        // letter, then replace the second code point in buffer with U+003A (:)."
        if (url_.scheme == "file" && segments().empty() && is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        segments().push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (c_is('?')) {
        url_.query.emplace();
        state_ = State::Query;
      } else if (c_is('#')) {
        url_.fragment.emplace();
        state_ = State::Fragment;
      }
      return {};
    }
    // "UTF-8 percent-encode c using the path percent-encode set and append the result to
    // buffer."
    percent_encode_byte(buffer_, static_cast<char>(c()), EncodeSet::Path);
    return {};
  }

  Step opaque_path() {
    std::string& text = std::get<OpaquePath>(url_.path).text;
    if (c_is('?')) {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c_is('#')) {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else if (c_is(' ')) {
      // "If remaining starts with U+003F (?) or U+0023 (#), then append "%20" to url's
      // path. Otherwise, append U+0020 SPACE to url's path." A trailing space would be lost
      // on the next parse otherwise.
      const std::string_view rest = remaining();
      text += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (c() != eof) {
      percent_encode_byte(text, static_cast<char>(c()), EncodeSet::C0Control);
    }
    return {};
  }

  Step query() {
    if (c() == eof || c_is('#')) {
      // "Let queryPercentEncodeSet be the special-query percent-encode set if url is
      // special; otherwise the query percent-encode set."
      const EncodeSet set = url_.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
      std::string& out = *url_.query;
      for (char ch : buffer_) percent_encode_byte(out, ch, set);
      buffer_.clear();
      if (c_is('#')) {
        url_.fragment.emplace();
        state_ = State::Fragment;
      }
      return {};
    }
    buffer_.push_back(static_cast<char>(c()));
    return {};
  }

  Step fragment() {
    if (c() != eof)
      percent_encode_byte(*url_.fragment, static_cast<char>(c()), EncodeSet::Fragment);
    return {};
  }

  std::string input_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
};

}  // namespace

std::expected<Url, ParseError> parse(std::string_view input) {
  if (input.size() > max_input_length) return std::unexpected(ParseError::Overflow);
  return Parser(prepare_input(input)).run();
}

}  // namespace quillpost::client::url
