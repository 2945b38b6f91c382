/*
 * Turns descriptors and call inputs into stable texts: a digest of the descriptor, the approval
 * class of a call, and a one-line label for a person to read. For a class, each named value is
 * reduced to text, optionally lower-cased, then escaped and joined. The label keeps white space
 * other than line breaks and shortens long values instead. The record definitions at the end
 * supply the JSON form that the digest hashes.
 */
#include "qiv/runtime/engine/descriptor.hpp"

#include <cstdint>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::runtime {
namespace {

// Decodes one scalar value of valid UTF-8 at `i` and advances past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and its low bits start the value. The bytes C3 84 have length 2
  // and give (3 << 6) | 4 = 0xC4.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so the loop below never reads
  // past the end.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Words split at runs of white space, joined by one blank.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      // A blank is only owed here and is written before the next word. Leading white space owes
      // none, and trailing white space is never paid out.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// One pass over the input, so the "%" of an escape just written is not escaped again: "x@y" gives
// "x%40y" and "%40" gives "%2540".
void escape_class_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '%')
      out += "%25";
    else if (c == '@')
      out += "%40";
    else
      out += c;
  }
}

std::string key_value_text(const Json& value) {
  // Null gives the same empty text as a missing member.
  if (value.is_null()) return {};
  if (value.is_string()) return collapse_white_space(value.get_ref<const std::string&>());
  return print_json(value);
}

std::string replace_line_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the line feed of a CR LF pair, so the pair shows as one mark.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\u23CE";
    } else if (text[i] == '\n') {
      out += "\u23CE";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

ActionDescriptor ActionDescriptor::make(std::string name, std::string summary, RiskTier risk) {
  ActionDescriptor d;
  d.name = std::move(name);
  d.summary = std::move(summary);
  d.risk = risk;
  d.input_schema = Json::object({{"type", "object"}, {"properties", Json::object()}});
  d.output_schema = Json::object({{"type", "object"}});
  return d;
}

std::string descriptor_digest(const ActionDescriptor& descriptor) {
  // Members left out of the written form, such as a false flag, add nothing to the hashed text.
  return blake3_hex(rec::write_text(descriptor));
}

std::optional<std::string> grant_key_render(const GrantKey& key, const Json& input) {
  // Decided before the input is looked at, so even an input that is not an object gets the group.
  if (key.fields.empty()) return key.group;
  std::string joined;
  bool any = false;
  for (std::size_t i = 0; i < key.fields.size(); ++i) {
    std::string value;
    if (input.is_object()) {
      if (auto it = input.find(key.fields[i]); it != input.end()) value = key_value_text(*it);
    }
    // Folds the whole text, including the member names inside a value rendered as JSON.
    if (key.fold_case) value = to_lower_full(value);
    any = any || !value.empty();
    // The separator depends on position, not content, so empty values keep their place: "ls" then
    // nothing gives "ls@", nothing then "ls" gives "@ls".
    if (i > 0) joined += '@';
    escape_class_value(joined, value);
  }
  if (!any) return std::nullopt;
  return key.group + ":" + joined;
}

std::string format_call_brief_with_values(std::string_view action, const Json& input) {
  std::string out(action);
  out += '(';
  if (input.is_object()) {
    std::size_t shown = 0;
    for (auto it = input.begin(); it != input.end(); ++it) {
      // Tested when a fifth member is reached, so an object with exactly four gets no ellipsis.
      if (shown == 4) {
        out += ", …";
        break;
      }
      if (shown > 0) out += ", ";
      // A key is the model's text too: escaped, it cannot break the line or
      // forge what the person reads after it.
      std::string key;
      append_json_string(key, it.key());
      // Drops the quotes that append_json_string puts around the key and keeps its escapes.
      out.append(key, 1, key.size() - 2);
      out += '=';
      const bool is_text = it.value().is_string();
      std::string text = is_text ? it.value().get_ref<const std::string&>() : print_json(it.value());
      if (is_text && !utf8::is_valid(text)) text = utf8::decode_lossy(text);
      // Breaks are replaced before the cut, so a CR LF pair uses one of the 48 characters. The
      // quotes are added outside the cut, and a shortened string still closes.
      text = clip_chars(replace_line_breaks(text), 48);
      if (is_text) out += '"';
      out += text;
      if (is_text) out += '"';
      ++shown;
    }
  }
  out += ')';
  return out;
}

}  // namespace qiv::runtime

QIV_RECORD_DEFINE(qiv::runtime::GrantKey);
QIV_RECORD_DEFINE(qiv::runtime::ActionDescriptor);
