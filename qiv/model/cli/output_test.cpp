/*
 * These tests feed literal JSON to the output readers and compare replies, usage and error texts
 * exactly. The result tests cover which source wins when several are present, the stream tests
 * replay block starts and deltas through one state object, and the Codex tests pass whole
 * multi-line outputs. Since the stream state carries over from event to event, the order of the
 * calls within a stream test is part of what it checks.
 */
#include "qiv/model/cli/output.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qiv::model::cli {
namespace {

// Uses EXPECT because ASSERT can return only from a void function. Text that does not parse marks
// the test as failed and gives a null value, so the test can go on.
Json j(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

TEST(ClaudeResult, ErrorsAndReplies) {
  // The first three rows step through the error sources: a blank `result` gives way to the
  // subtype, then to the general text, while a filled one is returned with its spaces. In the last
  // row the array is no object and 7 is no string, so the error has no detail.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"is_error":true,"result":"  ","subtype":"error_max_turns"})", "the CLI reported an error (error_max_turns)"},
      {R"({"is_error":true,"result":"  "})", "the CLI reported an error"},
      {R"({"is_error":true,"result":" Not logged in "})", " Not logged in "},
      {R"({"result":"plain words"})", "reply was not structured: plain words"},
      {R"({"structured_output":[1],"result":7})", "reply was not structured: "},
  };
  for (const auto& [line, error] : errors) {
    const auto read = claude_result_read(j(line));
    ASSERT_FALSE(read) << line;
    EXPECT_EQ(read.error(), error) << line;
  }
  // Both reply sources are present, and the structured one wins. The prompt count is 20 + 3 + 100
  // = 123.
  const auto both = claude_result_read(j(R"({"structured_output":{"action":"reply"},"result":"{\"other\":1}","session_id":"s1",
      "usage":{"cache_read_input_tokens":100,"cache_creation_input_tokens":20,"input_tokens":3,"output_tokens":50}})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(print_json(both->reply), R"({"action":"reply"})");
  EXPECT_EQ(both->session_id, "s1");
  EXPECT_EQ(both->usage, (Usage{.prompt_tokens = 123, .completion_tokens = 50, .measured = true, .cached_tokens = 100,
                                .cache_write_tokens = 20}));
  // A string as `structured_output` is passed over and the `result` text is parsed, which may give
  // an array. The negative token count reads as 0.
  const auto fallback = claude_result_read(j(R"({"structured_output":"x","result":" [1,2] ","usage":{"input_tokens":-4}})"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(print_json(fallback->reply), "[1,2]");
  EXPECT_EQ(fallback->usage.prompt_tokens, 0u);
  EXPECT_FALSE(fallback->session_id);
}

TEST(ClaudeResult, WholeOutputOfAOneShotRun) {
  EXPECT_TRUE(claude_output_read("\n  {\"result\":\"{}\"}\n"));
  const auto bad = claude_output_read("oops\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unexpected output: oops");
}

TEST(ClaudeStream, StreamsTheTextOfTheStructuredOutputBlockOnly) {
  std::vector<std::string> pieces;
  const TextSink sink = [&](std::string_view piece) { pieces.emplace_back(piece); };
  // `index` is a raw JSON member with its trailing comma, so an empty string leaves the member
  // out. Printing the fragment as a JSON string escapes its quotes and backslashes.
  const auto delta = [](std::string_view index, std::string_view json) {
    return j(std::string(R"({"type":"content_block_delta",)") + std::string(index) +
             R"("delta":{"type":"input_json_delta","partial_json":)" + print_json(Json(std::string(json))) + "}}");
  };
  ClaudeStreamState state;
  state.on_event(j(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"StructuredOutput"}})"), &sink);
  // The fragment stops inside the string value, yet "Hel" must reach the sink at once.
  state.on_event(delta(R"("index":1,)", R"({"action":"reply","text":"Hel)"), &sink);
  state.on_event(delta(R"("index":2,)", "ignored"), &sink);   // another block
  state.on_event(delta("", "ignored"), &sink);                // no index while the block had one
  // The raw literal holds a backslash and an "n"; the extractor decodes them into one newline. The
  // quote after them ends the value.
  state.on_event(delta(R"("index":1,)", R"(lo\n"})"), &sink);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo\n"}));
  EXPECT_EQ(state.streamed, "Hello\n");

  // Once another tool has begun, even a delta with the matching index 1 is dropped.
  state.on_event(j(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","name":"Bash"}})"), &sink);
  state.on_event(delta(R"("index":1,)", "more"), &sink);
  EXPECT_TRUE(state.foreign_tool);
  EXPECT_EQ(state.streamed, "Hello\n");

  // Neither the start nor the delta has an index, and two absent indexes match, so the text is
  // streamed.
  ClaudeStreamState unindexed;
  unindexed.on_event(j(R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"StructuredOutput"}})"), &sink);
  unindexed.on_event(delta("", R"({"text":"x"})"), &sink);
  EXPECT_EQ(unindexed.streamed, "x");

  // Without a sink the delta is dropped before extraction, so nothing is added to `streamed`.
  ClaudeStreamState silent;
  silent.on_event(j(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"StructuredOutput"}})"), nullptr);
  silent.on_event(delta(R"("index":0,)", R"({"text":"x"})"), nullptr);
  EXPECT_EQ(silent.streamed, "");
}

TEST(CodexEvents, ReadsTheLastMessageThreadAndUsage) {
  // One output mixes a CRLF ending, a line that is not JSON, an error followed by a reply, a
  // reasoning item and a last line without a newline. The second agent message and the second
  // usage must win.
  const auto read = codex_events_read(
      "{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}\r\n"
      "not json\n"
      "{\"type\":\"error\",\"message\":\"reconnecting\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"{\\\"a\\\":1}\"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"zzz\"}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" {\\\"action\\\":\\\"reply\\\"} \"}}\n"
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}\n"
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":9,\"cached_input_tokens\":4,\"output_tokens\":10,"
      "\"reasoning_output_tokens\":5}}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->session_id, "t-1");
  EXPECT_EQ(print_json(read->reply), R"({"action":"reply"})");
  EXPECT_EQ(read->usage, (Usage{.prompt_tokens = 9, .completion_tokens = 15, .measured = true, .cached_tokens = 4}));
}

TEST(CodexEvents, FailuresAndMissingReplies) {
  // In the third case the agent message without text clears "x", so no reply is left and the later
  // "boom" becomes the error. In the second, the detail of the unusable output comes out trimmed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"type\":\"turn.failed\",\"error\":{\"message\":\"usage limit\"}}\n", "usage limit"},
      {"  garbage  \n", "no reply: garbage"},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"x\"}}\n"
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\"}}\n"
       "{\"type\":\"error\",\"message\":\"boom\"}",
       "boom"},
      {"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"just words\"}}",
       "reply was not structured: just words"},
  };
  for (const auto& [output, error] : cases) {
    const auto read = codex_events_read(output);
    ASSERT_FALSE(read) << output;
    EXPECT_EQ(read.error(), error);
  }
}

}  // namespace
}  // namespace qiv::model::cli
