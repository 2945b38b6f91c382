/*
 * Classifies a code point with ICU, trying the Alphabetic property first and the number categories
 * after it.
 */
#include "qiv/files/office/unicode_text.hpp"

#include <unicode/uchar.h>

namespace qiv::files {

bool is_unicode_letter_or_digit(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace qiv::files
