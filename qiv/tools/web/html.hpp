// Small text functions over HTML that the page converter and the search
// result parsers share. None builds a tree: each scans the text once and
// passes every malformation through as text; none fails.
//
//   html_entity_decode("a &amp;lt; b");       // "a &lt; b" (one pass)
//   html_fragment_text("<b>Hi</b>\n there");  // "Hi there"
//   html_attribute("a data-href=x HREF='/y'", "href");   // "/y"
//   find_open_tag(lowered, "main");           // where "<main" opens, not "<mainframe"
//
// Case-insensitive searches run on ASCII-lower-cased copies, whose byte
// positions are those of the text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/tools/web/url.hpp"

namespace qiv::tools::web {

// The text with the sixteen named references of the table and numeric
// references (decimal or hexadecimal, an optional "+", a scalar value)
// replaced; a name is 2 to 10 bytes before its ";", matched by case.
std::string html_entity_decode(std::string_view text);
// Tags removed (a tag ends at the first ">" outside quotes; an unclosed "<"
// drops the rest), references decoded, white space collapsed.
std::string html_fragment_text(std::string_view fragment);
// The decoded value of the attribute `name` (lower case) in the text of one
// tag, or none.
std::optional<std::string> html_attribute(std::string_view tag, std::string_view name);
// Where the opening tag of the element `name` begins in a lower-cased
// document: "<" and the name followed by tab, line feed, carriage return,
// space, "/" or ">".
std::optional<std::size_t> find_open_tag(std::string_view lowered, std::string_view name);

// The position of the ">" that ends the tag whose "<" is at `from`: the first
// ">" outside a run quoted by '"' or "'".
std::optional<std::size_t> tag_end(std::string_view text, std::size_t from);

}  // namespace qiv::tools::web
