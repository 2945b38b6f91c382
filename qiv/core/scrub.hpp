// Secret scrubbing: replaces what looks like a credential in a text with
// "[redacted]" before the text is kept.
//
// Pure functions: no state, no files, never fail. Text with nothing to scrub
// comes back byte for byte; scrubbing scrubbed text changes nothing. Three
// passes run in order, each over the previous one's output:
//   1. the password of a URL's user information ("https://me:pw@host" keeps
//      "me", the host and the path; a "host:8080/@" port is left alone);
//   2. the value of an assignment to a name that says it holds a key, token,
//      secret or password (NAME_TOKEN=value, "password": "value"; not
//      NAME_TOKENS=, KEYBOARD=, a bare name before ":", or a blank around "=");
//   3. API keys and tokens of well-known services, recognised by their
//      prefixes (not when glued to a preceding letter or digit).
//
// Input is UTF-8; all positions where a match starts or ends are ASCII, so a
// cut never splits a character.
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string scrub_secrets(std::string_view text);

// Every string in the value, at any depth, scrubbed in place; object keys,
// numbers, booleans and null stay as they are.
void scrub_json_strings(Json& value);

// A copy of a turn object whose "input" and "answer" strings are scrubbed;
// nothing else is touched.
Json scrub_turn_texts(const Json& turn);

}  // namespace qiv
