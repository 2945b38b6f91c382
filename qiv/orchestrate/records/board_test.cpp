// Boards, work steps and the goal key.
#include "qiv/orchestrate/records/board.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::read_error;

// Reads a board and writes it back, so one string comparison covers both directions. A refused
// read comes back as "error: " and its message, which makes a failing case show the reason instead
// of dereferencing an empty result.
std::string board_rewritten(std::string_view text) {
  auto board = Board::from_value(json(text));
  if (!board) return "error: " + board.error().message;
  return print_json(board->write_json());
}

TEST(BoardForm, ReadsDefaultsAndWritesAllSixKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The second case gives its keys out of order with an unknown "title": the title is dropped and
  // the rest come out in declared order. The last maps array elements to fields by position.
  const Case cases[] = {
      {R"({"id":"b-1","project":"p","goal":"g","created_ms":0})",
       R"({"id":"b-1","project":"p","goal":"g","by":"","chat":null,"created_ms":0})"},
      {R"({"created_ms":7,"chat":null,"title":"x","goal":"g","project":"p","id":"b-1"})",
       R"({"id":"b-1","project":"p","goal":"g","by":"","chat":null,"created_ms":7})"},
      {R"({"id":"b-1","project":"p","goal":"g","by":"chat","chat":"c1","created_ms":7})",
       R"({"id":"b-1","project":"p","goal":"g","by":"chat","chat":"c1","created_ms":7})"},
      {R"(["b-1","p","g","user",null,9])", R"({"id":"b-1","project":"p","goal":"g","by":"user","chat":null,"created_ms":9})"},
  };
  for (const auto& c : cases) EXPECT_EQ(board_rewritten(c.in), c.out) << c.in;
}

TEST(BoardForm, RefusesMissingOrMistypedKeys) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A missing by takes its default, but an explicit null is still read as a string and refused.
  // The three-element array reports length 5, not 3: by and chat may default, so the first element
  // whose absence counts is created_ms, the sixth.
  const Case cases[] = {
      {R"({"id":"b-1","project":"p","goal":"g"})", "missing field `created_ms`"},
      {R"({"id":"b-1","project":"p","goal":"g","by":null,"created_ms":1})", "invalid type: null, expected a string"},
      {R"({"id":"b-1","project":"p","goal":"g","created_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"b-1","project":"p","goal":"g","created_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["b-1","p","g","user",null])", "invalid length 5, expected struct Board with 6 elements"},
      {R"(["b-1","p","g"])", "invalid length 5, expected struct Board with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Board>(json(c.in)), c.error) << c.in;
}

TEST(WorkStepForm, AllThreeKeysRequired) {
  EXPECT_EQ(print_json(rec::write_value(WorkStep{.at_ms = 5, .by = "chat", .text = "added it"})),
            R"({"at_ms":5,"by":"chat","text":"added it"})");
  EXPECT_EQ(read_error<WorkStep>(json(R"({"at_ms":5,"by":"chat"})")), "missing field `text`");
  EXPECT_EQ(read_error<WorkStep>(json(R"({"at_ms":-5,"by":"chat","text":"t"})")),
            "invalid value: integer `-5`, expected u64");
  // No field here has a default, so a short array reports its real length, 2.
  EXPECT_EQ(read_error<WorkStep>(json(R"([5,"chat"])")), "invalid length 2, expected struct WorkStep with 3 elements");
}

TEST(BoardMake, TrimsAndCutsTheGoalAndDrawsAnId) {
  // Trimming comes before counting: without the blanks 121 characters remain, one over the limit.
  // The "…" is added after the 120 that are kept, not counted among them.
  const Board board = Board::make("p", "chat", "  " + std::string(121, 'g') + " ", "c1");
  EXPECT_EQ(board.goal, std::string(120, 'g') + "\u2026");
  EXPECT_EQ(board.project, "p");
  EXPECT_EQ(board.by, "chat");
  EXPECT_EQ(board.chat, "c1");
  EXPECT_GT(board.created_ms, 0u);
  // Two characters of prefix and eight of UUID. ASSERT ends the test here, so the checks below can
  // rely on the length.
  ASSERT_EQ(board.id.size(), 10u);
  EXPECT_EQ(board.id.substr(0, 2), "b-");
  EXPECT_EQ(board.id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << board.id;
  // Eight random hex digits give 2^32 values, so two draws agree by chance about once in four
  // billion runs.
  EXPECT_NE(Board::make("p", "chat", "g", std::nullopt).id, board.id);
  // Exactly at the limit: nothing is cut and no "…" is added.
  EXPECT_EQ(Board::make("p", "chat", std::string(120, 'g'), std::nullopt).goal, std::string(120, 'g'));
}

TEST(BoardGoalKey, ComparesWordsCaseBlind) {
  EXPECT_EQ(board_goal_key("Ship  the Release "), board_goal_key("ship the release"));
  EXPECT_EQ(board_goal_key("Ship  the Release "), "ship the release");
  EXPECT_NE(board_goal_key("Ship  the Release "), board_goal_key("ship the releases"));
  // U+3000 counts as white space at the edge and the tab as a word break. The ß stays as it is,
  // since the key lower-cases and does not fold it to "ss".
  EXPECT_EQ(board_goal_key("\u3000Stra\u00dfe\tBAU\n"), "stra\u00dfe bau");
  EXPECT_EQ(board_goal_key("   "), "");
}

}  // namespace
}  // namespace qiv::orchestrate
