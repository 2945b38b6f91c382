/*
 * Extracts one top-level string value from JSON text that arrives in pieces. feed decodes a
 * fragment into characters and hands them in order to step, which follows depth, the latest key
 * and any open escape; finished characters go through emit to the key buffer, to the output or
 * nowhere. All of that state lives in members, so a key, value or escape may begin in one call and
 * end in another.
 */
#include "qiv/model/backends/partial_json.hpp"

#include <charconv>
#include <utility>

#include "qiv/core/utf8.hpp"

namespace qiv::model {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at text[i] and advances i past it. A byte that does
// not start a well-formed sequence is read as U+FFFD on its own.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // `need` counts the continuation bytes, and `min` is the smallest value that this length may
  // encode.
  std::size_t need = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // i + need is the index of the last byte. A sequence cut off by the end of the fragment is not
  // held for the next call, so its bytes turn into replacements.
  if (i + need >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (!utf8::is_continuation_byte(text[i + k])) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  // Refuses overlong forms, values past Unicode's end and surrogates. Only one byte is consumed,
  // so C0 80, which decodes to 0 and is below 0x80, gives two U+FFFD.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += need + 1;
  return c;
}

}  // namespace

std::string PartialJsonText::feed(std::string_view fragment) {
  std::string output;
  for (std::size_t i = 0; i < fragment.size();) step(next_char(fragment, i), output);
  return output;
}

void PartialJsonText::emit(char32_t c, std::string& output) {
  switch (role_) {
    case Role::key:
      utf8::append(key_text_, c);
      break;
    case Role::target_value:
      utf8::append(output, c);
      break;
    case Role::other:
      break;
  }
}

void PartialJsonText::step(char32_t c, std::string& output) {
  if (!in_string_) {
    switch (c) {
      case U'"':
        in_string_ = true;
        if (depth_ != 1) {
          role_ = Role::other;
        } else if (after_colon_) {
          role_ = last_key_ == target_ ? Role::target_value : Role::other;
        } else {
          role_ = Role::key;
          key_text_.clear();
        }
        break;
      case U',':
        if (depth_ == 1) after_colon_ = false;
        break;
      case U':':
        if (depth_ == 1) after_colon_ = true;
        break;
      case U'{':
      case U'[':
        ++depth_;
        break;
      case U'}':
      case U']':
        // The depth is unsigned and would wrap below zero. With the guard, "]]{" still leaves the
        // object at depth 1, where its keys count.
        if (depth_ > 0) --depth_;
        break;
      default:
        break;
    }
    return;
  }

  if (!escape_) {
    if (c == U'"') {
      in_string_ = false;
      if (role_ == Role::key) last_key_ = std::exchange(key_text_, {});
      role_ = Role::other;
    } else if (c == U'\\') {
      escape_ = std::string("\\");
    } else {
      emit(c, output);
    }
    return;
  }

  utf8::append(*escape_, c);
  if (escape_->size() >= 2 && (*escape_)[1] == 'u') {
    if (escape_->size() <= 5) return;
    close_unicode_escape(output);
    return;
  }
  // The escape is closed before its character is emitted. The default case covers the quote, the
  // backslash and the slash, and lets an unknown escape such as \x through as x.
  escape_.reset();
  switch (c) {
    case U'n':
      emit(U'\n', output);
      break;
    case U't':
      emit(U'\t', output);
      break;
    case U'r':
      emit(U'\r', output);
      break;
    case U'b':
      emit(U'\b', output);
      break;
    case U'f':
      emit(U'\f', output);
      break;
    default:
      emit(c, output);
      break;
  }
}

void PartialJsonText::close_unicode_escape(std::string& output) {
  const std::string_view digits = std::string_view(*escape_).substr(2);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // from_chars stops at the first character that is not a hex digit, so success alone is not
  // enough: "00zz" parses as 0 but ends early and becomes U+FFFD.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 0xFFFF) value = kReplacement;
  escape_.reset();

  if (value >= 0xD800 && value <= 0xDBFF) {
    pending_high_ = static_cast<std::uint16_t>(value);
    return;
  }
  const auto high = std::exchange(pending_high_, std::nullopt);
  if (value >= 0xDC00 && value <= 0xDFFF) {
    if (high) {
      emit(0x10000 + (char32_t{*high} - 0xD800) * 0x400 + (value - 0xDC00), output);
    } else {
      emit(kReplacement, output);
    }
    return;
  }
  emit(value, output);
}

}  // namespace qiv::model
