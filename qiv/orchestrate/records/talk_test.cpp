// The written form of agent exchange records, checked against fixed text.
#include "qiv/orchestrate/records/talk.hpp"

#include <gtest/gtest.h>

namespace qiv::orchestrate {
namespace {

// One row of the table. `written` is already the writer's result when the row is built, so the
// loop only prints and compares; `name` labels a mismatch.
struct GoldenCase {
  const char* name;
  Json written;
  const char* text;
};

// The comparison is of printed text, so member order and spacing count as well as values: writing
// `look` before `name` in Who::write_json would break the rows that have a look.
TEST(TalkRecords, WriteTheirGoldenForms) {
  const Who scout{"scout", "Scout", "amber", false};
  const Who plain{"helper", "Helper", "", false};
  // The flag is set on a copy of `plain`, and the same value goes into a line, where it must be
  // written, and into a talk, where it must disappear.
  Who failed_helper = plain;
  failed_helper.failed = true;

  // The records are initialised by position, so the rows depend on the declaration order in the
  // header. In a Message the last two values are `failed` and `pending`: true, false is one that
  // did not arrive, false, true a brief still waiting. Swapping those two members would still
  // compile and change what the rows mean.
  const GoldenCase cases[] = {
      {"known agent with an empty look", plain.write_json(), R"({"agent":"helper","name":"Helper"})"},
      {"agent with a look", scout.write_json(), R"({"agent":"scout","name":"Scout","look":"amber"})"},
      {"failed participant of a line", failed_helper.write_json(),
       R"({"agent":"helper","name":"Helper","failed":true})"},
      {"message one agent sent another", Message{"scout", "hello", 7, std::nullopt, false, false}.write_json(),
       R"({"author":"scout","text":"hello","at_ms":7})"},
      {"message that did not arrive", Message{"scout", "", 8, std::string("t2"), true, false}.write_json(),
       R"({"author":"scout","text":"","at_ms":8,"work":"t2","failed":true})"},
      {"brief still waiting for its reply", Message{"lead", "look", 9, std::string("t3"), false, true}.write_json(),
       R"({"author":"lead","text":"look","at_ms":9,"work":"t3","pending":true})"},
      {"reference to the second agent of a line", LinePart::with(1).write_json(), R"({"with":1})"},
      {"text piece", LinePart::text("2 messages with ").write_json(), R"({"text":"2 messages with "})"},
      {"line without a failed message",
       Line{"t1", {scout}, 2, 9, false, "2 messages with Scout", {LinePart::text("2 messages with "), LinePart::with(0)}}
           .write_json(),
       R"({"turn":"t1","with":[{"agent":"scout","name":"Scout","look":"amber"}],"count":2,"last_ms":9,)"
       R"("failed":false,"label":"2 messages with Scout","parts":[{"text":"2 messages with "},{"with":0}]})"},
      {"line whose messages with one of two agents failed",
       Line{"t1", {scout, failed_helper}, 3, 12, true, "3 messages with Scout and Helper",
            {LinePart::text("3 messages with "), LinePart::with(0), LinePart::text(" and "), LinePart::with(1)}}
           .write_json(),
       R"({"turn":"t1","with":[{"agent":"scout","name":"Scout","look":"amber"},)"
       R"({"agent":"helper","name":"Helper","failed":true}],"count":3,"last_ms":12,"failed":true,)"
       R"("label":"3 messages with Scout and Helper","parts":[{"text":"3 messages with "},{"with":0},)"
       R"({"text":" and "},{"with":1}]})"},
      {"talk of two agents that never exchanged anything", Talk{scout, plain, {}}.write_json(),
       R"({"with":[{"agent":"scout","name":"Scout","look":"amber"},{"agent":"helper","name":"Helper"}],"messages":[]})"},
      {"talk participants never carry failed",
       Talk{failed_helper, scout, {Message{"helper", "hi", 1, std::nullopt, false, false}}}.write_json(),
       R"({"with":[{"agent":"helper","name":"Helper"},{"agent":"scout","name":"Scout","look":"amber"}],)"
       R"("messages":[{"author":"helper","text":"hi","at_ms":1}]})"},
      {"lines of a chat without exchanges", write_lines_json({}), "[]"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each row that differs.
  for (const auto& c : cases) EXPECT_EQ(print_json(c.written), c.text) << c.name;
}

}  // namespace
}  // namespace qiv::orchestrate
