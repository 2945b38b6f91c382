#include "qiv/testing/fake_ollama_service.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <variant>

#include "qiv/core/json.hpp"

namespace qiv::testing {

namespace {

using qiv::Json;

const std::vector<HttpField> kJson = {{"Content-Type", "application/json; charset=utf-8"}};
const std::vector<HttpField> kNdjson = {{"Content-Type", "application/x-ndjson"}};

struct ChatFailure {
  unsigned status;
  std::string message;
};
struct ChatHeld {
  std::shared_ptr<StreamFeed> feed;
};
using ChatStep = std::variant<FakeAnswer, ChatFailure, ChatHeld>;
using PullStep = std::variant<std::vector<std::string>, ChatFailure>;

Reply error_reply(unsigned status, std::string_view message) {
  return Reply::whole(status, qiv::print_json(Json{{"error", message}}), kJson);
}

std::string joined_text(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

Json calls_json(const std::vector<FakeToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) {
    auto arguments = qiv::parse_json(call.arguments);
    out.push_back({{"function", {{"name", call.name}, {"arguments", arguments ? *arguments : Json::object()}}}});
  }
  return out;
}

Json line(const std::string& model, Json message, bool done) {
  return {{"model", model}, {"created_at", "2026-01-01T00:00:00Z"}, {"message", std::move(message)}, {"done", done}};
}

Json done_line(const std::string& model, const FakeAnswer& a) {
  Json out = line(model, {{"role", "assistant"}, {"content", ""}}, true);
  out["done_reason"] = "stop";
  out["total_duration"] = 1000;
  out["load_duration"] = 10;
  out["prompt_eval_count"] = a.usage.input;
  out["prompt_eval_duration"] = 100;
  out["eval_count"] = a.usage.output;
  out["eval_duration"] = 100;
  return out;
}

}  // namespace

struct FakeOllamaService::Impl {
  std::vector<std::string> pulled;
  std::mutex mutex;
  std::optional<std::pair<unsigned, std::string>> tags_override;
  std::deque<ChatStep> chats;
  std::deque<PullStep> pulls;
  FakeHttpServer server;

  template <typename T>
  std::optional<T> pop(std::deque<T>& steps) {
    std::lock_guard lock(mutex);
    if (steps.empty()) return std::nullopt;
    T step = std::move(steps.front());
    steps.pop_front();
    return step;
  }

  Reply chat(const RecordedRequest& r) {
    auto body = qiv::parse_json(r.body);
    if (!body || !body->is_object()) return error_reply(400, "invalid character in request body");
    if (!body->contains("model") || !(*body)["model"].is_string()) return error_reply(400, "model is required");
    const std::string model = (*body)["model"].get<std::string>();
    if (std::ranges::find(pulled, model) == pulled.end()) {
      return error_reply(404, "model \"" + model + "\" not found, try pulling it first");
    }
    if (body->contains("messages") && !(*body)["messages"].is_array())
      return error_reply(400, "messages must be an array");
    const bool stream = !body->contains("stream") || (*body)["stream"] != false;
    auto step = pop(chats);
    if (!step) return error_reply(500, "no answer scripted for this request");
    if (auto* f = std::get_if<ChatFailure>(&*step)) return error_reply(f->status, f->message);
    if (auto* h = std::get_if<ChatHeld>(&*step)) return Reply::streamed(h->feed, 200, kNdjson);
    const auto& a = std::get<FakeAnswer>(*step);
    if (!stream) {
      Json message = {{"role", "assistant"}, {"content", joined_text(a.text)}};
      if (!a.calls.empty()) message["tool_calls"] = calls_json(a.calls);
      Json whole = done_line(model, a);
      whole["message"] = std::move(message);
      return Reply::whole(200, qiv::print_json(whole), kJson);
    }
    auto feed = std::make_shared<StreamFeed>();
    for (const auto& piece : a.text) {
      feed->send(qiv::print_json(line(model, {{"role", "assistant"}, {"content", piece}}, false)) + "\n");
    }
    if (!a.calls.empty()) {
      feed->send(qiv::print_json(line(
                     model, {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls_json(a.calls)}}, false)) +
                 "\n");
    }
    if (a.stream_error) {
      feed->send(qiv::print_json(Json{{"error", a.stream_error->message}}) + "\n");
      feed->finish();
    } else if (a.cut_after_text) {
      feed->cut();
    } else {
      feed->send(qiv::print_json(done_line(model, a)) + "\n");
      feed->finish();
    }
    return Reply::streamed(feed, 200, kNdjson);
  }

  Reply tags() {
    {
      std::lock_guard lock(mutex);
      if (tags_override) return Reply::whole(tags_override->first, tags_override->second, kJson);
    }
    Json models = Json::array();
    for (const auto& name : pulled) {
      models.push_back({{"name", name},
                        {"model", name},
                        {"modified_at", "2026-01-01T00:00:00Z"},
                        {"size", 2500000000LL},
                        {"digest", "a1b2c3"},
                        {"details", {{"format", "gguf"}, {"family", "qwen3"}, {"parameter_size", "4B"}}}});
    }
    return Reply::whole(200, qiv::print_json(Json{{"models", std::move(models)}}), kJson);
  }

  Reply pull(const RecordedRequest& r) {
    auto body = qiv::parse_json(r.body);
    // The server takes the model under "model" or, as older clients send it, "name".
    if (!body || !body->is_object() || (!body->contains("model") && !body->contains("name"))) {
      return error_reply(400, "model is required");
    }
    auto step = pop(pulls);
    if (!step) return error_reply(500, "no pull scripted for this request");
    if (auto* f = std::get_if<ChatFailure>(&*step)) return error_reply(f->status, f->message);
    auto feed = std::make_shared<StreamFeed>();
    for (auto& chunk : std::get<std::vector<std::string>>(*step)) feed->send(std::move(chunk));
    feed->finish();
    return Reply::streamed(feed, 200, kNdjson);
  }
};

FakeOllamaService::FakeOllamaService(std::vector<std::string> pulled) : impl_(std::make_shared<Impl>()) {
  impl_->pulled = std::move(pulled);
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.on("POST", "/api/chat", [weak](const RecordedRequest& r) {
    auto impl = weak.lock();
    return impl ? impl->chat(r) : Reply::whole(503, "");
  });
  impl_->server.on("GET", "/api/tags", [weak](const RecordedRequest&) {
    auto impl = weak.lock();
    return impl ? impl->tags() : Reply::whole(503, "");
  });
  impl_->server.on("POST", "/api/pull", [weak](const RecordedRequest& r) {
    auto impl = weak.lock();
    return impl ? impl->pull(r) : Reply::whole(503, "");
  });
}

FakeOllamaService::~FakeOllamaService() = default;

std::string FakeOllamaService::base_url() const {
  std::string url = impl_->server.url("/");
  url.pop_back();
  return url;
}

void FakeOllamaService::answer(FakeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->chats.emplace_back(std::move(answer));
}
void FakeOllamaService::fail(unsigned status, std::string message) {
  std::lock_guard lock(impl_->mutex);
  impl_->chats.emplace_back(ChatFailure{status, std::move(message)});
}
std::shared_ptr<StreamFeed> FakeOllamaService::hold() {
  auto feed = std::make_shared<StreamFeed>();
  std::lock_guard lock(impl_->mutex);
  impl_->chats.emplace_back(ChatHeld{feed});
  return feed;
}
void FakeOllamaService::tags_reply(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->tags_override.emplace(status, std::move(body));
}
void FakeOllamaService::pull_chunks(std::vector<std::string> chunks) {
  std::lock_guard lock(impl_->mutex);
  impl_->pulls.emplace_back(std::move(chunks));
}
void FakeOllamaService::pull_fail(unsigned status, std::string message) {
  std::lock_guard lock(impl_->mutex);
  impl_->pulls.emplace_back(ChatFailure{status, std::move(message)});
}
std::vector<RecordedRequest> FakeOllamaService::requests() const { return impl_->server.requests(); }

}  // namespace qiv::testing
