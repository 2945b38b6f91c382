/*
 * Checks which texts are read as a whole-result size and which fall back to 0.
 */
#include "qiv/runtime/engine/presentation.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime {
namespace {

TEST(WholeResultTokensTest, ParsesDigitsWithAnOptionalPlus) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t expected;
  };
  // 4294967295 is the largest 32-bit value and is kept, while one more gives 0. A lone sign, a
  // leading space and a byte that is not UTF-8 also give 0.
  const Case cases[] = {
      {"+25", 25},         {"25", 25},  {"4294967295", 4294967295u}, {"4294967296", 0}, {"-1", 0},
      {"12a", 0},          {"", 0},     {"+", 0},                    {"-", 0},          {" 5", 0},
      {std::nullopt, 0},   {"\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(whole_result_tokens_from(c.value), c.expected);
  }
}

}  // namespace
}  // namespace qiv::runtime
