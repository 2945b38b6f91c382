// How project text files are stored, and the one way their bytes become
// text and back: UTF-8 (with or without its byte order mark), Windows-1252
// and UTF-16 with a byte order mark, with "\r\n" or "\n" line ends. A file
// edited or rewritten keeps its encoding and line ends.
//
//   auto [text, enc] = QIV_TRY(text_decode(bytes));   // "not text" for a NUL without a UTF-16 mark
//   std::string back = text_encode(enc, text);        // the same bytes when the text is unchanged
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/files/file_kinds.hpp"

namespace qiv::files {

enum class EncodingFamily : std::uint8_t { utf16_be, utf16_le, eight_bit };
enum class EightBit : std::uint8_t { utf8, utf8_bom, windows_1252 };

struct TextEncoding {
  bool crlf = false;
  EncodingFamily family = EncodingFamily::eight_bit;
  EightBit eight_bit = EightBit::utf8;
  friend bool operator==(const TextEncoding&, const TextEncoding&) = default;
};

struct DecodedText {
  std::string text;
  TextEncoding encoding;
};

// UTF-16 after its mark, else refuses a NUL ("not text"), else the 8-bit
// decoding; every "\r\n" becomes "\n" (crlf set).
[[nodiscard]] FileResult<DecodedText> text_decode(std::string_view bytes);

// UTF-8 after EF BB BF (lossy), valid UTF-8, Windows-1252 when none of the
// bytes 81 8D 8F 90 9D occurs, else UTF-8 with replacement characters.
std::pair<std::string, EightBit> eight_bit_decode(std::string_view bytes);
// A text Windows-1252 cannot hold is written as UTF-8 with a byte order mark.
std::string eight_bit_encode(std::string_view text, EightBit value);
std::string text_encode(const TextEncoding& encoding, std::string_view text);
bool has_crlf(std::string_view text);

// The new text encoded like the old file; plain UTF-8 when the old bytes are
// not text.
std::string text_rewrite(std::string_view old_bytes, std::string_view text);
// Decodes, applies find-and-replace edits, encodes back the same way.
[[nodiscard]] FileResult<std::string> text_edit(std::string_view bytes, const std::vector<Edit>& edits);
// New UTF-8 bytes re-encoded in the old file's 8-bit encoding; other bytes unchanged.
std::string bytes_keep_encoding(std::string_view old_bytes, std::string_view new_bytes);

}  // namespace qiv::files
