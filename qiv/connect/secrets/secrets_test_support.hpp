// What the tests of the secret backends share.
#pragma once

#include <string>
#include <string_view>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::connect::testing {

inline qiv::testing::RunOptions stdin_of(const std::string& input) {
  qiv::testing::RunOptions options;
  options.stdin_text = input;
  return options;
}

// What get answers, as one text: the value, "<none>" or "error: <message>".
inline std::string got(SecretBackend& secrets, std::string_view name) {
  auto value = secrets.get(name);
  if (!value) return "error: " + value.error().message;
  return value->value_or("<none>");
}

}  // namespace qiv::connect::testing
