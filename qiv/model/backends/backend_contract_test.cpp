// What every HTTP back end promises alike against a loopback service: how a
// stalled reply times out, how a stop ends a stream, and how an unreachable
// service fails and is judged. One typed suite, one traits struct per back end.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>

#include "qiv/model/backends/anthropic.hpp"
#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/model/backends/ollama.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/fake_ollama_service.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using backend_testing::ask_until_given_up;
using backend_testing::kAsk;

// How a back end's service is told of when it does not answer: its name,
// where it was asked, what starts it, what to check.
struct Told {
  std::string name, where, start, check;
  std::string not_running() const { return name + " is not running " + where + "; " + start; }
  std::string unreachable() const { return name + " cannot be reached " + where + "; " + check; }
  std::string broke_off() const { return name + " closed the connection " + where + " before its answer ended; " + check; }
  std::string too_slow() const { return name + " did not answer " + where + " in time; " + check; }
};
constexpr std::string_view kNetwork = "check this computer's network connection";
// What starts a service whose address is this computer's, as every fake here is.
constexpr std::string_view kStartHere = "start its server on this computer";

struct AnthropicBackend {
  using Service = qiv::testing::FakeAnthropicService;
  using Client = AnthropicClient;
  static AnthropicConfig config(std::string base_url, HttpTimeouts timeouts) {
    return AnthropicConfig{.base_url = std::move(base_url),
                           .model = "claude-test",
                           .api_key = "test-key",
                           .max_output_tokens = std::nullopt,
                           .timeouts = timeouts};
  }
  static std::string url(const Client& client) { return client.messages_url(); }
  static constexpr std::string_view kRemoteUrl = "https://api.anthropic.com/v1/messages";
  static Told told(const std::string& base_url) {
    return {"Anthropic", "at " + base_url, std::string(kStartHere), std::string(kNetwork)};
  }
};

struct OpenAiBackend {
  using Service = qiv::testing::FakeOpenAiService;
  using Client = OpenAiClient;
  static OpenAiConfig config(std::string base_url, HttpTimeouts timeouts) {
    return OpenAiConfig{.base_url = std::move(base_url), .model = "gpt-test", .api_key = "test-key", .timeouts = timeouts};
  }
  static std::string url(const Client& client) { return client.chat_url(); }
  static constexpr std::string_view kRemoteUrl = "https://api.openai.com/v1/chat/completions";
  static Told told(const std::string& base_url) {
    return {"OpenAI", "at " + base_url, std::string(kStartHere), std::string(kNetwork)};
  }
};

// The Ollama fake's held reply, opened the way the others open theirs.
class HeldOllama {
 public:
  std::string base_url() const { return fake_.base_url(); }
  std::shared_ptr<qiv::testing::StreamFeed> hold(qiv::testing::FakeAnswer opening) {
    auto feed = fake_.hold();
    for (const auto& piece : opening.text) {
      feed->send(R"({"model":"qwen3:4b-instruct","message":{"role":"assistant","content":")" + piece +
                 R"("},"done":false})" "\n");
    }
    return feed;
  }

 private:
  qiv::testing::FakeOllamaService fake_;
};

struct OllamaBackend {
  using Service = HeldOllama;
  using Client = OllamaClient;
  static OllamaConfig config(std::string base_url, HttpTimeouts timeouts) {
    return OllamaConfig{.base_url = std::move(base_url), .model = "qwen3:4b-instruct", .timeouts = timeouts};
  }
  static std::string url(const Client& client) { return client.chat_url(); }
  static constexpr std::string_view kRemoteUrl = "https://models.example:11434/api/chat";
  // The fakes listen on this computer, whose Ollama `ollama serve` starts.
  static Told told(const std::string&) {
    return {"Ollama", "here", "`ollama serve` starts it", "check that `ollama serve` runs and answers"};
  }
};

template <typename Backend>
class BackendContract : public ::testing::Test {};

using Backends = ::testing::Types<AnthropicBackend, OpenAiBackend, OllamaBackend>;
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, AnthropicBackend>) return "anthropic";
    return std::is_same_v<T, OpenAiBackend> ? "openai" : "ollama";
  }
};
TYPED_TEST_SUITE(BackendContract, Backends, BackendNames);

TYPED_TEST(BackendContract, TimeOutsEndStalledReplies) {
  struct Case {
    const char* name;
    bool streamed{};
    http::HttpErrorKind kind{};
  };
  for (const auto& c : {Case{"streamed_pause_hits_the_idle_time_out", true, http::HttpErrorKind::IdleTimeout},
                        Case{"whole_reply_hits_the_total_time_out", false, http::HttpErrorKind::Timeout}}) {
    SCOPED_TRACE(c.name);
    typename TypeParam::Service service;
    auto feed = service.hold({.text = {"Thinking"}});
    typename TypeParam::Client client(
        TypeParam::config(service.base_url(), {.connect = 2000ms, .idle = c.streamed ? 300ms : 5000ms, .request = 300ms}));
    std::string seen;
    auto reply = c.streamed ? client.ask_streamed("", kAsk, {}, [&](std::string_view p) { seen += p; }, {})
                            : client.ask("", kAsk, {}, {});
    ASSERT_FALSE(reply);
    ASSERT_TRUE(reply.error().http) << reply.error().message;
    EXPECT_EQ(reply.error().http->kind, c.kind) << reply.error().message;
    EXPECT_EQ(reply.error().message, TypeParam::told(service.base_url()).too_slow());
    EXPECT_EQ(seen, c.streamed ? "Thinking" : "");
    EXPECT_TRUE(should_retry(RetryPolicy{}, reply.error(), 0, 0s, TypeParam::url(client)));
    EXPECT_FALSE(is_offline(reply.error(), TypeParam::url(client))) << "a loopback service is never offline";
    // The error names its host, so a caller that knows no URL judges the same.
    EXPECT_EQ(reply.error().host, "127.0.0.1");
    EXPECT_FALSE(is_offline(reply.error()));
    EXPECT_FALSE(should_retry(RetryPolicy{}, reply.error(), RetryPolicy{}.max_retries, 0s));
    feed->finish();
  }
}

// A service that breaks the connection off in the middle of its answer is
// told of in the program's words too; the failure stays a broken read for
// the retries.
TYPED_TEST(BackendContract, AnAnswerBrokenOffIsToldInTheProgramsWords) {
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    typename TypeParam::Service service;
    auto feed = service.hold({.text = {"Thinking"}});
    feed->cut();
    typename TypeParam::Client client(TypeParam::config(service.base_url(), {.connect = 2000ms, .idle = 5000ms, .request = 5000ms}));
    auto reply = streamed ? client.ask_streamed("", kAsk, {}, {}, {}) : client.ask("", kAsk, {}, {});
    ASSERT_FALSE(reply);
    ASSERT_TRUE(reply.error().http) << reply.error().message;
    EXPECT_EQ(reply.error().http->kind, http::HttpErrorKind::Receive) << reply.error().message;
    EXPECT_EQ(reply.error().message, TypeParam::told(service.base_url()).broke_off());
    EXPECT_TRUE(should_retry(RetryPolicy{}, reply.error(), 0, 0s, TypeParam::url(client)));
  }
}

TYPED_TEST(BackendContract, CancellingInTheMiddleOfAStreamReturnsAtOnce) {
  typename TypeParam::Service service;
  auto feed = service.hold({.text = {"First words"}});
  // Only the stop can end the wait.
  typename TypeParam::Client client(TypeParam::config(service.base_url(), {.connect = 2000ms, .idle = 60s, .request = 60s}));
  std::stop_source stop;
  std::string seen;
  auto reply = client.ask_streamed(
      "", kAsk, {},
      [&](std::string_view p) {
        seen += p;
        stop.request_stop();
      },
      stop.get_token());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(is_cancelled(reply.error())) << reply.error().message;
  EXPECT_EQ(seen, "First words");
  EXPECT_FALSE(should_retry(RetryPolicy{}, reply.error(), 0, 0s, TypeParam::url(client)));
  feed->finish();
}

TYPED_TEST(BackendContract, UnreachableServicesAndOfflineDetection) {
  qiv::testing::ClosedPort closed;
  qiv::testing::NonAcceptingListener silent;
  struct Case {
    const char* name;
    std::string base_url{};
    bool streamed{};
    http::HttpErrorKind kind{};
  };
  for (const auto& c : {Case{"refused", closed.url("/v1"), false, http::HttpErrorKind::ConnectRefused},
                        Case{"refused_streamed", closed.url("/v1"), true, http::HttpErrorKind::ConnectRefused},
                        Case{"connect_time_out", silent.url("/v1"), false, http::HttpErrorKind::ConnectTimeout}}) {
    SCOPED_TRACE(c.name);
    typename TypeParam::Client client(TypeParam::config(c.base_url, {.connect = 200ms, .idle = 200ms, .request = 1000ms}));
    auto [reply, tries] = ask_until_given_up(
        [&] { return c.streamed ? client.ask_streamed("", kAsk, {}, {}, {}) : client.ask("", kAsk, {}, {}); },
        TypeParam::url(client));
    ASSERT_FALSE(reply);
    ASSERT_TRUE(reply.error().http);
    EXPECT_EQ(reply.error().http->kind, c.kind) << reply.error().message;
    const Told told = TypeParam::told(c.base_url);
    EXPECT_EQ(reply.error().message,
              c.kind == http::HttpErrorKind::ConnectRefused ? told.not_running() : told.unreachable());
    EXPECT_EQ(tries, 5) << "loopback failures stop when the retries are used up";
    EXPECT_FALSE(is_offline(reply.error(), TypeParam::url(client)));
    // The same failure of a request to a remote service is an offline error,
    // unless the remote system refused the connection.
    EXPECT_EQ(is_offline(reply.error(), TypeParam::kRemoteUrl), c.kind != http::HttpErrorKind::ConnectRefused);
  }
}

}  // namespace
}  // namespace qiv::model
