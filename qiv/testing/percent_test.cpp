#include "qiv/testing/percent.hpp"

#include <gtest/gtest.h>

namespace qiv::testing {
namespace {

TEST(PercentDecoded, TwoHexDigitsMakeAByteAndAnythingElseStays) {
  struct Case {
    std::string_view text;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b%7E%7e", "a b~~"},
      {"http%3A%2F%2F127.0.0.1%3A5%2Fback", "http://127.0.0.1:5/back"},
      {"%E2%80%A6", "\u2026"},
      {"100%", "100%"},      // a "%" at the end
      {"%4", "%4"},          // one digit only
      {"%zz%4g", "%zz%4g"},  // not hexadecimal
      {"a+b", "a+b"},        // not form decoding
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decoded(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace qiv::testing
