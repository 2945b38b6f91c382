// TokenCheckError: why a signed token was not accepted. Three kinds, each
// shown as a prefix and the checker's own text:
//
//   Unverified  "not verified: <text>"    the signature or its key did not hold
//   Unbound     "another account: <text>" a sound token of someone else
//   Malformed   "malformed: <text>"       not a token that can be taken apart
//
// debug() is the kind with the text it carries: Unbound("user-2").
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/error.hpp"

namespace qiv {

enum class TokenCheckErrorKind { Unverified, Unbound, Malformed };

using TokenCheckError = Error<TokenCheckErrorKind>;

// The kind's name ("Unbound"), the head of debug().
std::string_view error_kind_name(TokenCheckErrorKind kind);

TokenCheckError token_check_error(TokenCheckErrorKind kind, std::string_view text);

}  // namespace qiv
