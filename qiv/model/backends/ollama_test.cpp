/*
 * Checks the Ollama back end at two levels. The plain functions that build a request body or read
 * a parsed reply are compared with literal JSON, while whole clients talk over HTTP to a fake
 * service that the test has loaded with answers beforehand. Settings come from a MapEnvironment
 * built in the test, mostly an OLLAMA_HOST that points at the fake, at a closed port or at an
 * address that cannot resolve. After the asks, some tests read back the requests the fake
 * recorded. The last test runs the official JavaScript client against the same fake, so that the
 * fake and our reading of it are held to an outside measure.
 */
#include "qiv/model/backends/ollama.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_ollama_service.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using backend_testing::kAsk;
using qiv::testing::FakeAnswer;
using qiv::testing::FakeOllamaService;

// Uses EXPECT because gtest's ASSERT macros cannot leave a function that returns a value. On bad
// text the failure is recorded and a default Json goes back, so the caller's own comparison still
// runs.
Json ollama_parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Every wait is bounded, at 2 s for connecting and 5 s for the rest, so a stalled exchange fails a
// test instead of hanging it. The default model is one the fake answers for when it is built
// without a list; another name gets a 404.
OllamaClient client_for(const FakeOllamaService& service, std::string model = "qwen3:4b-instruct") {
  return OllamaClient(OllamaConfig{.base_url = service.base_url(),
                                   .model = std::move(model),
                                   .timeouts = {.connect = 2000ms, .idle = 5000ms, .request = 5000ms}});
}

// The path is appended to the host text as it stands. Unset and empty are different cases: unset
// falls back to localhost, while empty leaves a URL that is a bare path.
TEST(Ollama, ReadsItsAddressAndSettingsFromTheEnvironment) {
  const struct {
    // No value leaves OLLAMA_HOST out of the environment altogether; an empty string sets it to
    // nothing.
    std::optional<std::string> host;
    std::string url;
  } cases[] = {
      {std::nullopt, "http://localhost:11434/api/chat"},
      {"http://box:1234/", "http://box:1234//api/chat"},  // verbatim: the slash doubles
      {"", "/api/chat"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.host) env.set("OLLAMA_HOST", *c.host);
    EXPECT_EQ(OllamaClient::from_env("m", env)->chat_url(), c.url);
  }
  // The cap from the environment arrives as num_predict inside "options". Without it the body
  // carries 4096, as the wire form test below shows.
  MapEnvironment capped{{"QIV_MAX_OUTPUT_TOKENS", "2000"}};
  EXPECT_EQ(
      print_json(ollama_request_body(OllamaClient::from_env("m", capped)->config(), "", {}, {}, false)["options"]),
      R"({"temperature":0.1,"num_predict":2000})");
  // A host that cannot work does not stop from_env from making a client. The failure shows at the
  // first ask, as an Http error.
  MapEnvironment empty_host{{"OLLAMA_HOST", ""}};
  auto reply = OllamaClient::from_env("m", empty_host)->ask("", kAsk, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ModelErrorKind::Http);
}

// The bodies are compared as printed text, so the order of the members is pinned along with their
// values.
TEST(Ollama, WritesTheConversationInItsWireForm) {
  ChatMessage user = ChatMessage::with_text(ChatRole::user, "look");
  // Two bytes and one byte cover both padding lengths of base64: "ab" becomes YWI= and "c" becomes
  // Yw==. The media types do not appear in the body, which holds bare base64 strings.
  user.pictures = {
      {"image/png", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'a', 'b'})},
      {"image/jpeg", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'c'})}};
  ChatMessage asked = ChatMessage::with_text(ChatRole::assistant, "");
  // The id call_0 is not written, and the dot of files.read becomes two underscores on the wire.
  asked.tool_calls = {{"call_0", "files.read", ollama_parsed(R"({"path":"a"})")}};
  ChatMessage answered = ChatMessage::with_text(ChatRole::tool, "text of a");
  // The id is set here but the body leaves it out; the result is tied to its call by tool_name,
  // taken from the message's name.
  answered.tool_call_id = "call_0";
  answered.name = "files.read";
  const std::vector<ChatMessage> messages = {user, asked, answered};
  const std::vector<ToolDef> tools = {{"files.read", "Reads a file", ollama_parsed(R"({"type":"object"})")}};
  // An empty system prompt still produces the leading system message. Arguments go out as a JSON
  // object here, where the OpenAI form sends them as text.
  EXPECT_EQ(
      print_json(ollama_request_body({.model = "m"}, "", messages, tools, true)),
      R"({"model":"m","messages":[{"role":"system","content":""},)"
      R"({"role":"user","content":"look","images":["YWI=","Yw=="]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"files__read","arguments":{"path":"a"}}}]},)"
      R"({"role":"tool","content":"text of a","tool_name":"files__read"}],)"
      R"("tools":[{"type":"function","function":{"name":"files__read","description":"Reads a file","parameters":{"type":"object"}}}],)"
      R"("stream":true,"options":{"temperature":0.1,"num_predict":4096}})");
  // With no tools the body still carries an empty "tools" array.
  EXPECT_EQ(print_json(ollama_request_body({.model = "m"}, "sys", {}, {}, false)),
            R"({"model":"m","messages":[{"role":"system","content":"sys"}],"tools":[],"stream":false,)"
            R"("options":{"temperature":0.1,"num_predict":4096}})");
}

// The replies hold no call ids, so the reader numbers the calls by position. Arguments may be an
// object or a string of JSON; a blank string or an absent member reads as {}, but an explicit null
// stays null.
TEST(Ollama, ReadsCallsAndUsageOfWholeReplies) {
  const struct {
    const char* name;
    const char* reply;
    std::vector<ToolCall> calls;
    // True when both counts are usable as unsigned integers. 5.0 is refused although its value is
    // whole, and -1 is refused for its sign; one bad count makes the whole usage unmeasured.
    bool measured;
  } cases[] = {
      {"object_string_blank_missing_null",
       R"({"message":{"content":"ok","tool_calls":[)"
       R"({"function":{"name":"files__read","arguments":{"path":"a"}}},)"
       R"({"function":{"name":"b","arguments":"{\"path\":\"a\"}"}},)"
       R"({"function":{"name":"c","arguments":"  "}},{"function":{"name":"d"}},{"function":{"name":"e","arguments":null}}]},)"
       R"("prompt_eval_count":7,"eval_count":3})",
       {{"call_0", "files.read", ollama_parsed(R"({"path":"a"})")},
        {"call_1", "b", ollama_parsed(R"({"path":"a"})")},
        {"call_2", "c", Json::object()},
        {"call_3", "d", Json::object()},
        {"call_4", "e", nullptr}},
       true},
      {"fractional_count", R"({"message":{"content":"ok"},"prompt_eval_count":7,"eval_count":5.0})", {}, false},
      {"negative_count", R"({"message":{"content":"ok"},"prompt_eval_count":-1,"eval_count":5})", {}, false},
      {"no_counts", R"({"message":{"content":"ok"}})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ollama_read_reply(ollama_parsed(c.reply));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "ok");
    EXPECT_EQ(reply->tool_calls, c.calls);
    EXPECT_EQ(reply->usage.measured, c.measured);
    // Unmeasured usage has no promised numbers, so the count is compared just for the case that
    // reports 7.
    if (c.measured) {
      EXPECT_EQ(reply->usage.prompt_tokens, 7u);
    }
  }
  // One call with broken arguments fails the whole reply. The comparison stops at the prefix,
  // since further detail may follow it.
  auto bad = ollama_read_reply(ollama_parsed(R"({"message":{"tool_calls":[{"function":{"name":"x","arguments":"{no"}}]}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ModelErrorKind::Malformed);
  EXPECT_TRUE(bad.error().message.starts_with("ollama sent a malformed reply: arguments for `x` are not valid JSON"))
      << bad.error().message;
}

// The same answer is asked for whole and streamed, and both replies must come out alike.
TEST(OllamaService, AnswersWholeAndStreamedAsks) {
  FakeOllamaService service;
  const auto client = client_for(service);
  // The calls are given empty ids on purpose: the ids call_0 and call_1 expected below have to
  // come from the client's own numbering.
  FakeAnswer answer{.text = {"Hel", "lo"},
                    .calls = {{"", "files__read", R"({"path":"a.txt"})"}, {"", "web__get", R"({"url":"u"})"}},
                    .usage = {.input = 12, .output = 4}};
  // Each ask uses up one queued answer, so two asks need the answer queued twice.
  service.answer(answer);
  service.answer(answer);
  auto whole = client.ask("sys", kAsk, {}, {});
  ASSERT_TRUE(whole) << whole.error().message;
  std::vector<std::string> pieces;
  auto streamed = client.ask_streamed("sys", kAsk, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  ASSERT_TRUE(streamed) << streamed.error().message;
  for (const auto* reply : {&*whole, &*streamed}) {
    EXPECT_EQ(reply->text, "Hello");
    ASSERT_EQ(reply->tool_calls.size(), 2u);
    EXPECT_EQ(reply->tool_calls[0], (ToolCall{"call_0", "files.read", ollama_parsed(R"({"path":"a.txt"})")}));
    EXPECT_EQ(reply->tool_calls[1].id, "call_1");
    EXPECT_EQ(reply->usage.prompt_tokens, 12u);
    EXPECT_EQ(reply->usage.completion_tokens, 4u);
    EXPECT_TRUE(reply->usage.measured);
  }
  // The sink sees the text in the pieces the service sent, while the reply holds them joined as
  // "Hello".
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  // Requests are recorded in the order they came: the whole ask first with "stream" false, then
  // the streamed one with true.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/api/chat");
  EXPECT_EQ(ollama_parsed(requests[0].body)["stream"], false);
  EXPECT_EQ(ollama_parsed(requests[1].body)["stream"], true);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// A line with "done" set does not end the reading; the lines after it still add text and calls,
// and the later usage replaces the earlier.
TEST(OllamaService, AppliesEveryStreamedLineToTheEndOfTheBody) {
  FakeOllamaService service;
  const auto client = client_for(service);
  // The feed is filled and finished before the client asks, so the test needs no second thread to
  // write while the client reads.
  auto feed = service.hold();
  // These two calls take the ids call_0 and call_1. Their content is empty and must not reach the
  // sink.
  feed->send(R"({"message":{"content":"","tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}]}})"
             "\n");
  // A line holding just a carriage return counts as blank and is passed over.
  feed->send("\r\n");
  // This line says it is done, but 5.0 is not an accepted count, so the usage must come from a
  // later line.
  feed->send(R"({"message":{"content":"x"},"done":true,"prompt_eval_count":1,"eval_count":5.0})"
             "\n");
  feed->send(R"({"message":{"content":"y","tool_calls":[{"function":{"name":"c","arguments":{"k":1}}}]}})"
             "\n");
  // The body ends without closing this line, so the reader has to treat the end of the body as the
  // end of the line, or "z" and the counts would be lost.
  feed->send(R"({"message":{"content":"z"},"done":true,"prompt_eval_count":9,"eval_count":2})");  // no line feed
  feed->finish();
  std::vector<std::string> pieces;
  auto reply = client.ask_streamed("", kAsk, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(pieces, (std::vector<std::string>{"x", "y", "z"})) << "empty content reaches no sink";
  ASSERT_EQ(reply->tool_calls.size(), 3u);
  // Numbering runs on across lines: two calls came in the first line, so the one sent two messages
  // later is call_2.
  EXPECT_EQ(reply->tool_calls[2], (ToolCall{"call_2", "c", ollama_parsed(R"({"k":1})")}));
  EXPECT_EQ(reply->usage.prompt_tokens, 9u) << "the last line counts, without a line feed";
  EXPECT_TRUE(reply->usage.measured);
}

TEST(OllamaService, FailuresBecomeModelErrors) {
  FakeOllamaService service;
  const auto client = client_for(service);
  // A second client on the same fake asks for a model the fake does not hold. The service's own
  // sentence follows the status in the message.
  auto missing = client_for(service, "llama9").ask("", kAsk, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModelErrorKind::Returned);
  EXPECT_EQ(missing.error().message, "ollama returned 404: model \"llama9\" not found, try pulling it first");

  // The service sends one piece of text and then reports an error within the stream, after the
  // response has already begun.
  service.answer({.text = {"partial "}, .stream_error = qiv::testing::FakeStreamError{"", "out of memory"}});
  std::string seen;
  auto broken = client.ask_streamed("", kAsk, {}, [&](std::string_view p) { seen += p; }, {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "ollama error: out of memory");
  EXPECT_EQ(seen, "partial ") << "text already handed on stays delivered";

  auto feed = service.hold();
  feed->send("not json\n");
  feed->finish();
  // An empty sink is allowed for a streamed ask; the text is then just collected in the reply.
  auto not_json = client.ask_streamed("", kAsk, {}, {}, {});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, ModelErrorKind::Decode);

  // Nothing listening is said as choosing the model says it; the failure
  // stays a refused connection for the retries.
  qiv::testing::ClosedPort closed;
  // The URL ends in the slash that was asked for, and the last character is cut off because the
  // client appends a path that starts with one.
  MapEnvironment nothing{{"OLLAMA_HOST", closed.url("/").substr(0, closed.url("/").size() - 1)}};
  const auto absent = OllamaClient::from_env("qwen3:4b", nothing);
  // Whole and streamed asks must word a refused connection the same way.
  for (const bool streamed : {false, true}) {
    auto refused = streamed ? absent->ask_streamed("", kAsk, {}, {}, {}) : absent->ask("", kAsk, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Ollama is not running here; `ollama serve` starts it");
    EXPECT_EQ(refused.error().kind, ModelErrorKind::Http);
    ASSERT_TRUE(refused.error().http);
    EXPECT_EQ(refused.error().http->kind, http::HttpErrorKind::ConnectRefused);
  }
  // Another computer's Ollama is a service there, as any other.
  MapEnvironment another{{"OLLAMA_HOST", "http://ollama.invalid:11434"}};
  // The .invalid top-level domain is reserved and never resolves, so this reaches no real machine.
  // The advice speaks of the network, because starting a server on this computer would not help.
  auto unreached = OllamaClient::from_env("qwen3:4b", another)->ask("", kAsk, {}, {});
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().message,
            "Ollama cannot be reached at http://ollama.invalid:11434; check this computer's network connection");
}

// Byte order puts capitals first, as B is 0x42 and a is 0x61, and duplicates are kept: b, B, a, b
// lists as B, a, b, b.
TEST(OllamaService, ListsThePulledModelsInByteOrder) {
  FakeOllamaService service({"b", "B", "a", "b"});
  MapEnvironment env{{"OLLAMA_HOST", service.base_url()}};
  EXPECT_EQ(ollama_status(env), (std::vector<std::string>{"B", "a", "b", "b"}));
  qiv::testing::ClosedPort closed;
  MapEnvironment nothing{{"OLLAMA_HOST", closed.url("/").substr(0, closed.url("/").size() - 1)}};
  EXPECT_EQ(ollama_status(nothing), std::unexpected(std::string("not running")));
}

// The status is not examined: a JSON body without a model list is none.
TEST(OllamaService, AnyJsonWithoutAModelListIsNoModels) {
  struct Case {
    unsigned status;
    std::string body;
  };
  // Covers an absent list, a root that is not an object, an empty list, a list of the wrong type,
  // entries without a usable name, and an error status with a JSON body.
  const Case cases[] = {{200, "{}"},
                        {200, "[]"},
                        {200, R"({"models": []})"},
                        {200, R"({"models": {"name": "x"}})"},
                        {200, R"({"models": [{"name": 3}, {}, "x"]})"},
                        {500, R"({"error": "loading"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeOllamaService service;
    service.tags_reply(c.status, c.body);
    MapEnvironment env{{"OLLAMA_HOST", service.base_url()}};
    EXPECT_EQ(ollama_status(env), std::vector<std::string>{});
  }
  // A body that is not JSON is an error and not an empty list. The expected text is taken from the
  // same parser, so its wording can change without breaking this test.
  FakeOllamaService page;
  page.tags_reply(502, "<html><body>Bad gateway</body></html>");
  MapEnvironment env{{"OLLAMA_HOST", page.base_url()}};
  EXPECT_EQ(ollama_status(env),
            std::unexpected(qiv::parse_json("<html><body>Bad gateway</body></html>").error().message));
}

// A chosen Ollama model the server has not pulled is told in words, and so
// is a server that does not answer, with the command that starts it; a
// model it lists (a bare name being its ":latest") or another provider says
// nothing.
TEST(OllamaService, AChosenModelTheServerDoesNotListIsToldInWords) {
  // The names are chosen to catch loose matching: qwen3:4b is a prefix of a listed model and qwen3
  // is the family of two, yet neither is itself listed, nor is qwen3:latest.
  FakeOllamaService service({"llama3:latest", "qwen3:4b-instruct", "qwen3:8b"});
  MapEnvironment env{{"OLLAMA_HOST", service.base_url()}};
  const struct {
    SpecParts parts;
    // No value means there is nothing to tell the person.
    std::optional<std::string> notice;
  } cases[] = {
      {{"ollama", "qwen3:4b"}, "Ollama here has no model `qwen3:4b`; `ollama pull qwen3:4b` fetches it"},
      {{"ollama", "bogus:x"}, "Ollama here has no model `bogus:x`; `ollama pull bogus:x` fetches it"},
      {{"ollama", "qwen3"}, "Ollama here has no model `qwen3`; `ollama pull qwen3` fetches it"},
      {{"ollama", "qwen3:8b"}, std::nullopt},
      {{"ollama", "llama3"}, std::nullopt},
      {{"ollama", "llama3:latest"}, std::nullopt},
      {{"ollama", ""}, std::nullopt},  // the default model, pulled here
      {{"openai", "qwen3:4b"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_model_notice(c.parts, env), c.notice) << c.parts.model;
  qiv::testing::ClosedPort closed;
  MapEnvironment nothing{{"OLLAMA_HOST", closed.url("/").substr(0, closed.url("/").size() - 1)}};
  EXPECT_EQ(ollama_model_notice({"ollama", "qwen3:4b"}, nothing),
            "Ollama is not running here; `ollama serve` starts it");
  // For another provider the notice stays empty even though the Ollama server is down.
  EXPECT_EQ(ollama_model_notice({"openai", "qwen3:4b"}, nothing), std::nullopt);
  // OLLAMA_HOST naming another computer: no `ollama serve` here starts it.
  MapEnvironment elsewhere{{"OLLAMA_HOST", "http://ollama.invalid:11434"}};
  EXPECT_EQ(ollama_model_notice({"ollama", "qwen3:4b"}, elsewhere),
            "Ollama is not running at http://ollama.invalid:11434; check this computer's network connection");
}

TEST(OllamaService, TheHostIsTakenVerbatim) {
  FakeOllamaService service({"m"});
  const std::string host_and_port = service.base_url().substr(std::string("http://").size());
  for (const std::string& host : {host_and_port, std::string()}) {
    SCOPED_TRACE(host);
    MapEnvironment env{{"OLLAMA_HOST", host}};
    EXPECT_EQ(ollama_status(env), std::unexpected(std::string("not running")));
  }
  // The list itself does not matter here, just the target that was requested: the host's slash and
  // the path's slash both remain. The request is the latest one recorded, hence back().
  MapEnvironment slash{{"OLLAMA_HOST", service.base_url() + "/"}};
  (void)ollama_status(slash);
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "//api/tags");
}

// Without a model name the factory gives the back end's default. The client says it accepts no
// pictures, although the body builder above can write them.
TEST(Ollama, IsRegisteredWithTheFactory) {
  MapEnvironment env;
  ProviderFactory factory(env);
  register_ollama_back_end(factory, env);
  auto client = factory.create("ollama", std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->label(), "ollama qwen3:4b-instruct");
  EXPECT_EQ((*client)->spec(), "qwen3:4b-instruct");
  EXPECT_FALSE((*client)->accepts_pictures());
  EXPECT_FALSE((*client)->keeps_conversation());
}

}  // namespace
}  // namespace qiv::model

namespace qiv::model {
namespace {

// ---- The official client library reads the fake as we do ----

TEST(OllamaService, TheOfficialClientReadsTheSameServer) {
  // Needs node and the npm package, so the test is skipped where either is not installed.
  auto clients = qiv::testing::find_node_clients();
  if (!clients || !std::filesystem::exists(clients->folder + "/node_modules/ollama/package.json")) {
    GTEST_SKIP() << "node or the npm packages of qiv/testing/fake_model_clients are not installed";
  }
  // Runs the script in the given mode against the fake and reads its standard output as JSON. When
  // the script fails, its error output is shown with the failure.
  auto official = [&](const FakeOllamaService& service, const char* mode) {
    auto run = qiv::testing::run_program(
        clients->node, {clients->folder + "/ollama_reply.mjs", service.base_url(), "qwen3:4b-instruct", mode});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return ollama_parsed(run.out);
  };
  const FakeAnswer answer{.text = {"Reading ", "the file."},
                          .calls = {{"", "files__read", R"({"path":"a.txt","lines":[1,2]})"}},
                          .usage = {.input = 11, .output = 22}};
  for (const char* mode : {"whole", "stream"}) {
    SCOPED_TRACE(mode);
    FakeOllamaService service;
    // One answer is for the official client and one for ours; they are used in that order.
    service.answer(answer);
    service.answer(answer);
    const Json theirs = official(service, mode);
    const auto client = client_for(service);
    auto ours =
        std::string(mode) == "stream" ? client.ask_streamed("", kAsk, {}, {}, {}) : client.ask("", kAsk, {}, {});
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->text, theirs["text"].get<std::string>());
    ASSERT_EQ(ours->tool_calls.size(), theirs["calls"].size());
    // The official client reports the wire name files__read, so it is turned back into files.read
    // before comparing.
    EXPECT_EQ(ours->tool_calls[0].name, tool_name_from_wire(theirs["calls"][0]["name"].get<std::string>()));
    EXPECT_TRUE(json_equal(ours->tool_calls[0].arguments, theirs["calls"][0]["arguments"]));
    EXPECT_EQ(ours->usage.prompt_tokens, theirs["usage"]["prompt"].get<std::uint32_t>());
    EXPECT_EQ(ours->usage.completion_tokens, theirs["usage"]["completion"].get<std::uint32_t>());
  }
  FakeOllamaService listed({"qwen3:4b-instruct", "llama3:8b"});
  MapEnvironment env{{"OLLAMA_HOST", listed.base_url()}};
  // The official client keeps the order the server gave, while ollama_status sorts, so the two
  // lists hold the same names in different order.
  EXPECT_EQ(official(listed, "list")["models"], Json::array({"qwen3:4b-instruct", "llama3:8b"}));
  EXPECT_EQ(ollama_status(env), (std::vector<std::string>{"llama3:8b", "qwen3:4b-instruct"}));
  // Progress comes as one JSON object a line, and the official client must hand on each of the
  // three lines as a part of its own.
  listed.pull_chunks({R"({"status":"pulling manifest"})"
                      "\n"
                      R"({"status":"pulling a1","total":4,"completed":1})"
                      "\n"
                      R"({"status":"success"})"
                      "\n"});
  const Json parts = official(listed, "pull")["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["completed"], 1);
  EXPECT_EQ(parts[2]["status"], "success");
}

}  // namespace
}  // namespace qiv::model
