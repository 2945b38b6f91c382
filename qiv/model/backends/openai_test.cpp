/*
 * Tests the chat side of the client in layers. The pure functions come first: request bodies are
 * compared as printed JSON, and whole replies and stream lines are fed in as text. Then a client
 * talks to a fake service that plays queued answers or failures and records the requests, which
 * shows headers, keys, errors and the number of tries. Construction from an environment and
 * through the factory follows, and last a comparison with the official client library. Services
 * and clients are built inside each test, so queued answers do not pass from one test to another.
 */
#include "qiv/model/backends/openai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using backend_testing::ask_until_given_up;
using backend_testing::kAsk;
using qiv::testing::FakeAnswer;
using qiv::testing::FakeFailure;
using qiv::testing::FakeOpenAiService;

// ---- Conversation builders ----

SharedBytes bytes(std::string_view b) { return std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end()); }

// The other message builders go through this one and then add what is particular to their role.
ChatMessage openai_msg(ChatRole role, std::string text, std::vector<MessagePicture> pictures = {}) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  m.pictures = std::move(pictures);
  return m;
}
ChatMessage openai_user(std::string text, std::vector<MessagePicture> pictures = {}) {
  return openai_msg(ChatRole::user, std::move(text), std::move(pictures));
}
ChatMessage openai_assistant(std::string text, std::vector<ToolCall> calls = {}) {
  ChatMessage m = openai_msg(ChatRole::assistant, std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}
// The call id and the name are optional so that a case can leave them out and show what the
// request holds in their place.
ChatMessage tool(std::optional<std::string> call_id, std::string text, std::optional<std::string> name = std::nullopt,
                 std::vector<MessagePicture> pictures = {}) {
  ChatMessage m = openai_msg(ChatRole::tool, std::move(text), std::move(pictures));
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  return m;
}

// Bad JSON marks the test as failed but still returns a null value, because the fatal ASSERT
// macros cannot be used in a function that returns something.
Json openai_parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Sets measured too, as expected of a reply whose counts could be read; cases without usable
// counts expect a default Usage{} instead.
Usage usage_of(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached = 0) {
  Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.cached_tokens = cached;
  u.measured = true;
  return u;
}

// The bytes need not be a real picture, since they are only encoded: "abc" becomes "YWJj" in
// kPngPart, and the single byte "x" becomes "eA==" in kJpegPart.
const MessagePicture kOpenaiPng{"image/png", bytes("abc")};
const MessagePicture kJpeg{"image/jpeg", bytes("x")};
const std::string kPngPart = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,YWJj"}})";
const std::string kJpegPart = R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,eA=="}})";

// The dot in the name matters: it has to leave as "files__read" and come back as "files.read" in
// the tests below.
const std::vector<ToolDef> kOpenaiTools = {
    {"files.read", "Reads a file", openai_parsed(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};

// ---- The request ----

struct OpenaiConversationCase {
  // Also becomes the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<ChatMessage> messages{};
  std::string expected{};  // the message objects after the system message, compact, without brackets
};

class OpenAiMessagesCases : public ::testing::TestWithParam<OpenaiConversationCase> {};

// Compares printed text rather than JSON values, so the order of the keys inside each message is
// checked as well.
TEST_P(OpenAiMessagesCases, ConvertsTheConversation) {
  const OpenaiConversationCase& c = GetParam();
  const Json body = openai_request_body(OpenAiConfig{.model = "m"}, "sys", c.messages, {}, false);
  std::string expected = R"([{"role":"system","content":"sys"})";
  // The comma belongs to what follows the system message; the "empty" case expects that message
  // alone.
  if (!c.expected.empty()) expected += "," + c.expected;
  EXPECT_EQ(print_json(body["messages"]), expected + "]");
}

// The less obvious rules among these cases: an assistant message with tool calls sends null
// content even when it had text, a tool result without a call id sends an empty one, and a tool
// message carries only text. Its pictures therefore follow in a user message that opens with a
// sentence naming the tool, or "the last result" when the tool has no name. A user message turns
// into a list of parts only when it has pictures; otherwise its content stays a plain string, also
// when empty.
INSTANTIATE_TEST_SUITE_P(
    OpenAi, OpenAiMessagesCases,
    ::testing::Values(
        OpenaiConversationCase{"empty", {}, ""},
        OpenaiConversationCase{
            "plain_roles",
            {openai_msg(ChatRole::system, "s"), openai_user("u"), openai_assistant("a")},
            R"({"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"})"},
        OpenaiConversationCase{"assistant_call_drops_its_text",
                         {openai_assistant("Let me see.", {{"call_1", "files.read", openai_parsed(R"({"path":"a.txt"})")}})},
                         R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                         R"("function":{"name":"files__read","arguments":"{\"path\":\"a.txt\"}"}}]})"},
        OpenaiConversationCase{
            "tool_result", {tool("call_1", "done")}, R"({"role":"tool","tool_call_id":"call_1","content":"done"})"},
        OpenaiConversationCase{"tool_result_without_call_id",
                         {tool(std::nullopt, "done")},
                         R"({"role":"tool","tool_call_id":"","content":"done"})"},
        OpenaiConversationCase{"tool_pictures_follow_in_a_user_message",
                         {tool("c", "shot", "browser.shot", {kOpenaiPng, kJpeg})},
                         R"({"role":"tool","tool_call_id":"c","content":"shot"},{"role":"user","content":[)"
                         R"({"type":"text","text":"The picture from browser.shot:"},)" +
                             kPngPart + "," + kJpegPart + "]}"},
        OpenaiConversationCase{"unnamed_tool_pictures",
                         {tool("c", "", std::nullopt, {kOpenaiPng})},
                         R"({"role":"tool","tool_call_id":"c","content":""},{"role":"user","content":[)"
                         R"({"type":"text","text":"The picture from the last result:"},)" +
                             kPngPart + "]}"},
        OpenaiConversationCase{"user_picture_parts",
                         {openai_user("look", {kOpenaiPng})},
                         R"({"role":"user","content":[{"type":"text","text":"look"},)" + kPngPart + "]}"},
        OpenaiConversationCase{"empty_texts_kept",
                         {openai_user(""), openai_assistant("")},
                         R"({"role":"user","content":""},{"role":"assistant","content":""})"}),
    [](const ::testing::TestParamInfo<OpenaiConversationCase>& info) { return std::string(info.param.name); });

// The whole body is compared as one string, so a key that moves, appears or disappears fails the
// test.
TEST(OpenAi, WritesTheWholeBodyInOrder) {
  OpenAiConfig config{.model = "gpt-test"};
  // The least a body can hold: an empty system text still makes a message, no tools still makes an
  // empty list, and the output cap is absent rather than null.
  EXPECT_EQ(print_json(openai_request_body(config, "", {}, {}, false)),
            R"({"model":"gpt-test","messages":[{"role":"system","content":""}],"tools":[],"temperature":0.1})");
  // Setting the cap and asking for a stream each add their own keys after the temperature, while
  // the earlier keys keep their places.
  config.max_output_tokens = 256;
  EXPECT_EQ(print_json(openai_request_body(config, "s", {}, kOpenaiTools, true)),
            R"({"model":"gpt-test","messages":[{"role":"system","content":"s"}],"tools":[{"type":"function",)"
            R"("function":{"name":"files__read","description":"Reads a file","parameters":{"type":"object",)"
            R"("properties":{"path":{"type":"string"}}}}}],"temperature":0.1,"max_tokens":256,"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

// ---- Whole replies ----

TEST(OpenAi, ReadsWholeReplies) {
  // One whole reply and what should be read from it. When an error is given, the text, calls and
  // usage are not compared.
  struct Case {
    const char* name;
    const char* reply;
    std::string text{};
    std::vector<ToolCall> calls{};
    Usage usage{};
    std::optional<std::string> error{};
  };
  // Usage is taken whole or not at all: a missing completion count or a prompt count of 1.5 drops
  // both numbers. Arguments travel as a string of JSON. A blank string, or an object in place of
  // the string, reads as {}, whereas a string that breaks off, such as {"p, fails the reply.
  // Missing choices are no error and give empty text.
  const std::vector<Case> cases = {
      {"text_and_usage",
       R"({"choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":64}}})",
       "Hi",
       {},
       usage_of(100, 20, 64),
       std::nullopt},
      {"usage_without_completion",
       R"({"choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":100}})",
       "Hi",
       {},
       Usage{},
       std::nullopt},
      {"fractional_usage",
       R"({"choices":[],"usage":{"prompt_tokens":1.5,"completion_tokens":2}})",
       "",
       {},
       Usage{},
       std::nullopt},
      {"null_content_two_calls_without_ids",
       R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"type":"function","function":{"name":"files__read","arguments":"{\"path\":\"a\"}"}},)"
       R"({"type":"function","function":{"name":"x","arguments":"  "}}]}}]})",
       "",
       {{"call_0", "files.read", openai_parsed(R"({"path":"a"})")}, {"call_0", "x", Json::object()}},
       Usage{},
       std::nullopt},
      {"arguments_as_object_count_as_blank",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"x","arguments":{"a":1}}}]}}]})",
       "",
       {{"c", "x", Json::object()}},
       Usage{},
       std::nullopt},
      {"no_choices", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})", "", {}, usage_of(1, 2), std::nullopt},
      {"only_the_first_choice",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
       "one",
       {},
       Usage{},
       std::nullopt},
      {"broken_arguments",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"files__read","arguments":"{\"p"}}]}}]})",
       "",
       {},
       Usage{},
       "lab sent a malformed reply: arguments for `files__read` are not valid JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name "lab" differs from the default provider, so the broken-arguments case proves that
    // the error names the provider passed in. The tool keeps its wire spelling there, files__read.
    auto r = openai_read_reply("lab", openai_parsed(c.reply));
    if (c.error) {
      ASSERT_FALSE(r);
      // The expected message stops at the opening bracket, because the parser's own explanation
      // follows it.
      EXPECT_TRUE(r.error().message.starts_with(*c.error)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->tool_calls, c.calls);
    EXPECT_EQ(r->usage, c.usage);
  }
}

// ---- Streamed replies, line by line ----

struct OpenaiStreamCase {
  // Serves as the test's name as well, so the naming rule of the conversation cases holds here
  // too.
  const char* name;
  std::vector<std::string> lines{};
  // The pieces in the order they must be handed on, checked also for a stream that fails later.
  std::vector<std::string> sink{};
  std::string text{};
  std::vector<ToolCall> calls{};
  Usage usage{};
  std::optional<std::string> error{};  // the start of the error's message
};

class OpenAiStreamCases : public ::testing::TestWithParam<OpenaiStreamCase> {};

// Plays the lines in order against one state, the way a stream arrives, and finishes the reply
// only if every line was accepted.
TEST_P(OpenAiStreamCases, AppliesEachLine) {
  const OpenaiStreamCase& c = GetParam();
  // Lives for the whole stream: text, call fragments and usage from earlier lines have to be there
  // when a later line adds to them.
  OpenAiStreamState state;
  std::vector<std::string> sink;
  TextSink to_sink = [&](std::string_view piece) { sink.emplace_back(piece); };
  // A default-constructed expected holds a value, so until a line fails, result counts as success;
  // the check after the loop relies on this.
  std::expected<ModelReply, ModelError> result;
  for (const auto& line : c.lines) {
    if (auto r = openai_stream_line(state, to_sink, line); !r) {
      result = std::unexpected(r.error());
      // Lines after a failure are not applied, which is how the broken JSON case shows that the
      // valid line behind it hands nothing on.
      break;
    }
  }
  // Finishing takes the state by value, so it is moved in and not used afterwards.
  if (result) result = openai_finish_stream(std::move(state));
  // Comes before the error branch returns, so that text handed on ahead of an error is checked
  // too.
  EXPECT_EQ(sink, c.sink);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(*c.error)) << result.error().message;
    return;
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, c.text);
  EXPECT_EQ(result->tool_calls, c.calls);
  EXPECT_EQ(result->usage, c.usage);
}

// Printing the piece as JSON adds its quotes and escapes, so a piece may hold any characters.
std::string content(std::string_view piece) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":)" + print_json(Json(piece)) + "}}]}";
}
// Takes the fragment as raw JSON, unlike content, so a case can leave out the index, the id or the
// name.
std::string fragment(std::string_view call) {
  return R"(data: {"choices":[{"delta":{"tool_calls":[)" + std::string(call) + "]}}]}";
}

// Fragments join by index: {"pa and th":"a"} give {"path":"a"}, and names join the same way,
// files__ and read giving files.read. Calls keep the order in which their index first appeared, so
// index 1 seen before index 0 comes first, and a missing id is made from the index, as in call_1.
// An empty piece does not reach the sink. "[DONE]" does not end the reading, since the "b" behind
// it still counts. An "error" key fails the stream even when its value is null, but a null usage
// leaves the earlier counts standing.
INSTANTIATE_TEST_SUITE_P(
    OpenAi, OpenAiStreamCases,
    ::testing::Values(
        OpenaiStreamCase{"pieces_and_an_empty_one",
                   {content("He"), content("llo"), content("")},
                   {"He", "llo"},
                   "Hello",
                   {},
                   Usage{},
                   std::nullopt},
        OpenaiStreamCase{"done_in_the_middle_is_ignored",
                   {content("a"), "data: [DONE]", content("b"), "event: x", ": c"},
                   {"a", "b"},
                   "ab",
                   {},
                   Usage{},
                   std::nullopt},
        OpenaiStreamCase{
            "fragments_of_one_call",
            {fragment(
                 R"({"index":0,"id":"call_9","type":"function","function":{"name":"files__read","arguments":"{\"pa"}})"),
             fragment(R"({"index":0,"function":{"arguments":"th\":\"a\"}"}})")},
            {},
            "",
            {{"call_9", "files.read", openai_parsed(R"({"path":"a"})")}},
            Usage{},
            std::nullopt},
        OpenaiStreamCase{"fragment_without_index_is_call_zero",
                   {fragment(R"({"id":"c0","function":{"name":"x"}})"),
                    fragment(R"({"index":0,"function":{"arguments":"[1]"}})")},
                   {},
                   "",
                   {{"c0", "x", openai_parsed("[1]")}},
                   Usage{},
                   std::nullopt},
        OpenaiStreamCase{
            "order_of_first_sight_and_ids_from_index",
            {fragment(R"({"index":1,"function":{"name":"b"}})"), fragment(R"({"index":0,"function":{"name":"a"}})"),
             fragment(R"({"index":2,"function":{"name":"files__"}})"),
             fragment(R"({"index":2,"function":{"name":"read"}})")},
            {},
            "",
            {{"call_1", "b", Json::object()},
             {"call_0", "a", Json::object()},
             {"call_2", "files.read", Json::object()}},
            Usage{},
            std::nullopt},
        OpenaiStreamCase{"usage_in_the_last_chunk",
                   {content("x"), R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})"},
                   {"x"},
                   "x",
                   {},
                   usage_of(10, 5),
                   std::nullopt},
        OpenaiStreamCase{"null_usage_keeps_the_last",
                   {R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
                    R"(data: {"choices":[],"usage":null})"},
                   {},
                   "",
                   {},
                   usage_of(1, 2),
                   std::nullopt},
        OpenaiStreamCase{"error_with_message",
                   {content("a"), R"(data: {"error":{"message":"quota"}})"},
                   {"a"},
                   "",
                   {},
                   Usage{},
                   "openai error: quota"},
        OpenaiStreamCase{"null_error", {R"(data: {"error":null})"}, {}, "", {}, Usage{}, "openai error: stream error"},
        OpenaiStreamCase{"broken_json_stops_even_before_valid_lines",
                   {R"(data: {"choices":)", content("later")},
                   {},
                   "",
                   {},
                   Usage{},
                   "json: "},
        OpenaiStreamCase{"broken_arguments_name_openai",
                   {fragment(R"({"index":0,"id":"c","function":{"name":"files__read","arguments":"{"}})")},
                   {},
                   "",
                   {},
                   Usage{},
                   "openai sent a malformed reply: arguments for `files__read`"}),
    [](const ::testing::TestParamInfo<OpenaiStreamCase>& info) { return std::string(info.param.name); });

// ---- The client's fixed answers ----

TEST(OpenAi, KnowsContextWindowsGenerationsLabelsAndSpecs) {
  struct Window {
    std::string_view model{};
    std::optional<std::uint32_t> window{};
  };
  // The pairs show how the prefixes divide: gpt-4-turbo has a window and plain gpt-4 has none,
  // while GPT-4O-MINI is found through gpt-4o whatever its case.
  for (const auto& c : {Window{"gpt-5.1-mini", 272000}, Window{"gpt-4.1-nano", 1000000}, Window{"GPT-4O-MINI", 128000},
                        Window{"gpt-4-turbo", 128000}, Window{"gpt-4", std::nullopt}, Window{"o4-mini", 200000},
                        Window{"o3", 200000}, Window{"qwen3", std::nullopt}}) {
    EXPECT_EQ(openai_context_window(c.model), c.window) << c.model;
  }

  struct Gen {
    std::string provider{};
    std::string model{};
    bool gen5{};
  };
  // The number is read whole, so gpt-10 counts as ten and not as one, and gpt-4.1 and gpt-4o both
  // stop at four. A plus sign is accepted. A name without a number, or with one beyond 32 bits
  // such as gpt-99999999999, has no generation. The provider must match as well.
  for (const auto& c : {Gen{"openai", "gpt-5", true}, Gen{"openai", "GPT-5", true}, Gen{"openai", "gpt-5.1-mini", true},
                        Gen{"openai", "gpt-10", true}, Gen{"openai", "gpt-+6", true}, Gen{"openai", "gpt-4o", false},
                        Gen{"openai", "gpt-4.1", false}, Gen{"openai", "o3", false}, Gen{"openai", "gpt-", false},
                        Gen{"openai", "gpt-99999999999", false}, Gen{"lab", "gpt-5", false}}) {
    OpenAiClient client(OpenAiConfig{.provider = c.provider, .model = c.model});
    EXPECT_EQ(client.is_openai_gen5(), c.gen5) << c.provider << " " << c.model;
  }

  OpenAiClient openai(OpenAiConfig{.model = "gpt-4o-mini"});
  EXPECT_EQ(openai.label(), "openai gpt-4o-mini");
  // The default provider is left out of the spec; another one is put in front with a colon, as in
  // "lab:qwen3" below.
  EXPECT_EQ(openai.spec(), "gpt-4o-mini");
  OpenAiClient lab(
      OpenAiConfig{.provider = "lab", .model = "qwen3", .context_window = 32768, .accepts_pictures = true});
  EXPECT_EQ(lab.label(), "lab qwen3");
  EXPECT_EQ(lab.spec(), "lab:qwen3");
  EXPECT_EQ(lab.context_window(), 32768U);
  EXPECT_TRUE(lab.accepts_pictures());
  EXPECT_FALSE(openai.accepts_pictures());
  // Follows from each ask sending the whole conversation: nothing is kept between requests.
  EXPECT_FALSE(openai.keeps_conversation());
}

// ---- Against the loopback service ----

OpenAiConfig openai_config_for(const FakeOpenAiService& service, std::string key = "test-key") {
  // Short limits, so that a service which stops answering fails the test within seconds. The
  // provider stays at its default, and tests that need another name change the config before
  // building the client.
  return OpenAiConfig{.base_url = service.base_url(),
                      .model = "gpt-test",
                      .api_key = std::move(key),
                      .timeouts = {.connect = 2000ms, .idle = 2000ms, .request = 5000ms}};
}

TEST(OpenAiService, AsksForAWholeReply) {
  FakeOpenAiService service;
  // The service counts cached input apart and the protocol includes it: 90 fresh and 10 cached
  // tokens arrive as 100 prompt tokens, 10 of them cached.
  service.answer({.text = {"Here ", "it is."},
                  .calls = {{"call_1", "files__read", R"({"path":"a.txt"})"}},
                  .usage = {.input = 90, .output = 7, .cache_read = 10}});
  OpenAiConfig config = openai_config_for(service);
  // Added so that the recorded request can show that chat, unlike picture generation, sends the
  // extra headers.
  config.extra_headers.add("x-extra", "1");
  OpenAiClient client(std::move(config));
  auto reply = client.ask("Be brief.", kAsk, kOpenaiTools, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Here it is.");
  EXPECT_EQ(reply->tool_calls, (std::vector<ToolCall>{{"call_1", "files.read", openai_parsed(R"({"path":"a.txt"})")}}));
  EXPECT_EQ(reply->usage, usage_of(100, 7, 10));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].header("x-extra"), "1");
  // Ties the client to the tested function: what went over the wire is exactly what
  // openai_request_body prints, so the body cases above hold for real requests as well.
  EXPECT_EQ(requests[0].body, print_json(openai_request_body(client.config(), "Be brief.", kAsk, kOpenaiTools, false)));
}

TEST(OpenAiService, StreamsTextAndAssemblesToolCalls) {
  FakeOpenAiService service;
  // The second call has an empty id on purpose; at index 1 it has to come out as call_1, while the
  // first keeps the id it was given.
  service.answer(
      {.text = {"Let me ", "look", "."},
       .calls = {{"call_a", "files__read", R"({"path":"a.txt"})", 3}, {"", "shell__run", R"({"cmd":"ls"})", 2}},
       .usage = {.input = 20, .output = 33}});
  OpenAiClient client(openai_config_for(service));
  std::vector<std::string> pieces;
  auto reply = client.ask_streamed("", kAsk, kOpenaiTools, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  ASSERT_TRUE(reply) << reply.error().message;
  // Pieces must arrive one by one as the service sent them. Comparing only the joined text would
  // miss a client that gathers them first.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Let me ", "look", "."}));
  EXPECT_EQ(reply->text, "Let me look.");
  EXPECT_EQ(reply->tool_calls, (std::vector<ToolCall>{{"call_a", "files.read", openai_parsed(R"({"path":"a.txt"})")},
                                                      {"call_1", "shell.run", openai_parsed(R"({"cmd":"ls"})")}}));
  EXPECT_EQ(reply->usage, usage_of(20, 33));
}

// A client made with a saved key asks for the key saved at each request:
// forgotten while an answer streams, the answer under way ends as it began,
// no later request goes out, and a key saved again serves the next one.
TEST(OpenAiService, SendsTheKeySavedAtEachRequest) {
  FakeOpenAiService service("");
  // Shared by reference between the lookup, the sink and the test body, so a change made here is
  // what the next request finds.
  std::optional<std::string> saved = "sk-saved-first";
  // Has no OPENAI_API_KEY, which is what sends from_env to the saved-key lookup.
  const MapEnvironment env{{"OPENAI_BASE_URL", service.base_url()}};
  auto made = OpenAiClient::from_env("gpt-5-mini", env, [&](std::string_view variable) {
    return variable == "OPENAI_API_KEY" ? saved : std::nullopt;
  });
  ASSERT_TRUE(made) << made.error().message;
  const OpenAiClient& client = **made;

  service.answer({.text = {"one ", "two"}});
  // The first piece already erases the key. By then the request has been sent with its header, so
  // the second piece still arrives and the reply is complete.
  auto streamed = client.ask_streamed("", kAsk, kOpenaiTools, [&](std::string_view) { saved.reset(); }, {});
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->text, "one two");

  auto forgotten = client.ask("", kAsk, kOpenaiTools, {});
  ASSERT_FALSE(forgotten);
  // The client itself is still valid; only this request fails, and a key saved later makes it work
  // again without building a new one.
  EXPECT_EQ(forgotten.error().kind, ModelErrorKind::MissingCredential);
  EXPECT_EQ(forgotten.error().message, "missing credential: OPENAI_API_KEY "
            "(save the key in Models or set OPENAI_API_KEY)");
  // Reaches the key only because gpt-5-mini is of generation 5. With an older model the answer
  // would be none, and there would be no error to read.
  EXPECT_EQ(client.generate_image("a cat", {}).error().message, "missing credential: OPENAI_API_KEY "
            "(save the key in Models or set OPENAI_API_KEY)")
      << "no picture request either";
  // The one request is the streamed ask from before the key was erased.
  EXPECT_EQ(service.requests().size(), 1U) << "nothing is sent without a key";

  saved = "sk-saved-second";
  service.answer({.text = {"three"}});
  ASSERT_TRUE(client.ask("", kAsk, kOpenaiTools, {}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2U);
  // The two headers differ although the client is the same object, so the key was not kept from
  // the first request.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-saved-first");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-saved-second");
}

// One failing reply of the service, the error it must turn into, and how often a caller that
// follows the retry rules will ask.
struct FailureCase {
  const char* name;
  FakeFailure failure{};
  // Changes how the same status reads: compare the two cases for 402 and the two for 410.
  bool hide_key{};
  ModelErrorKind kind{};
  std::string message{};
  // The wait the service asked for, carried in the error for the caller; none when the reply names
  // no wait.
  std::optional<std::chrono::nanoseconds> retry_after{};
  // Counts the first ask too, so 1 means that the failure is final.
  int tries{};
};

class OpenAiFailureCases : public ::testing::TestWithParam<FailureCase> {};

// Runs every case both whole and streamed, because a failed status must give the same error and
// the same number of tries either way.
TEST_P(OpenAiFailureCases, BecomeModelErrorsAndAreRetriedByTheContract) {
  const FailureCase& c = GetParam();
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    FakeOpenAiService service;
    // One more failure than the five tries that the longest case allows, so an extra try would
    // meet the same failure and show up in the counts.
    for (int i = 0; i < 6; ++i) service.fail(c.failure);
    OpenAiConfig config = openai_config_for(service);
    config.provider = "lab";
    // A model name of its own keeps the cases apart in whatever is recorded by model, and it shows
    // in the retirement message as "m-retired".
    config.model = std::string("m-") + c.name;
    config.hide_key = c.hide_key;
    OpenAiClient client(std::move(config));
    std::vector<std::string> pieces;
    // The client asks once per call, so the repeating is done by this helper around it. It returns
    // the last reply and the number of calls it made.
    auto [reply, tries] = ask_until_given_up(
        [&] {
          return streamed ? client.ask_streamed("", kAsk, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {})
                          : client.ask("", kAsk, {}, {});
        },
        client.chat_url());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind) << reply.error().message;
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(reply.error().retry_after, c.retry_after);
    EXPECT_EQ(tries, c.tries);
    // Equal to the tries, which proves that each ask sends one request and that the client does
    // not repeat any by itself.
    EXPECT_EQ(static_cast<int>(service.requests().size()), c.tries);
    // The body of a failed reply is an error to read and not text of the model, so nothing of it
    // may reach the sink.
    EXPECT_TRUE(pieces.empty());
  }
}

// The statuses 408, 429, 500 and 503 are tried five times, and 402, 404 and 410 once. When both
// wait headers are present the one in milliseconds wins: 1500 ms, not 2 s. With a hidden key, 402
// and 410 read like any other status, and the key inside the message turns into [redacted]. An
// empty body still yields a sentence, "request failed".
INSTANTIATE_TEST_SUITE_P(
    OpenAiService, OpenAiFailureCases,
    ::testing::Values(FailureCase{"rate_limited",
                                  {.status = 429,
                                   .type = "rate_limit_error",
                                   .message = "Rate limit reached",
                                   .headers = {{"retry-after-ms", "1500"}, {"retry-after", "2"}}},
                                  false,
                                  ModelErrorKind::Returned,
                                  "lab returned 429: Rate limit reached",
                                  std::chrono::nanoseconds(1500ms),
                                  5},
                      FailureCase{"server_error",
                                  {.status = 503, .type = "server_error", .message = "busy"},
                                  false,
                                  ModelErrorKind::Returned,
                                  "lab returned 503: busy",
                                  std::nullopt,
                                  5},
                      FailureCase{"timeout_status",
                                  {.status = 408, .type = "timeout", .message = "slow"},
                                  false,
                                  ModelErrorKind::Returned,
                                  "lab returned 408: slow",
                                  std::nullopt,
                                  5},
                      FailureCase{"not_found",
                                  {.status = 404, .type = "invalid_request_error", .message = "no such model"},
                                  false,
                                  ModelErrorKind::Returned,
                                  "lab returned 404: no such model",
                                  std::nullopt,
                                  1},
                      FailureCase{"out_of_credit",
                                  {.status = 402, .type = "insufficient_quota", .message = "Add credit."},
                                  false,
                                  ModelErrorKind::Plain,
                                  "Add credit.",
                                  std::nullopt,
                                  1},
                      FailureCase{"out_of_credit_hidden_key",
                                  {.status = 402, .type = "insufficient_quota", .message = "Add credit to test-key."},
                                  true,
                                  ModelErrorKind::Returned,
                                  "lab returned 402: Add credit to [redacted].",
                                  std::nullopt,
                                  1},
                      FailureCase{"retired",
                                  {.status = 410, .type = "gone", .message = "bye"},
                                  false,
                                  ModelErrorKind::Retired,
                                  "m-retired was retired by lab. Pick another model.",
                                  std::nullopt,
                                  1},
                      FailureCase{"retired_hidden_key",
                                  {.status = 410, .type = "gone", .message = "bye"},
                                  true,
                                  ModelErrorKind::Returned,
                                  "lab returned 410: bye",
                                  std::nullopt,
                                  1},
                      FailureCase{"empty_body",
                                  {.status = 500, .raw_body = ""},
                                  false,
                                  ModelErrorKind::Returned,
                                  "lab returned 500: request failed",
                                  std::nullopt,
                                  5}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A 410 normally means that the model is retired. With a hidden key it must not be recorded as
// such, which the message alone would not show.
TEST(OpenAiService, HiddenKeysMarkNothingRetired) {
  FakeOpenAiService service;
  service.fail({.status = 410, .type = "gone", .message = "bye"});
  OpenAiConfig config = openai_config_for(service);
  config.provider = "opencode-go";
  config.model = "hidden-key-not-retired";
  config.hide_key = true;
  OpenAiClient client(std::move(config));
  // The ask has to fail first; otherwise the empty record below would prove nothing about the 410.
  ASSERT_FALSE(client.ask("", kAsk, {}, {}));
  EXPECT_FALSE(retired_matches(retired_models(), "opencode-go", "hidden-key-not-retired"));
}

// Sets two kinds of bad key side by side: one that cannot stand in a header and stops at the
// client, and one that is well formed and is refused by the service.
TEST(OpenAiService, KeysThatCannotBeSentAreRefusedBeforeSending) {
  FakeOpenAiService service;
  // The line feed would end the authorization line, and the rest of the key would be read as a
  // header of its own.
  OpenAiClient client(openai_config_for(service, "test-key\nx-injected: 1"));
  auto reply = client.ask("", kAsk, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ModelErrorKind::MissingCredential);
  // The message must not repeat any part of the key, since errors are shown to people.
  EXPECT_EQ(reply.error().message.find("x-injected"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());

  // This service accepts a single key, so here the request does go out and the error is the
  // service's own 401.
  FakeOpenAiService strict("right-key");
  OpenAiClient wrong(openai_config_for(strict, "wrong-key"));
  auto refused = wrong.ask("", kAsk, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "openai returned 401: Incorrect API key provided.");
}

// Text already handed on stays with the caller when the stream fails later; the ask as a whole
// still returns an error and not a partial reply.
TEST(OpenAiService, StreamFailuresAfterTextKeepTheText) {
  struct Case {
    const char* name;
    FakeAnswer answer{};
    ModelErrorKind kind{};
    std::string message_start{};
    // Whether the retry policy would ask again after this error.
    bool retried{};
  };
  // The two errors take their names from different places. An error chunk says "openai" although
  // the provider is "lab", whereas a cut connection uses service_name, which this config leaves at
  // "OpenAI". Only the cut is worth another try, as the error chunk is an answer of the service
  // itself.
  const std::vector<Case> cases = {
      {"error_chunk",
       {.text = {"Par", "tial"}, .stream_error = qiv::testing::FakeStreamError{"server_error", "quota"}},
       ModelErrorKind::Provider,
       "openai error: quota",
       false},
      {"connection_cut", {.text = {"Par", "tial"}, .cut_after_text = true}, ModelErrorKind::Http,
       "OpenAI closed the connection at ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAiService service;
    service.answer(c.answer);
    OpenAiConfig config = openai_config_for(service);
    config.provider = "lab";
    OpenAiClient client(std::move(config));
    std::string seen;
    auto reply = client.ask_streamed("", kAsk, {}, [&](std::string_view p) { seen += p; }, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_TRUE(reply.error().message.starts_with(c.message_start)) << reply.error().message;
    // Both pieces, "Par" and "tial", came before the failure, and neither is lost or repeated.
    EXPECT_EQ(seen, "Partial");
    // Asks the policy directly instead of looping, so the verdict is seen without a second
    // request.
    EXPECT_EQ(should_retry(RetryPolicy{}, reply.error(), 0, 0s, client.chat_url()), c.retried);
  }
}

// ---- Construction and the factory ----

TEST(OpenAi, IsBuiltFromTheEnvironment) {
  // The address is only compared and not contacted, as no ask is made in this test.
  MapEnvironment env{{"OPENAI_API_KEY", "sk-env"},
                     {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1/"},
                     {"QIV_HTTP_IDLE_TIMEOUT_S", "7"},
                     {"QIV_MAX_OUTPUT_TOKENS", "512"}};
  auto client = OpenAiClient::from_env("gpt-4o", env);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->config().api_key, "sk-env");
  // The base URL is used as it stands: its final slash is kept, and the joined address has two.
  EXPECT_EQ((*client)->chat_url(), "http://127.0.0.1:9/v1//chat/completions");
  // The variable is in seconds and the setting in milliseconds, hence 7 becomes 7000.
  EXPECT_EQ((*client)->config().timeouts.idle, 7000ms);
  EXPECT_EQ((*client)->config().max_output_tokens, 512U);
  EXPECT_EQ((*client)->context_window(), 128000U);
  EXPECT_EQ((*client)->config().provider, "openai");

  auto defaults = OpenAiClient::from_env("gpt-4", MapEnvironment{{"OPENAI_API_KEY", "k"}});
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->chat_url(), "https://api.openai.com/v1/chat/completions");
  // "gpt-4" matches none of the known prefixes, and an unknown window is reported as none and not
  // as a guess.
  EXPECT_EQ((*defaults)->context_window(), std::nullopt);

  // A variable that is set but empty counts as missing. No saved-key lookup is passed either, so
  // there is nothing left to fall back on.
  auto missing = OpenAiClient::from_env("gpt-4", MapEnvironment{{"OPENAI_API_KEY", ""}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing credential: OPENAI_API_KEY "
            "(save the key in Models or set OPENAI_API_KEY)");
}

TEST(OpenAi, IsRegisteredWithTheFactory) {
  // Declared before the factory and so destroyed after it, because the registered back end reads
  // its settings from here at each creation.
  MapEnvironment env{{"OPENAI_API_KEY", "k"}};
  ProviderFactory factory(env);
  register_openai_back_end(factory, env);
  // Without a model the back end picks its default, which the label below shows to be gpt-4o-mini.
  auto client = factory.create("openai", std::nullopt);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->label(), "openai gpt-4o-mini");
  EXPECT_EQ((*client)->spec(), "gpt-4o-mini");
  EXPECT_EQ((*client)->context_window(), 128000U);
}

// ---- The official client library reads the fake as we do ----

TEST(OpenAiService, TheOfficialClientReadsTheSameReply) {
  // Needs programs from outside the build, so a machine without them skips the test rather than
  // failing it.
  auto clients = qiv::testing::find_node_clients();
  if (!clients) GTEST_SKIP() << "node or the npm packages of qiv/testing/fake_model_clients are not installed";
  // One answer with text, a call and cached tokens, so that a single round compares every part of
  // a reply.
  const FakeAnswer answer{.text = {"Reading ", "the file."},
                          .calls = {{"call_7", "files__read", R"({"path":"a.txt","lines":[1,2]})", 3}},
                          .usage = {.input = 11, .output = 22, .cache_read = 3}};
  for (const char* mode : {"whole", "stream"}) {
    SCOPED_TRACE(mode);
    FakeOpenAiService service;
    // Queued twice because each client makes a request of its own: the first answer goes to the
    // official one, the second to ours.
    service.answer(answer);
    service.answer(answer);
    auto official = qiv::testing::run_program(clients->node, {clients->folder + "/read_reply.mjs", "openai",
                                                              service.base_url(), "test-key", "gpt-test", mode});
    // Must hold before the output is parsed, as a failed run leaves no reply to compare; its error
    // output is shown instead.
    ASSERT_EQ(official.exit_code, 0) << official.err;
    const Json theirs = openai_parsed(official.out);

    OpenAiClient client(openai_config_for(service));
    // The sink is left empty, since only the assembled reply is compared.
    auto ours = std::string(mode) == "stream" ? client.ask_streamed("", kAsk, kOpenaiTools, {}, {})
                                              : client.ask("", kAsk, kOpenaiTools, {});
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->text, theirs["text"].get<std::string>());
    // Fatal on purpose: the loop below indexes both lists by our count and must not run past
    // theirs.
    ASSERT_EQ(ours->tool_calls.size(), theirs["calls"].size());
    for (std::size_t i = 0; i < ours->tool_calls.size(); ++i) {
      EXPECT_EQ(ours->tool_calls[i].id, theirs["calls"][i]["id"].get<std::string>());
      // The official library knows nothing of the renaming and reports files__read, so its name is
      // turned back before comparing.
      EXPECT_EQ(ours->tool_calls[i].name, tool_name_from_wire(theirs["calls"][i]["name"].get<std::string>()));
      // Compared as JSON values, so that spacing in either printed form does not matter.
      EXPECT_TRUE(json_equal(ours->tool_calls[i].arguments, theirs["calls"][i]["arguments"]));
    }
    // The expected counts come from the other reader instead of being written out, so both must
    // treat cached tokens alike.
    EXPECT_EQ(ours->usage.prompt_tokens, theirs["usage"]["prompt_tokens"].get<std::uint32_t>());
    EXPECT_EQ(ours->usage.completion_tokens, theirs["usage"]["completion_tokens"].get<std::uint32_t>());
    EXPECT_EQ(ours->usage.cached_tokens, theirs["usage"]["cached_tokens"].get<std::uint32_t>());
  }
}

}  // namespace
}  // namespace qiv::model
