// Random identifiers for records the program makes itself (projects,
// invocations): version-4 UUIDs in the 36-character lower-case hyphenated
// form, "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
#pragma once

#include <string>
#include <string_view>

namespace qiv {

// 122 random bits from the system's cryptographic generator; aborts through
// qiv::fatal only when that generator fails.
std::string new_uuid_v4();
// The same, written as 32 lower-case hex digits without hyphens.
std::string new_uuid_v4_hex();

// Whether the text is a UUID in one of its standard text forms: 32 hex
// digits, or hyphenated (8-4-4-4-12), bare, in braces or after "urn:uuid:";
// hex digits of either case.
bool uuid_text(std::string_view text);

}  // namespace qiv
