/*
 * Checks how an element number given by the model is parsed, held against a name and turned into a
 * handle, down to the exact text of the refusals. The plain tests pass literal values; the
 * LookResolve tests share a rig whose state gets a stored look written straight into it, so no
 * computer.look runs. The last test covers how an element is matched to an identifier from message
 * evidence.
 */
#include "qiv/computer/elements.hpp"

#include <gtest/gtest.h>

#include "qiv/computer/evidence.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"

namespace qiv::computer {
namespace {

constexpr std::string_view kNotARef = "`ref` is the number of an element from computer.look";

TEST(ElementRef, NumbersAndTheirWrittenForms) {
  // Zero parses here and is refused only later, when it is resolved against a look. Brackets need
  // not balance, so "[12]]" gives 12. 7.0 fails because it is a floating-point value, and the
  // twenty nines fail because they exceed the 64-bit maximum of 18446744073709551615.
  const std::pair<Json, std::optional<std::uint64_t>> cases[] = {
      {Json(7), 7},       {Json("7"), 7},   {Json("[7]"), 7},     {Json("[[7]]"), 7}, {Json("+7"), 7},
      {Json(0), 0},       {Json("[12]]"), 12},
      {Json(-1), {}},     {Json(7.5), {}},  {Json(7.0), {}},      {Json(true), {}},   {Json(""), {}},
      {Json("[]"), {}},   {Json("[[]]"), {}}, {Json("7a"), {}},   {Json("-7"), {}},   {Json("+"), {}},
      {Json("99999999999999999999"), {}},  {Json(), {}},
  };
  for (const auto& [ref, number] : cases) {
    SCOPED_TRACE(print_json(ref));
    Json input = Json::object();
    input["ref"] = ref;
    auto read = element_ref_read("computer.click", input);
    if (number) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *number);
    } else {
      EXPECT_EQ(read.error(), ToolError::bad_input("computer.click", std::string(kNotARef)));
    }
  }
  // A missing member fails just as the null one in the table does.
  EXPECT_FALSE(element_ref_read("computer.click", Json::object()).has_value());
}

TEST(ElementNames, QuotesBlanksAndCaseDoNotMatter) {
  EXPECT_TRUE(element_name_matches("Send", "\u201CSend\u201D"));
  EXPECT_TRUE(element_name_matches("Send", "  \"send\" "));
  EXPECT_TRUE(element_name_matches("Send", "'SEND'"));
  EXPECT_TRUE(element_name_matches("", ""));
  EXPECT_FALSE(element_name_matches("Send", ""));
  EXPECT_FALSE(element_name_matches("", "Send"));
  // Element names must agree as a whole, unlike app names, where a piece is enough.
  EXPECT_FALSE(element_name_matches("Send now", "Send"));
}

TEST(AppNames, AGivenNameIsAPieceOfTheKnownOne) {
  EXPECT_TRUE(name_matches("Mail", " mail "));
  EXPECT_TRUE(name_matches("Mail Beta", "mail"));
  EXPECT_TRUE(name_matches("Team Chat", "Chat"));
  EXPECT_FALSE(name_matches("Mail", "Mail app"));
  // An empty text is a piece of every text, so blank names need a refusal of their own; otherwise
  // " " would name any app.
  EXPECT_FALSE(name_matches("", ""));
  EXPECT_FALSE(name_matches("", "  "));
  EXPECT_FALSE(name_matches("Mail", " "));
}

class LookResolve : public ::testing::Test {
 protected:
  // Renaming index 1 makes element 2 the one called "Save", so a test can tell a match by name
  // from one by position.
  LookResolve() : rig({}) {
    auto read = scripted::window_of("Notes", 3);
    read.elements[1].name = "Save";
    rig.state->lock()->looks_by_owner["agent"] = OwnerLook{read.app, read.elements, read.handles};
  }
  std::expected<ElementHandleRef, ToolError> resolve(std::string owner, std::string app, std::uint64_t n,
                                                     std::string name) {
    return look_element_resolve(*rig.state, owner, "computer.click", app, n, name);
  }
  scripted::Rig rig;
};

TEST_F(LookResolve, ResolvesByPositionInTheLastLook) {
  // Number 2 is index 1 of the stored handles; the app and the element name both match despite
  // their case.
  auto handle = resolve("agent", "NOTES", 2, "save");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(*handle, rig.state->lock()->looks_by_owner["agent"].handles[1]);
}

TEST_F(LookResolve, StaleAndWrongNumbers) {
  auto bad = [](std::string text) { return ToolError::bad_input("computer.click", std::move(text)); };
  // The look is found by owner, so another owner is told to look first even though "agent" has
  // looked at the same app.
  EXPECT_EQ(resolve("other", "Notes", 1, "e1").error(), bad("look at Notes first (computer.look)"));
  EXPECT_EQ(resolve("agent", "Mail", 1, "e1").error(),
            bad("element numbers are from your last look, at Notes; look at Mail first"));
  // Numbers run from 1 to 3 here, so 0 and 4 fall just outside at either end. The range is
  // reported before the name, which is empty in both calls.
  EXPECT_EQ(resolve("agent", "Notes", 0, "").error(), bad("no element [0] in Notes; computer.look lists them"));
  EXPECT_EQ(resolve("agent", "Notes", 4, "").error(), bad("no element [4] in Notes; computer.look lists them"));
  EXPECT_EQ(resolve("agent", "Notes", 2, "Sav").error(),
            bad("element [2] in Notes is the label \u201CSave\u201D, not \u201CSav\u201D; look again if the window "
                "changed"));
}

TEST_F(LookResolve, AnotherOwnersLookLeavesTheseNumbers) {
  auto other = scripted::window_of("Mail", 1);
  rig.state->lock()->looks_by_owner["other"] = OwnerLook{other.app, other.elements, other.handles};
  EXPECT_TRUE(resolve("agent", "Notes", 3, "e3").has_value());
}

TEST(ObservationResolve, ByNumberAndName) {
  auto read = scripted::window_of("Chat", 2);
  auto input = Json::parse(R"({"conversation_ref": 2, "conversation_name": "E2", "bad": "2", "wrong": 3})");
  auto found = observation_element_resolve("computer.draft", read, "conversation_ref", "conversation_name", input);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first.name, "e2");
  EXPECT_EQ(found->second, read.handles[1]);
  auto bad = [](std::string text) { return ToolError::bad_input("computer.draft", std::move(text)); };
  // The value is the string "2", which element_ref_read would accept; here only a JSON number
  // counts.
  EXPECT_EQ(observation_element_resolve("computer.draft", read, "bad", "x", input).error(),
            bad("`bad` is an element number"));
  EXPECT_EQ(observation_element_resolve("computer.draft", read, "wrong", "x", input).error(), bad("no element [3] in Chat"));
  // The name key points at the member holding "2", so that text becomes the expected name and is
  // quoted in the refusal.
  EXPECT_EQ(observation_element_resolve("computer.draft", read, "conversation_ref", "bad", input).error(),
            bad("element [2] is \u201Ce2\u201D, not \u201C2\u201D; look again"));
}

TEST(ElementIdentity, OwnIdentifierOrRoleAndName) {
  Element e{.ref = 1, .role = " list item ", .name = " Ann ", .value = {}, .disabled = false, .selected = false,
            .identifier = {}, .description = {}, .focused = false, .frame = {}};
  EXPECT_TRUE(element_matches_identifier(e, "list item:Ann"));
  // Only the element's role and name are trimmed, giving "list item:Ann"; the identifier is
  // compared as written, so its extra blank breaks the match.
  EXPECT_FALSE(element_matches_identifier(e, "list item: Ann"));
  e.identifier = "conv-1";
  EXPECT_TRUE(element_matches_identifier(e, "conv-1"));
}

}  // namespace
}  // namespace qiv::computer
