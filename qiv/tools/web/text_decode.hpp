// Bytes from the web to text as browsers decode them (the WHATWG Encoding
// Standard): a byte-order mark wins, then the label of the content type's
// charset, then UTF-8. Labels are matched by the standard's table ("latin1"
// and "iso-8859-1" name windows-1252); the decoders are ICU's converters,
// with windows-1252 and x-user-defined written out as the standard defines
// them. Malformed input becomes U+FFFD; decoding never fails.
//
//   decode_web_text(bytes, "text/html; charset=ISO-8859-1");
//   encoding_for_label("  Latin1 ");   // "windows-1252"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv::tools::web {

// The standard's name of the encoding a label names (surrounding ASCII
// white space and letter case ignored), or none.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a content type that is visible ASCII and parses
// as a media type; none otherwise.
std::optional<std::string> content_type_charset(std::string_view content_type);

// Decodes the bytes with the named encoding (a name encoding_for_label
// gives), after removing a byte-order mark, which selects its own encoding.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

// The whole rule: the mark, else the content type's charset label when it
// names an encoding, else UTF-8.
std::string decode_web_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace qiv::tools::web
