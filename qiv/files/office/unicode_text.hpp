// Which characters the formula language takes as letters or digits of any
// script.
#pragma once

namespace qiv::files {

// Unicode Alphabetic, or a number of any kind (general category Nd, Nl, No).
bool is_unicode_letter_or_digit(char32_t cp);

}  // namespace qiv::files
