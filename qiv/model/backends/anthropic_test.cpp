/*
 * Checks the Anthropic back end in three layers. The request and reply forms are first called
 * directly, with JSON written by hand and compared with literal text or values, so no socket is
 * involved. The client then talks HTTP to a fake service that each test starts for itself and
 * loads with answers or failures before asking; the requests it recorded are checked afterwards.
 * The last tests build clients from a made-up environment and through the factory, and compare our
 * reading of a reply with that of the official client library. The builders and constants at the
 * top are shared by these layers, so a change to one moves many expected strings.
 */
#include "qiv/model/backends/anthropic.hpp"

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
using qiv::testing::FakeAnthropicService;
using qiv::testing::FakeFailure;
using qiv::testing::FakeToolCall;

// ---- Conversation builders ----

SharedBytes anthropic_bytes(std::string_view b) { return std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end()); }

ChatMessage msg(ChatRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}
ChatMessage system_msg(std::string text) { return msg(ChatRole::system, std::move(text)); }
ChatMessage user(std::string text, std::vector<MessagePicture> pictures = {}) {
  ChatMessage m = msg(ChatRole::user, std::move(text));
  m.pictures = std::move(pictures);
  return m;
}
ChatMessage assistant(std::string text, std::vector<ToolCall> calls = {}) {
  ChatMessage m = msg(ChatRole::assistant, std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}
// The id is optional so that a result without one can be built; the request then carries an empty
// "tool_use_id" instead of leaving the member out.
ChatMessage anthropic_tool(std::optional<std::string> call_id, std::string text, std::vector<MessagePicture> pictures = {}) {
  ChatMessage m = msg(ChatRole::tool, std::move(text));
  m.tool_call_id = std::move(call_id);
  m.pictures = std::move(pictures);
  return m;
}

// Takes the message by value and returns the altered copy. It exists for roles whose builder has
// no pictures parameter, such as the system message whose pictures must not be sent.
ChatMessage with_pictures(ChatMessage m, std::vector<MessagePicture> pictures) {
  m.pictures = std::move(pictures);
  return m;
}

// Text that does not parse is reported with EXPECT, because ASSERT cannot be used in a function
// that returns a value. The caller then gets a null Json and carries on, so one typing error in a
// literal can show up as a second failure in the comparison after it.
Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Three bytes make exactly four base64 characters, so the expected text needs no "=" padding.
const MessagePicture kPng{"image/png", anthropic_bytes("abc")};  // base64 YWJj
// The block that kPng must turn into, both in a user message and inside a tool result. Its "data"
// and "media_type" have to change together with kPng.
const std::string kImage = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWJj"}})";
// A bare member without braces or comma, to be spliced in as the last member of a block. The
// literal before it must end in a comma and the one after it must begin with the closing brace.
const std::string kBreak = R"("cache_control":{"type":"ephemeral"})";

// Both names contain a dot, so a request shows the change to "__". The order matters as well: the
// breakpoint is expected on shell.run because it comes last.
const std::vector<ToolDef> kTools = {
    {"files.read", "Reads a file", parsed(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
    {"shell.run", "Runs a command", parsed(R"({"type":"object"})")},
};

// ---- The request ----

struct ConversationCase {
  // Becomes part of the GoogleTest name through the lambda at the end of the instantiation, so it
  // must be unique in the suite and hold just letters, digits and underscores.
  const char* name;
  std::vector<ChatMessage> messages{};
  std::string expected{};  // the "messages" array, compact
};

class AnthropicMessagesCases : public ::testing::TestWithParam<ConversationCase> {};

// The comparison is made on printed text, not on Json values, so the order of members within a
// block is checked along with their content. System text, tools and output cap are left at their
// emptiest, since "messages" alone is looked at.
TEST_P(AnthropicMessagesCases, ConvertsTheConversation) {
  const ConversationCase& c = GetParam();
  const AnthropicConfig config;
  EXPECT_EQ(print_json(anthropic_request_body(config, "", c.messages, {}, false)["messages"]), c.expected);
}

// The breakpoint is placed by counting blocks over the whole conversation, after empty messages
// are dropped and neighbours merged. With "hi" and "hello" the second-to-last block is "hi", in
// the earlier message. In the tool case the six blocks are go, call c1, call c2, A, B and next, so
// it lands on B, in the middle of the merged user message. A lone block has no second-to-last one
// and gets none. A tool result's content is a plain string until a picture is added; then it is a
// list, which begins with a text block even when the text is empty.
INSTANTIATE_TEST_SUITE_P(
    Anthropic, AnthropicMessagesCases,
    ::testing::Values(
        ConversationCase{"empty", {}, "[]"},
        ConversationCase{"one_block_has_no_breakpoint",
                         {user("hi")},
                         R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
        ConversationCase{"two_blocks_first_has_breakpoint",
                         {user("hi"), assistant("hello")},
                         R"([{"role":"user","content":[{"type":"text","text":"hi",)" + kBreak +
                             R"(}]},{"role":"assistant","content":[{"type":"text","text":"hello"}]}])"},
        ConversationCase{
            "tool_results_and_user_text_merge",
            {user("go"),
             assistant("", {{"c1", "files.read", parsed(R"({"path":"a"})")},
                            {"c2", "files.read", parsed(R"({"path":"b"})")}}),
             anthropic_tool("c1", "A"), anthropic_tool("c2", "B"), user("next")},
            R"([{"role":"user","content":[{"type":"text","text":"go"}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"files__read","input":{"path":"a"}},)"
            R"({"type":"tool_use","id":"c2","name":"files__read","input":{"path":"b"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"A"},)"
            R"({"type":"tool_result","tool_use_id":"c2","content":"B",)" +
                kBreak + R"(},{"type":"text","text":"next"}]}])"},
        ConversationCase{
            "empty_assistant_vanishes_and_users_merge",
            {user("a"), assistant(""), user("b")},
            R"([{"role":"user","content":[{"type":"text","text":"a",)" + kBreak + R"(},{"type":"text","text":"b"}]}])"},
        ConversationCase{"system_message_is_user_text",
                         {system_msg("be brief"), user("hi")},
                         R"([{"role":"user","content":[{"type":"text","text":"be brief",)" + kBreak +
                             R"(},{"type":"text","text":"hi"}]}])"},
        ConversationCase{"empty_system_message_dropped",
                         {system_msg(""), user("hi")},
                         R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
        ConversationCase{"system_pictures_not_sent",
                         {with_pictures(system_msg("s"), {kPng}), user("")},
                         R"([{"role":"user","content":[{"type":"text","text":"s"}]}])"},
        ConversationCase{"tool_without_call_id",
                         {anthropic_tool(std::nullopt, "out")},
                         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"","content":"out"}]}])"},
        ConversationCase{"tool_with_picture_and_empty_text",
                         {anthropic_tool("c1", "", {kPng})},
                         R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[)"
                         R"({"type":"text","text":""},)" +
                             kImage + "]}]}]"},
        ConversationCase{
            "user_text_then_pictures",
            {user("look", {kPng})},
            R"([{"role":"user","content":[{"type":"text","text":"look",)" + kBreak + "}," + kImage + "]}]"},
        ConversationCase{
            "user_picture_without_text", {user("", {kPng})}, R"([{"role":"user","content":[)" + kImage + "]}]"}),
    [](const ::testing::TestParamInfo<ConversationCase>& info) { return std::string(info.param.name); });

// Compares the body as one string, so moving a member fails the test even where the JSON would
// mean the same. Prompt caching matches on an unchanged prefix, which is a reason to keep the
// output stable.
TEST(Anthropic, WritesTheWholeBodyInOrder) {
  AnthropicConfig config{.model = "claude-x"};
  EXPECT_EQ(
      print_json(anthropic_request_body(config, "sys", std::vector<ChatMessage>{user("hi")}, kTools, false)),
      R"({"model":"claude-x","max_tokens":8192,"system":[{"type":"text","text":"sys",)" + kBreak +
          R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"tools":[)"
          R"({"name":"files__read","description":"Reads a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
          R"({"name":"shell__run","description":"Runs a command","input_schema":{"type":"object"},)" +
          kBreak + R"(}],"stream":false})");

  // With a cap set, 100 takes the place of 8192. The empty parts stay in the body: the system
  // block keeps its breakpoint around an empty text, and messages and tools are written as [].
  config.max_output_tokens = 100;
  EXPECT_EQ(print_json(anthropic_request_body(config, "", {}, {}, true)),
            R"({"model":"claude-x","max_tokens":100,"system":[{"type":"text","text":"",)" + kBreak +
                R"(}],"messages":[],"tools":[],"stream":true})");
}

// The configured cap of 5 is there to show that it is not used: a search has its own limit of
// 1024. The number of results appears just in the prompt, as a request to the model, so the reader
// of the reply still has to cut the list itself.
TEST(Anthropic, WritesTheSearchBody) {
  AnthropicConfig config{.model = "claude-x", .max_output_tokens = 5};
  EXPECT_EQ(
      print_json(anthropic_search_body(config, "rust async", 3)),
      R"({"model":"claude-x","max_tokens":1024,"messages":[{"role":"user","content":"Search the web for: rust async\n\n)"
      R"(Return up to 3 results from the search, each with its title, url and one sentence from or about the page. )"
      R"(Do not answer the question yourself; only report what the search found."}],)"
      R"("tools":[{"type":"web_search_20250305","name":"web_search","max_uses":1}]})");
}

// ---- Replies ----

TEST(Anthropic, ReadsUsage) {
  struct Case {
    const char* usage;
    std::optional<std::uint64_t> output{};
    Usage expected{};
  };
  // The arguments are prompt, completion, cache-read and cache-write tokens, in that order. The
  // prompt figure is the full sum, with both cache counts already in it.
  auto measured = [](std::uint32_t p, std::uint32_t c, std::uint32_t cached, std::uint32_t write) {
    Usage u;
    u.prompt_tokens = p;
    u.completion_tokens = c;
    u.cached_tokens = cached;
    u.cache_write_tokens = write;
    u.measured = true;
    return u;
  };
  // The service counts cached tokens apart from "input_tokens", so the prompt is the sum of three:
  // 10 + 100 + 20 = 130. A count given by the caller fills in for a missing "output_tokens", as 42
  // does. A negative input count is not unsigned and leaves the usage empty. The two largest cases
  // pin the narrowing to 32 bits: 4294967295 + 2 comes out as 1, and 4294967296 as 0.
  for (
      const auto& c : {
          Case{
              R"({"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})",
              std::nullopt, measured(130, 5, 100, 20)},
          Case{R"({"output_tokens":5})", std::nullopt, Usage{}},
          Case{R"({"input_tokens":10})", std::nullopt, Usage{}},
          Case{R"({"input_tokens":10})", 42, measured(10, 42, 0, 0)},
          Case{R"({"input_tokens":-1,"output_tokens":5})", std::nullopt, Usage{}},
          Case{R"({"input_tokens":4294967295,"output_tokens":1,"cache_read_input_tokens":2})", std::nullopt,
               measured(1, 1, 2, 0)},
          Case{R"({"input_tokens":4294967296,"output_tokens":1})", std::nullopt, measured(0, 1, 0, 0)},
          Case{"null", std::nullopt, Usage{}},
      }) {
    SCOPED_TRACE(c.usage);
    // For the "null" case this is a pointer to a JSON null, not a null pointer.
    const Json usage = parsed(c.usage);
    EXPECT_EQ(anthropic_usage(&usage, c.output), c.expected);
  }
}

TEST(Anthropic, ReadsWholeReplies) {
  struct Case {
    const char* name;
    const char* reply;
    std::string text{};
    std::vector<ToolCall> calls{};
    bool malformed = false;
  };
  // A call whose id is absent or not a string gets "call_0"; the number is not counted up, so two
  // such calls in one reply share it. Missing input becomes an empty object, while input of
  // another shape, such as [1], is passed on unchanged. Blocks of unknown type, without a type, or
  // with text that is not a string are skipped without an error. The output cap is an error just
  // when the reply holds a call, because its arguments may be cut short; plain text that was cut
  // is still returned.
  const std::vector<Case> cases = {
      {"two_texts_join", R"({"content":[{"type":"text","text":"He"},{"type":"text","text":"llo"}]})", "Hello", {}},
      {"call_without_id_or_input",
       R"({"content":[{"type":"tool_use","name":"files__read"},{"type":"tool_use","id":7,"name":"a__b","input":[1]}]})",
       "",
       {{"call_0", "files.read", Json::object()}, {"call_0", "a.b", parsed("[1]")}}},
      {"odd_blocks_skipped",
       R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":5},{"text":"t"}]})",
       "",
       {}},
      {"no_content", R"({"usage":{"input_tokens":1,"output_tokens":2}})", "", {}},
      {"cap_inside_call",
       R"({"content":[{"type":"tool_use","id":"t","name":"x","input":{}}],"stop_reason":"max_tokens"})",
       "",
       {},
       true},
      {"cap_with_text_only", R"({"content":[{"type":"text","text":"cut"}],"stop_reason":"max_tokens"})", "cut", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = anthropic_read_reply(parsed(c.reply));
    if (c.malformed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "anthropic sent a malformed reply: the reply hit the output cap inside a tool call");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->tool_calls, c.calls);
  }
}

// The reply mixes usable results with ones that must be passed over. The second a.example entry is
// a duplicate, and the entries with an empty or absent url are dropped, while b.example stays with
// an empty title because its title is a number. A citation can fill in a snippet but cannot add a
// hit, so nowhere.example does not appear.
TEST(Anthropic, ReadsSearchReplies) {
  const Json reply = parsed(R"({"content":[
    {"type":"text","text":"Searching."},
    {"type":"server_tool_use","id":"s","name":"web_search","input":{"query":"q"}},
    {"type":"web_search_tool_result","tool_use_id":"s","content":[
      {"type":"web_search_result","url":"https://a.example/","title":"A"},
      {"type":"web_search_result","url":"https://a.example/","title":"A again"},
      {"type":"web_search_result","url":"","title":"empty"},
      {"type":"web_search_result","title":"no url"},
      {"type":"web_search_result","url":"https://b.example/","title":7},
      {"type":"web_search_result","url":"https://c.example/","title":"C"},
      {"type":"web_search_result","url":"https://d.example/","title":"D"}]},
    {"type":"text","text":"x","citations":[
      {"url":"https://a.example/","cited_text":"  first  "},
      {"url":"https://a.example/","cited_text":"second"},
      {"url":"https://nowhere.example/","cited_text":"n"},
      {"url":"https://b.example/","cited_text":5}]}]})");
  // The snippet for a.example is the first citation with its outer spaces removed; "second" does
  // not replace it. The limit of 10 is above the four distinct urls, so nothing is cut here.
  EXPECT_EQ(anthropic_read_search(reply, 10), (std::vector<WebHit>{{"A", "https://a.example/", "first"},
                                                                   {"", "https://b.example/", ""},
                                                                   {"C", "https://c.example/", ""},
                                                                   {"D", "https://d.example/", ""}}));
  EXPECT_EQ(anthropic_read_search(reply, 2).size(), 2U);
  EXPECT_TRUE(anthropic_read_search(parsed(R"({"content":[{"type":"text","text":"none"}]})"), 5).empty());
}

// ---- Streamed replies, line by line ----

struct StreamCase {
  const char* name;
  std::vector<std::string> lines{};
  // The pieces as handed over one by one, not joined. It is checked for failing cases too, whereas
  // text, calls and usage are not.
  std::vector<std::string> sink{};
  std::string text{};
  std::vector<ToolCall> calls{};
  std::optional<Usage> usage{};        // checked when given
  std::optional<std::string> error{};  // the start of the error's message
};

class AnthropicStreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(AnthropicStreamCases, AppliesEachLine) {
  const StreamCase& c = GetParam();
  AnthropicStreamState state;
  std::vector<std::string> sink;
  TextSink to_sink = [&](std::string_view piece) { sink.emplace_back(piece); };
  // A default-made expected holds an empty reply, so it counts as a success until a line fails.
  std::expected<ModelReply, ModelError> result;
  for (const auto& line : c.lines) {
    // Reading stops at the first failing line, as a caller must do. In the case "broken_data_line"
    // the delta "b" follows the broken line and must therefore not reach the sink.
    if (auto r = anthropic_stream_line(state, to_sink, line); !r) {
      result = std::unexpected(r.error());
      break;
    }
  }
  // Finishing consumes the state, and it is skipped after a failed line so that the first error is
  // the one reported. It can fail on its own as well, as with arguments that never became complete
  // JSON.
  if (result) result = anthropic_finish_stream(std::move(state));
  // Stands before the error branch on purpose: pieces delivered before a failure have to be
  // verified as well, and the branch returns early.
  EXPECT_EQ(sink, c.sink);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(*c.error)) << result.error().message;
    return;
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, c.text);
  EXPECT_EQ(result->tool_calls, c.calls);
  if (c.usage) {
    EXPECT_EQ(result->usage, *c.usage);
  }
}

// A measured usage with both cache counts at zero. A test that expects cached tokens sets them
// afterwards and passes a prompt figure that already includes them.
Usage anthropic_usage_of(std::uint32_t prompt, std::uint32_t completion) {
  Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.measured = true;
  return u;
}

// Carries an output count of 1, so a test can tell which count won: the one from the start is used
// when no "message_delta" follows, and a later 42 replaces it.
const std::string kStart =
    R"(data: {"type":"message_start","message":{"usage":{"input_tokens":100,"output_tokens":1}}})";
// The text is pasted in without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string text_delta(std::string_view text) {
  return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + std::string(text) +
         R"("}})";
}
// Opens a tool block under an index; the json_delta lines with the same index then supply its
// arguments. Name and id are pasted in unescaped, and the name is the wire form with "__".
std::string tool_start(int index, std::string_view id, std::string_view name) {
  return R"(data: {"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":{"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","input":{}}})";
}
// A fragment travels as a JSON string that holds a slice of other JSON, so print_json is needed to
// quote and escape it. The slice need not be valid by itself, which lets a test cut the arguments
// at an arbitrary character.
std::string json_delta(int index, std::string_view json) {
  return R"(data: {"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"input_json_delta","partial_json":)" + print_json(Json(json)) + "}}";
}

// Fragments are sorted by block index, not by arrival: index 2 receives {"cmd" and then :"ls"},
// with a fragment for index 1 between them. Index 9 was never opened, so its garbage is ignored
// instead of failing the stream. An empty text delta is not handed to the sink. Both
// overloaded_error and rate_limit_error are reported as overloaded, other types as a plain
// provider error. In the last case the arguments stop at {"path":"a, which is not complete JSON,
// and the message names the tool in its wire form.
INSTANTIATE_TEST_SUITE_P(
    Anthropic, AnthropicStreamCases,
    ::testing::Values(
        StreamCase{"only_event_lines_and_done",
                   {"event: message_start", ": comment", "", "data: [DONE]"},
                   {},
                   "",
                   {},
                   Usage{}},
        StreamCase{"text_pieces_reach_the_sink",
                   {kStart, text_delta("He"), text_delta(""), text_delta("llo"),
                    R"(data: {"type":"message_delta","usage":{"output_tokens":42}})"},
                   {"He", "llo"},
                   "Hello",
                   {},
                   anthropic_usage_of(100, 42)},
        StreamCase{"completion_from_start_without_delta", {kStart}, {}, "", {}, anthropic_usage_of(100, 1)},
        StreamCase{"interleaved_tool_blocks",
                   {tool_start(1, "t1", "files__read"), tool_start(2, "t2", "shell__run"), json_delta(2, R"({"cmd")"),
                    json_delta(1, R"({"path":)"), json_delta(2, R"(:"ls"})"), json_delta(1, R"("a"})"),
                    json_delta(9, "garbage")},
                   {},
                   "",
                   {{"t1", "files.read", parsed(R"({"path":"a"})")}, {"t2", "shell.run", parsed(R"({"cmd":"ls"})")}}},
        StreamCase{"tool_block_without_fragments",
                   {R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"x"}})"},
                   {},
                   "",
                   {{"call_0", "x", Json::object()}}},
        StreamCase{"overloaded_error_after_text",
                   {text_delta("partial"), "event: error",
                    R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
                   {"partial"},
                   "",
                   {},
                   std::nullopt,
                   "anthropic is overloaded: Overloaded"},
        StreamCase{"rate_limit_error",
                   {R"(data: {"type":"error","error":{"type":"rate_limit_error","message":"slow"}})"},
                   {},
                   "",
                   {},
                   std::nullopt,
                   "anthropic is overloaded: slow"},
        StreamCase{"other_error",
                   {R"(data: {"type":"error","error":{"type":"invalid_request_error","message":"no"}})"},
                   {},
                   "",
                   {},
                   std::nullopt,
                   "anthropic error: no"},
        StreamCase{"error_without_message",
                   {R"(data: {"type":"error"})"},
                   {},
                   "",
                   {},
                   std::nullopt,
                   "anthropic error: stream error"},
        StreamCase{"broken_data_line",
                   {text_delta("a"), R"(data: {"type":)", text_delta("b")},
                   {"a"},
                   "",
                   {},
                   std::nullopt,
                   "json: "},
        StreamCase{
            "arguments_cut_at_the_cap",
            {tool_start(0, "t", "files__read"), json_delta(0, R"({"path":"a)"),
             R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})"},
            {},
            "",
            {},
            std::nullopt,
            "anthropic sent a malformed reply: arguments for `files__read`"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// ---- Against the loopback service ----

AnthropicConfig config_for(const FakeAnthropicService& service, std::string key = "test-key") {
  // The time limits are much shorter than the client's usual ones, such as 120 s of idle time, so
  // a service that stops answering fails the test within seconds. The default key goes with a
  // service made without a key of its own.
  return AnthropicConfig{.base_url = service.base_url(),
                         .model = "claude-test",
                         .api_key = std::move(key),
                         .max_output_tokens = std::nullopt,
                         .timeouts = {.connect = 2000ms, .idle = 2000ms, .request = 5000ms}};
}

TEST(AnthropicService, AsksForAWholeReply) {
  FakeAnthropicService service;
  service.answer({.text = {"Here ", "it is."},
                  .calls = {{"toolu_1", "files__read", R"({"path":"a.txt"})"}},
                  .usage = {.input = 12, .output = 7, .cache_read = 30, .cache_creation = 4}});
  AnthropicClient client(config_for(service));
  auto reply = client.ask("Be brief.", kAsk, kTools, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Here it is.");
  EXPECT_EQ(reply->tool_calls, (std::vector<ToolCall>{{"toolu_1", "files.read", parsed(R"({"path":"a.txt"})")}}));
  // The prompt figure is 12 fresh + 30 read from the cache + 4 written to it = 46.
  Usage usage = anthropic_usage_of(46, 7);
  usage.cached_tokens = 30;
  usage.cache_write_tokens = 4;
  EXPECT_EQ(reply->usage, usage);

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "test-key");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  // Ties the wire to the free function: what was sent is exactly what anthropic_request_body
  // builds, so the conversation cases above also hold for real asks.
  EXPECT_EQ(requests[0].body, print_json(anthropic_request_body(client.config(), "Be brief.", kAsk, kTools, false)));
}

TEST(AnthropicService, StreamsTextAndAssemblesToolCalls) {
  FakeAnthropicService service;
  service.answer({.text = {"Let me ", "look", "."},
                  .calls = {{"toolu_1", "files__read", R"({"path":"a.txt"})", 3},
                            {"toolu_2", "shell__run", R"({"cmd":"ls -l"})", 2}},
                  .usage = {.input = 20, .output = 33}});
  AnthropicClient client(config_for(service));
  // Kept as a list so that pieces joined or split on the way would show; the joined text is
  // checked separately in the reply.
  std::vector<std::string> pieces;
  auto reply = client.ask_streamed("", kAsk, kTools, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(pieces, (std::vector<std::string>{"Let me ", "look", "."}));
  EXPECT_EQ(reply->text, "Let me look.");
  EXPECT_EQ(reply->tool_calls, (std::vector<ToolCall>{{"toolu_1", "files.read", parsed(R"({"path":"a.txt"})")},
                                                      {"toolu_2", "shell.run", parsed(R"({"cmd":"ls -l"})")}}));
  EXPECT_EQ(reply->usage, anthropic_usage_of(20, 33));
  ASSERT_EQ(service.requests().size(), 1U);
  EXPECT_EQ(parsed(service.requests()[0].body)["stream"], true);
}

// The service offers three results while two are asked for, so the cut must happen in the client.
// The first snippet arrives with outer spaces and is expected without them; the second page has no
// snippet and is still a hit.
TEST(AnthropicService, SearchesTheWeb) {
  FakeAnthropicService service;
  service.search({{"https://one.example/", "One", " The first page. "},
                  {"https://two.example/", "Two", ""},
                  {"https://three.example/", "Three", "Third."}});
  AnthropicClient client(config_for(service));
  auto hits = client.web_search("pages", 2, {});
  ASSERT_TRUE(hits) << hits.error().message;
  // The result has two layers: the outer one tells whether the search failed, the inner one
  // whether there is a list at all. Both must hold before the double dereference below.
  ASSERT_TRUE(*hits);
  EXPECT_EQ(**hits, (std::vector<WebHit>{{"One", "https://one.example/", "The first page."},
                                         {"Two", "https://two.example/", ""}}));
}

// One failed HTTP status with the error it must become. The service's status and wording go in;
// kind, message and waiting time come out, together with the number of tries a caller following
// the retry rules would make.
struct AnthropicFailureCase {
  const char* name;
  FakeFailure failure{};
  ModelErrorKind kind{};
  std::string message{};
  std::optional<std::chrono::nanoseconds> retry_after{};
  int tries{};  // as the harness retries it
};

class AnthropicFailureCases : public ::testing::TestWithParam<AnthropicFailureCase> {};

TEST_P(AnthropicFailureCases, BecomeModelErrorsAndAreRetriedByTheContract) {
  const AnthropicFailureCase& c = GetParam();
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    FakeAnthropicService service;
    // One failure more than the largest expected count of five tries, so a sixth try would also
    // meet a failure and be noticed through the counts below.
    for (int i = 0; i < 6; ++i) service.fail(c.failure);
    AnthropicConfig config = config_for(service);
    // Each case has a model of its own because a 410 puts the model on a list of retired ones that
    // outlives the client. The name also appears in the expected text "claude-retired was retired
    // by anthropic".
    config.model = std::string("claude-") + c.name;
    AnthropicClient client(std::move(config));
    std::vector<std::string> pieces;
    // The retrying happens in this helper, outside the client. It needs the url as well as the ask
    // because the decision to retry is made for an error at a given address.
    auto [reply, tries] = ask_until_given_up(
        [&] {
          return streamed ? client.ask_streamed("", kAsk, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {})
                          : client.ask("", kAsk, {}, {});
        },
        client.messages_url());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind) << reply.error().message;
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(reply.error().retry_after, c.retry_after);
    EXPECT_EQ(tries, c.tries);
    // As many requests as tries proves that the client sent each ask once and did no retrying of
    // its own, which would multiply the caller's tries.
    EXPECT_EQ(static_cast<int>(service.requests().size()), c.tries);
    EXPECT_TRUE(pieces.empty());
  }
}

// Statuses 429, 500, 502 and 529 are worth five tries; 400, 402 and 410 are given up after one,
// since asking again would not change the outcome. The 402 passes on the service's own sentence
// without a prefix, and the 410 ignores the service's "gone" and names the model instead. The
// gateway page shows that a body which is not JSON is still quoted: the byte E0 is read by the
// declared iso-8859-1 charset and becomes U+00E0, and the final line break is dropped.
INSTANTIATE_TEST_SUITE_P(
    AnthropicService, AnthropicFailureCases,
    ::testing::Values(
        AnthropicFailureCase{"overloaded",
                    {.status = 529, .type = "overloaded_error", .message = "Overloaded"},
                    ModelErrorKind::Returned,
                    "anthropic returned 529: Overloaded",
                    std::nullopt,
                    5},
        AnthropicFailureCase{
            "rate_limited",
            {.status = 429, .type = "rate_limit_error", .message = "Slow down", .headers = {{"retry-after", "7"}}},
            ModelErrorKind::Returned,
            "anthropic returned 429: Slow down",
            std::chrono::nanoseconds(7s),
            5},
        AnthropicFailureCase{"server_error",
                    {.status = 500, .type = "api_error", .message = "Internal server error"},
                    ModelErrorKind::Returned,
                    "anthropic returned 500: Internal server error",
                    std::nullopt,
                    5},
        AnthropicFailureCase{"invalid_request",
                    {.status = 400, .type = "invalid_request_error", .message = "bad"},
                    ModelErrorKind::Returned,
                    "anthropic returned 400: bad",
                    std::nullopt,
                    1},
        AnthropicFailureCase{"out_of_credit",
                    {.status = 402, .type = "billing_error", .message = "Your credit balance is too low."},
                    ModelErrorKind::Plain,
                    "Your credit balance is too low.",
                    std::nullopt,
                    1},
        AnthropicFailureCase{"retired",
                    {.status = 410, .type = "not_found_error", .message = "gone"},
                    ModelErrorKind::Retired,
                    "claude-retired was retired by anthropic. Pick another model.",
                    std::nullopt,
                    1},
        AnthropicFailureCase{"html_gateway_page",
                    {.status = 502,
                     .headers = {{"Content-Type", "text/html; charset=iso-8859-1"}},
                     .raw_body = "<html><body>Bad gateway \xE0 la proxy</body></html>\n"},
                    ModelErrorKind::Returned,
                    "anthropic returned 502: <html><body>Bad gateway \u00e0 la proxy</body></html>",
                    std::nullopt,
                    5}),
    [](const ::testing::TestParamInfo<AnthropicFailureCase>& info) { return std::string(info.param.name); });

// The model name is used by no other test here, because the list of retired models is shared and
// an earlier entry would let the check succeed without this ask.
TEST(AnthropicService, ARetiredModelIsRemembered) {
  FakeAnthropicService service;
  service.fail({.status = 410, .type = "not_found_error", .message = "gone"});
  AnthropicConfig config = config_for(service);
  config.model = "claude-remembered-retired";
  AnthropicClient client(std::move(config));
  ASSERT_FALSE(client.ask("", kAsk, {}, {}));
  EXPECT_TRUE(retired_matches(retired_models(), "anthropic", "claude-remembered-retired"));
  // An entry belongs to a provider and a model together, so the same name under another provider
  // stays usable.
  EXPECT_FALSE(retired_matches(retired_models(), "openai", "claude-remembered-retired"));
}

// A client made with a saved key sends the key saved at each request; once
// it is forgotten nothing more is sent.
TEST(AnthropicService, SendsTheKeySavedAtEachRequest) {
  FakeAnthropicService service("sk-saved");
  std::optional<std::string> saved = "sk-saved";
  // The variable is present but blank. It must count as not set, otherwise the spaces would be
  // sent as the key and the saved one never looked up.
  const MapEnvironment env{{"ANTHROPIC_API_KEY", "  "}, {"ANTHROPIC_BASE_URL", service.base_url()}};
  // The lookup captures `saved` by reference, so the reset further down is seen by the client that
  // already exists. The variable has to outlive the client for the same reason.
  auto made = AnthropicClient::from_env("claude-test", env, [&](std::string_view variable) {
    return variable == "ANTHROPIC_API_KEY" ? saved : std::nullopt;
  });
  ASSERT_TRUE(made) << made.error().message;
  service.answer({.text = {"one"}});
  ASSERT_TRUE((*made)->ask("", kAsk, {}, {}));
  saved.reset();
  auto forgotten = (*made)->ask_streamed("", kAsk, {}, {}, {});
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().message, "missing credential: ANTHROPIC_API_KEY "
            "(save the key in Models or set ANTHROPIC_API_KEY)");
  // The failed second ask must leave no trace at the service: the key is read before anything is
  // sent.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-saved");
}

TEST(AnthropicService, AWrongKeyIsRefusedByTheService) {
  FakeAnthropicService service("right-key");
  AnthropicClient client(config_for(service, "wrong-key"));
  auto reply = client.ask("", kAsk, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "anthropic returned 401: invalid x-api-key");
  // A refused key would be refused again, so a 401 ends the retrying at once.
  EXPECT_FALSE(should_retry(RetryPolicy{}, reply.error(), 0, 0s, client.messages_url()));
}

// A line break ends a header in HTTP, so the rest of this key would arrive as a header of its own.
// The client must turn such a key down before sending, and reports it as a missing credential.
TEST(AnthropicService, AKeyWithALineBreakIsNeverSent) {
  FakeAnthropicService service;
  service.answer({.text = {"never"}});
  AnthropicClient client(config_for(service, "test-key\r\nx-injected: 1"));
  for (bool streamed : {false, true}) {
    auto reply = streamed ? client.ask_streamed("", kAsk, {}, {}, {}) : client.ask("", kAsk, {}, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ModelErrorKind::MissingCredential);
    // The message may say that the key is unusable but must not quote it, since error texts get
    // shown and logged.
    EXPECT_EQ(reply.error().message.find("x-injected"), std::string::npos) << reply.error().message;
    EXPECT_FALSE(should_retry(RetryPolicy{}, reply.error(), 0, 0s, client.messages_url()));
  }
  // An answer was waiting, so an empty list means that neither ask reached the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST(AnthropicService, StreamErrorsAfterTextKeepTheText) {
  struct Case {
    const char* name;
    FakeAnswer answer{};
    ModelErrorKind kind{};
    // Compared as a prefix, because the message for a cut connection goes on after "at ".
    std::string message_start{};
    bool retried{};
  };
  // An error inside a stream comes after a successful status, so it gets a kind other than the one
  // for a failed status: an overload is Overloaded here but Returned when it arrives as a 529.
  // Overload and a cut connection may be retried; an invalid request may not.
  const std::vector<Case> cases = {
      {"overloaded_event",
       {.text = {"Par", "tial"}, .stream_error = qiv::testing::FakeStreamError{"overloaded_error", "Overloaded"}},
       ModelErrorKind::Overloaded,
       "anthropic is overloaded: Overloaded",
       true},
      {"invalid_request_event",
       {.text = {"Par", "tial"}, .stream_error = qiv::testing::FakeStreamError{"invalid_request_error", "no"}},
       ModelErrorKind::Provider,
       "anthropic error: no",
       false},
      {"connection_cut", {.text = {"Par", "tial"}, .cut_after_text = true}, ModelErrorKind::Http,
       "Anthropic closed the connection at ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnthropicService service;
    service.answer(c.answer);
    AnthropicClient client(config_for(service));
    std::string seen;
    auto reply = client.ask_streamed("", kAsk, {}, [&](std::string_view p) { seen += p; }, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_TRUE(reply.error().message.starts_with(c.message_start)) << reply.error().message;
    // Both pieces reached the sink before the error. A caller that retries therefore has text from
    // the failed try already on show and must deal with it, since nothing takes it back.
    EXPECT_EQ(seen, "Partial");
    EXPECT_EQ(should_retry(RetryPolicy{}, reply.error(), 0, 0s, client.messages_url()), c.retried);
  }
}

// ---- Construction and the factory ----

TEST(Anthropic, IsBuiltFromTheEnvironment) {
  MapEnvironment env{{"ANTHROPIC_API_KEY", "sk-env"},
                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/custom/"},
                     {"QIV_HTTP_CONNECT_TIMEOUT_S", "3"},
                     {"QIV_MAX_OUTPUT_TOKENS", "2048"}};
  auto client = AnthropicClient::from_env("claude-x", env);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->config().api_key, "sk-env");
  // The base URL is used as given, so its closing slash stays and the result has two. Tidying it
  // up would change where requests go.
  EXPECT_EQ((*client)->messages_url(), "http://127.0.0.1:9/custom//messages");
  // The variable is in seconds and the setting in milliseconds: "3" becomes 3000. The idle limit
  // is not set in this environment, so the next line sees its default.
  EXPECT_EQ((*client)->config().timeouts.connect, 3000ms);
  EXPECT_EQ((*client)->config().timeouts.idle, 120000ms);
  EXPECT_EQ((*client)->config().max_output_tokens, 2048U);
  EXPECT_EQ((*client)->label(), "anthropic claude-x");
  EXPECT_EQ((*client)->spec(), "claude-x");
  EXPECT_EQ((*client)->context_window(), 200000U);
  EXPECT_TRUE((*client)->accepts_pictures());
  // The client does not override these two, so they check what it inherits. Not keeping the
  // conversation fits a client that sends all of it with each ask.
  EXPECT_TRUE((*client)->streams_text());
  EXPECT_FALSE((*client)->keeps_conversation());

  auto defaults = AnthropicClient::from_env("m", MapEnvironment{{"ANTHROPIC_API_KEY", "k"}});
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->messages_url(), "https://api.anthropic.com/v1/messages");

  // With neither a variable nor a saved key, creation itself fails. A key that is lost later is
  // noticed at the next ask instead, with the same message.
  auto missing = AnthropicClient::from_env("m", MapEnvironment{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing credential: ANTHROPIC_API_KEY "
            "(save the key in Models or set ANTHROPIC_API_KEY)");
}

TEST(Anthropic, IsRegisteredWithTheFactory) {
  MapEnvironment env{{"ANTHROPIC_API_KEY", "k"}};
  ProviderFactory factory(env);
  register_anthropic_back_end(factory, env);
  // No model is named here, so the back end's own default is used; the expected name has to change
  // whenever that default does.
  auto client = factory.create("anthropic", std::nullopt);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->spec(), "claude-sonnet-5-5");
  EXPECT_EQ((*client)->label(), "anthropic claude-sonnet-5-5");

  // Registering without a key is allowed. The missing credential comes up when a client is
  // created, so a program can register the back end before a key exists.
  MapEnvironment no_key;
  ProviderFactory keyless(no_key);
  register_anthropic_back_end(keyless, no_key);
  auto refused = keyless.create("anthropic", "claude-x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "missing credential: ANTHROPIC_API_KEY "
            "(save the key in Models or set ANTHROPIC_API_KEY)");
}

// ---- The official client library reads the fake as we do ----

TEST(AnthropicService, TheOfficialClientReadsTheSameReply) {
  // Needs node and installed npm packages, so the test is skipped, not failed, on a machine
  // without them.
  auto clients = qiv::testing::find_node_clients();
  if (!clients) GTEST_SKIP() << "node or the npm packages of qiv/testing/fake_model_clients are not installed";
  const FakeAnswer answer{.text = {"Reading ", "the file."},
                          .calls = {{"toolu_9", "files__read", R"({"path":"a.txt","lines":[1,2]})", 3}},
                          .usage = {.input = 11, .output = 22, .cache_read = 3, .cache_creation = 4}};
  for (const char* mode : {"whole", "stream"}) {
    SCOPED_TRACE(mode);
    FakeAnthropicService service;
    // Queued twice because two clients ask in turn: the official one first, then ours, each using
    // up one answer.
    service.answer(answer);
    service.answer(answer);
    // The official client appends "/v1/messages" itself and so gets the root URL, whereas our base
    // URL already ends in "/v1". The script prints the reply it read as JSON on its standard
    // output, which is parsed below.
    auto official = qiv::testing::run_program(clients->node, {clients->folder + "/read_reply.mjs", "anthropic",
                                                              service.root_url(), "test-key", "claude-test", mode});
    ASSERT_EQ(official.exit_code, 0) << official.err;
    const Json theirs = parsed(official.out);

    AnthropicClient client(config_for(service));
    // The stream gets an empty sink although the answer has text; the reply must still hold all of
    // it.
    auto ours = std::string(mode) == "stream" ? client.ask_streamed("", kAsk, kTools, {}, {})
                                              : client.ask("", kAsk, kTools, {});
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->text, theirs["text"].get<std::string>());
    ASSERT_EQ(ours->tool_calls.size(), theirs["calls"].size());
    for (std::size_t i = 0; i < ours->tool_calls.size(); ++i) {
      EXPECT_EQ(ours->tool_calls[i].id, theirs["calls"][i]["id"].get<std::string>());
      // The official library knows nothing of our naming and reports files__read, so its name is
      // converted before the comparison.
      EXPECT_EQ(ours->tool_calls[i].name, tool_name_from_wire(theirs["calls"][i]["name"].get<std::string>()));
      EXPECT_TRUE(json_equal(ours->tool_calls[i].arguments, theirs["calls"][i]["arguments"]));
    }
    const Json& u = theirs["usage"];
    // The library reports the three input counts apart, while ours are added up: 11 + 3 + 4 = 18.
    EXPECT_EQ(ours->usage.prompt_tokens, u["input_tokens"].get<std::uint32_t>() +
                                             u["cache_read_input_tokens"].get<std::uint32_t>() +
                                             u["cache_creation_input_tokens"].get<std::uint32_t>());
    EXPECT_EQ(ours->usage.completion_tokens, u["output_tokens"].get<std::uint32_t>());
    EXPECT_EQ(ours->usage.cached_tokens, u["cache_read_input_tokens"].get<std::uint32_t>());
    EXPECT_EQ(ours->usage.cache_write_tokens, u["cache_creation_input_tokens"].get<std::uint32_t>());
  }
}

}  // namespace
}  // namespace qiv::model
