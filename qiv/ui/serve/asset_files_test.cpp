/*
 * Pins the reading of file records down to the exact error text, so a change of wording in the
 * shared JSON reader fails here too. Single records go through a table of inputs and flattened
 * outcomes; lists are compared as values.
 */
#include "qiv/ui/serve/asset_files.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

// Folds success and failure into one string so a table row can expect either. The separator is not
// escaped, so inputs should keep "|" out of their values.
std::string outcome(std::string_view text) {
  auto read = AssetFile::read_json(text);
  if (!read) return read.error();
  return read->path + "|" + read->sha256 + "|" + std::to_string(read->size);
}

TEST(AssetFile, ReadsEitherFormAndRefusesWhatIsNotARecord) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The size 18446744073709551615 is the largest a 64-bit unsigned field holds. In the duplicate
  // row the second path is 7, yet the duplicate is reported and not the wrong type: the repeated
  // name is refused before its value is judged.
  const std::vector<Case> cases = {
      {R"({"path":"index.html","sha256":"d1","size":120})", "index.html|d1|120"},
      {R"( {"size":120,"sha256":"d1","path":"index.html"})", "index.html|d1|120"},
      {R"({"path":"index.html","extra":{"deep":[1,{}]},"sha256":"d1","size":120})", "index.html|d1|120"},
      {R"({"path":"a","sha256":"","size":18446744073709551615})", "a||18446744073709551615"},
      {R"(["a","b",7])", "a|b|7"},
      {R"(["a","b"])", "invalid length 2, expected struct AssetFile with 3 elements"},
      {R"([])", "invalid length 0, expected struct AssetFile with 3 elements"},
      {R"(["a","b",7,8])", "invalid length 4, expected fewer elements in array"},
      {R"({"sha256":"d1"})", "missing field `path`"},
      {R"({"path":"a","size":1})", "missing field `sha256`"},
      {R"({"path":"a","sha256":"d1"})", "missing field `size`"},
      {R"({"path":"a","sha256":"d1","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","sha256":"d1","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"a","sha256":"d1","size":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"path":"a","sha256":"d1","size":null})", "invalid type: null, expected u64"},
      {R"({"path":"a","path":7,"sha256":"d1","size":1})", "duplicate field `path`"},
      {R"({"path":7,"sha256":"d1","size":1})", "invalid type: integer `7`, expected a string"},
      {R"("index.html")", "invalid type: string \"index.html\", expected struct AssetFile"},
      {R"(null)", "invalid type: null, expected struct AssetFile"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
  // Syntax errors, a comma before the closing bracket among them, name their place.
  for (const std::string_view bad : {R"({"path" "a"})", R"(["a","b",7,])", R"({"path":"a","sha256":"b","size":1)"})
    EXPECT_NE(outcome(bad).find(" at line 1 column "), std::string::npos) << bad;
}

TEST(AssetFile, ListKeepsArrayOrderAndStopsAtTheFirstBadRecord) {
  // One list mixes the object and array forms, and "b" stands before "a" so that sorting would
  // show.
  auto list = AssetFile::read_json_list(R"([{"path":"b","sha256":"2","size":2}, ["a","1",1]])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<AssetFile>{{"b", "2", 2}, {"a", "1", 1}}));

  // An empty array is a success holding no records, not a failure.
  auto empty = AssetFile::read_json_list(" [] ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(AssetFile::read_json_list(R"({"files":[]})").error(), "invalid type: map, expected a sequence");
  // The good first record is not returned: one bad record fails the whole list, and the message
  // does not say which one it was.
  EXPECT_EQ(AssetFile::read_json_list(R"([["a","1",1],{"path":"b"}])").error(), "missing field `sha256`");
}

}  // namespace
}  // namespace qiv::ui
