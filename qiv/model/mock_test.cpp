/*
 * Exercises MockClient from its JSON script up to the finished replies. The MockScript tests write
 * a script into a temporary directory and load it with an environment map and a manual clock, so
 * pauses are read back from the clock instead of being waited for. The plain MockClient tests hand
 * a MockSetup to the constructor and need neither files nor environment. Replies are used up in
 * script order, one per ask, whether whole or streamed, so the order of asks within a test
 * matters. The client also records the requests it received, and some tests read those back.
 */
#include "qiv/model/mock.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/model/factory.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;

ChatMessage user(std::string text) { return ChatMessage::with_text(ChatRole::user, std::move(text)); }

// GoogleTest makes a new fixture object for each test, so scripts and recorded sleeps do not carry
// over from one test to the next.
class MockScript : public ::testing::Test {
 protected:
  // A failed load is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value, and comes back as nullptr. Callers therefore need their own ASSERT_NE before they use
  // the client.
  std::unique_ptr<MockClient> load(std::string_view script, const MapEnvironment& env = {}) {
    auto mock = MockClient::from_script(dir_.write("script.json", script), env, clock_);
    EXPECT_TRUE(mock.has_value()) << (mock ? "" : mock.error().message);
    return mock ? std::move(*mock) : nullptr;
  }

  // Inside qiv, `testing` finds qiv::testing before GoogleTest's namespace, which is why the
  // fixture's base class is written with a leading `::`.
  testing::TempDir dir_;
  // The fixture and the client share this clock, so a test can read from sleeps() the pauses the
  // client asked for. A test that replaces it must do so before calling load.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// A conversation on the mock as the rest of the system sees it: built by the
// factory from the environment, asked whole and streamed, usage counted.
TEST_F(MockScript, AnswersAScriptedConversationWholeAndStreamed) {
  const auto path = dir_.write("chat.json", R"([
    {"content": "Let me look.", "tool_calls": [{"name": "files.read", "arguments": {"path": "a.txt"}}]},
    {"content": "The file says hello."}
  ])");
  MapEnvironment env{{"QIV_MOCK_SCRIPT", path.string()}, {"QIV_MOCK_DELAY_MS", "20"}};
  ProviderFactory factory(env, clock_);
  auto created = factory.create("mock", std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const SharedClient client(std::move(*created));
  EXPECT_EQ(client->label(), "mock mock-script");
  EXPECT_EQ(client->spec(), "mock-script");

  const std::string system = "You are terse.";  // 14 characters
  std::vector<ChatMessage> messages{user("What is in a.txt?")};  // 17 characters
  auto first = client->ask(system, messages, {}, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "Let me look.");
  ASSERT_EQ(first->tool_calls.size(), 1U);
  EXPECT_EQ(first->tool_calls[0].id, "mock_0_0");
  EXPECT_EQ(first->tool_calls[0].name, "files.read");
  EXPECT_EQ(first->tool_calls[0].arguments, Json::parse(R"({"path":"a.txt"})"));
  // The estimate takes four characters for a token and rounds up: the request has 14 + 17 = 31
  // characters, giving 8 tokens, and the 12 characters of "Let me look." give 3.
  EXPECT_EQ(first->usage, (Usage{8, 3, true, 0, 0}));

  // The history is extended as a real exchange would be: the assistant's turn with its tool call,
  // then the tool's result carrying the same call id.
  messages.push_back(ChatMessage::with_text(ChatRole::assistant, first->text));
  messages.back().tool_calls = first->tool_calls;
  messages.push_back(ChatMessage::with_text(ChatRole::tool, "hello"));
  messages.back().tool_call_id = "mock_0_0";
  messages.back().name = "files.read";
  std::vector<std::string> pieces;
  auto second = client->ask_streamed(system, messages, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(pieces, (std::vector<std::string>{"The ", "file ", "says ", "hello."}));
  EXPECT_EQ(second->text, "The file says hello.");
  // 14 + 17 + 12 + 5 = 48 characters of request, 20 of reply.
  EXPECT_EQ(second->usage, (Usage{12, 5, true, 0, 0}));
  // One pause for each of the four streamed pieces. The total also shows that the earlier whole
  // ask did not sleep at all.
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::nanoseconds>(4, 20ms));

  // Running past the last step is not an error. The closing text comes back however often the
  // client is asked, and without tool calls, so a caller that loops on tool calls comes to an end.
  for (int i = 0; i < 2; ++i) {
    auto later = client->ask(system, messages, {}, {});
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->text, "(the mock script is finished)");
    EXPECT_TRUE(later->tool_calls.empty());
  }

  // requests() belongs to MockClient and not to the general client interface, hence the downcast
  // from what the factory returned.
  const auto* mock = dynamic_cast<const MockClient*>(client.get());
  ASSERT_NE(mock, nullptr);
  const auto requests = mock->requests();
  // Two scripted asks and two after the end of the script: finished asks are recorded as well. The
  // message counts 1 and 3 show that each record keeps the history as it stood at that ask,
  // although the same vector grew afterwards.
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].system, system);
  EXPECT_EQ(requests[0].messages.size(), 1U);
  EXPECT_EQ(requests[1].messages.size(), 3U);
  EXPECT_EQ(requests[1].messages[2].tool_call_id, "mock_0_0");
}

// Ids have the form mock_<step>_<call>, both counted from zero. The call number starts again with
// each step, so "c", the first call of the second step, is mock_1_0.
TEST_F(MockScript, CallIdsCountStepsAndCalls) {
  auto mock = load(R"([{"tool_calls":[{"name":"a"},{"name":"b","arguments":[1]}]},{"tool_calls":[{"name":"c"}]}])");
  ASSERT_NE(mock, nullptr);
  auto first = mock->ask("", {}, {}, {});
  auto second = mock->ask("", {}, {}, {});
  ASSERT_EQ(first->tool_calls.size(), 2U);
  EXPECT_EQ(first->tool_calls[0].id, "mock_0_0");
  EXPECT_EQ(first->tool_calls[0].arguments, Json()) << "a call without arguments carries null";
  EXPECT_EQ(first->tool_calls[1].id, "mock_0_1");
  EXPECT_EQ(first->tool_calls[1].arguments, Json::parse("[1]"));
  ASSERT_EQ(second->tool_calls.size(), 1U);
  EXPECT_EQ(second->tool_calls[0].id, "mock_1_0");
}

// The prompt estimate may be 0 for an empty request, while the completion estimate has a floor of
// 1 even when the reply has no text.
TEST_F(MockScript, AnEmptyStepIsAnEmptyReplyWithOneCompletionToken) {
  auto mock = load(R"([{}])");
  ASSERT_NE(mock, nullptr);
  auto reply = mock->ask("", {}, {}, {});
  EXPECT_EQ(reply->text, "");
  EXPECT_TRUE(reply->tool_calls.empty());
  EXPECT_EQ(reply->usage, (Usage{0, 1, true, 0, 0}));
}

TEST_F(MockScript, PromptEstimateCountsSystemAndMessageCharacters) {
  auto mock = load(R"([{"content":"ok"}])");
  ASSERT_NE(mock, nullptr);
  // The second message is five two-byte characters. Counting bytes would give 7 + 4 + 10 = 21 and
  // so 6 tokens; counting characters gives 16 and so 4.
  std::vector<ChatMessage> messages{user("abcd"), user("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")};
  messages[0].tool_calls.push_back({"x", "long.tool.name", Json::parse(R"({"ignored":"by the estimate"})")});
  const std::vector<ToolDef> tools{{"t", "tools are not counted either", Json::object()}};
  auto reply = mock->ask("seven!!", messages, tools, {});
  EXPECT_EQ(reply->usage.prompt_tokens, 4U) << "7 + 4 + 5 characters";
}

// The estimate fills in usage only where a reply carries none. The eleven characters of "system
// text" would give a non-zero prompt count, so equality with the given values shows that nothing
// was overwritten.
TEST(MockClient, KeepsUsageThatIsAlreadyThere) {
  const Usage reported{900, 100, true, 0, 0};
  const Usage unmeasured{0, 0, false, 5, 0};
  MockSetup setup;
  setup.replies = {{"a", {}, reported}, {"b", {}, unmeasured}};
  setup.context_window = 32000;
  setup.keeps_conversation = true;
  MockClient mock(std::move(setup));
  EXPECT_EQ(mock.ask("system text", {}, {}, {})->usage, reported);
  EXPECT_EQ(mock.ask("system text", {}, {}, {})->usage, unmeasured) << "a non-zero counter counts as usage";
  EXPECT_EQ(mock.context_window(), 32000U);
  EXPECT_TRUE(mock.keeps_conversation());
}

// Faults in the script's JSON are reported as Decode, while a file that cannot be read as text is
// reported as Provider. Bytes that are not UTF-8 fall in the second group, because they already
// fail at the reading step.
TEST_F(MockScript, LoadFailures) {
  const struct {
    const char* name;
    const char* text;
    ModelErrorKind kind;
    const char* message_start;
  } cases[] = {
      {"not an array", R"({"content":"x"})", ModelErrorKind::Decode, "json: "},
      {"text after the array", R"([] [])", ModelErrorKind::Decode, "json: "},
      {"call without name", R"([{"tool_calls":[{"arguments":{}}]}])", ModelErrorKind::Decode,
       "json: missing field `name`"},
      {"key given twice", R"([{"content":"a","content":"b"}])", ModelErrorKind::Decode,
       "json: duplicate field `content`"},
      {"mistyped content", R"([{"content":5}])", ModelErrorKind::Decode, "json: invalid type: integer `5`"},
      {"not UTF-8", "[{\"content\":\"\xff\"}]", ModelErrorKind::Provider, "mock error: reading "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mock = MockClient::from_script(dir_.write("bad.json", c.text), MapEnvironment{}, clock_);
    ASSERT_FALSE(mock.has_value());
    EXPECT_EQ(mock.error().kind, c.kind);
    EXPECT_TRUE(mock.error().message.starts_with(c.message_start)) << mock.error().message;
  }

  auto missing = MockClient::from_script(dir_ / "absent.json", MapEnvironment{}, clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ModelErrorKind::Provider);
  EXPECT_EQ(missing.error().provider, "mock");
  // The closing words are the system's own text for a missing file, so this comparison depends on
  // the platform's wording.
  EXPECT_EQ(missing.error().detail, "reading " + (dir_ / "absent.json").string() + ": No such file or directory");

  auto unknown_keys = MockClient::from_script(dir_.write("ok.json", R"([{"content":"x","mood":"calm"}])"),
                                              MapEnvironment{}, clock_);
  EXPECT_TRUE(unknown_keys.has_value()) << "unknown keys are skipped";
}

// The delay may be digits with an optional leading plus. Anything else, such as a blank, a minus
// sign, a lone "+" or 2^64, which is one more than 64 bits can hold, falls back to 15 ms without
// failing the load.
TEST_F(MockScript, StreamsWordByWordAfterEachPause) {
  const struct {
    const char* delay;  // nullptr: unset
    std::chrono::nanoseconds pause;
  } cases[] = {{"40", 40ms}, {"+7", 7ms}, {"0", 0ms}, {"x", 15ms}, {nullptr, 15ms}, {" 5", 15ms}, {"-5", 15ms},
                 {"", 15ms}, {"+", 15ms}, {"18446744073709551616", 15ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay ? c.delay : "(unset)");
    MapEnvironment env;
    if (c.delay) env.set("QIV_MOCK_DELAY_MS", c.delay);
    // A new clock for each case keeps the sleeps of earlier cases out of the comparison. It has to
    // be in place before load, which passes clock_ to the client.
    clock_ = std::make_shared<ManualClock>();
    auto mock = load(R"([{"content":"a b c"}])", env);
    ASSERT_NE(mock, nullptr);
    std::vector<std::string> pieces;
    auto reply = mock->ask_streamed("", {}, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(pieces, (std::vector<std::string>{"a ", "b ", "c"}));
    // A delay of zero skips the sleep altogether, so the clock records nothing instead of three
    // pauses of length zero.
    const auto expected_sleeps =
        c.pause == 0ms ? std::vector<std::chrono::nanoseconds>{} : std::vector<std::chrono::nanoseconds>(3, c.pause);
    EXPECT_EQ(clock_->sleeps(), expected_sleeps);
  }
}

// A piece ends just after a space, so joining the pieces gives the text back unchanged. In "a  b "
// the second space becomes a piece of its own, and an empty text produces no piece.
TEST_F(MockScript, StreamingEdgesOfTheText) {
  const struct {
    const char* content;
    std::vector<std::string> pieces;
  } cases[] = {{"", {}}, {"word", {"word"}}, {"a  b ", {"a ", " ", "b "}}, {" x", {" ", "x"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The content is pasted into the JSON unescaped, so a new case must not contain quotes or
    // backslashes.
    auto mock = load(std::string(R"([{"content":")") + c.content + R"("}])");
    ASSERT_NE(mock, nullptr);
    std::vector<std::string> pieces;
    ASSERT_TRUE(mock->ask_streamed("", {}, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {}));
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST_F(MockScript, AStoppedStreamEndsCancelledWithoutFurtherPieces) {
  auto mock = load(R"([{"content":"a b c"}])", MapEnvironment{{"QIV_MOCK_DELAY_MS", "10"}});
  ASSERT_NE(mock, nullptr);
  std::stop_source stop;
  std::vector<std::string> pieces;
  auto reply = mock->ask_streamed(
      "", {}, {},
      [&](std::string_view p) {
        pieces.emplace_back(p);
        // The stop is requested from within the callback, after the first piece has arrived. The
        // stream must notice it before it delivers "b ", and the ask then ends in a cancelled
        // error instead of a partial reply.
        stop.request_stop();
      },
      stop.get_token());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(is_cancelled(reply.error()));
  EXPECT_EQ(pieces, std::vector<std::string>{"a "});
}

TEST(MockClient, OverlappingAsksEachTakeADifferentReply) {
  constexpr int kAsks = 16;
  MockSetup setup;
  // Distinct texts "0" to "15" let the set below tell the replies apart.
  for (int i = 0; i < kAsks; ++i) setup.replies.push_back(ModelReply{std::to_string(i), {}, {}});
  const MockClient mock(std::move(setup));
  std::vector<std::string> texts(kAsks);
  {
    // Each thread writes its own element of `texts`, so the vector needs no lock. The inner block
    // matters: leaving it joins the jthreads, and only then are the results read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAsks; ++i)
      threads.emplace_back([&, i] { texts[static_cast<std::size_t>(i)] = mock.ask("", {}, {}, {})->text; });
  }
  // A reply handed to two threads would leave fewer than 16 distinct texts.
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), static_cast<std::size_t>(kAsks));
  EXPECT_EQ(mock.requests().size(), static_cast<std::size_t>(kAsks));
}

// A demo runs for days on one mock: what it keeps of its requests must stay
// the same size whether it has answered a hundred asks or a thousand.
TEST(MockClient, KeepsOnlyTheLatestRequests) {
  // The setup has no replies, so these asks get the finished text; they are recorded all the same.
  const MockClient mock(MockSetup{});
  auto ask_numbered = [&](int from, int to) {
    for (int i = from; i < to; ++i) (void)mock.ask("", std::vector<ChatMessage>{user(std::to_string(i))}, {}, {});
  };
  ask_numbered(0, 100);
  const auto after_100 = mock.requests();
  ask_numbered(100, 1000);
  const auto after_1000 = mock.requests();
  EXPECT_EQ(after_1000.size(), after_100.size());
  ASSERT_EQ(after_1000.size(), kMockKeptRequests);
  // Message texts are the ask numbers, which shows which requests survived. With a limit of 10,
  // for instance, the kept ones would run from 990 to 999.
  EXPECT_EQ(after_1000.front().messages.at(0).content, std::to_string(1000 - kMockKeptRequests));
  EXPECT_EQ(after_1000.back().messages.at(0).content, "999") << "the newest request is kept, in arrival order";
}

}  // namespace
}  // namespace qiv::model
