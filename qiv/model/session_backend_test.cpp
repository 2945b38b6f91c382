/*
 * Runs OneShotClient against a fake back end that logs its calls as strings, then compares the
 * whole log. Because the comparison covers order and length, a missing, extra or misplaced call
 * fails the test. The fake numbers its sessions and answers alike, which ties each close to the
 * open that came before it. Setting open_failure switches both opens used here to the error path.
 */
#include "qiv/model/session_backend.hpp"

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

// Records the calls it receives; opens answer with the next vendor id.
class RecordingBackend final : public SessionBackend {
 public:
  // Mutable because the back-end operations are const, yet each logged call has to be written
  // down.
  mutable std::vector<std::string> calls;
  // Set this before the client asks; while it holds an error, every open returns a copy of it.
  std::optional<ModelError> open_failure;

  bool streams_text() const override { return false; }
  std::string label() const override { return "codex gpt-5"; }
  std::string spec() const override { return "codex:gpt-5"; }
  bool accepts_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return 272000; }
  bool keeps_conversation() const override { return false; }
  std::string account_key() const override { return "codex~work"; }
  // A nonzero revision can be told apart from the 0 that means unbound.
  std::uint64_t account_revision() const override { return 7; }

  OpenResult open(std::string_view system, Tools tools, Messages messages, std::stop_token) const override {
    // The counts reveal swapped arguments: two tools and one message must be logged as tools=2
    // messages=1, although ask takes them in the other order.
    calls.push_back("open " + std::string(system) + " tools=" + std::to_string(tools.size()) +
                    " messages=" + std::to_string(messages.size()));
    return opened();
  }
  ReplyResult resume(std::string_view, const LaneBase&, const LaneDelta&, std::stop_token) const override {
    // Logged although a one-shot client has no session to resume, so an unexpected use would show
    // up in the comparison.
    calls.push_back("resume");
    return ModelReply{};
  }
  OpenResult open_streamed(std::string_view, Tools, Messages, const TextSink& sink, std::stop_token) const override {
    calls.push_back("open_streamed");
    // Text reaches the sink before the reply is made, and not at all when the open is set to fail.
    if (!open_failure) sink("streamed ");
    return opened();
  }
  ReplyResult resume_streamed(std::string_view, const LaneBase&, const LaneDelta&, const TextSink&,
                              std::stop_token) const override {
    calls.push_back("resume_streamed");
    return ModelReply{};
  }
  OpenResult open_on_base(const LaneBase&, const LaneDelta&, Messages, const TextSink&, std::stop_token) const override {
    calls.push_back("open_on_base");
    return opened();
  }
  void close_vendor_session(std::string_view vendor, std::stop_token) const override {
    calls.push_back("close " + std::string(vendor));
  }
  SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token) const override {
    calls.push_back("web_search " + std::string(query) + " " + std::to_string(max_results));
    // The hits sit in an optional inside the result, so a reader has to check two layers before
    // using them.
    return std::optional<std::vector<WebHit>>(std::vector<WebHit>{{"t", "https://x.example", ""}});
  }

 private:
  OpenResult opened() const {
    // A failure returns before the counter moves and before "(reply ready)" is logged, so a failed
    // open leaves just its own entry.
    if (open_failure) return std::unexpected(*open_failure);
    ++opens_;
    // Marks the moment the reply exists, which lets a test see that the close comes after it.
    calls.push_back("(reply ready)");
    // The first successful open gives "v1" with "answer 1", the second "v2" with "answer 2".
    return OpenedSession{"v" + std::to_string(opens_), ModelReply{"answer " + std::to_string(opens_), {}, {}}};
  }
  mutable int opens_ = 0;
};

TEST(OneShotClient, OpensThenClosesThatSessionBeforeReplying) {
  auto backend = std::make_shared<RecordingBackend>();
  const OneShotClient client(backend);
  const std::vector<ChatMessage> messages{ChatMessage::with_text(ChatRole::user, "hi")};
  const std::vector<ToolDef> tools{{"a", "", Json::object()}, {"b", "", Json::object()}};

  auto first = client.ask("sys", messages, tools, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "answer 1");
  std::vector<std::string> pieces;
  // The second ask goes to the same client and back end, so its session is v2; closing v1 again
  // would show in the log.
  auto second = client.ask_streamed("sys", messages, tools, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "answer 2");
  EXPECT_EQ(pieces, std::vector<std::string>{"streamed "});
  // Each session is closed before the next ask opens another, and each close names the id its own
  // open returned.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"open sys tools=2 messages=1", "(reply ready)", "close v1",
                                                      "open_streamed", "(reply ready)", "close v2"}));
}

TEST(OneShotClient, AFailedOpenClosesNothing) {
  auto backend = std::make_shared<RecordingBackend>();
  backend->open_failure = overloaded_error("codex", "busy");
  const OneShotClient client(backend);
  auto reply = client.ask("sys", {}, {}, {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), overloaded_error("codex", "busy"));
  // The sink fails the test if it is called at all, since a failed open has no text to pass on.
  auto streamed = client.ask_streamed("sys", {}, {}, [](std::string_view) { ADD_FAILURE() << "no text"; }, {});
  ASSERT_FALSE(streamed.has_value());
  // No close entry follows either open, as there is no vendor id to close.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"open sys tools=0 messages=0", "open_streamed"}));
}

TEST(OneShotClient, AnswersForItsBackEndAndNeverMakesImages) {
  auto backend = std::make_shared<RecordingBackend>();
  const OneShotClient client(backend);
  EXPECT_FALSE(client.streams_text());
  // The call to bind succeeds and holds a null client, so value() must not throw here; the image
  // call below likewise succeeds with an empty optional.
  EXPECT_EQ(client.bind("chat/1").value(), nullptr);
  EXPECT_FALSE(client.generates_images());
  EXPECT_EQ(client.generate_image("a cat", {}).value(), std::nullopt);
  EXPECT_TRUE(client.accepts_pictures());
  EXPECT_EQ(client.context_window(), 272000U);
  EXPECT_FALSE(client.keeps_conversation());
  EXPECT_EQ(client.label(), "codex gpt-5");
  EXPECT_EQ(client.spec(), "codex:gpt-5");
  EXPECT_EQ(client.account_revision(), 7U);
  auto hits = client.web_search("weather", 3, {});
  ASSERT_TRUE(hits.has_value() && hits->has_value());
  EXPECT_EQ((*hits)->size(), 1U);
  // The plain getters log nothing, so this single entry also shows that neither bind nor the image
  // call reached a logged back-end operation.
  EXPECT_EQ(backend->calls, std::vector<std::string>{"web_search weather 3"});
}

}  // namespace
}  // namespace qiv::model
