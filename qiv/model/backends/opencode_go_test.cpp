/*
 * Exercises the OpenCode Go client and its model list over loopback fakes. The client tests follow
 * the order the client demands: create, bind to a conversation, then ask, with a scripted chat
 * service recording what was sent. The list tests share a fixture holding one fake server, a clock
 * moved by hand and a list built over both, so expiry is checked by advancing the clock and
 * counting requests instead of waiting.
 */
#include "qiv/model/backends/opencode_go.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_model_services.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using backend_testing::kAsk;
using qiv::testing::FakeHttpServer;
using qiv::testing::FakeOpenAiService;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

constexpr std::string_view kChatPrefix = "/inference/go/openai/v1";

// Points a client at the fake service's root address only. The client appends the path in
// kChatPrefix by itself, so the service has to be constructed with that same prefix. The client
// class holds its environment by pointer, so callers keep `env` in a named local that outlives the
// client.
std::unique_ptr<OpenCodeGoClient> go_client(const FakeOpenAiService& service, const Environment& env,
                                            std::string model = "glm-5.3-flash") {
  auto client = OpenCodeGoClient::create(std::move(model), {.service_url = service.root_url()}, env);
  EXPECT_TRUE(client);
  return std::move(*client);
}

TEST(OpenCodeGo, AcceptsOnlyItsThreeModels) {
  MapEnvironment env;
  for (const char* model : {"glm-5.3-flash", "kimi-k2.7-code", "deepseek-v4.1-flash"}) {
    EXPECT_TRUE(OpenCodeGoClient::create(model, {}, env)) << model;
  }
  // Each name differs from a supported one in a single way: case, a leading space, a trailing
  // space, a missing tail, or nothing there at all. Trimming, case folding or prefix matching in
  // create would let one of them through.
  for (const char* model :
       {"DEEPSEEK-V4.1-FLASH", " deepseek-v4.1-flash", "deepseek-v4.1-flash ", "deepseek-v4.1", ""}) {
    auto refused = OpenCodeGoClient::create(model, {}, env);
    ASSERT_FALSE(refused) << model;
    EXPECT_EQ(refused.error().message,
              "opencode-go error: This OpenCode Go model is not supported. Choose a listed model.");
  }
  auto client = OpenCodeGoClient::create("glm-5.3-flash", {}, env);
  EXPECT_EQ((*client)->label(), "opencode-go glm-5.3-flash");
  EXPECT_EQ((*client)->spec(), "opencode-go:glm-5.3-flash");
}

TEST(OpenCodeGo, BindsToAConversationByItsDigest) {
  MapEnvironment env;
  auto client = *OpenCodeGoClient::create("glm-5.3-flash", {}, env);
  // b3sum of "qiv-conversation-v1", NUL, "conv-1".
  EXPECT_EQ(opencode_go_session_value("conv-1"), "ba42f6e342f617024a355fa99d18bfc200fcbd5ac4a40962bc7d4124ab9c3a01");
  auto first = client->bind("conv-1");
  auto again = client->bind("conv-1");
  ASSERT_TRUE(first && again);
  // The session value belongs to the concrete class, not to the interface, hence the cast. On a
  // reference, dynamic_cast throws std::bad_cast on a mismatch, so a bind that returned some other
  // client would fail the test.
  auto session = [](const SharedClient& c) { return dynamic_cast<const OpenCodeGoClient&>(*c).session_value(); };
  EXPECT_EQ(session(*first), session(*again));
  // Binding a client that is already bound gives another copy with the new conversation in place
  // of the old one.
  auto other = (*first)->bind("conv-2");
  ASSERT_TRUE(other);
  EXPECT_NE(session(*other), session(*first));
  EXPECT_EQ(session(*first), opencode_go_session_value("conv-1")) << "the first copy keeps its value";
  EXPECT_FALSE(client->session_value()) << "binding leaves the client as it was";
  // An empty identifier is refused instead of hashed; otherwise all callers without a conversation
  // would share one session value.
  auto empty = client->bind("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "opencode-go error: OpenCode Go needs a nonempty conversation identifier.");
}

TEST(OpenCodeGo, RefusesToAskBeforeItIsBound) {
  // The environment stays without a key throughout, which fixes the order of the checks: unbound,
  // the client complains of the conversation although the key is missing too.
  MapEnvironment no_key;
  auto client = *OpenCodeGoClient::create("glm-5.3-flash", {}, no_key);
  auto reply = client->ask("", kAsk, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            "opencode-go error: OpenCode Go needs a conversation. Use ask_session, ask, or harness_for_conversation.");
  // Binding succeeds without a key, because the key is looked up only when asking.
  auto bound = *client->bind("c");
  auto missing = bound->ask("", kAsk, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing credential: OPENCODE_GO_API_KEY "
            "(save the key in Models or set OPENCODE_GO_API_KEY)");
}

TEST(OpenCodeGoService, SendsTheSessionHeaderAndHidesTheKeyInErrors) {
  FakeOpenAiService service("go-key-123", std::string(kChatPrefix));
  MapEnvironment env{{"OPENCODE_GO_API_KEY", "go-key-123"}};
  auto bound = *go_client(service, env)->bind("conv-1");
  // The reply is scripted before the ask that consumes it.
  service.answer({.text = {"hi"}});
  auto reply = bound->ask("", kAsk, {}, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "hi");
  const RecordedRequest request = service.requests().at(0);
  EXPECT_EQ(request.path(), std::string(kChatPrefix) + "/chat/completions");
  EXPECT_EQ(request.header("x-opencode-session"), opencode_go_session_value("conv-1"));
  EXPECT_EQ(request.header("user-agent"), "qiv/0.55.0");

  // The service repeats the key in its own failure text. Both message checks below are needed: a
  // missing key alone would also be satisfied by dropping the text, so the marker must be there as
  // well.
  service.fail({.status = 401, .type = "invalid_request_error", .message = "key go-key-123 is not valid"});
  auto refused = bound->ask("", kAsk, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ModelErrorKind::Returned);
  EXPECT_EQ(refused.error().provider, "opencode-go");
  EXPECT_EQ(refused.error().message.find("go-key-123"), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.find("[redacted]"), std::string::npos) << refused.error().message;

  service.fail({.status = 402, .type = "insufficient_quota", .message = "no credit"});
  auto no_credit = bound->ask("", kAsk, {}, {});
  ASSERT_FALSE(no_credit);
  EXPECT_EQ(no_credit.error().kind, ModelErrorKind::Returned) << "402 has no meaning of its own here";
}

TEST(OpenCodeGo, RelabelsErrorsWithTheKeyRedacted) {
  // Adjacent occurrences are replaced one by one, so "kk" becomes two markers with nothing between
  // them.
  EXPECT_EQ(opencode_go_relabel(malformed_error("openai", "k k kk"), "k").message,
            "opencode-go sent a malformed reply: [redacted] [redacted] [redacted][redacted]");
  // An empty key must leave the text alone. An empty search string matches at every position, so a
  // plain replace loop would not do here.
  EXPECT_EQ(opencode_go_relabel(provider_error("openai", "nothing"), "").message, "opencode-go error: nothing");
  // This kind of error is not relabelled: it keeps its provider "openai" and even the text "key".
  const ModelError credit = plain_error("openai", "key in text");
  EXPECT_EQ(opencode_go_relabel(credit, "key"), credit);
  // The 3 second wait has to survive relabelling, or a caller could no longer tell how long to
  // hold off before retrying.
  const ModelError retried = returned_error("openai", 429, "slow down key", std::chrono::seconds(3));
  auto relabelled = opencode_go_relabel(retried, "key");
  EXPECT_EQ(relabelled.retry_after, retried.retry_after);
  EXPECT_EQ(relabelled.message, "opencode-go returned 429: slow down [redacted]");
}

// ---- The model list ----

class OpenCodeGoListTest : public ::testing::Test {
 protected:
  // Sets what the list address returns from now on; a later call in the same test takes the place
  // of the earlier one. Status and body are captured by value because the handler runs after this
  // function has returned.
  void answer(unsigned status, std::string body) {
    server_.on("GET", "/inference/go/v1/models", [status, body](const RecordedRequest&) {
      return Reply::whole(status, body, {{"Content-Type", "application/json"}});
    });
  }
  std::size_t asked() const { return server_.requests().size(); }

  // The list is initialised from the server and the clock, so both must stay declared before it.
  FakeHttpServer server_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // The last character of the root URL, its slash, is cut off because models_url() appends a path
  // that starts with one. The 500 ms timeout keeps the stalled-body test short.
  OpenCodeGoModelList list_{{.service_url = server_.url("/").substr(0, server_.url("/").size() - 1)}, clock_, 500ms};
};

TEST_F(OpenCodeGoListTest, KeepsTheSupportedModelsInItsOwnOrder) {
  // In the first case the reply names deepseek before glm, and glm twice; the result has glm first
  // and once. The unknown id, the upper-case id, the number 7 and the bare string are passed over
  // without spoiling the list. The remaining bodies, from a missing "data" to text after the
  // object, share one failure.
  const struct {
    const char* body;
    std::expected<std::vector<std::string>, std::string> want;
  } cases[] = {
      {R"({"data":[{"id":"deepseek-v4.1-flash"},{"id":"glm-5.3-flash"},{"id":"other"},{"id":"GLM-5.3-FLASH"},)"
       R"({"id":"glm-5.3-flash"},{"id":7},"kimi-k2.7-code"]})",
       std::vector<std::string>{"glm-5.3-flash", "deepseek-v4.1-flash"}},
      {R"({"models":[{"id":"glm-5.3-flash"}]})", std::unexpected(std::string("Invalid model list."))},
      {R"({"data":{}})", std::unexpected(std::string("Invalid model list."))},
      {R"({"data":[]} trailing)", std::unexpected(std::string("Invalid model list."))},
      {"<html>", std::unexpected(std::string("Invalid model list."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(200, c.body);
    // A new list for each case, since the clock stands still and a reused one would answer from
    // the first case's cached result.
    OpenCodeGoModelList fresh({.service_url = server_.url("/").substr(0, server_.url("/").size() - 1)}, clock_);
    EXPECT_EQ(fresh.models(), c.want);
  }
  EXPECT_EQ(server_.requests().at(0).header("user-agent"), "qiv/0.55.0");
  EXPECT_FALSE(server_.requests().at(0).header("authorization")) << "the list is read without a key";
}

TEST_F(OpenCodeGoListTest, CachesAListForFiveMinutesAndNoFailure) {
  answer(200, R"({"data":[]})");
  EXPECT_EQ(list_.models(), std::vector<std::string>{});
  // At 299 s the list is still kept; the further second below makes its age exactly 300 s, which
  // already counts as expired.
  clock_->advance(299s);
  EXPECT_EQ(list_.models(), std::vector<std::string>{});
  EXPECT_EQ(asked(), 1u) << "an empty list is kept too";
  clock_->advance(1s);
  answer(401, "{}");
  EXPECT_EQ(list_.models(), std::unexpected(std::string("Models: HTTP 401")));
  EXPECT_EQ(list_.models(), std::unexpected(std::string("Models: HTTP 401")));
  // One request for the list that was kept, then one for each of the two failures.
  EXPECT_EQ(asked(), 3u) << "a failure is asked again at once";
  answer(302, "");
  EXPECT_EQ(list_.models(), std::unexpected(std::string("Models: HTTP 302"))) << "a redirect is not followed";
}

TEST_F(OpenCodeGoListTest, BoundsTheBodyAndTheWait) {
  const std::string prefix = R"({"data":[{"id":"glm-5.3-flash"}]})";
  // Trailing spaces are valid after a JSON value, so padding changes the size and nothing else.
  // This body is exactly at the limit and is accepted; the next one is a single byte longer.
  answer(200, prefix + std::string(kOpenCodeGoListBytes - prefix.size(), ' '));
  EXPECT_EQ(list_.models(), std::vector<std::string>{"glm-5.3-flash"});
  // Without this step the next call would return the cached list and never read the oversized
  // body.
  clock_->advance(300s);
  answer(200, prefix + std::string(kOpenCodeGoListBytes - prefix.size() + 1, ' '));
  EXPECT_EQ(list_.models(), std::unexpected(std::string("Model list is too large.")));

  // The reply begins and then stops partway through its body, so the timeout strikes while
  // reading. That is why the failure differs from the one below, where no reply begins.
  auto stalled_body = std::make_shared<qiv::testing::StreamFeed>();
  server_.on("GET", "/inference/go/v1/models", [stalled_body](const RecordedRequest&) {
    stalled_body->send(R"({"data":)");
    return Reply::streamed(stalled_body);
  });
  EXPECT_EQ(list_.models(), std::unexpected(std::string("Could not read the model list.")));
  // Ends the stream that the handler left open, once the list has given up on it.
  stalled_body->finish();

  qiv::testing::NonAcceptingListener silent;
  OpenCodeGoModelList unreachable({.service_url = silent.url("/").substr(0, silent.url("/").size() - 1)}, clock_,
                                  300ms);
  EXPECT_EQ(unreachable.models(), std::unexpected(std::string("Models unavailable. Try again.")));
}

}  // namespace
}  // namespace qiv::model
