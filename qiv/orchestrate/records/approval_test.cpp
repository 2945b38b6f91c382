/*
 * Checks how a task's pending question and its remembered decisions are read from JSON and written
 * back. Most question tests splice a request and an optional answer into one text template, then
 * compare the written keys or text, or the exact error message. The request and the answer have
 * forms of their own, so many cases check that their rules and errors come through the question
 * unchanged. The decision test at the end covers the default of carry and the range of attempt.
 */
#include "qiv/orchestrate/records/approval.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::parse_and_read;
using testing::parse_and_read_error;
using testing::read_error;

// The keys are compact and in written order because a test compares the rewritten question with
// this text byte for byte. The second literal needs the delimiter j: the preview contains a
// closing parenthesis followed by a quote, which would end a plain raw string early.
constexpr const char* kRequest =
    R"({"action":"files.write","summary":"Writes a file","risk":"mutate","input":{"path":"a.txt"},)"
    R"j("class":"files.write","preview":"files.write(path=\"a.txt\")"})j";

// The answer member is pasted in directly after asked_ms, so it has to bring its own leading
// comma, as in ,"answer":null. Left empty, it yields a question without an answer key.
std::string question_text(std::string_view request, std::string_view answer_member = "") {
  return R"({"id":"q-1","request":)" + std::string(request) + R"(,"asked_ms":5)" + std::string(answer_member) + "}";
}

Json question_value(std::string_view answer_member = "") { return json(question_text(kRequest, answer_member)); }

// The request travels whole inside the question: six keys stay six, and the
// agent and task the route fills in are written in their places.
TEST(QuestionForm, RequestIsWrittenInItsOwnForm) {
  auto question = testing::read_ok<Question>(question_value());
  EXPECT_FALSE(question.request.invocation);
  EXPECT_FALSE(question.request.agent);
  EXPECT_FALSE(question.request.ask_each_time);
  EXPECT_EQ(question.request.class_, "files.write");
  EXPECT_EQ(rec::write_text(question), question_text(kRequest));

  // Filling the optional members shows where they go: invocation moves ahead of action, while
  // agent, task and cut_short follow preview. The flag ask_each_time is still false and stays out,
  // which leaves ten keys.
  question.request.invocation = "inv-1";
  question.request.agent = "writer";
  question.request.task = "t1";
  question.request.cut_short = true;
  EXPECT_EQ(keys_of(rec::write_value(question).at("request")),
            (std::vector<std::string>{"invocation", "action", "summary", "risk", "input", "class", "preview", "agent",
                                      "task", "cut_short"}));
}

// A null input counts as present and is written back as null, whereas a request with no input key
// is refused in the next test. The spelling device_read is accepted on reading but not kept: the
// tier is written as observe.
TEST(QuestionForm, NullInputIsKeptAndObserveIsWrittenForItsOldSpelling) {
  const auto question = testing::read_ok<Question>(
      json(question_text(R"({"action":"a","summary":"s","risk":"device_read","input":null,"class":"c","preview":"p"})")));
  EXPECT_EQ(question.request.risk, RiskTier::observe);
  const Json written = rec::write_value(question).at("request");
  EXPECT_TRUE(written.at("input").is_null());
  EXPECT_EQ(written.at("risk"), "observe");
}

// A request that does not read fails the whole question with its own error.
TEST(QuestionForm, RequestRefusalsPassThrough) {
  struct Case {
    std::string request;
    std::string error;  // "" when it reads
  };
  // The number in a length error is the position where a required element is missing, not simply
  // the count given. An empty array reports 2 because the first two positions may be absent and
  // the third is required. Eight elements are enough to read; with seven, the preview at position
  // 7 is missing.
  const Case cases[] = {
      {R"({"action":"a","summary":"s","risk":"read","input":1,"class":"c","preview":"p","ask_each_time":null})",
       "invalid type: null, expected a boolean"},
      {R"({"action":"a","risk":"read","input":1,"class":"c"})", "missing field `summary`"},
      {R"({"action":"a","summary":"s","risk":"write","input":1,"class":"c","preview":"p"})",
       "unknown variant `write`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {R"({"action":"a","summary":"s","risk":"read","class":"c","preview":"p"})", "missing field `input`"},
      {R"(["inv",null,"a","s","read",{},"c","p"])", ""},
      {R"(["inv",null,"a","s","read",{},"c"])", "invalid length 7, expected struct ApprovalRequest with 12 elements"},
      {"[]", "invalid length 2, expected struct ApprovalRequest with 12 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct ApprovalRequest"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<Question>(question_text(c.request)), c.error.empty() ? "(read)" : c.error)
        << c.request;
}

TEST(QuestionForm, AnswerIsWrittenOnlyWhenGiven) {
  const auto unanswered = read_error<Question>(question_value());
  EXPECT_EQ(unanswered, "(read)");
  // A null answer reads the same as an absent one, and writing the question again drops the key
  // instead of repeating the null.
  auto question = testing::read_ok<Question>(question_value(R"(,"answer":null)"));
  EXPECT_FALSE(question.answer);
  EXPECT_EQ(keys_of(rec::write_value(question)), (std::vector<std::string>{"id", "request", "asked_ms"}));

  question.answer = ApprovalDecision::deny;
  const Json written = rec::write_value(question);
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"id", "request", "asked_ms", "answer"}));
  EXPECT_EQ(written.at("answer"), "deny");
}

TEST(QuestionForm, AnswerSpellings) {
  struct Case {
    std::string member;
    std::optional<ApprovalDecision> answer;
    std::string error;
  };
  // An answer may be a plain string or a map with a single key whose value is null, so "deny" and
  // {"deny":null} mean the same. Matching is case-sensitive, an empty map has no key to choose by,
  // and a value other than null under the key is refused.
  const Case cases[] = {
      {R"(,"answer":"allow_session")", ApprovalDecision::allow_session, ""},
      {R"(,"answer":{"deny":null})", ApprovalDecision::deny, ""},
      {R"(,"answer":"allow")", std::nullopt,
       "unknown variant `allow`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`"},
      {R"(,"answer":"Deny")", std::nullopt,
       "unknown variant `Deny`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`"},
      {R"(,"answer":true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(,"answer":{})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(,"answer":{"deny":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    // The result is kept whole because accepted cases need the value and refused ones the message.
    const auto read = rec::read<Question>(question_value(c.member));
    if (c.error.empty()) {
      // A failed read must end the test here, since the next line dereferences the result.
      ASSERT_TRUE(read) << c.member << ": " << read.error().message;
      EXPECT_EQ(read->answer, c.answer) << c.member;
    } else {
      EXPECT_EQ(read ? std::string("(read)") : read.error().message, c.error) << c.member;
    }
  }
}

TEST(QuestionForm, Refusals) {
  const std::string request(kRequest);
  // When id and request are both missing, id is reported, as it comes first in the field table. An
  // array of five is refused as too long even though its first four elements would form a valid
  // question.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"request":)" + request + R"(,"asked_ms":5})", "missing field `id`"},
      {R"({"id":"q","asked_ms":5})", "missing field `request`"},
      {R"({"id":"q","request":)" + request + "}", "missing field `asked_ms`"},
      {R"({"asked_ms":5})", "missing field `id`"},
      {R"({"id":"q","request":)" + request + R"(,"asked_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"id":"q","request":)" + request + R"(,"asked_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":7,"request":)" + request + R"(,"asked_ms":5})", "invalid type: integer `7`, expected a string"},
      {R"(["q",)" + request + "]", "invalid length 2, expected struct Question with 4 elements"},
      {R"(["q",)" + request + R"(,5,"deny",1])", "invalid length 5, expected fewer elements in array"},
      {R"("q")", "invalid type: string \"q\", expected struct Question"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_and_read_error<Question>(text), error) << text;
}

TEST(QuestionForm, ArrayOfThreeIsUnansweredAndOfFourCarriesTheAnswer) {
  // The answer is the fourth and last position, so leaving it off means the question still waits.
  const std::string request(kRequest);
  EXPECT_FALSE(parse_and_read<Question>(R"(["q",)" + request + ",5]").answer);
  EXPECT_EQ(parse_and_read<Question>(R"(["q",)" + request + R"(,5,"deny"])").answer, ApprovalDecision::deny);
}

TEST(DecisionForm, CarryDefaultsToFalseAndIsAlwaysWritten) {
  // The decision is given in its map form and must come back as the plain string "deny", so
  // rewriting a record settles on one spelling.
  const auto decision = parse_and_read<Decision>(R"({"key":"k","decision":{"deny":null},"attempt":2})");
  EXPECT_EQ(decision.decision, ApprovalDecision::deny);
  EXPECT_FALSE(decision.carry);
  EXPECT_EQ(rec::write_text(decision), R"({"key":"k","decision":"deny","attempt":2,"carry":false})");
  EXPECT_FALSE(parse_and_read<Decision>(R"(["k","allow_once",1])").carry);

  // The attempt 4294967296 is one more than a u32 can hold and is refused, not wrapped to 0. Carry
  // falls back to false when its key is absent, but an explicit null is an error because the field
  // is a plain boolean.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"key":"k","decision":"deny"})", "missing field `attempt`"},
      {R"({"key":"k","decision":"deny","attempt":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"key":"k","decision":"deny","attempt":1,"carry":null})", "invalid type: null, expected a boolean"},
      {R"(["k","deny"])", "invalid length 2, expected struct Decision with 4 elements"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_and_read_error<Decision>(text), error) << text;
}

}  // namespace
}  // namespace qiv::orchestrate
