/*
 * Decides whether identities, names and titles are acceptable. Identity checks count bytes and
 * answer yes or no; name checks count characters and return the refusal's text, or nothing when
 * the name passes.
 */
#include "qiv/orchestrate/records/bounded_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/limits.hpp"

namespace qiv::orchestrate {

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      // U+0085 (0xC2 0x85) is caught, while the no-break space (0xC2 0xA0) passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  // The control check sees the untrimmed text, so "abc\n" is refused although it is not blank.
  return text.size() <= max_bytes && !is_blank(text) && !has_control_char(text);
}

namespace {

bool breaks_a_line(std::string_view text) {
  bool found = false;
  utf8::for_each_char(text, [&](const utf8::Char& ch) {
    // Assigned afresh for each character, so the walk must stop at the first hit or a later
    // harmless character would clear it.
    found = breaks_one_line(ch.cp);
    return !found;
  });
  return found;
}

}  // namespace

std::optional<std::string> name_bound_problem(std::string_view name, std::string_view what, std::size_t max_chars) {
  // An empty name passes both tests.
  if (utf8::char_count(name) <= max_chars && !breaks_a_line(name)) return std::nullopt;
  return fmt::format("{} is at most {} characters, without control characters", what, max_chars);
}

std::optional<std::string> project_name_problem(std::string_view name) {
  return name_bound_problem(name, "a project's name", kProjectNameChars);
}

std::optional<std::string> session_title_problem(std::string_view title) {
  return name_bound_problem(title, "a chat's title", kSessionTitleChars);
}

std::expected<std::string, std::string> given_session_title(std::string_view title) {
  // Collapsing first turns a line break inside the title into a blank instead of a refusal, and
  // extra blanks do not count toward the limit.
  std::string tidy = collapse_whitespace(title);
  if (auto problem = session_title_problem(tidy)) return std::unexpected(std::move(*problem));
  return tidy;
}

}  // namespace qiv::orchestrate
