#include "qiv/core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects at least this large get a hash index for repeated-key lookups, so a
// big object does not parse in quadratic time; small ones scan.
constexpr std::size_t kIndexedObjectSize = 16;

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
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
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
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++i_;
    }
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
    auto& items = static_cast<Json::object_t::Container&>(*frame.value.get_ptr<Json::object_t*>());
    if (!options_.keep_duplicate_keys) {
      if (!frame.index && items.size() >= kIndexedObjectSize) {
        frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t k = 0; k < items.size(); ++k) frame.index->emplace(items[k].first, k);
      }
      std::size_t found = items.size();
      if (frame.index) {
        if (auto it = frame.index->find(frame.key); it != frame.index->end()) found = it->second;
      } else {
        for (std::size_t k = 0; k < items.size(); ++k) {
          if (items[k].first == frame.key) {
            found = k;
            break;
          }
        }
      }
      if (found != items.size()) {
        // A repeated key keeps its first position and takes the later value.
        items[found].second = std::move(value);
        return;
      }
    }
    items.emplace_back(std::move(frame.key), std::move(value));
    if (frame.index) frame.index->emplace(items.back().first, items.size() - 1);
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

// ---- Printing ------------------------------------------------------------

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

void append_digits(std::string& out, const ShortestDecimal& d, int from, int to) {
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

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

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
    return parser.run();
  } catch (const std::exception& e) {
    return std::unexpected(parser.failure_here(e.what()));
  } catch (...) {
    return std::unexpected(parser.failure_here("unexpected failure"));
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (utf8::is_valid(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8::decode_lossy(text));
  }
  out += '"';
}

void append_json_float(std::string& out, double value) {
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

namespace {

void append_scalar(std::string& out, const Json& value) {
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
      append_json_float(out, *value.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::string:
      append_json_string(out, *value.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::binary:
      if (auto wide = json_as_u128(value)) {
        append_u128(out, *wide);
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
void append_json_text(std::string& out, const Json& root, bool pretty) {
  struct Frame {
    const Json* value;
    std::size_t next;
  };
  std::vector<Frame> stack;
  // Writes a scalar or an empty container whole, or opens a container.
  const auto begin = [&](const Json& value) {
    const bool array = value.is_array();
    if (!array && !value.is_object()) return append_scalar(out, value);
    const bool empty = array ? value.get_ptr<const Json::array_t*>()->empty()
                             : value.get_ptr<const Json::object_t*>()->empty();
    if (empty) {
      out += array ? "[]" : "{}";
      return;
    }
    out += array ? '[' : '{';
    if (pretty) out += '\n';
    stack.push_back({&value, 0});
  };
  begin(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::size_t level = stack.size();
    const bool array = frame.value->is_array();
    const std::size_t size = array ? frame.value->get_ptr<const Json::array_t*>()->size()
                                   : frame.value->get_ptr<const Json::object_t*>()->size();
    if (frame.next == size) {
      if (pretty) {
        out += '\n';
        append_indent(out, static_cast<int>(level - 1));
      }
      out += array ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (frame.next != 0) out += pretty ? ",\n" : ",";
    if (pretty) append_indent(out, static_cast<int>(level));
    const Json* child = nullptr;
    if (array) {
      child = &(*frame.value->get_ptr<const Json::array_t*>())[frame.next];
    } else {
      const auto entry = frame.value->get_ptr<const Json::object_t*>()->begin() +
                         static_cast<std::ptrdiff_t>(frame.next);
      append_json_string(out, entry->first);
      out += pretty ? ": " : ":";
      child = &entry->second;
    }
    ++frame.next;  // before begin(), which may grow the stack under `frame`
    begin(*child);
  }
}

}  // namespace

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
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void append_json(std::string& out, const Json& value) { append_json_text(out, value, false); }

std::string print_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string print_json_pretty(const Json& value) {
  std::string out;
  append_json_text(out, value, true);
  out += '\n';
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

}  // namespace qiv
