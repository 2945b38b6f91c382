// A loopback stand-in for an OpenAI Responses service, as `codex exec`
// speaks it: each POST /v1/responses takes the next scripted answer, a
// streamed reply whose one message holds the answer's text, or an error.
//
//   FakeResponsesService service;
//   service.answer(R"({"action":"reply","text":"hi","tool_calls":[]})");
//   service.fail(400, "invalid_json_schema", "Invalid schema for response_format 'x'");
//   // codex -c model_provider=... base_url = service.base_url()
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qiv/testing/fake_http_server.hpp"

namespace qiv::testing {

class FakeResponsesService {
 public:
  FakeResponsesService();
  ~FakeResponsesService();
  FakeResponsesService(const FakeResponsesService&) = delete;
  FakeResponsesService& operator=(const FakeResponsesService&) = delete;

  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;
  void answer(std::string text, unsigned input_tokens = 9, unsigned output_tokens = 10);
  void fail(unsigned status, std::string code, std::string message);
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qiv::testing
