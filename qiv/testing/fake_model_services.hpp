// Loopback stand-ins for the two hosted model services the program calls: the
// Anthropic Messages service and an OpenAI chat-completions service. Each
// speaks its service's wire protocol as the service documents it (paths,
// authentication headers, request checks, whole JSON replies, server-sent
// event streams, error envelopes and wait hints), so a test of a back end
// shows what the real service would make of it.
//
// A test scripts the answers in order; each request takes the next one:
//
//   qiv::testing::FakeAnthropicService service;           // key "test-key"
//   service.answer({.text = {"Hel", "lo"}, .calls = {{"toolu_1", "files__read", R"({"path":"a"})"}}});
//   service.fail({.status = 529, .type = "overloaded_error", .message = "Overloaded"});
//   // point the client at service.base_url(), ask twice
//   auto body = qiv::parse_json(service.requests().at(0).body);
//
// Whether an answer goes out whole or as an event stream follows the
// request's own "stream" member, as with the real services. Text pieces
// become one text delta each, and a call's arguments are streamed in
// `argument_pieces` fragments, so tests see replies arrive in parts.
//
// A request that fails the service's checks (wrong key, missing version
// header, a body that is not the expected JSON) gets the service's error
// answer and does not take a scripted answer. A request with nothing
// scripted gets a 500 in the service's error envelope.
//
// Everything runs on the FakeHttpServer's thread; the scripting calls may be
// made from the test's thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/testing/fake_http_server.hpp"

namespace qiv::testing {

// One tool call the fake model makes.
struct FakeToolCall {
  std::string id{};         // OpenAI: left out of the reply when empty
  std::string name{};       // as on the wire (dots written "__")
  std::string arguments{};  // JSON text; a streamed reply may carry text that is not JSON
  std::size_t argument_pieces = 2;
};

// Token counts as the services report them. OpenAI's prompt_tokens is
// input + cache_read; its cached_tokens is cache_read.
struct FakeUsage {
  std::uint32_t input = 10;
  std::uint32_t output = 5;
  std::uint32_t cache_read = 0;
  std::uint32_t cache_creation = 0;
};

// An error the service reports inside a stream after the answer's text.
struct FakeStreamError {
  std::string type{};  // "overloaded_error", "server_error", ...
  std::string message{};
};

// One answer of the fake model.
struct FakeAnswer {
  std::vector<std::string> text{};  // pieces of the reply text
  std::vector<FakeToolCall> calls{};
  FakeUsage usage{};
  // Anthropic: "end_turn", "tool_use", "max_tokens"; OpenAI: "stop",
  // "tool_calls", "length". Empty: chosen from whether there are calls.
  std::string stop_reason{};
  // Streamed only: after the text, report this error and end the stream.
  std::optional<FakeStreamError> stream_error{};
  // Streamed only: after the text, drop the connection mid-body.
  bool cut_after_text = false;
};

// A failed answer: the service's error envelope with this type and message,
// or `raw_body` as given (an HTML page from a proxy, an empty body).
struct FakeFailure {
  unsigned status = 500;
  std::string type = "api_error";
  std::string message = "Internal server error";
  std::vector<HttpField> headers{};  // e.g. {"retry-after", "3"}
  std::optional<std::string> raw_body{};
};

// One result of Anthropic's server-side web search.
struct FakeSearchResult {
  std::string url{};
  std::string title{};
  std::string cited_text{};  // empty: the answer's text cites nothing of it
};

class FakeAnthropicService {
 public:
  explicit FakeAnthropicService(std::string api_key = "test-key");
  ~FakeAnthropicService();
  FakeAnthropicService(const FakeAnthropicService&) = delete;
  FakeAnthropicService& operator=(const FakeAnthropicService&) = delete;

  // The base URL a client is given: the server's root followed by "/v1".
  std::string base_url() const;
  // The server's root alone ("http://127.0.0.1:<port>").
  std::string root_url() const;

  void answer(FakeAnswer answer);
  void fail(FakeFailure failure);
  // The next request is answered 200 and then left open: a streamed request
  // gets the message's opening events and the answer's text deltas, a whole
  // one nothing of its body. The test ends or cuts it through the feed.
  std::shared_ptr<StreamFeed> hold(FakeAnswer opening = {});
  // The next request is answered as a web search that found these results;
  // the answer's text cites each result that has cited text.
  void search(std::vector<FakeSearchResult> results);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class FakeOpenAiService {
 public:
  // An empty key: requests need no authorization (a service of one's own).
  // `prefix` is the path the service's routes stand under.
  explicit FakeOpenAiService(std::string api_key = "test-key", std::string prefix = "/v1");
  ~FakeOpenAiService();
  FakeOpenAiService(const FakeOpenAiService&) = delete;
  FakeOpenAiService& operator=(const FakeOpenAiService&) = delete;

  // The base URL a client is given: the server's root followed by the prefix.
  std::string base_url() const;
  // The server's root alone ("http://127.0.0.1:<port>").
  std::string root_url() const;

  void answer(FakeAnswer answer);
  void fail(FakeFailure failure);
  std::shared_ptr<StreamFeed> hold(FakeAnswer opening = {});

  // POST /v1/images/generations takes the next of these in order: pictures
  // (each standard Base64) in the service's reply, a failure, or a raw
  // 200 body (for replies the service would not send, or sizes at a limit).
  void images(std::vector<std::string> b64_pictures);
  void image_failure(FakeFailure failure);
  void image_raw(std::string body);
  // GET /v1/models lists these ids (none listed: an empty list).
  void models(std::vector<std::string> ids);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The folder of the small Node programs that drive the services' official
// client libraries against these fakes (qiv/testing/fake_model_clients), and
// the node program; none when either is missing or its packages are not
// installed (scripts/install-deps installs them).
struct NodeClients {
  std::string node{};    // absolute path of the node program
  std::string folder{};  // absolute path of the folder with node_modules
};
std::optional<NodeClients> find_node_clients();

}  // namespace qiv::testing
