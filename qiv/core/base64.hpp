// Standard Base64 (RFC 4648 alphabet "A-Za-z0-9+/") with "=" padding, the one
// form every file and wire value of ours uses.
//
// The reader is strict, so one text has one meaning: the length is a
// multiple of four, "=" appears only as the last one or two characters, the
// bits a pad stands over are zero ("AB==" is refused, "AA==" is the one
// spelling of a zero byte), and no white space or other character is let
// through. Callers that accept pasted text trim it first.
//
//   base64_encode("Ma")            == "TWE="
//   base64_decode("TWE=")          == bytes {'M', 'a'}
//   base64_decode("TWF=")          == nullopt  (non-zero pad bits)
//   base64_decode_append("TWE=", buffer)   // true, 'M' 'a' after what buffer held
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

// 4 × ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The bytes, or nullopt when the text is not canonical padded Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same bytes appended to `out`, so that a caller decoding part after
// part keeps one buffer and its pages; false, with `out` as it was, where
// base64_decode gives nullopt.
[[nodiscard]] bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out);

// Base64url without padding (RFC 4648 section 5, "A-Za-z0-9-_"), as JSON Web
// Tokens carry their segments. As strict as base64_decode: no "=", no
// character of the other alphabet, and the unused bits of the last
// character zero, so "AB" is refused where "AA" is a zero byte.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
// The bytes in that form (no "=").
std::string base64url_encode(std::string_view bytes);

}  // namespace qiv
