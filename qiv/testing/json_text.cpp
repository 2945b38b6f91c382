/*
 * Parses through parse_json; a failure is recorded as non-fatal, so the test runs on.
 */
#include "qiv/testing/json_text.hpp"

#include <gtest/gtest.h>

namespace qiv::testing {

Json json_text(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

}  // namespace qiv::testing
