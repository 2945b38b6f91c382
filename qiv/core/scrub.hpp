// Secret scrubbing: replaces what looks like a credential in a text with
// "[redacted]" before the text is kept, shown or logged.
//
// No files, never fail. Text with nothing to scrub comes back byte for byte;
// scrubbing scrubbed text changes nothing. Four passes run in order, each
// over the previous one's output:
//   0. every value this process holds as a secret (hold_secret below: the
//      provider keys it read), whatever its shape;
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

#include <cstddef>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv {

inline constexpr std::string_view kRedacted = "[redacted]";

// Values shorter than this (after trimming white space) are not held: every
// provider key is far longer (40 bytes and up), while the stand-in keys of
// local model servers ("ollama", "not-needed") and ordinary words are
// shorter, and replacing those everywhere would mangle plain text.
inline constexpr std::size_t kMinHeldSecretBytes = 16;

// Adds a secret this process holds (a provider key it read from the
// environment, its settings or the saved keys) to the values scrub_secrets
// replaces from now on, in any thread; white space around it is dropped, a
// value already held or shorter than kMinHeldSecretBytes is ignored. Values
// stay held for the life of the process: a key that was once sent may still
// come back quoted in a late error.
void hold_secret(std::string_view value);

std::string scrub_secrets(std::string_view text);

// Every string in the value, at any depth, scrubbed in place; object keys,
// numbers, booleans and null stay as they are.
void scrub_json_strings(Json& value);

// A copy of a turn object whose "input", "answer" and "error" strings are
// scrubbed; nothing else is touched.
Json scrub_turn_texts(const Json& turn);

}  // namespace qiv
