/*
 * Pulls plain text, attribute values and tag positions out of HTML by scanning, without building a
 * tree. html_fragment_text drops tags first, using tag_end to find where each one closes, and only
 * then decodes references, so a decoded "<" is never taken for a tag. html_attribute decodes its
 * value through the same html_entity_decode. Input that is malformed gives an empty optional or
 * stays as written; nothing here reports an error.
 */
#include "qiv/tools/web/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::tools::web {

namespace {

// Matched by exact case, so "&AMP;" is left alone. Dashes and curly quotes become their plain
// ASCII forms.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNamed = {{
    {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
    {"copy", "\xC2\xA9"}, {"deg", "\xC2\xB0"}, {"middot", "\xC2\xB7"}, {"hellip", "\xE2\x80\xA6"},
    {"mdash", "-"}, {"ndash", "-"}, {"lsquo", "'"}, {"rsquo", "'"}, {"ldquo", "\""}, {"rdquo", "\""},
}};

// Takes the part between "&" and ";". "#x41" and "#65" both give "A"; none tells the caller to
// keep the source text.
std::optional<std::string> reference(std::string_view name) {
  if (name.size() < 2) return std::nullopt;
  if (name[0] != '#') {
    for (const auto& [n, text] : kNamed) {
      if (n == name) return std::string(text);
    }
    return std::nullopt;
  }
  std::string_view digits = name.substr(1);
  int radix = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    radix = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Checked after every digit, so a long number is rejected well before the 64-bit value could
    // overflow.
    if (value > 0x10FFFF) return std::nullopt;
  }
  // Surrogates are not characters and have no valid UTF-8 form.
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  std::string out;
  utf8::append(out, static_cast<char32_t>(value));
  return out;
}

}  // namespace

std::string html_entity_decode(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // Eleven bytes, so the ";" must follow a name of at most ten. A stray "&" therefore costs only
    // a short look ahead.
    const auto window = text.substr(amp + 1, 11);
    const auto semi = window.find(';');
    if (semi != std::string_view::npos) {
      if (auto replaced = reference(window.substr(0, semi))) {
        out += *replaced;
        i = amp + 1 + semi + 1;
        continue;
      }
    }
    out += '&';
    // Only the "&" is consumed, so a real reference right after it is still found. Replaced text
    // is not scanned again: "&amp;lt;" gives "&lt;".
    i = amp + 1;
  }
  return out;
}

// Skips any ">" inside quotes: in `<a title="x>y">` the one after the closing quote is returned.
std::optional<std::size_t> tag_end(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::nullopt;
}

std::string html_fragment_text(std::string_view fragment) {
  std::string bare;
  std::size_t i = 0;
  while (i < fragment.size()) {
    const auto lt = fragment.find('<', i);
    if (lt == std::string_view::npos) {
      bare.append(fragment.substr(i));
      break;
    }
    bare.append(fragment.substr(i, lt - i));
    const auto end = tag_end(fragment, lt);
    // A tag that never closes swallows the rest of the fragment.
    if (!end) break;
    i = *end + 1;
  }
  return collapse_whitespace(html_entity_decode(bare));
}

// `name` must be given in lower case, as it is sought in a lowered copy. The value is cut from the
// original tag and keeps its case.
std::optional<std::string> html_attribute(std::string_view tag, std::string_view name) {
  const std::string lowered = ascii_lowered(tag);
  const auto space_at = [&](std::size_t pos) {
    const auto ch = utf8::char_at(tag, pos);
    return is_unicode_whitespace(ch.cp);
  };
  // The position after any white space from `pos` on.
  const auto skip_space = [&](std::size_t pos) {
    while (pos < tag.size()) {
      const auto ch = utf8::char_at(tag, pos);
      if (!is_unicode_whitespace(ch.cp)) break;
      pos += ch.size;
    }
    return pos;
  };
  std::size_t from = 0;
  while (true) {
    const auto at = lowered.find(name, from);
    if (at == std::string::npos || name.empty()) return std::nullopt;
    // Set before the checks, so each rejected match moves the search on by one byte.
    from = at + 1;
    if (at == 0) continue;
    // The character before: step back to its first byte.
    std::size_t before = at - 1;
    while (before > 0 && utf8::is_continuation_byte(tag[before])) --before;
    // White space must come before the name, so "href" does not match within "data-href".
    if (!space_at(before)) continue;
    std::size_t p = skip_space(at + name.size());
    if (p >= tag.size() || tag[p] != '=') continue;
    p = skip_space(p + 1);
    if (p >= tag.size()) return std::string();
    std::string_view value;
    if (tag[p] == '"' || tag[p] == '\'') {
      const auto close = tag.find(tag[p], p + 1);
      // Without a closing quote the value runs to the end of the tag.
      value = tag.substr(p + 1, close == std::string_view::npos ? std::string_view::npos : close - p - 1);
    } else {
      std::size_t e = p;
      while (e < tag.size() && tag[e] != '>' && !space_at(e)) e += std::max<std::size_t>(1, utf8::char_at(tag, e).size);
      value = tag.substr(p, e - p);
    }
    return html_entity_decode(value);
  }
}

// Expects text that is already lowered and returns the position of the "<". The character after
// the name must end it, so "<a" passes over "<abbr>", and a name cut off by the end of the text
// does not match.
std::optional<std::size_t> find_open_tag(std::string_view lowered, std::string_view name) {
  const std::string needle = "<" + std::string(name);
  std::size_t from = 0;
  while (true) {
    const auto at = lowered.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + needle.size();
    if (after < lowered.size()) {
      const char c = lowered[after];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') return at;
    }
    from = at + 1;
  }
}

}  // namespace qiv::tools::web
