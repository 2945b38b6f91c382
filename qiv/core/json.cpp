#include "qiv/core/json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv {
namespace {

// Message texts of parse failures. Callers show them to people and tests pin
// them, so they are spelled once here.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the plain run of a string: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects at least this large get a hash index for repeated-key lookups, so a
// big object does not parse in quadratic time; small ones scan.
constexpr std::size_t kIndexedObjectSize = 16;

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using KeyIndex = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;

// The entry of an object being read from text that already holds `key`, or
// none when the key is new there (or every entry is to be kept). A repeated
// key keeps its first position and takes the later value.
Json* repeated_entry(Json::object_t& object, std::unique_ptr<KeyIndex>& index, bool keep_duplicate_keys,
                     std::string_view key) {
  if (keep_duplicate_keys) return nullptr;
  auto& items = static_cast<Json::object_t::Container&>(object);
  if (!index && items.size() >= kIndexedObjectSize) {
    index = std::make_unique<KeyIndex>();
    for (std::size_t k = 0; k < items.size(); ++k) index->emplace(items[k].first, k);
  }
  if (index) {
    if (auto it = index->find(key); it != index->end()) return &items[it->second].second;
  } else {
    // Keys of one object mostly differ in their length or first byte, which
    // spares most comparisons a call.
    for (auto& item : items) {
      const std::string& held = item.first;
      if (held.size() == key.size() && (key.empty() || held[0] == key[0]) && held == key) return &item.second;
    }
  }
  return nullptr;
}

// A new entry at the end of an object being read from text, its value made
// from `value` in place.
template <typename Key, typename Value>  // Key: std::string or std::string_view
Json& add_entry(Json::object_t& object, std::unique_ptr<KeyIndex>& index, Key&& key, Value&& value) {
  auto& items = static_cast<Json::object_t::Container&>(object);
  items.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                     std::forward_as_tuple(std::forward<Value>(value)));
  if (index) index->emplace(items.back().first, items.size() - 1);
  return items.back().second;
}

// Where an object being read from text takes the value of `key`: a new entry
// at its end or, for a repeated key, the entry that holds it already.
template <typename Key>  // std::string or std::string_view
Json& entry_for(Json::object_t& object, std::unique_ptr<KeyIndex>& index, bool keep_duplicate_keys, Key&& key) {
  if (Json* held = repeated_entry(object, index, keep_duplicate_keys, key)) return *held;
  return add_entry(object, index, std::forward<Key>(key), Json());
}

class Parser {
 public:
  Parser(std::string_view text, const JsonParseOptions& options) : s_(text), n_(text.size()), options_(options) {}

  std::expected<Json, JsonParseError> run() {
    Json result;
    if (!parse_document(result)) return std::unexpected(std::move(error_));
    return result;
  }

  // Used when something below throws (only allocation can): the position is
  // where parsing had got to.
  JsonParseError failure_here(std::string_view message) const { return make_error(message, std::min(n_, i_)); }

 private:
  struct Frame {
    Json value;       // the array or object being filled
    std::string key;  // objects: the key whose value is being parsed
    std::unique_ptr<KeyIndex> index;
  };

  // Positions follow the usual decoder convention: a failure on a byte that
  // has been consumed reports the index just past it, one found by looking
  // ahead reports the index past the byte looked at (capped at the end). The
  // column is that index's distance from the start of its line, which makes
  // it the 1-based column of the offending byte, and the text length at EOF.
  JsonParseError make_error(std::string_view message, std::size_t pos) const {
    const std::string_view before = s_.substr(0, pos);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    const std::size_t column = pos - line_start;
    JsonParseError e;
    e.message.reserve(message.size() + 40);
    e.message.append(message);
    e.message += " at line ";
    e.message += std::to_string(line);
    e.message += " column ";
    e.message += std::to_string(column);
    e.line = line;
    e.column = column;
    return e;
  }

  bool fail(std::string_view message, std::size_t pos) {
    error_ = make_error(message, pos);
    return false;
  }
  bool fail_peek(std::string_view message) { return fail(message, std::min(n_, i_ + 1)); }

  bool at_end() const { return i_ >= n_; }

  void skip_whitespace() {
    while (i_ < n_ && is_space(s_[i_])) ++i_;
  }

  bool parse_document(Json& result) {
    std::vector<Frame> stack;
    Json value;
    for (;;) {
      // Parse one value. A container that holds something opens a frame and
      // goes round again for its first element.
      skip_whitespace();
      if (at_end()) return fail_peek(kEofValue);
      const char c = s_[i_];
      bool complete = true;
      switch (c) {
        case '[':
        case '{': {
          if (stack.size() >= options_.max_depth) return fail_peek(kRecursionLimit);
          ++i_;
          skip_whitespace();
          const char close = c == '[' ? ']' : '}';
          if (!at_end() && s_[i_] == close) {
            ++i_;
            value = c == '[' ? Json::array() : Json::object();
            break;
          }
          if (at_end()) return fail_peek(c == '[' ? kEofList : kEofObject);
          if (c == '[') {
            stack.push_back(Frame{Json::array(), {}, nullptr});
          } else {
            if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
            stack.push_back(Frame{Json::object(), {}, nullptr});
            if (!parse_key_and_colon(stack.back().key)) return false;
          }
          complete = false;
          break;
        }
        case '"': {
          ++i_;
          std::string text;
          if (!parse_string(text)) return false;
          value = std::move(text);
          break;
        }
        case 'n':
          if (!parse_literal("null")) return false;
          value = nullptr;
          break;
        case 't':
          if (!parse_literal("true")) return false;
          value = true;
          break;
        case 'f':
          if (!parse_literal("false")) return false;
          value = false;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            if (!parse_number(value)) return false;
            break;
          }
          return fail_peek(kExpectedValue);
      }

      // Hand the finished value to its container; close containers as long
      // as their closing bracket follows.
      while (complete) {
        if (stack.empty()) {
          skip_whitespace();
          if (!at_end()) return fail_peek(kTrailingCharacters);
          result = std::move(value);
          return true;
        }
        Frame& top = stack.back();
        const bool is_array = top.value.is_array();
        if (is_array) {
          top.value.get_ptr<Json::array_t*>()->push_back(std::move(value));
        } else {
          insert(top, std::move(value));
        }
        skip_whitespace();
        if (at_end()) return fail_peek(is_array ? kEofList : kEofObject);
        const char next = s_[i_];
        if (next == (is_array ? ']' : '}')) {
          ++i_;
          value = std::move(top.value);
          stack.pop_back();
          continue;
        }
        if (next != ',') return fail_peek(is_array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        ++i_;
        skip_whitespace();
        if (at_end()) return fail_peek(kEofValue);
        if (s_[i_] == (is_array ? ']' : '}')) return fail_peek(kTrailingComma);
        if (!is_array) {
          if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
          if (!parse_key_and_colon(top.key)) return false;
        }
        complete = false;
      }
    }
  }

  // At the key's opening quote.
  bool parse_key_and_colon(std::string& key) {
    ++i_;
    if (!parse_string(key)) return false;
    skip_whitespace();
    if (at_end()) return fail_peek(kEofObject);
    if (s_[i_] != ':') return fail_peek(kExpectedColon);
    ++i_;
    return true;
  }

  void insert(Frame& frame, Json&& value) {
    entry_for(*frame.value.get_ptr<Json::object_t*>(), frame.index, options_.keep_duplicate_keys,
              std::move(frame.key)) = std::move(value);
  }

  // At the literal's first letter, which the caller has matched.
  bool parse_literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return fail(kEofValue, n_);
      if (s_[i_++] != word[k]) return fail(kExpectedIdent, i_);
    }
    return true;
  }

  // Just past the opening quote; leaves i_ past the closing one.
  bool parse_string(std::string& out) {
    out.clear();
    std::size_t start = i_;
    for (;;) {
      while (i_ < n_ && !kStringStop[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (at_end()) return fail(kEofString, n_);
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        break;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!parse_escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail(kControlCharacter, i_);
    }
    // Escapes only ever add well-formed UTF-8, so this catches raw bytes; it
    // is reported at the closing quote, once the whole string has been seen.
    if (!utf8::is_valid(out)) return fail(kInvalidCodePoint, i_);
    return true;
  }

  // Just past the backslash.
  bool parse_escape(std::string& out) {
    if (at_end()) return fail(kEofString, n_);
    const char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(kInvalidEscape, i_);
    }
  }

  // Four hex digits; a bad one is reported after all four.
  bool parse_hex4(std::uint32_t& value) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(kEofString, n_);
    }
    value = 0;
    bool ok = true;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) ok = false;
      value = (value << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    return ok || fail(kInvalidEscape, i_);
  }

  // Just past "\u". Text must be valid Unicode, so surrogates come in pairs.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(kLoneLeadingSurrogate, i_);
    if (first < 0xD800 || first > 0xDBFF) {
      utf8::append(out, first);
      return true;
    }
    if (at_end()) return fail(kEofString, n_);
    if (s_[i_++] != '\\') return fail(kUnexpectedEndOfHexEscape, i_);
    if (at_end()) return fail(kEofString, n_);
    if (s_[i_++] != 'u') return fail(kUnexpectedEndOfHexEscape, i_);
    std::uint32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(kLoneLeadingSurrogate, i_);
    utf8::append(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // The digits as a 128-bit value; none when they do not fit.
  std::optional<JsonU128> wide_magnitude(std::size_t begin, std::size_t end) const {
    constexpr JsonU128 kMax = ~JsonU128{0};
    JsonU128 value = 0;
    for (std::size_t k = begin; k < end; ++k) {
      const auto d = static_cast<JsonU128>(s_[k] - '0');
      if (value > (kMax - d) / 10) return std::nullopt;
      value = value * 10 + d;
    }
    return value;
  }

  // At '-' or a digit.
  bool parse_number(Json& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return fail(kEofValue, n_);
    const std::size_t int_begin = i_;
    const char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      return fail(kInvalidNumber, i_);
    }
    const std::size_t int_end = i_;
    std::size_t frac_begin = i_;
    std::size_t frac_end = i_;
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      frac_begin = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      frac_end = i_;
      if (frac_begin == frac_end) return fail_peek(at_end() ? kEofValue : kInvalidNumber);
    }

    // Zero when every digit of the significand is 0.
    const auto significand_is_zero = [&] {
      const auto zero = [](char d) { return d == '0'; };
      return std::all_of(s_.begin() + int_begin, s_.begin() + int_end, zero) &&
             std::all_of(s_.begin() + frac_begin, s_.begin() + frac_end, zero);
    };

    std::int64_t exponent = 0;
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool exponent_negative = false;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) {
        exponent_negative = s_[i_] == '-';
        ++i_;
      }
      if (at_end()) return fail(kEofValue, n_);
      const char d0 = s_[i_++];
      if (!is_digit(d0)) return fail(kInvalidNumber, i_);
      std::int32_t e = d0 - '0';
      constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
      while (!at_end() && is_digit(s_[i_])) {
        const std::int32_t d = s_[i_] - '0';
        ++i_;
        if (e > (kMax - d) / 10) {
          // An exponent beyond 32 bits: infinite unless the value is zero or
          // the exponent negative, when it is zero whatever digits follow.
          if (!exponent_negative && !significand_is_zero()) return fail(kNumberOutOfRange, i_);
          while (!at_end() && is_digit(s_[i_])) ++i_;
          out = negative ? -0.0 : 0.0;
          return true;
        }
        e = e * 10 + d;
      }
      exponent = exponent_negative ? -static_cast<std::int64_t>(e) : e;
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (std::size_t k = int_begin; k < int_end; ++k) {
        const auto d = static_cast<std::uint64_t>(s_[k] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of i64's minimum
      if (fits && !negative) {
        out = magnitude;
        return true;
      }
      if (!fits && !negative && options_.wide_integers) {
        if (auto wide = wide_magnitude(int_begin, int_end)) {
          out = json_u128(*wide);
          return true;
        }
      }
      if (fits && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
        out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return true;
      }
      // "-0" and integers beyond 64 bits are floats.
    }

    double value = 0;
    const char* const begin = s_.data() + start;
    const char* const end = s_.data() + i_;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: find the decimal magnitude of
      // the first significant digit to tell which.
      std::int64_t magnitude = 0;
      bool found = false;
      for (std::size_t k = int_begin; k < int_end && !found; ++k) {
        if (s_[k] != '0') {
          magnitude = static_cast<std::int64_t>(int_end - k - 1);
          found = true;
        }
      }
      for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
        if (s_[k] != '0') {
          magnitude = -static_cast<std::int64_t>(k - frac_begin + 1);
          found = true;
        }
      }
      if (magnitude + exponent > 0) return fail(kNumberOutOfRange, i_);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != end) {
      return fail(kInvalidNumber, i_);
    }
    out = value;
    return true;
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  JsonParseOptions options_;
  JsonParseError error_;
};

// ---- Reading through simdjson ----------------------------------------------

// simdjson checks and splits text many times faster than the reader above, so
// longer texts go through its DOM parser and our values are built from its
// tape. The DOM parser runs the vector code of the CPU it finds; its
// on-demand walk, compiled into this file for the baseline CPU, would run
// the generic code. It answers only where its acceptance and its values are
// the reader's own: it refuses everything the reader refuses (its errors are
// not ours, so on any refusal the reader runs and reports), and what it reads
// otherwise is read the same, except for the cases below, which go to the
// reader.
//
// Shorter texts go to the reader alone, where simdjson's setup weighs most; a
// record of some 200 bytes already reads faster through it.
constexpr std::size_t kTapeMinimumSize = 256;
// The walk recurses; nesting allowed beyond this goes to the reader, which
// keeps its own stack.
constexpr std::size_t kTapeMaximumDepth = 256;

// simdjson's tape holds "-0" as the integer 0, where the reader makes the
// float -0.0, so a text that may hold that number is left to the reader. A
// number starts after a bracket, a comma, a colon or white space; "-0" after
// anything else ("t-0") is inside a string. One in a string after white
// space (" -0,") sends the text to the reader too, which reads it right.
bool may_hold_negative_zero_integer(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != text.npos; at = text.find("-0", at + 2)) {
    const char before = at == 0 ? ' ' : text[at - 1];
    const char after = at + 2 < text.size() ? text[at + 2] : ' ';
    const bool starts_number = is_space(before) || before == '[' || before == ',' || before == ':';
    if (starts_number && !is_digit(after) && after != '.' && after != 'e' && after != 'E') return true;
  }
  return false;
}

namespace dom = simdjson::dom;

// Where a value read through simdjson is built: at the end of an array, or as
// the value of an object's key (a new entry, or the one a repeated key
// holds). Named types, so that reading a child instantiates no new reader.
struct AppendTo {
  Json::array_t& items;
  template <typename Value>
  Json& operator()(Value&& value) const {
    return items.emplace_back(std::forward<Value>(value));
  }
};

struct PutAt {
  Json::object_t& entries;
  std::unique_ptr<KeyIndex>& index;
  Json* held;
  std::string_view key;
  template <typename Value>
  Json& operator()(Value&& value) const {
    if (held) return *held = Json(std::forward<Value>(value));
    return add_entry(entries, index, key, std::forward<Value>(value));
  }
};

struct SetRoot {
  Json& root;
  template <typename Value>
  Json& operator()(Value&& value) const {
    return root = Json(std::forward<Value>(value));
  }
};

// Reads the tape simdjson's DOM parser leaves: a 64-bit word for each value
// (numbers take a second one for their bits), its top byte the kind. An
// opening bracket holds the count of what it holds in bits 32-55 (stopping
// at 2^24 - 1); a string holds where its length (four bytes) and its bytes
// are in the string buffer. Walking the words directly rather than through
// dom::element saves a call for each value, which counts for millions.
class TapeReader {
 public:
  TapeReader(const dom::document& document, const JsonParseOptions& options)
      : tape_(document.tape.get()),
        strings_(document.string_buf.get()),
        options_(options),
        max_depth_(std::min(options.max_depth, kTapeMaximumDepth)) {}

  bool read_root(Json& out) {
    at_ = 1;  // past the root's own word
    return read(0, SetRoot{out});
  }

 private:
  static constexpr std::uint64_t kPayload = 0x00FFFFFFFFFFFFFF;

  static char kind(std::uint64_t word) { return static_cast<char>(word >> 56); }
  static std::size_t count(std::uint64_t word) { return (word >> 32) & 0xFFFFFF; }

  std::string_view string_at(std::uint64_t word) const {
    const std::uint8_t* at = strings_ + (word & kPayload);
    std::uint32_t length = 0;
    std::memcpy(&length, at, sizeof length);
    return {reinterpret_cast<const char*>(at + sizeof length), length};
  }

  // Makes the value at the next word through `place`, which builds a Json
  // from what it is given where the value belongs and returns it; false on
  // nesting deeper than allowed. Each value is built in its place rather
  // than made apart and moved in: a long text holds millions.
  template <typename Place>
  bool read(std::size_t depth, const Place& place) {
    const std::uint64_t word = tape_[at_++];
    switch (kind(word)) {
      case '[': {
        if (depth >= max_depth_) return false;
        auto& items = *place(Json::value_t::array).template get_ptr<Json::array_t*>();
        items.reserve(count(word));
        while (kind(tape_[at_]) != ']') {
          if (!read(depth + 1, AppendTo{items})) return false;
        }
        ++at_;
        return true;
      }
      case '{': {
        if (depth >= max_depth_) return false;
        auto& entries = *place(Json::value_t::object).template get_ptr<Json::object_t*>();
        entries.reserve(count(word));
        std::unique_ptr<KeyIndex> index;
        while (kind(tape_[at_]) != '}') {
          const std::string_view key = string_at(tape_[at_++]);
          Json* held = repeated_entry(entries, index, options_.keep_duplicate_keys, key);
          if (!read(depth + 1, PutAt{entries, index, held, key})) return false;
        }
        ++at_;
        return true;
      }
      case '"':
        place(string_at(word));
        return true;
      case 'l': {
        // A non-negative integer is unsigned here, whatever its size.
        const auto integer = std::bit_cast<std::int64_t>(tape_[at_++]);
        if (integer < 0) {
          place(integer);
        } else {
          place(static_cast<std::uint64_t>(integer));
        }
        return true;
      }
      case 'u':
        place(tape_[at_++]);
        return true;
      case 'd':
        place(std::bit_cast<double>(tape_[at_++]));
        return true;
      case 't':
        place(true);
        return true;
      case 'f':
        place(false);
        return true;
      case 'n':
        place(nullptr);
        return true;
    }
    return false;
  }

  const std::uint64_t* tape_;
  const std::uint8_t* strings_;
  std::size_t at_ = 0;
  const JsonParseOptions& options_;
  std::size_t max_depth_;
};

// A long text's parser buffers are fresh memory, every page of which faults
// on first touch: some tens of thousands for a text of tens of megabytes,
// as much time as the split itself. Asked for in huge pages (where the
// system gives them on request), the same bytes fault some hundred times.
// Only the whole huge pages inside each buffer are asked for; the advice is
// a hint, and the buffers work the same without it.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kHugePageTextSize = std::size_t{4} << 20;

void ask_for_huge_pages(const void* start, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The parser's buffers as dom::parser::allocate sizes them for `capacity`
// bytes: a tape word for each byte, five string bytes for three, a
// structural index for each byte.
void ask_for_huge_pages(dom::parser& parser, std::size_t capacity) {
  ask_for_huge_pages(parser.doc.tape.get(), capacity * sizeof(std::uint64_t));
  ask_for_huge_pages(parser.doc.string_buf.get(), 5 * capacity / 3);
  if (parser.implementation) {
    ask_for_huge_pages(parser.implementation->structural_indexes.get(), capacity * sizeof(std::uint32_t));
  }
}

// The value, or none where the reader must answer.
std::optional<Json> read_through_simdjson(std::string_view text, const JsonParseOptions& options) {
  if (text.size() < kTapeMinimumSize || may_hold_negative_zero_integer(text)) return std::nullopt;
  // A parser of its own for each text: one kept per thread would hold on to
  // its buffers, several bytes for each byte of the longest text read.
  dom::parser parser;
  // Room for the nesting the options allow and one level to spare.
  if (parser.allocate(text.size(), std::min(options.max_depth, kTapeMaximumDepth) + 1) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  if (text.size() >= kHugePageTextSize) {
    // The document's buffers are otherwise made at the parse, too late
    // for the advice.
    if (parser.doc.allocate(text.size()) != simdjson::SUCCESS) return std::nullopt;
    ask_for_huge_pages(parser, text.size());
  }
  {
    // simdjson reads past the end of what it is given, so the text is copied
    // into room with that padding. The value is built from the parser's
    // buffers alone, so the copy goes before it is: held on, a long
    // string would be in memory four times at the peak (the text, this
    // copy, the parser's strings and the value) rather than three.
    const simdjson::padded_string padded(text);
    dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  }
  Json value;
  if (!TapeReader(parser.doc, options).read_root(value)) return std::nullopt;
  return value;
}

// ---- Printing ------------------------------------------------------------

// The printer writes through this rather than appending to the string token
// by token: room is made ahead, in steps that grow with what has been
// written, so a token is a copy into place and not a library call with its
// own size check. The string is cut back to what was written at the end.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), start_(out.size()), used_(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(used_); }

  std::size_t size() const { return used_; }
  // Back to an earlier size.
  void resize(std::size_t size) { used_ = std::min(used_, size); }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    used_ += n;
  }
  void append(std::size_t n, char c) {
    std::memset(room(n), c, n);
    used_ += n;
  }
  [[gnu::always_inline]] Sink& operator+=(char c) {
    *room(1) = c;
    ++used_;
    return *this;
  }
  [[gnu::always_inline]] Sink& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }

 private:
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (out_.size() - used_ < n) [[unlikely]]
      grow(n);
    return out_.data() + used_;
  }
  // The room past `used_` is written before it is read, and the destructor
  // cuts the text back to what was: it is not filled first.
  [[gnu::noinline]] void grow(std::size_t n) {
    out_.resize_and_overwrite(used_ + std::max({n, used_ - start_, std::size_t{256}}),
                              [](char*, std::size_t size) { return size; });
  }

  std::string& out_;
  std::size_t start_;
  std::size_t used_;
};

// A finite non-zero double as its shortest round-trip digits d1..dn and the
// decimal exponent kk with value = 0.d1..dn × 10^kk.
struct ShortestDecimal {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int kk = 0;
};

ShortestDecimal shortest_decimal(double value) {
  ShortestDecimal d;
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = result.ptr;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // [d][.ddd]e(+|-)xx
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
  }
  int exponent = 0;
  if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
  d.kk = exponent + 1;
  return d;
}

template <typename Out>  // std::string or Sink
void append_digits(Out& out, const ShortestDecimal& d, int from, int to) {
  out.append(d.digits + from, static_cast<std::size_t>(to - from));
}

// The plain decimal form (no exponent) used in found-value descriptions.
void append_plain_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDecimal d = shortest_decimal(value);
  if (d.negative) out += '-';
  if (d.count <= d.kk) {
    append_digits(out, d, 0, d.count);
    out.append(static_cast<std::size_t>(d.kk - d.count), '0');
    out += ".0";
  } else if (d.kk > 0) {
    append_digits(out, d, 0, d.kk);
    out += '.';
    append_digits(out, d, d.kk, d.count);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.kk), '0');
    append_digits(out, d, 0, d.count);
  }
}

template <typename Out, typename Int>  // Out: std::string or Sink
void append_integer(Out& out, Int value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of eight bytes must be looked at one by one: a control
// character, a quote or a backslash, or, until the text is known to be valid
// UTF-8, a byte past ASCII.
bool needs_look(std::uint64_t word, bool utf8_checked) {
  const auto has_zero_byte = [](std::uint64_t x) { return (x - kEveryByte) & ~x & kHighBits; };
  const std::uint64_t control = (word - kEveryByte * 0x20) & ~word;
  const std::uint64_t special = control | has_zero_byte(word ^ (kEveryByte * '"')) |
                                has_zero_byte(word ^ (kEveryByte * '\\')) | (utf8_checked ? 0 : word);
  return (special & kHighBits) != 0;
}

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The 1 to 7 bytes of a short text as one word (some bytes seen twice), the
// rest a letter that needs no look.
std::uint64_t load_short(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + n - 4, sizeof last);
    return first | (std::uint64_t{last} << 32);
  }
  const std::uint64_t filler = (kEveryByte * 'a') & ~std::uint64_t{0xFFFFFFFF};
  if (n >= 2) {
    std::uint16_t first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + n - 2, sizeof last);
    return filler | first | (std::uint64_t{last} << 16);
  }
  const auto only = static_cast<unsigned char>(p[0]);
  return filler | only | (std::uint64_t{only} << 8) | (std::uint64_t{only} << 16) | (std::uint64_t{only} << 24);
}

// Sixteen bytes as one vector value; the compiler's vector operations work
// on all of them at once, with the machine's own instructions where it has
// them.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The length of the run of whole 32-byte blocks at `p` in which no byte
// needs a look (as needs_look has it). A long text with nothing to escape,
// Base64 above all, goes by here at many times the pace of the word steps
// below and is then copied whole.
std::size_t plain_prefix(const char* p, std::size_t n, bool utf8_checked) {
  const unsigned char past_ascii = utf8_checked ? 0 : 0x80;
  const auto marks = [past_ascii](Bytes16 v) {
    return static_cast<Bytes16>((v < 0x20) | (v == '"') | (v == '\\')) | (v & past_ascii);
  };
  std::size_t k = 0;
  for (; n - k >= 32; k += 32) {
    Bytes16 first;
    Bytes16 second;
    std::memcpy(&first, p + k, sizeof first);
    std::memcpy(&second, p + k + 16, sizeof second);
    const Bytes16 found = marks(first) | marks(second);
    std::uint64_t halves[2];
    std::memcpy(halves, &found, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  return k;
}

// Writes `text` escaped, runs of plain bytes copied whole. False, with part
// of it written, when the text is not valid UTF-8; it is checked once, from
// its first byte past ASCII, unless `utf8_checked` says it is known valid.
bool append_escaped(Sink& out, std::string_view text, bool utf8_checked) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes copied as they are
  std::size_t k = 0;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  while (k < n) {
    k += plain_prefix(p + k, n - k, utf8_checked);
    // Eight bytes at a time; the last eight of the text may overlap bytes
    // already seen.
    const std::uint64_t word = n >= kWord ? load_word(p + std::min(k, n - kWord)) : load_short(p, n);
    if (!needs_look(word, utf8_checked)) {
      k += kWord;
      continue;
    }
    const std::size_t stop = std::min(n, k + kWord);
    for (; k < stop; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      if (c >= 0x80) {
        if (!utf8_checked) {
          if (!utf8::is_valid(text.substr(k))) return false;
          utf8_checked = true;
        }
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(p + run, k - run);
      run = k + 1;
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        }
      }
    }
  }
  out.append(p + run, n - run);
  return true;
}

void append_indent(Sink& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// Integers compare by value whichever of the two kinds holds them (a value
// built in code as Json(5) is signed, the parsed "5" unsigned).
bool integers_equal(const Json& a, const Json& b) {
  const auto negative_value = [](const Json& v, std::int64_t& out) {
    if (!v.is_number_unsigned()) {
      out = *v.get_ptr<const Json::number_integer_t*>();
      return out < 0;
    }
    return false;
  };
  const auto non_negative_value = [](const Json& v) -> std::uint64_t {
    if (v.is_number_unsigned()) return *v.get_ptr<const Json::number_unsigned_t*>();
    return static_cast<std::uint64_t>(*v.get_ptr<const Json::number_integer_t*>());
  };
  std::int64_t na = 0;
  std::int64_t nb = 0;
  const bool a_negative = negative_value(a, na);
  const bool b_negative = negative_value(b, nb);
  if (a_negative || b_negative) return a_negative && b_negative && na == nb;
  return non_negative_value(a) == non_negative_value(b);
}

bool objects_equal(const Json::object_t& a, const Json::object_t& b) {
  if (a.size() != b.size()) return false;
  constexpr std::size_t kScanLimit = 8;
  if (a.size() <= kScanLimit) {
    for (const auto& [key, value] : a) {
      const auto it = std::find_if(b.begin(), b.end(), [&](const auto& entry) { return entry.first == key; });
      if (it == b.end() || !json_equal(value, it->second)) return false;
    }
    return true;
  }
  using Entry = const std::pair<const std::string, Json>*;
  const auto sorted = [](const Json::object_t& object) {
    std::vector<Entry> entries;
    entries.reserve(object.size());
    for (const auto& entry : object) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(), [](Entry x, Entry y) { return x->first < y->first; });
    return entries;
  };
  const std::vector<Entry> sa = sorted(a);
  const std::vector<Entry> sb = sorted(b);
  for (std::size_t k = 0; k < sa.size(); ++k) {
    if (sa[k]->first != sb[k]->first || !json_equal(sa[k]->second, sb[k]->second)) return false;
  }
  return true;
}

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text, JsonParseOptions options) {
  Parser parser(text, options);
  try {
    if (auto value = read_through_simdjson(text, options)) return std::move(*value);
    return parser.run();
  } catch (const std::exception& e) {
    return std::unexpected(parser.failure_here(e.what()));
  } catch (...) {
    return std::unexpected(parser.failure_here("unexpected failure"));
  }
}

namespace {

void write_string(Sink& out, std::string_view text) {
  out += '"';
  const std::size_t start = out.size();
  if (!append_escaped(out, text, false)) {
    out.resize(start);
    append_escaped(out, utf8::decode_lossy(text), true);
  }
  out += '"';
}

void write_float(Sink& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDecimal d = shortest_decimal(value);
  if (d.negative) out += '-';
  const int n = d.count;
  const int kk = d.kk;
  if (n <= kk && kk <= 16) {
    append_digits(out, d, 0, n);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    append_digits(out, d, 0, kk);
    out += '.';
    append_digits(out, d, kk, n);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    append_digits(out, d, 0, n);
  } else {
    append_digits(out, d, 0, 1);
    if (n > 1) {
      out += '.';
      append_digits(out, d, 1, n);
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
}

void write_u128(Sink& out, JsonU128 value) {
  char digits[40];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(digits + n, sizeof digits - n);
}

void append_scalar(Sink& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += *value.get_ptr<const Json::boolean_t*>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, *value.get_ptr<const Json::number_integer_t*>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, *value.get_ptr<const Json::number_unsigned_t*>());
      return;
    case Json::value_t::number_float:
      write_float(out, *value.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::string:
      write_string(out, *value.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::binary:
      if (auto wide = json_as_u128(value)) {
        write_u128(out, *wide);
        return;
      }
      out += "null";
      return;
    default:
      out += "null";
      return;
  }
}

// One printer for both layouts. It keeps its place in a stack of its own
// rather than recursing, so a value nested deeper than the parser admits
// (one built in code) prints whole instead of exhausting the thread's stack.
void write_text(Sink& out, const Json& root, bool pretty) {
  using Entry = Json::object_t::value_type;
  struct Frame {
    const Json* items;     // an array's, or none for an object
    const Entry* entries;  // an object's
    std::size_t next;
    std::size_t size;
  };
  std::vector<Frame> stack;
  const auto open = [&](char bracket, Frame frame) {
    out += bracket;
    if (pretty) out += '\n';
    stack.push_back(frame);
  };
  // Writes a scalar or an empty container whole, or opens a container.
  const auto begin = [&](const Json& value) {
    if (value.is_array()) {
      const auto& items = *value.get_ptr<const Json::array_t*>();
      if (items.empty()) return out.append("[]", 2), void();
      return open('[', Frame{items.data(), nullptr, 0, items.size()});
    }
    if (value.is_object()) {
      const auto& entries = static_cast<const Json::object_t::Container&>(*value.get_ptr<const Json::object_t*>());
      if (entries.empty()) return out.append("{}", 2), void();
      return open('{', Frame{nullptr, entries.data(), 0, entries.size()});
    }
    append_scalar(out, value);
  };
  begin(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::size_t level = stack.size();
    if (frame.next == frame.size) {
      if (pretty) {
        out += '\n';
        append_indent(out, static_cast<int>(level - 1));
      }
      out += frame.items != nullptr ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (frame.next != 0) {
      out += ',';
      if (pretty) out += '\n';
    }
    if (pretty) append_indent(out, static_cast<int>(level));
    const Json* child = nullptr;
    if (frame.items != nullptr) {
      child = frame.items + frame.next;
    } else {
      const Entry& entry = frame.entries[frame.next];
      write_string(out, entry.first);
      out += ':';
      if (pretty) out += ' ';
      child = &entry.second;
    }
    ++frame.next;  // before begin(), which may grow the stack under `frame`
    begin(*child);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  Sink sink(out);
  write_string(sink, text);
}

void append_json_float(std::string& out, double value) {
  Sink sink(out);
  write_float(sink, value);
}

// A wide integer is a byte string of this subtype: its 16 bytes, most
// significant first. The parser never makes byte strings otherwise.
constexpr std::uint64_t kWideSubtype = 128;

Json json_u128(JsonU128 value) {
  if (value <= std::numeric_limits<std::uint64_t>::max()) return Json(static_cast<std::uint64_t>(value));
  std::vector<std::uint8_t> bytes(16);
  for (int i = 15; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  return Json::binary(std::move(bytes), kWideSubtype);
}

std::optional<JsonU128> json_as_u128(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<JsonU128>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<JsonU128>(v);
  }
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWideSubtype || bytes.size() != 16) return std::nullopt;
  JsonU128 out = 0;
  for (const std::uint8_t b : bytes) out = (out << 8) | b;
  return out;
}

void append_u128(std::string& out, JsonU128 value) {
  Sink sink(out);
  write_u128(sink, value);
}

void append_json(std::string& out, const Json& value) {
  Sink sink(out);
  write_text(sink, value, false);
}

std::string print_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string print_json_pretty(const Json& value) {
  std::string out;
  {
    Sink sink(out);
    write_text(sink, value, true);
    sink += '\n';
  }
  return out;
}

bool json_equal(const Json& a, const Json& b) {
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return *a.get_ptr<const Json::boolean_t*>() == *b.get_ptr<const Json::boolean_t*>();
    case Json::value_t::number_float:
      return *a.get_ptr<const Json::number_float_t*>() == *b.get_ptr<const Json::number_float_t*>();
    case Json::value_t::string:
      return *a.get_ptr<const Json::string_t*>() == *b.get_ptr<const Json::string_t*>();
    case Json::value_t::binary:
      return *a.get_ptr<const Json::binary_t*>() == *b.get_ptr<const Json::binary_t*>();
    case Json::value_t::array: {
      const auto& x = *a.get_ptr<const Json::array_t*>();
      const auto& y = *b.get_ptr<const Json::array_t*>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                        [](const Json& p, const Json& q) { return json_equal(p, q); });
    }
    case Json::value_t::object:
      return objects_equal(*a.get_ptr<const Json::object_t*>(), *b.get_ptr<const Json::object_t*>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      break;  // handled above
  }
  return false;
}

std::string describe_json(const Json& value) {
  std::string out;
  switch (value.type()) {
    case Json::value_t::boolean:
      out = *value.get_ptr<const Json::boolean_t*>() ? "boolean `true`" : "boolean `false`";
      break;
    case Json::value_t::number_integer:
      out = "integer `";
      append_integer(out, *value.get_ptr<const Json::number_integer_t*>());
      out += '`';
      break;
    case Json::value_t::number_unsigned:
      out = "integer `";
      append_integer(out, *value.get_ptr<const Json::number_unsigned_t*>());
      out += '`';
      break;
    case Json::value_t::number_float:
      out = "floating point `";
      append_plain_float(out, *value.get_ptr<const Json::number_float_t*>());
      out += '`';
      break;
    case Json::value_t::string:
      out = "string \"";
      out += *value.get_ptr<const Json::string_t*>();
      out += '"';
      break;
    case Json::value_t::array:
      out = "sequence";
      break;
    case Json::value_t::object:
      out = "map";
      break;
    case Json::value_t::binary:
      if (auto wide = json_as_u128(value)) {
        out = "integer `";
        append_u128(out, *wide);
        out += '`';
      } else {
        out = "byte array";
      }
      break;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out = "null";
      break;
  }
  return out;
}

std::optional<std::string> json_text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(std::string(key));
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace qiv
