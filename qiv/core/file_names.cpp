/*
 * Tests a name against the rules in a fixed order and answers with the first one broken: empty or
 * dot names, forbidden characters, the last character, then reserved device names. UTF-8 is
 * decoded only as far as recognizing the controls U+0080..U+009F needs.
 */
#include "qiv/core/file_names.hpp"

#include <array>

#include "qiv/core/utf8.hpp"

namespace qiv {

namespace {

bool is_forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Decodes the next character; a byte that does not start valid UTF-8 is
// returned as itself (above 0x9F, so it is never taken for a control).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && utf8::is_continuation_byte(s[i + k]); };
  if (b < 0x80) {
    ++i;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    // The bytes C2 85 give (0x02 << 6) | 0x05 = 0x85, a control. This is the length whose exact
    // value matters, since those controls take two bytes.
    char32_t c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    i += 2;
    return c;
  }
  std::size_t n = (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  i += n;
  return 0xFFFD;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "a name is needed";
  for (std::size_t i = 0; i < name.size();) {
    if (is_forbidden(next_char(name, i))) {
      return std::string("names cannot hold < > : \" / \\ | ? * or control characters");
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "names cannot end with a dot or a space";
  // Without a dot, find() gives npos and the stem is the whole name. "con .txt" gives "con ",
  // whose trailing space keeps it from matching CON.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  bool reserved = false;
  for (auto r : fixed) reserved = reserved || stem == r;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    reserved = true;
  }
  if (reserved) return "that name is reserved by Windows";
  return std::nullopt;
}

}  // namespace qiv
