// A JSON value written in a test as text; text that does not parse fails the
// calling test and gives null.
//
//   EXPECT_EQ(reply, json_text(R"({"action":"reply"})"));
#pragma once

#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv::testing {

Json json_text(std::string_view text);

}  // namespace qiv::testing
