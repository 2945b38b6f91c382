/*
 * Turns stored bytes into UTF-8 text with "\n" line ends and back, carrying what was detected in a
 * TextEncoding so the result can be stored the same way. Decoding looks for a UTF-16 mark first,
 * then refuses NUL bytes, then picks among the 8-bit forms, and folds line ends last. Encoding
 * runs the other way: line ends are expanded first, then characters become bytes. The rewrite and
 * edit functions are thin pairs of these two steps, while bytes_keep_encoding uses just the 8-bit
 * half and leaves line ends alone.
 */
#include "qiv/files/text_encoding.hpp"

#include <array>

#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/edits.hpp"

namespace qiv::files {

namespace {

// Bytes 80..9F of Windows-1252 (WHATWG); the five unassigned bytes stand for
// the C1 controls of the same number.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// These are the five places where kHigh maps a byte to its own number; keep the two in step.
bool is_unassigned_1252(unsigned char b) { return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D; }

// Decodes one character of valid UTF-8 at i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte alone decides the length and nothing checks the bounds, so callers must pass
  // valid UTF-8 with `i` on a lead byte. `i` ends on the next character.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t c;
  if (b0 < 0x80) {
    c = b0;
    i += 1;
  } else if (b0 < 0xE0) {
    c = ((b0 & 0x1Fu) << 6) | at(1);
    i += 2;
  } else if (b0 < 0xF0) {
    // For example E2 82 AC gives 2 << 12, 2 << 6 and 2C, together U+20AC.
    c = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    i += 3;
  } else {
    c = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    i += 4;
  }
  return c;
}

}  // namespace

bool has_crlf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

std::pair<std::string, EightBit> eight_bit_decode(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    return {utf8::decode_lossy(bytes.substr(3)), EightBit::utf8_bom};
  }
  // Must come before the Windows-1252 guess, which would accept most byte strings: C3 A9 is one
  // "é" here, not two characters. A lone E9 is invalid UTF-8 and goes on to become "é" below.
  if (utf8::is_valid(bytes)) return {std::string(bytes), EightBit::utf8};
  bool unassigned = false;
  for (char c : bytes) unassigned = unassigned || is_unassigned_1252(static_cast<unsigned char>(c));
  if (unassigned) return {utf8::decode_lossy(bytes), EightBit::utf8};
  std::string out;
  // The extra quarter is room for growth, as a byte from 80 up takes two or three bytes in UTF-8.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    utf8::append(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : static_cast<char32_t>(b));
  }
  return {std::move(out), EightBit::windows_1252};
}

std::string eight_bit_encode(std::string_view text, EightBit value) {
  if (value == EightBit::utf8) return std::string(text);
  if (value == EightBit::utf8_bom) return "\xEF\xBB\xBF" + std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    // Outside 80..9F the code point and the byte are the same number. U+0080 to U+009F must go
    // through the table, where U+0081 is found but U+0080 is not.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    std::size_t k = 0;
    while (k < kHigh.size() && kHigh[k] != c) ++k;
    // One character without a byte discards what was built so far and stores the whole text as
    // UTF-8, so a file never mixes two encodings.
    if (k == kHigh.size()) return "\xEF\xBB\xBF" + std::string(text);
    out += static_cast<char>(0x80 + k);
  }
  return out;
}

std::string text_encode(const TextEncoding& encoding, std::string_view text) {
  // Declared outside the branch because `text` is a view that may point into it until the function
  // returns.
  std::string with_ends;
  if (encoding.crlf) {
    // Expects bare "\n" ends, as text_decode leaves them; an existing "\r\n" would gain a second
    // "\r".
    with_ends = replace_all(text, "\n", "\r\n");
    text = with_ends;
  }
  if (encoding.family == EncodingFamily::eight_bit) return eight_bit_encode(text, encoding.eight_bit);
  const bool be = encoding.family == EncodingFamily::utf16_be;
  std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += be ? hi : lo;
    out += be ? lo : hi;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c < 0x10000) {
      unit(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves F600 after the subtraction: the top ten bits, 3D, give D83D and the low
      // ten, 200, give DE00.
      const char32_t v = c - 0x10000;
      unit(static_cast<char16_t>(0xD800 + (v >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

FileResult<DecodedText> text_decode(std::string_view bytes) {
  DecodedText out;
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    const bool le = bytes[0] == '\xFF';
    out.encoding.family = le ? EncodingFamily::utf16_le : EncodingFamily::utf16_be;
    std::vector<char16_t> units;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      // The bytes 41 00 make 0041 in little-endian order, and 00 41 makes the same in big-endian
      // order.
      units.push_back(static_cast<char16_t>(le ? (b << 8) | a : (a << 8) | b));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char16_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // Undoes the split in text_encode: D83D DE00 gives 10000 + F400 + 200 = 1F600. The extra
        // step of `i` skips the low half just used.
        utf8::append(out.text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        utf8::append(out.text, 0xFFFD);
      } else {
        utf8::append(out.text, u);
      }
    }
  } else {
    // Checked only without a UTF-16 mark, since plain letters in UTF-16 are full of zero bytes.
    if (bytes.find('\0') != std::string_view::npos) return std::unexpected(FileError::unreadable("not text"));
    auto [text, value] = eight_bit_decode(bytes);
    out.text = std::move(text);
    out.encoding.eight_bit = value;
  }
  if (has_crlf(out.text)) {
    out.text = replace_all(out.text, "\r\n", "\n");
    out.encoding.crlf = true;
  }
  return out;
}

std::string text_rewrite(std::string_view old_bytes, std::string_view text) {
  auto old = text_decode(old_bytes);
  if (!old) return std::string(text);
  return text_encode(old->encoding, text);
}

FileResult<std::string> text_edit(std::string_view bytes, const std::vector<Edit>& edits) {
  auto decoded = QIV_TRY(text_decode(bytes));
  // Edits see the decoded text, so a search string holding "\n" also matches in a file stored with
  // "\r\n".
  QIV_TRY(text_apply_edits(decoded.text, edits));
  return text_encode(decoded.encoding, decoded.text);
}

std::string bytes_keep_encoding(std::string_view old_bytes, std::string_view new_bytes) {
  const EightBit value = eight_bit_decode(old_bytes).second;
  // Needed before encoding, because next_code_point relies on valid UTF-8.
  if (!utf8::is_valid(new_bytes)) return std::string(new_bytes);
  return eight_bit_encode(new_bytes, value);
}

}  // namespace qiv::files
