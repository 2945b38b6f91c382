// Places read from a real links registry, and calls forwarded through the
// links' one door: the crossing list, the link's wording, the status raise.
#include "qiv/ui/places/links/place_links.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

// Answers "copy_state" at once, fails "chat_key" with the other runtime's
// own error and holds "chat_steer" until the call is stopped; records what
// it was asked.
class ScriptedClient final : public interact::RuntimeClient {
 public:
  std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token stop) override {
    // Recorded before any branch, so calls that end in an error are counted too.
    calls.emplace_back(method, params);
    if (method == "chat_key") {
      // The address is put in the message on purpose, so a test can see it replaced by the link's
      // name.
      return std::unexpected(
          interact::RuntimeClientError(interact::LinkFailureKind::other, "status 500 from https://studio.lan"));
    }
    if (method == "chat_steer") {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so only a stop ends this wait; a test that calls chat_steer
      // without ever requesting one would hang.
      cv.wait(lock, stop, [] { return false; });
      return std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::other, "stopped"));
    }
    return Json{{"project", {{"id", "copy-1"}}}};
  }
  std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token) override {
    // The fixture's watch thread has an empty body and reads no events, so a plain failure is
    // enough to satisfy the interface.
    return std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "no events here"));
  }
  std::vector<std::pair<std::string, Json>> calls;
};

class PlaceLinksTest : public ::testing::Test {
 protected:
  // The watcher of "Studio" finds it answering with project Terminals;
  // "Attic" is never read.
  std::shared_ptr<interact::Links> links = std::make_shared<interact::Links>(
      [](std::shared_ptr<interact::RuntimeLink> link, std::shared_ptr<interact::LinkNotices> notices) {
        // The link's state is written here, before the empty watch thread is made, so tests need
        // not wait for that thread to run.
        if (link->name() == "Studio") {
          link->set_runtime_id("rt-studio");
          link->set_project_terminal(true);
          link->set_status(interact::kLinkAnswering, *notices);
        }
        return Thread("qiv-test-watch", [](std::stop_token) {});
      },
      [this](const std::string& url, const std::string&) -> std::shared_ptr<interact::RuntimeClient> {
        // Reads client through this when the factory runs, not when links is built: client is
        // declared after links and does not exist yet at that point. Setting the links in SetUp,
        // once all members are constructed, keeps that order right.
        return url.empty() ? nullptr : client;
      });
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  RegistryPlaceLinks places{links};

  void SetUp() override {
    // Attic's empty url makes the factory return no client and leaves its place without an
    // address.
    links->set({{"Studio", "https://studio.lan", "secret"}, {"Attic", "", "t"}});
  }
  PlaceLink studio() { return snapshot_of("Studio"); }
  PlaceLink snapshot_of(std::string_view name) {
    // The temporary list lives for the whole loop, and the return copies the place out before the
    // list is destroyed.
    for (auto& place : places.snapshot()) {
      if (place.name == name) return place;
    }
    // Marks the test failed without ending it, since a fatal assertion cannot be used in a
    // function that returns a value; the caller goes on with a default place.
    ADD_FAILURE() << name;
    return {};
  }
};

TEST_F(PlaceLinksTest, EachLinkIsAPlaceWithWhatItsWatcherLearnt) {
  const PlaceLink attic = snapshot_of("Attic");
  EXPECT_FALSE(attic.answering);
  EXPECT_FALSE(attic.project_terminal);
  EXPECT_FALSE(attic.runtime);
  EXPECT_FALSE(attic.address);
  const PlaceLink s = studio();
  EXPECT_EQ(s.address, "https://studio.lan");
  EXPECT_TRUE(s.answering);
  EXPECT_TRUE(s.project_terminal);
  EXPECT_EQ(s.runtime, "rt-studio");
}

TEST_F(PlaceLinksTest, ForwardsThroughTheOneDoorAndWordsItsFailures) {
  auto answered = places.forward(studio(), "copy_state", Json{{"origin", "me"}}, {});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["project"]["id"], "copy-1");
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0], (std::pair<std::string, Json>{"copy_state", Json{{"origin", "me"}}}));

  // The link's address never shows: its name stands in for it.
  EXPECT_EQ(places.forward(studio(), "chat_key", Json::object(), {}).error(), "Studio: status 500 from Studio");
  // A place built by hand, not taken from a snapshot: forward looks up its name and finds no such
  // link.
  EXPECT_EQ(places.forward(PlaceLink{"Gone", false, false, std::nullopt}, "copy_state", Json::object(), {}).error(),
            "Gone is not linked here");
  EXPECT_EQ(places.forward(snapshot_of("Attic"), "copy_state", Json::object(), {}).error(),
            "Attic is not answering");
  // Only the crossing methods go, whatever the place.
  EXPECT_EQ(places.forward(studio(), "attention_open", Json::object(), {}).error(),
            "`attention_open` does not cross to another computer");
  // The two are copy_state and chat_key; the calls for Gone, Attic and attention_open were turned
  // down before reaching the client.
  EXPECT_EQ(client->calls.size(), 2u);

  // The caller's stop ends a call in flight.
  std::stop_source stop;
  // Requested before the call, so the wait in chat_steer returns at once and the test needs no
  // second thread.
  stop.request_stop();
  EXPECT_FALSE(places.forward(studio(), "chat_steer", Json::object(), stop.get_token()));
}

TEST_F(PlaceLinksTest, AHeldChatsCallGoesOnlyWhileItsPlaceAnswersWithItsModel) {
  interact::HeldChat held;
  held.session = "s1";
  held.place = "Studio";
  held.spec = "mock:big";
  auto answered = places.forward_held(held, "copy_state", Json{{"session", "s1"}}, {});
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(client->calls.size(), 1u);
  // The chat's spec was added as the model: {"session": "s1"} went in, and the client received
  // that session together with "mock:big".
  EXPECT_EQ(client->calls[0].second, (Json{{"session", "s1"}, {"model", "mock:big"}}));

  held.place = "Attic";  // its watcher never reached it
  EXPECT_EQ(places.forward_held(held, "chat_read", Json::object(), {}).error(), "Attic is not answering");
  held.place = "Gone";
  // An unknown place reads "not set up here" for a held chat, where forward says "not linked
  // here".
  EXPECT_EQ(places.forward_held(held, "chat_read", Json::object(), {}).error(), "Gone is not set up here");
  // Still the one copy_state call: neither chat_read got as far as the client.
  EXPECT_EQ(client->calls.size(), 1u);
}

TEST(EnginePlaceLinks, NoPlaceIsLinkedBeforeTheEngineOpens) {
  // Built but never opened. Holding it here keeps the weak pointer valid, so the result comes from
  // the engine's own links() and not from an expired engine.
  auto adapter = std::make_shared<InteractionEngine>(interact::InteractionConfig{}, interact::OpenOptions{});
  const auto places = engine_place_links(adapter);
  ASSERT_TRUE(places);
  EXPECT_TRUE(places->snapshot().empty());
  // The place claims to be answering, yet that does not help: the name is what has to be found.
  EXPECT_EQ(places->forward(PlaceLink{"Studio", true, true, std::nullopt}, "copy_state", Json::object(), {}).error(),
            "Studio is not linked here");
}

}  // namespace
}  // namespace qiv::ui
