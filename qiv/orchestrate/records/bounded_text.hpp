// The text rules of automation identities and drafts. Lengths are bytes of
// the UTF-8 text as given; blank means nothing left once Unicode white space
// is trimmed from both ends; a control character is below U+0020 or from
// U+007F to U+009F.
#pragma once

#include <cstddef>
#include <string_view>

namespace qiv::orchestrate {

bool has_control_char(std::string_view text);
bool is_blank(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_identifier(std::string_view text);

// Not blank, at most max_bytes, no control character anywhere.
bool is_bounded_text(std::string_view text, std::size_t max_bytes);

}  // namespace qiv::orchestrate
