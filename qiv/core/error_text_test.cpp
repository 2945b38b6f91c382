/*
 * Checks prefixed_error over a table of cases: the message joins prefix and text, while the
 * payload and the debug form hold the text alone, even when it is empty.
 */
#include "qiv/core/error_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qiv {

enum class SampleKind { Io, Plain };

// Error::debug() finds this by argument-dependent lookup, so it must stand in the enum's own
// namespace and not in the unnamed one below.
std::string_view error_kind_name(SampleKind kind) { return kind == SampleKind::Io ? "Io" : "Plain"; }

namespace {

TEST(PrefixedError, ShowsThePrefixAndCarriesTheTextAlone) {
  struct Case {
    SampleKind kind;
    std::string_view prefix;
    std::string_view text;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {SampleKind::Io, "io: ", "no such file", "io: no such file", "Io(\"no such file\")"},
      {SampleKind::Plain, "", "said no", "said no", "Plain(\"said no\")"},
      {SampleKind::Io, "io: ", "", "io: ", "Io(\"\")"},
  };
  for (const auto& c : cases) {
    const auto error = prefixed_error(c.kind, c.prefix, c.text);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(error.fields.find(""), nullptr) << c.message;
    EXPECT_EQ(*error.fields.find(""), c.text);
    EXPECT_EQ(error.debug(), c.debug);
    EXPECT_TRUE(error.causes.empty());
  }
}

}  // namespace
}  // namespace qiv
