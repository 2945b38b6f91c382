// The text rules of automation identities and drafts. Lengths are bytes of
// the UTF-8 text as given; blank means nothing left once Unicode white space
// is trimmed from both ends; a control character is below U+0020 or from
// U+007F to U+009F.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::orchestrate {

bool has_control_char(std::string_view text);
bool is_blank(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_identifier(std::string_view text);

// Not blank, at most max_bytes, no control character anywhere.
bool is_bounded_text(std::string_view text, std::size_t max_bytes);

// Why a name the person gives something (a group, a project, a chat's
// title) is refused, if it is: more than `max_chars` characters, or a
// character that breaks_one_line (qiv/core/text.hpp): a control character,
// a direction control, which would show the name, and what follows it in a
// list, in another order than it was written, a line or paragraph separator
// or the byte order mark. The joiners and combining marks of scripts and
// emoji are kept. The refusal: "<what> is at most <max_chars> characters,
// without control characters". A blank name is the caller's to refuse in
// its own words.
std::optional<std::string> name_bound_problem(std::string_view name, std::string_view what, std::size_t max_chars);
// The same for a project's name ("a project's name is at most 80
// characters, ...") and a chat's title as stored ("a chat's title is ...").
std::optional<std::string> project_name_problem(std::string_view name);
std::optional<std::string> session_title_problem(std::string_view title);
// A chat's title as the person gives it (a rename): its white space
// collapsed to single blanks, or session_title_problem's refusal. A title
// past the bound is refused, never cut, so what is kept is what was asked
// for or nothing. Empty for a blank title, which the caller leaves alone.
[[nodiscard]] std::expected<std::string, std::string> given_session_title(std::string_view title);

}  // namespace qiv::orchestrate
