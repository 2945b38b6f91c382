// The lenient XML scanner every Office part is read with, its helpers, and
// the one escaping function every written XML text goes through. Parts are
// never rebuilt as trees: callers find offsets here and splice text there,
// so whatever this system does not model stays as the file had it.
//
//   XmlTokens scan{"<r a='1'>x</r>"};
//   while (auto token = xml_next_token(scan)) { ... token->name ... }
//   xml_attr(" a = \"1\"", "a");               // "1"
//   set_tag_attribute("<dimension ref=\"A1\"/>", "ref", "B2:C9");
//
// The scanner never fails and never validates; malformed input gives the
// tokens its rules describe (an unterminated tag runs to the end, an
// unterminated comment ends the stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qiv::files {

enum class XmlTokenKind : std::uint8_t { Start, End, Text };

struct XmlToken {
  XmlTokenKind kind = XmlTokenKind::Text;
  bool self_closing = false;
  std::size_t start = 0;  // byte offsets from the document's beginning
  std::size_t end = 0;
  std::string_view name;   // the qualified name; for Text the raw text
  std::string_view attrs;  // Start only: after the name, without a final "/"
};

struct XmlTokens {
  std::string_view document;
  std::size_t offset = 0;
};

using XmlAttribute = std::pair<std::string_view, std::string_view>;  // name, raw value

std::optional<XmlToken> xml_next_token(XmlTokens& tokens);

// The first attribute named exactly `name` (prefix included), decoded.
std::optional<std::string> xml_attr(std::string_view attrs, std::string_view name);
std::vector<XmlAttribute> xml_attrs(std::string_view attrs);
// Keyed by local name; a later pair replaces an earlier one; values raw.
std::unordered_map<std::string, std::string> xml_attr_map(const std::vector<XmlAttribute>& attrs);
std::optional<XmlAttribute> xml_val_attr(const std::vector<XmlAttribute>& attrs);
std::string_view xml_local_name(std::string_view name);

struct XmlSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};
// The first start tag, from `from` on, whose local name is `local`.
std::optional<XmlToken> xml_first_start(std::string_view document, std::string_view local, std::size_t from = 0);
std::optional<XmlSpan> xml_find_element(std::string_view document, std::string_view name, std::size_t from);
// Just past the end of the element whose start tag begins at `start`
// (end tags matched by depth alone); the document's length when unclosed.
std::size_t xml_element_end(std::string_view document, std::size_t start);
// The same for a start token: its own end when it is self-closing.
std::size_t xml_element_end(std::string_view document, const XmlToken& start);
// The decoded text inside every element with that local name, concatenated.
std::string xml_text_of(std::string_view document, std::string_view local);

// Safe for element content and for attribute values in double quotes.
// Control characters other than tab, line feed and carriage return are
// removed, and so are U+FFFE and U+FFFF, which XML does not allow either.
std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);

// The tag text with the attribute set to the escaped value: an attribute of
// exactly that name is replaced in place whatever its quotes or the white
// space around it; otherwise it is added before the closing "/>" or ">".
std::string set_tag_attribute(std::string_view tag, std::string_view name, std::string_view value);

// The namespace prefix, colon included, of the first start tag whose local
// name is `local`; `fallback` when there is no such tag, "" when it has no
// prefix.
std::string element_prefix(std::string_view text, std::string_view local, std::string_view fallback = {});

// Decimal digits with an optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace qiv::files
