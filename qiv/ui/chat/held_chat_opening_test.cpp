// A held chat opened from a command on the interaction engine: the place
// holding it is asked for its state, which is mirrored here and kept in the
// stored record.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/links/place_links.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

// A command that opens the session its argument names.
class OpenCommand final : public interact::ChatCommand {
 public:
  std::string name() const override { return "peek"; }
  std::string summary() const override { return "Open a session"; }
  std::expected<interact::Reply, std::string> run(interact::Interaction&, std::string_view args,
                                                   std::stop_token) const override {
    interact::Reply reply;
    reply.effect = interact::effect::Open{std::string(args)};
    return reply;
  }
};

// The holding runtime behind place "Studio", as its link's client reaches it.
class HoldingRuntime final : public interact::RuntimeClient, public HeldChatWait {
 public:
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::pair<std::string, Json>> calls;
  std::expected<Json, interact::RuntimeClientError> answer = std::unexpected(interact::RuntimeClientError(
      interact::LinkFailureKind::not_answering, "the QIV runtime at https://studio.lan answered HTTP 503"));

  std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::string(method), params);
    return answer;
  }
  std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token) override {
    return std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "unused"));
  }
  void wait_for_place(const PlaceLink&, std::chrono::milliseconds limit, std::stop_token) override {
    std::lock_guard lock(mutex);
    waits.push_back(limit);
  }
};

class HeldChatOpening : public ::testing::Test {
 protected:
  HeldChatOpening() {
    links->set({{"Studio", "https://studio.lan", "t"}});
    (*links->get("Studio"))->set_runtime_id("studio-runtime");
    set_answering(true);
    host = testing::open_engine_host(dir.path() / "ws", [this](interact::InteractionConfig& config, HostOptions& options) {
      config.commands.push_back(std::make_shared<OpenCommand>());
      options.places.links = std::make_shared<RegistryPlaceLinks>(links);
      options.places.held_chats = remote;
    });
  }
  ~HeldChatOpening() override {
    if (host) host->close();
  }

  void set_answering(bool answering) {
    interact::LinkNotices notices(interact::kLinkNoticeCapacity);
    (*links->get("Studio"))->set_status(answering ? interact::kLinkAnswering : interact::kLinkNotAnswering, notices);
  }

  HeldChat held_of(std::string session, std::string project) {
    HeldChat held;
    held.session = std::move(session);
    held.place = "Studio";
    held.project = std::move(project);
    held.title = "old";
    held.turns = 2;
    EXPECT_TRUE(store_put_held_chat(host->store(), held));
    return held;
  }

  // The kinds of the events published since `seq`.
  std::vector<std::string> kinds_after(std::uint64_t seq) {
    std::vector<std::string> kinds;
    for (const auto& event : host->event_hub().events_after(seq).value_or(std::vector<HostEvent>{})) {
      kinds.push_back(event->value("kind", ""));
    }
    return kinds;
  }
  std::uint64_t seq() { return host->event_hub().session_events("").seq; }

  qiv::testing::TempDir dir;
  std::shared_ptr<HoldingRuntime> remote = std::make_shared<HoldingRuntime>();
  std::shared_ptr<interact::Links> links = std::make_shared<interact::Links>(
      interact::LinkWatcherStart{},
      [this](const std::string&, const std::string&) -> std::shared_ptr<interact::RuntimeClient> { return remote; });
  std::shared_ptr<Host> host;
};

TEST_F(HeldChatOpening, AnsweredReadIsMirroredAndUpdatesTheStoredRecord) {
  ASSERT_TRUE(host);
  const std::string project = host->chats().current()->view().project;
  const HeldChat held = held_of("remote-1", project);
  remote->answer = Json{{"summary", {{"session", {{"title", "New"}, {"turns", 3}}}}},
                        {"running", 5},
                        {"live", Json::object()},
                        {"approvals", Json::array({Json{{"id", 7}, {"title", "Write?"}, {"asked_ms", 5}, {"x", 1}},
                                                   Json{{"id", "q"}}})}};
  const auto before = seq();
  auto opened = host->call("command", Json{{"line", "/peek remote-1"}}, {}, {});
  ASSERT_TRUE(opened) << opened.error();

  // Without a held-chat view, the record as it was passed in.
  EXPECT_EQ(*opened, rec::try_write_value(held).value());
  EXPECT_EQ(host->held_chats().current(), "remote-1");
  EXPECT_EQ(remote->waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_EQ(remote->calls[0].first, "chat_read");
  EXPECT_EQ(remote->calls[0].second.dump(), R"({"session":"remote-1","limit":0})");
  // The project is the current one: no switch, one summary and the working list.
  EXPECT_EQ(kinds_after(before), (std::vector<std::string>{"summary", "working"}));

  auto mirror = host->held_chats().mirror("remote-1");
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->summary, (*remote->answer)["summary"]);
  EXPECT_FALSE(mirror->running);
  EXPECT_TRUE(mirror->live.empty());
  const auto current = chat_project(*host);
  ASSERT_TRUE(current);
  ASSERT_EQ(mirror->approvals.size(), 2u);
  EXPECT_EQ(mirror->approvals[0], (Json{{"id", "Studio:7"},
                                        {"title", "Write?"},
                                        {"asked_ms", 5},
                                        {"remote_id", 7},
                                        {"session", "remote-1"},
                                        {"place", "Studio"},
                                        {"project", {{"id", project}, {"name", current->name}}}}));
  EXPECT_EQ(mirror->approvals[1]["id"], "Studio:q");
  EXPECT_EQ(mirror->approvals[1]["remote_id"], "q");
  EXPECT_GT(mirror->approvals[1]["asked_ms"].get<std::int64_t>(), 0);

  auto stored = store_get_held_chat(host->store(), "remote-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "New");
  EXPECT_EQ(stored->turns, 3u);
}

TEST_F(HeldChatOpening, AnUnansweredReadStillOpensTheChatAndStoresNothing) {
  ASSERT_TRUE(host);
  HeldChat held = held_of("remote-2", host->chats().current()->view().project);
  held.spec = "mock:big";
  ASSERT_TRUE(store_put_held_chat(host->store(), held));
  auto opened = host->call("command", Json{{"line", "/peek remote-2"}}, {}, {});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, rec::try_write_value(held).value());
  EXPECT_EQ(host->held_chats().current(), "remote-2");
  EXPECT_FALSE(host->held_chats().mirror("remote-2"));
  EXPECT_EQ(store_get_held_chat(host->store(), "remote-2")->title, "old");
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_EQ(remote->calls[0].second.dump(), R"({"session":"remote-2","limit":0,"model":"mock:big"})");

  // A place that does not answer is not asked.
  set_answering(false);
  ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-2"}}, {}, {}));
  EXPECT_EQ(host->held_chats().current(), "remote-2");

  // A session of this runtime is the page's to open: the reply as it is.
  const std::string local = host->chats().current()->session_id();
  auto reply = host->call("command", Json{{"line", "/peek " + local}}, {}, {});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["effect"], (Json{{"type", "open"}, {"text", local}})) << reply->dump();
  EXPECT_EQ(remote->calls.size(), 1u);
}

// Only what an answer carries, with its type, changes the stored record;
// the turn count never goes down; an approval asked at null is asked now.
TEST_F(HeldChatOpening, AnAnswerChangesOnlyTheFieldsItCarries) {
  ASSERT_TRUE(host);
  const std::string project = host->chats().current()->view().project;
  held_of("remote-4", project);  // title "old", 2 turns
  const struct {
    Json session;
    std::string title;
    std::uint32_t turns;
  } cases[] = {
      {Json::object(), "old", 2},
      {Json{{"title", 5}, {"turns", "9"}}, "old", 2},
      {Json{{"turns", 1}}, "old", 2},
      {Json{{"title", ""}, {"turns", 4}}, "", 4},
  };
  for (const auto& c : cases) {
    remote->answer = Json{{"summary", {{"session", c.session}}},
                          {"approvals", Json::array({Json{{"id", "a"}, {"asked_ms", nullptr}}})}};
    ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-4"}}, {}, {}));
    const auto stored = store_get_held_chat(host->store(), "remote-4");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, c.title) << c.session.dump();
    EXPECT_EQ(stored->turns, c.turns) << c.session.dump();
    EXPECT_GT(host->held_chats().mirror("remote-4")->approvals[0]["asked_ms"].get<std::int64_t>(), 0);
  }
}

TEST_F(HeldChatOpening, AHeldChatOfAnotherProjectTakesTheWindowThere) {
  ASSERT_TRUE(host);
  const std::string home = host->chats().current()->view().project;
  auto other = host->call("switch_project", Json{{"name", "Other"}}, {}, {});
  ASSERT_TRUE(other) << other.error();
  const std::string other_id = host->chats().current()->view().project;
  ASSERT_NE(other_id, home);
  ASSERT_TRUE(host->call("open_project", Json{{"id", home}}, {}, {}));
  held_of("remote-3", other_id);
  remote->answer = Json{{"summary", {{"session", {{"title", "old"}, {"turns", 2}}}}}};

  const auto before = seq();
  ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-3"}}, {}, {}));
  EXPECT_EQ(host->chats().current()->view().project, other_id);
  EXPECT_EQ(host->held_chats().current(), "remote-3");
  EXPECT_EQ(kinds_after(before), (std::vector<std::string>{"summary", "working", "summary", "working"}));

  // A project that is gone here: the switch fails quietly, the chat opens.
  held_of("remote-4", "no-such-project");
  ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-4"}}, {}, {}));
  EXPECT_EQ(host->chats().current()->view().project, other_id);
  EXPECT_EQ(host->held_chats().current(), "remote-4");
}

}  // namespace
}  // namespace qiv::ui
