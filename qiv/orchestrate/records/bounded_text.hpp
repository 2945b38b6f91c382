// The text rules of automation identities and drafts. Lengths are bytes of
// the UTF-8 text as given; blank means nothing left once Unicode white space
// is trimmed from both ends; a control character is below U+0020 or from
// U+007F to U+009F.
#pragma once

#include <cstddef>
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
// control character, the bidirectional controls included (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069), which would show the name,
// and what follows it in a list, in another order than it was written.
// The refusal: "<what> is at most <max_chars> characters, without control
// characters". A blank name is the caller's to refuse in its own words.
std::optional<std::string> name_bound_problem(std::string_view name, std::string_view what, std::size_t max_chars);
// The same for a project's name ("a project's name is at most 80
// characters, ...") and a chat's title as stored, once its white space is
// collapsed and it is cut ("a chat's title is ...").
std::optional<std::string> project_name_problem(std::string_view name);
std::optional<std::string> session_title_problem(std::string_view title);

}  // namespace qiv::orchestrate
