// The catalogue's record forms as a hand-written catalogue may spell them:
// the object and the array form of a capability, null for the optional
// texts, duplicate keys, trailing text and the nesting limit.
#include <gtest/gtest.h>

#include "qiv/connect/connections/catalog.hpp"

namespace qiv::connect {
namespace {

// Success is given as "<ok>", so one comparison of texts covers both outcomes and a failed check
// prints the parse error.
std::string parse_error(std::string_view text) {
  auto parsed = Catalog::parse(text);
  return parsed ? "<ok>" : parsed.error().full_text();
}

TEST(CatalogForms, CapabilitiesReadInBothForms) {
  EXPECT_EQ(Catalog::parse("{}").value(), Catalog{});
  // Gives just the four required fields; the optional ones stay none.
  const auto four = Catalog::parse(R"({"capabilities":[{"id":"web","label":"Web","says":"s","tools":["web"]}]})");
  ASSERT_TRUE(four.has_value()) << four.error().full_text();
  EXPECT_EQ(four->capabilities.at(0).provider, std::nullopt);
  EXPECT_NE(parse_error(R"({"capabilities":[{"id":"web","label":"Web","says":"s"}]})").find("missing field `tools`"),
            std::string::npos);
  // Null stands for none only where the field is optional. `scopes` is a plain list, so null is a
  // type error there, although leaving it out is allowed.
  const auto nulls = Catalog::parse(
      R"({"capabilities":[{"id":"w","label":"W","says":"s","tools":[],"provider":null,"service":null}]})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().full_text();
  EXPECT_EQ(nulls->capabilities.at(0).service, std::nullopt);
  EXPECT_NE(parse_error(R"({"capabilities":[{"id":"w","label":"W","says":"s","tools":[],"scopes":null}]})")
                .find("invalid type"),
            std::string::npos);
  // Elements are taken by position as id, label, says and tools, and the three defaulted fields
  // may be missing from the end.
  const auto array = Catalog::parse(R"({"capabilities":[["w","W","s",["w"]]]})");
  ASSERT_TRUE(array.has_value()) << array.error().full_text();
  EXPECT_EQ(array->capabilities.at(0).tools, std::vector<std::string>{"w"});
  // Two elements stop short of the required says and tools; the error counts all the fields, not
  // just the required ones.
  const auto two = parse_error(R"({"capabilities":[["w","W"]]})");
  EXPECT_NE(two.find("invalid length"), std::string::npos) << two;
  EXPECT_NE(two.find("struct Capability with 7 elements"), std::string::npos) << two;
  EXPECT_NE(parse_error("{} x").find("trailing characters"), std::string::npos);
}

TEST(CatalogForms, ParamsKeepTheLastValueAndNestingStopsAt128) {
  // A repeated key in the params map is accepted and the later value wins, so "b" ends as "3".
  const auto params = Catalog::parse(
      R"({"providers":[{"id":"p","label":"P","oauth":{"auth_url":"a","token_url":"t","params":{"b":"1","a":"2","b":"3"}}}]})");
  ASSERT_TRUE(params.has_value()) << params.error().full_text();
  EXPECT_EQ(params->providers.at(0).oauth.params, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

  // The outer object counts as one level and the arrays make up the rest: nested(127) is one
  // object around 126 arrays. The key "x" belongs to no field, so the limit applies to skipped
  // values too.
  auto nested = [](int levels) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(levels - 1), '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(parse_error(nested(127)), "<ok>");
  EXPECT_NE(parse_error(nested(128)), "<ok>");
}

TEST(CatalogForms, TheBuiltInCatalogue) {
  const auto catalog = Catalog::builtin();
  ASSERT_EQ(catalog.providers.size(), 1U);
  std::vector<std::string> ids;
  for (const auto& c : catalog.capabilities) ids.push_back(c.id);
  // The order is compared as well, because lookups answer the first match.
  EXPECT_EQ(ids, (std::vector<std::string>{"web", "files", "browser", "computer", "code", "mail", "calendar"}));
  ASSERT_NE(catalog.find_capability("MAIL"), nullptr);
  EXPECT_EQ(catalog.find_capability("MAIL")->id, "mail");
  // Provider ids are matched exactly, unlike the capability lookup above, which ignores case.
  EXPECT_EQ(catalog.provider("Google"), nullptr);
}

}  // namespace
}  // namespace qiv::connect
