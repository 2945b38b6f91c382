/*
 * Turns a byte range of markup into a flat run of start, end and text tokens, and builds the
 * lookups and edits on that run. The caller's XmlTokens holds the only scan state: xml_next_token
 * reads its offset and moves it on, so each helper starts its own scan with a fresh one. Names,
 * attributes and text come out as raw views into the input, which must outlive them. Decoding
 * happens later, in xml_unescape, and new attribute values pass through xml_escape before they are
 * spliced in.
 */
#include "qiv/files/office/xml_text.hpp"

#include <charconv>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::files {

namespace {

// Tag names end only at these five ASCII characters, while the attribute scan trims Unicode white
// space.
bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Needs p <= doc.size(), since the unsigned subtraction would otherwise wrap round to a huge
// length.
bool starts_with_at(std::string_view doc, std::size_t p, std::string_view what) {
  return doc.size() - p >= what.size() && doc.compare(p, what.size(), what) == 0;
}

// Offset of the first byte after leading Unicode white space.
std::size_t skip_space(std::string_view text, std::size_t p) {
  // p may equal the length, as after a final "=" or closing quote; substr then gives an empty
  // view, and the length comes back as "nothing left".
  const std::string_view rest = text.substr(p);
  const std::string_view trimmed = trim_unicode_whitespace(rest);
  if (trimmed.empty()) return text.size();
  // The trimmed view still points into rest, so the pointer difference is the number of bytes
  // skipped.
  return p + static_cast<std::size_t>(trimmed.data() - rest.data());
}

// The attribute scan shared by xml_attr and xml_attrs: calls fn(name, raw
// value) for each pair until fn returns true or the scan stops.
template <typename F>
void scan_attrs(std::string_view attrs, F&& fn) {
  std::size_t p = 0;
  while (true) {
    p = skip_space(attrs, p);
    if (p >= attrs.size()) return;
    // Everything up to the next "=" counts as the name, so a word without a value is not skipped
    // but joins the name after it.
    const std::size_t eq = attrs.find('=', p);
    if (eq == std::string_view::npos) return;
    const std::string_view name = trim_unicode_whitespace(attrs.substr(p, eq - p));
    std::size_t q = skip_space(attrs, eq + 1);
    // An unquoted value ends the whole scan: in ' a=1 b="2"' the pair b is never reached.
    if (q >= attrs.size() || (attrs[q] != '"' && attrs[q] != '\'')) return;
    // Only the quote character that opened the value closes it, so the other kind may appear
    // inside.
    const std::size_t close = attrs.find(attrs[q], q + 1);
    if (close == std::string_view::npos) return;
    if (fn(name, attrs.substr(q + 1, close - q - 1))) return;
    p = close + 1;
  }
}

}  // namespace

// Each pass of the loop either returns or moves the offset past a construct that gives no token,
// so the scan always advances. Text on both sides of a comment therefore arrives as two Text
// tokens, not one.
std::optional<XmlToken> xml_next_token(XmlTokens& tokens) {
  const std::string_view doc = tokens.document;
  while (true) {
    std::size_t p = tokens.offset;
    if (p >= doc.size()) return std::nullopt;
    if (doc[p] != '<') {
      std::size_t next = doc.find('<', p);
      if (next == std::string_view::npos) next = doc.size();
      tokens.offset = next;
      return XmlToken{XmlTokenKind::Text, false, p, next, doc.substr(p, next - p), {}};
    }
    // Comments and CDATA must be tested before the general "<!" branch below, which would end them
    // at the first ">" in their content.
    if (starts_with_at(doc, p, "<!--")) {
      // The search starts at the "<", so the dashes of the opening may also close the comment:
      // "<!-->" is complete in itself.
      const std::size_t close = doc.find("-->", p);
      tokens.offset = close == std::string_view::npos ? doc.size() : close + 3;
      continue;
    }
    if (doc.size() - p > 8 && starts_with_at(doc, p, "<![CDATA[")) {
      const std::size_t close = doc.find("]]>", p);
      // The marker "<![CDATA[" is nine bytes long. The token's name holds the body alone, while
      // start and end cover the markers too, so splicing by offsets replaces the whole section.
      const std::size_t body = p + 9;
      if (close == std::string_view::npos || close < body) {
        tokens.offset = doc.size();
        return XmlToken{XmlTokenKind::Text, false, p, doc.size(), doc.substr(body), {}};
      }
      tokens.offset = close + 3;
      return XmlToken{XmlTokenKind::Text, false, p, close + 3, doc.substr(body, close - body), {}};
    }
    if (starts_with_at(doc, p, "<?") || starts_with_at(doc, p, "<!")) {
      const std::size_t close = doc.find('>', p);
      if (close == std::string_view::npos) {
        tokens.offset = doc.size();
        return std::nullopt;
      }
      tokens.offset = close + 1;
      continue;
    }
    // A ">" inside quotes does not end the tag: "<a b='x>y'>" is a single token. The quote
    // variable holds the open quote character, or 0 outside quotes.
    std::size_t q = p + 1;
    char quote = 0;
    for (; q < doc.size(); ++q) {
      const char c = doc[q];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // When no closing ">" turns up, q stops at the document's length; content and token then both
    // end there, and the next call returns nullopt.
    const std::size_t content_end = std::min(q, doc.size());
    const std::size_t end = q < doc.size() ? q + 1 : doc.size();
    tokens.offset = end;
    std::string_view content = doc.substr(p + 1, content_end - (p + 1));
    if (!content.empty() && content.front() == '/') {
      return XmlToken{XmlTokenKind::End, false, p, end, trim_unicode_whitespace(content.substr(1)), {}};
    }
    XmlToken token{XmlTokenKind::Start, false, p, end, {}, {}};
    // The slash counts only as the last byte before the ">". It is removed before the name is
    // split off, so "<br/>" is named "br" and not "br/".
    if (!content.empty() && content.back() == '/') {
      token.self_closing = true;
      content.remove_suffix(1);
    }
    // With no blank the name takes all the content and attrs is empty. Otherwise attrs keeps its
    // leading blank, which the attribute scan skips.
    std::size_t blank = 0;
    while (blank < content.size() && !is_ascii_blank(content[blank])) ++blank;
    token.name = content.substr(0, blank);
    token.attrs = content.substr(blank);
    return token;
  }
}

// Returning true from the callback stops the scan, so the first of two equal names wins. The
// result is an owned, decoded copy, unlike the views from xml_attrs.
std::optional<std::string> xml_attr(std::string_view attrs, std::string_view name) {
  std::optional<std::string> found;
  scan_attrs(attrs, [&](std::string_view n, std::string_view value) {
    if (n != name) return false;
    found = xml_unescape(value);
    return true;
  });
  return found;
}

// The callback always returns false, so pairs are collected in order, duplicates included, until
// the scan itself stops.
std::vector<XmlAttribute> xml_attrs(std::string_view attrs) {
  std::vector<XmlAttribute> out;
  scan_attrs(attrs, [&](std::string_view n, std::string_view value) {
    out.emplace_back(n, value);
    return false;
  });
  return out;
}

std::unordered_map<std::string, std::string> xml_attr_map(const std::vector<XmlAttribute>& attrs) {
  std::unordered_map<std::string, std::string> out;
  // Prefixes are dropped from the keys, so a:k and b:k share the key "k" and the later value
  // stays.
  for (const auto& [name, value] : attrs) out[std::string(xml_local_name(name))] = std::string(value);
  return out;
}

// Matches on the local name, so both "val" and "w:val" qualify and the first in order is returned,
// its value still raw.
std::optional<XmlAttribute> xml_val_attr(const std::vector<XmlAttribute>& attrs) {
  for (const auto& a : attrs) {
    if (xml_local_name(a.first) == "val") return a;
  }
  return std::nullopt;
}

std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Depth counts the open elements. In "<a><b></b></a><c/>" it goes 1, 2, back to 1 at "</b>", and
// "</a>" at depth 1 returns offset 14. End tag names are not compared.
std::size_t xml_element_end(std::string_view document, std::size_t start) {
  XmlTokens tokens{document, start};
  std::size_t depth = 0;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start) {
      if (t->self_closing) {
        // A self-closing tag leaves the depth alone, and is the whole element only when nothing is
        // open yet.
        if (depth == 0) return t->end;
      } else {
        ++depth;
      }
    } else if (t->kind == XmlTokenKind::End) {
      if (depth <= 1) return t->end;
      --depth;
    }
  }
  return document.size();
}

// The token must come from this same document, because its start offset is used to scan the
// element again.
std::size_t xml_element_end(std::string_view document, const XmlToken& start) {
  return start.self_closing ? start.end : xml_element_end(document, start.start);
}

std::optional<XmlToken> xml_first_start(std::string_view document, std::string_view local, std::size_t from) {
  XmlTokens tokens{document, from};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start && xml_local_name(t->name) == local) return t;
  }
  return std::nullopt;
}

// Compares the full qualified name, prefix included, whereas xml_first_start compares the local
// name only.
std::optional<XmlSpan> xml_find_element(std::string_view document, std::string_view name, std::size_t from) {
  XmlTokens tokens{document, from};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start && t->name == name) return XmlSpan{t->start, xml_element_end(document, t->start)};
  }
  return std::nullopt;
}

// Depth counts only open elements with the wanted local name, so text in nested matches is added
// once and other elements in between do not matter.
std::string xml_text_of(std::string_view document, std::string_view local) {
  std::string out;
  XmlTokens tokens{document, 0};
  std::size_t depth = 0;
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start) {
      // A self-closing match has no end tag to undo the count; counting it would let all later
      // text in.
      if (!t->self_closing && xml_local_name(t->name) == local) ++depth;
    } else if (t->kind == XmlTokenKind::End) {
      if (xml_local_name(t->name) == local && depth > 0) --depth;
    } else if (depth > 0) {
      out += xml_unescape(t->name);
    }
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      // Here continue goes on with the for loop, skipping the copy at its end that would add the
      // raw character as well.
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\t': case '\n': case '\r': out += c; continue;
      default: break;
    }
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (static_cast<unsigned char>(c) == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // Together with the loop's own increment this skips all three bytes of the sequence.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

namespace {

// Takes the text between "&" and ";". Names are case-sensitive, and nullopt tells xml_unescape to
// leave the reference as it was written.
std::optional<char32_t> decode_reference(std::string_view body) {
  if (body == "lt") return U'<';
  if (body == "gt") return U'>';
  if (body == "amp") return U'&';
  if (body == "quot") return U'"';
  if (body == "apos") return U'\'';
  if (body.empty() || body.front() != '#') return std::nullopt;
  body.remove_prefix(1);
  int base = 10;
  if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  // from_chars accepts no plus sign, so one is removed here. A minus sign stays and makes the
  // unsigned parse fail.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
  // The pointer check rejects trailing characters, as in "#12z"; the error code covers overflow
  // and missing digits.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  // Surrogates and values above 0x10FFFF are not Unicode scalar values: 55296 is 0xD800 and is
  // refused.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

// Works in a single pass and never decodes its own output, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string xml_unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    // Allows at most 11 characters between "&" and ";", so a stray ampersand is not paired with a
    // distant semicolon.
    if (semi != std::string_view::npos && semi - amp <= 12) {
      if (auto cp = decode_reference(text.substr(amp + 1, semi - amp - 1))) {
        if (*cp == 0) {
          out += '\0';
        } else {
          utf8::append(out, *cp);
        }
        i = semi + 1;
        continue;
      }
    }
    // Only the ampersand is copied before the scan resumes, so a reference starting inside the
    // failed one is still found: "&&amp;" gives "&&".
    out += '&';
    i = amp + 1;
  }
  return out;
}

// The tag must include its closing ">" or "/>". The value is passed unescaped, since escaping is
// done here.
std::string set_tag_attribute(std::string_view tag, std::string_view name, std::string_view value) {
  const std::string escaped = xml_escape(value);
  // Find the attribute through the same scan the readers use, so a value in
  // single quotes or after a line break is found and replaced, not doubled.
  const std::size_t name_end = [&] {
    // Starts at 1 to step over the "<".
    std::size_t p = tag.empty() ? 0 : 1;
    while (p < tag.size() && !is_ascii_blank(tag[p]) && tag[p] != '>' && tag[p] != '/') ++p;
    return p;
  }();
  std::string_view attrs = tag.substr(name_end);
  std::optional<std::pair<std::size_t, std::size_t>> span;
  scan_attrs(attrs, [&](std::string_view n, std::string_view raw) {
    if (n != name) return false;
    // The raw value is a view into attrs, so the pointer difference gives its place in the tag. In
    // '<dimension ref="A1"/>' name_end is 10 and the value lies 6 further, at 16.
    const std::size_t at = name_end + static_cast<std::size_t>(raw.data() - attrs.data());
    span = {at, raw.size()};
    return true;
  });
  std::string out(tag);
  if (span) {
    out.replace(span->first, span->second, escaped);
    return out;
  }
  const std::size_t closing = tag.ends_with("/>") ? 2 : (tag.empty() ? 0 : 1);
  // Steps back over blanks before the closing, so the new attribute follows the last one and the
  // blank before "/>" is kept.
  std::size_t insert = tag.size() - closing;
  while (insert > 0 && is_ascii_blank(tag[insert - 1])) --insert;
  out.insert(insert, " " + std::string(name) + "=\"" + escaped + "\"");
  return out;
}

std::string element_prefix(std::string_view text, std::string_view local, std::string_view fallback) {
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind == XmlTokenKind::Start && xml_local_name(t->name) == local) {
      // The local name is always the tail of the qualified name, so cutting its length leaves the
      // prefix with its colon: "p:b:styleSheet" gives "p:b:".
      return std::string(t->name.substr(0, t->name.size() - local.size()));
    }
  }
  return std::string(fallback);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only one plus sign is removed, so the next character must be a digit; a second sign, a blank
  // or nothing at all gives nullopt.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up and fit: "4294967295" passes, while "4294967296" overflows and
  // gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qiv::files
