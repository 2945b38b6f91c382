// What a test reads back out of an address it was given: the percent escapes
// of a query value or a data: page turned into their bytes again.
//
//   EXPECT_EQ(percent_decoded("a%20b%7E"), "a b~");
#pragma once

#include <string>
#include <string_view>

namespace qiv::testing {

// Each "%" followed by two hexadecimal digits becomes that byte; everything
// else, "+" and a "%" without two digits after it too, stays as it is.
std::string percent_decoded(std::string_view text);

}  // namespace qiv::testing
