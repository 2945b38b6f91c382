// The error whose text is a fixed prefix of its kind followed by the text it
// carries, and whose one payload is that text as it came: "io: " + what the
// file system said, "secret store: " + the keyring's words. The debug form
// then shows the carried text alone (Sqlite("disk I/O error")), and a reader
// of the fields never has to strip the prefix back off.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/error.hpp"

namespace qiv {

template <typename Kind>
Error<Kind> prefixed_error(Kind kind, std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  return {kind, std::move(message), ErrorFields::text(text)};
}

}  // namespace qiv
