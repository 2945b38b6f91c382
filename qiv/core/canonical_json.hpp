// The canonical text of a JSON value and the digest of a call, by which the
// harness recognises a repeated call whatever order its arguments came in,
// and from which the store gives a card back the digest it keeps only as a
// reference to its call.
//
//   append_canonical_json(out, {"b":[1,{"d":true,"c":null}],"a":2});  // R"({"a":2,"b":[1,{"c":null,"d":true}]})"
//   call_digest("files.read", input) == "files.read|" + that text of input
//
// Objects are written with their keys sorted by bytes; keys and string values
// are written as JSON strings (quoted, escaped), so two different inputs
// never share a text. Everything else is its compact JSON text.
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv {

void append_canonical_json(std::string& out, const Json& value);

// The action name, "|" and the canonical text of the input.
std::string call_digest(std::string_view action, const Json& input);

}  // namespace qiv
