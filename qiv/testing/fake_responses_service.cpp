#include "qiv/testing/fake_responses_service.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "qiv/core/utf8.hpp"

namespace qiv::testing {

namespace {

using Json = nlohmann::ordered_json;

std::string event(const Json& e) { return "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n"; }

}  // namespace

struct FakeResponsesService::Impl {
  FakeHttpServer server;
  std::mutex mutex;
  std::deque<Reply> replies;
  int answered = 0;
};

FakeResponsesService::FakeResponsesService() : impl_(std::make_shared<Impl>()) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.on("POST", "/v1/responses", [weak](const RecordedRequest&) {
    const auto impl = weak.lock();
    if (!impl) return Reply::whole(500, "{}");
    std::lock_guard lock(impl->mutex);
    if (impl->replies.empty()) {
      return Reply::whole(500, R"({"error":{"message":"nothing scripted","type":"server_error"}})",
                          {{"Content-Type", "application/json"}});
    }
    Reply reply = std::move(impl->replies.front());
    impl->replies.pop_front();
    return reply;
  });
}

FakeResponsesService::~FakeResponsesService() = default;

std::string FakeResponsesService::base_url() const { return impl_->server.url("/v1"); }

void FakeResponsesService::answer(std::string text, unsigned input_tokens, unsigned output_tokens) {
  std::lock_guard lock(impl_->mutex);
  const std::string id = "resp_" + std::to_string(++impl_->answered);
  // The text streams in three deltas, cut at character boundaries, before
  // the whole message.
  std::string deltas;
  for (std::size_t begin = 0, piece = 0; begin < text.size(); ++piece) {
    std::size_t end = piece == 2 ? text.size() : std::min(text.size(), begin + text.size() / 3 + 1);
    while (end < text.size() && utf8::is_continuation_byte(text[end])) ++end;
    deltas += event({{"type", "response.output_text.delta"},
                     {"item_id", "msg_" + id},
                     {"output_index", 0},
                     {"content_index", 0},
                     {"delta", text.substr(begin, end - begin)}});
    begin = end;
  }
  const std::string body =
      event({{"type", "response.created"}, {"response", {{"id", id}}}}) +
      event({{"type", "response.output_item.added"},
             {"output_index", 0},
             {"item", {{"type", "message"}, {"role", "assistant"}, {"id", "msg_" + id}, {"content", Json::array()}}}}) +
      deltas +
      event({{"type", "response.output_item.done"},
             {"item",
              {{"type", "message"},
               {"role", "assistant"},
               {"id", "msg_" + id},
               {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}}}) +
      event({{"type", "response.completed"},
             {"response",
              {{"id", id},
               {"usage",
                {{"input_tokens", input_tokens},
                 {"input_tokens_details", {{"cached_tokens", 0}}},
                 {"output_tokens", output_tokens},
                 {"output_tokens_details", {{"reasoning_tokens", 0}}},
                 {"total_tokens", input_tokens + output_tokens}}}}}});
  impl_->replies.push_back(Reply::whole(200, body, {{"Content-Type", "text/event-stream"}}));
}

void FakeResponsesService::fail(unsigned status, std::string code, std::string message) {
  std::lock_guard lock(impl_->mutex);
  const Json body = {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", "text.format.schema"}, {"code", code}}}};
  impl_->replies.push_back(Reply::whole(status, body.dump(), {{"Content-Type", "application/json"}}));
}

std::vector<RecordedRequest> FakeResponsesService::requests() const { return impl_->server.requests(); }

}  // namespace qiv::testing
