// A loopback stand-in for a local Ollama server, speaking its HTTP interface
// as documented: POST /api/chat (a whole JSON reply, or one JSON document
// per line when "stream" is true or absent), GET /api/tags (the pulled
// models) and POST /api/pull (progress lines).
//
//   qiv::testing::FakeOllamaService ollama({"qwen3:4b-instruct"});
//   ollama.answer({.text = {"Hel", "lo"}});          // the next chat
//   ollama.pull_lines({R"({"status":"pulling manifest"})"});
//   // point the client at ollama.base_url()
//
// A chat for a model that is not pulled gets 404 {"error": "model \"x\" not
// found, try pulling it first"}; a body that is not a JSON object with a
// "model" string gets 400 {"error": ...}. Tool calls are sent as Ollama does:
// {"function": {"name", "arguments": <an object>}}, without ids; a streamed
// reply carries each text piece on its own line and the calls on one line,
// then the "done" line with the counts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_model_services.hpp"

namespace qiv::testing {

class FakeOllamaService {
 public:
  explicit FakeOllamaService(std::vector<std::string> pulled = {"qwen3:4b-instruct"});
  ~FakeOllamaService();
  FakeOllamaService(const FakeOllamaService&) = delete;
  FakeOllamaService& operator=(const FakeOllamaService&) = delete;

  // "http://127.0.0.1:<port>", as OLLAMA_HOST holds it.
  std::string base_url() const;

  // The next chat's answer; `usage` gives prompt_eval_count (input) and
  // eval_count (output). A stream_error becomes an {"error"} line after the
  // text; cut_after_text drops the connection there.
  void answer(FakeAnswer answer);
  // The next chat fails with this status and {"error": message}.
  void fail(unsigned status, std::string message);
  // The next chat is streamed through the test's feed: raw lines, as written.
  std::shared_ptr<StreamFeed> hold();
  // The next pull answers 200 with these chunks written as given (the test
  // decides where line feeds stand).
  void pull_chunks(std::vector<std::string> chunks);
  // The next pull fails with this status and {"error": message}.
  void pull_fail(unsigned status, std::string message);

  // From now on /api/tags answers this status and body, as written, in
  // place of the pulled models.
  void tags_reply(unsigned status, std::string body);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qiv::testing
