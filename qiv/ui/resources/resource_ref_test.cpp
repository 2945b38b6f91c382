/*
 * Checks how refs and operations are read from JSON and written back, how they are named, and
 * which operations fit which kinds. The reader tests parse a text and write the result again, so
 * one string comparison covers the accepted forms, the defaults filled in and the exact error
 * messages. The matrix test walks every operation against every kind and holds operation_fits and
 * kind_refusal to the same table.
 */
#include "qiv/ui/resources/resource_ref.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {
namespace {


// Accepted input comes back as `ok ` and its rewritten JSON, refused input as the bare message.
std::string read_ref_error(std::string_view text) {
  auto read = rec::read_text<ResourceRef>(text);
  return read ? "ok " + rec::write_text(*read) : read.error().message;
}

std::string read_op_error(std::string_view text) {
  auto read = rec::read_text<ResourceOperation>(text);
  return read ? "ok " + rec::write_text(*read) : read.error().message;
}

// Keys stand in the order the writer uses, because this text is part of expected outputs that are
// compared character by character.
constexpr std::string_view kLoc = R"({"runtime":"r1","project":"p1","session":"s1"})";

// The rest must start with a comma or be empty; with an empty rest the object has only a location,
// which tests the missing kind.
std::string ref_text(std::string_view rest) { return std::string(R"({"location":)") + std::string(kLoc) + std::string(rest) + "}"; }

TEST(ResourceRefReader, ReadsBothFormsWithDefaultsAndNamesEveryFault) {
  const std::string loc(kLoc);
  struct Case {
    std::string input;
    std::string outcome;
  };
  // The first five rows are accepted. They show an absent id becoming empty, a chat authority
  // dropped on writing, an unknown key skipped, and arrays of two and four elements. The other
  // rows are refused, each with its message.
  const std::vector<Case> cases = {
      {ref_text(R"(,"kind":"file")"), "ok " + ref_text(R"(,"kind":"file","id":"")")},
      {ref_text(R"(,"kind":"file","authority":{"scope":"chat"})"), "ok " + ref_text(R"(,"kind":"file","id":"")")},
      {ref_text(R"(,"kind":{"terminal":null},"id":"t1","authority":{"scope":"project","route":"r9"},"extra":1)"),
       "ok " + ref_text(R"(,"kind":"terminal","id":"t1","authority":{"scope":"project","route":"r9"})")},
      {R"([["r1","p1","s1"],"project"])", "ok " + ref_text(R"(,"kind":"project","id":"")")},
      {R"([["r1","p1","s1"],"project","x",{"scope":"chat"}])", "ok " + ref_text(R"(,"kind":"project","id":"x")")},
      {R"([["r1","p1","s1"],"project","x",{"scope":"chat"},1])", "invalid length 5, expected fewer elements in array"},
      {R"([["r1","p1"],"project"])", "invalid length 2, expected struct ResourceLocation with 3 elements"},
      {R"([])", "invalid length 0, expected struct ResourceRef with 4 elements"},
      {R"({"kind":"file"})", "missing field `location`"},
      {R"({"location":{"runtime":"r1","project":"p1"},"kind":"file"})", "missing field `session`"},
      {ref_text(""), "missing field `kind`"},
      {ref_text(R"(,"kind":"file","kind":"file")"), "duplicate field `kind`"},
      {ref_text(R"(,"kind":"Terminal")"),
       "unknown variant `Terminal`, expected one of `terminal`, `file`, `process`, `artifact`, `invocation`, "
       "`browser`, `picture`, `extension`, `project`"},
      {ref_text(R"(,"kind":"file","authority":{"scope":"project"})"), "missing field `route`"},
      {ref_text(R"(,"kind":"file","authority":{"scope":"route"})"),
       "unknown variant `route`, expected `chat` or `project`"},
      {ref_text(R"(,"kind":"file","id":3)"), "invalid type: integer `3`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct ResourceRef"},
      {"null", "invalid type: null, expected struct ResourceRef"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ref_error(c.input), c.outcome) << c.input;
}

TEST(ResourceRefReader, ReadsOperationsInEitherFormAndListsAll121NamesOnAnUnknownOne) {
  EXPECT_EQ(read_op_error(R"({"kind":"state"})"), R"(ok {"kind":"state","input":null})");
  EXPECT_EQ(read_op_error(R"({"kind":{"state":null},"input":{"a":1}})"), R"(ok {"kind":"state","input":{"a":1}})");
  EXPECT_EQ(read_op_error(R"(["state",{"a":1}])"), R"(ok {"kind":"state","input":{"a":1}})");
  // A trailing input may be left off the array, but the empty array below fails, as the kind has
  // no default.
  EXPECT_EQ(read_op_error(R"(["browser_close"])"), R"(ok {"kind":"browser_close","input":null})");
  EXPECT_EQ(read_op_error(R"(["state",1,2])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_op_error(R"([])"), "invalid length 0, expected struct ResourceOperation with 2 elements");
  // The object form of a kind takes null as its value and exactly one key, which this and the next
  // check pin down.
  EXPECT_EQ(read_op_error(R"({"kind":{"state":1}})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_op_error(R"({"kind":{"state":null,"graph":null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_op_error(R"({"input":1})"), "missing field `kind`");

  // The capital letter is the only fault, so the reader answers with the full list of names.
  const std::string message = read_op_error(R"({"kind":"Subscribe"})");
  // The two ends pin the order and the wording around the list; the loop then looks for each name
  // in between.
  EXPECT_TRUE(message.starts_with("unknown variant `Subscribe`, expected one of `subscribe`, `unsubscribe`, "))
      << message;
  EXPECT_TRUE(message.ends_with("`browser_stop`, `browser_close`")) << message;
  for (std::size_t i = 0; i < kResourceOperationCount; ++i) {
    // The backticks make the search match whole names: without them `task` would be found inside
    // `task_call`.
    const std::string name = "`" + std::string(operation_name(static_cast<ResourceOperationKind>(i))) + "`";
    EXPECT_NE(message.find(name), std::string::npos) << name;
  }
}

TEST(ResourceRefReader, DisplayNamesCapitaliseEachWord) {
  EXPECT_EQ(operation_display_name(ResourceOperationKind::subscribe), "Subscribe");
  EXPECT_EQ(operation_display_name(ResourceOperationKind::terminal_open), "TerminalOpen");
  // Two underscores give three capitals, so the rule holds beyond the first separator.
  EXPECT_EQ(operation_display_name(ResourceOperationKind::agent_conversation_start), "AgentConversationStart");
  EXPECT_EQ(operation_display_name(ResourceOperationKind::file_snapshot_chunk), "FileSnapshotChunk");
  EXPECT_EQ(kind_display_name(ResourceKind::extension), "Extension");
}

// The families by their first names and the kinds each accepts, written from
// the operations table rather than from index arithmetic.
TEST(ResourceKindMatrix, EveryOperationFitsExactlyTheKindsOfItsFamily) {
  using RK = ResourceKind;
  // Both ends are included, and a family of one operation repeats its name, as `invocation` does.
  struct Family {
    std::string_view first;
    std::string_view last;
    std::vector<RK> kinds;
  };
  // Rows must follow the enum order without gaps. Project appears twice because run_action and
  // focus stand apart from its main run, after the artifact, invocation and picture operations.
  const std::vector<Family> families = {
      {"subscribe", "unsubscribe", {RK::terminal, RK::file, RK::process}},
      {"terminal_open", "terminal_close", {RK::terminal}},
      {"processes", "process_stop", {RK::process}},
      {"files", "file_open", {RK::file}},
      {"workspace", "usage", {RK::project}},
      {"artifacts", "artifact", {RK::artifact}},
      {"invocation", "invocation", {RK::invocation}},
      {"picture", "computer_picture", {RK::picture}},
      {"run_action", "focus", {RK::project}},
      {"extension", "extension", {RK::extension}},
      {"browser_open", "browser_close", {RK::browser}},
  };
  std::size_t index = 0;
  std::size_t cells = 0;
  for (const auto& family : families) {
    // Looked up through the JSON names, so a misspelt family name throws and fails the test.
    const auto first = rec::read<ResourceOperationKind>(Json(family.first)).value();
    const auto last = rec::read<ResourceOperationKind>(Json(family.last)).value();
    // After terminal_close the index is 7, and `processes` must be 7 as well. A gap or overlap
    // stops the test here, since later rows would be checked against the wrong operations.
    ASSERT_EQ(static_cast<std::size_t>(first), index) << family.first;
    // The index carries on from the family before, so no operation is visited twice or passed
    // over.
    for (; index <= static_cast<std::size_t>(last); ++index) {
      const auto op = static_cast<ResourceOperationKind>(index);
      for (std::size_t k = 0; k < kResourceKindCount; ++k) {
        const auto kind = static_cast<RK>(k);
        const bool listed = std::ranges::find(family.kinds, kind) != family.kinds.end();
        EXPECT_EQ(operation_fits(op, kind), listed) << operation_name(op) << " on " << kind_display_name(kind);
        // A refusal must exist exactly where the table does not list the kind, which keeps the two
        // functions in agreement.
        EXPECT_EQ(kind_refusal(op, kind).has_value(), !listed);
        ++cells;
      }
    }
  }
  // Shows that the families reach the last operation; together with the 9 kinds that makes 121 × 9
  // = 1089 cells.
  EXPECT_EQ(index, kResourceOperationCount);
  EXPECT_EQ(cells, kResourceOperationCount * kResourceKindCount);
  EXPECT_EQ(kind_refusal(ResourceOperationKind::state, RK::terminal), "operation State is not valid for Terminal");
  EXPECT_EQ(kind_refusal(ResourceOperationKind::subscribe, RK::artifact),
            "operation Subscribe is not valid for Artifact");
}

}  // namespace
}  // namespace qiv::ui
