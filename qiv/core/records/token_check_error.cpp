/*
 * Turns the kind of a refused token into its name, and into an error whose text opens with that
 * kind's fixed words.
 */
#include "qiv/core/records/token_check_error.hpp"

#include "qiv/core/error_text.hpp"

namespace qiv {

std::string_view error_kind_name(TokenCheckErrorKind kind) {
  switch (kind) {
    case TokenCheckErrorKind::Unverified: return "Unverified";
    case TokenCheckErrorKind::Unbound: return "Unbound";
    case TokenCheckErrorKind::Malformed: return "Malformed";
  }
  return "Unknown";
}

TokenCheckError token_check_error(TokenCheckErrorKind kind, std::string_view text) {
  // Stays empty for a value outside the three enumerators, so prefixed_error then gets the text
  // with no prefix.
  std::string_view prefix;
  switch (kind) {
    case TokenCheckErrorKind::Unverified: prefix = "not verified: "; break;
    case TokenCheckErrorKind::Unbound: prefix = "another account: "; break;
    case TokenCheckErrorKind::Malformed: prefix = "malformed: "; break;
  }
  return prefixed_error(kind, prefix, text);
}

}  // namespace qiv
