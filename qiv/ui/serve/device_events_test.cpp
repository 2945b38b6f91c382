/*
 * Checks the device event stream twice: the mapping from host event to record as a plain function,
 * and the stream itself as bytes read from a socket. The stream tests share a fixture that serves
 * a host, pairs one device and keeps its credential; each opens the stream with it, publishes on
 * the host and reads up to a marker it expects. What must not be sent is published before what
 * must, so its absence from the text read so far means something. The last two tests look in the
 * host's route table as well.
 */
#include "qiv/ui/serve/device_events.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// Compares printed records, so the order of the fields counts as well as their values. A session
// adds "chat:" and its name to what the kind affects, a missing kind becomes "changed", and a
// missing or negative `seq` maps to nothing. For a terminal the `ref` has to be an object with the
// id: the plain string "t1" maps to nothing even with the right owner.
TEST(SseEventMap, AffectsByKindAndSession) {
  struct Case {
    Json event;
    std::optional<std::string> mapped;  // the record's compact text
  };
  const std::string key(64, 'a');
  const std::vector<Case> cases = {
      {Json{{"kind", "turn_started"}, {"session", "S"}, {"seq", 7u}},
       R"({"id":"event-7","sequence":"7","type":"turn_started","affects":["home","chats","chat:S"]})"},
      {Json{{"kind", "sessions"}, {"seq", 8u}},
       R"({"id":"event-8","sequence":"8","type":"sessions","affects":["home","chats","openChat"]})"},
      {Json{{"kind", "sessions"}, {"session", "agent:x"}, {"seq", 9u}},
       R"({"id":"event-9","sequence":"9","type":"sessions","affects":["home","chats","openChat","chat:agent:x"]})"},
      {Json{{"kind", "attention"}, {"seq", 10u}},
       R"({"id":"event-10","sequence":"10","type":"attention","affects":["home"]})"},
      {Json{{"seq", 11u}}, R"({"id":"event-11","sequence":"11","type":"changed","affects":["home"]})"},
      {Json{{"kind", "attention"}}, std::nullopt},
      {Json{{"kind", "attention"}, {"seq", -1}}, std::nullopt},
      {Json{{"kind", "term"}, {"ref", Json{{"kind", "terminal"}, {"id", "t1"}}}, {"_client_owner", key},
            {"generation", "g"}, {"cursor", 5u}, {"data", "ls\n"}, {"exit", true}, {"seq", 12u}},
       R"({"id":"event-12","sequence":"12","type":"terminal","affects":["terminal:t1"],)"
       R"("terminal":{"handle":"t1","generation":"g","cursor":"5","data":"ls\n","gap":false,"ended":true}})"},
      {Json{{"kind", "term"}, {"ref", Json{{"id", "t1"}}}, {"_client_owner", std::string(64, 'b')}, {"seq", 13u}},
       std::nullopt},
      {Json{{"kind", "term"}, {"ref", "t1"}, {"_client_owner", key}, {"seq", 14u}}, std::nullopt},
  };
  // `owned_by` is an empty function here, so a terminal case is decided by its `_client_owner`
  // alone.
  for (const auto& c : cases) {
    auto mapped = sse_event_map(c.event, key, {});
    EXPECT_EQ(mapped ? std::optional<std::string>(print_json(*mapped)) : std::nullopt, c.mapped) << print_json(c.event);
  }
  // The event names no owner of its own, so the callback has to decide, and it must be given the
  // terminal's id and this device's key.
  const Json owned = Json{{"kind", "term"}, {"ref", Json{{"id", "t2"}}}, {"seq", 15u}};
  EXPECT_TRUE(sse_event_map(owned, key, [&](std::string_view t, std::string_view k) { return t == "t2" && k == key; }));
  EXPECT_EQ(resync_frame(0),
            "id: resync-0\ndata: {\"id\":\"resync-0\",\"sequence\":\"0\",\"type\":\"resync\","
            "\"affects\":[\"home\",\"chats\",\"openChat\"]}\n\n");
}

// Serves a host whose access store holds one paired device, and speaks to it as that device.
class DeviceStreamTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<AccessFile> store;
  std::string credential;
  void SetUp() override {
    open();
    store = std::make_shared<AccessFile>(dir / "home" / "access.json");
    ServeTimings t;
    // A short keepalive makes the first ping come soon; the test for a quiet stream reads up to
    // that ping.
    t.keepalive = 50ms;
    serve(AccessMode::with_store(store), t);
    // The scope is the one `device_gates` counts as a device, and the code is redeemed by the same
    // call `device_pair` makes.
    const auto code = store->create_pairing_code("p", 600s, 3600s, std::nullopt, CredentialScope::external_client);
    credential = store->redeem_pairing_code_told(*code, "x", true).value().issued.value().token;
  }
  // `after` goes into the query as it stands, so "+1" reaches the server with its plus sign.
  std::unique_ptr<RawClient> stream(const std::string& after) {
    auto client = std::make_unique<RawClient>(port());
    client->send("GET /client/v1/events?after=" + after + " HTTP/1.1\r\n" + host_line() +
                 "Authorization: Bearer " + credential + "\r\n\r\n");
    return client;
  }
};

// The three events take the numbers 1 to 3. Asking after 1 replays 2 and 3, and the next event
// published on the open stream arrives as 4, with no number skipped or repeated between replay and
// live.
TEST_F(DeviceStreamTest, ReplaysAfterItsNumberThenGoesLive) {
  for (int i = 0; i < 3; ++i) host->publish_event(Json{{"kind", "attention"}});
  auto s = stream("+1");
  const std::string replayed = s->read_until("id: event-3\n");
  EXPECT_EQ(replayed.find("id: event-1\n"), std::string::npos);
  EXPECT_NE(replayed.find("id: event-2\ndata: {\"id\":\"event-2\",\"sequence\":\"2\",\"type\":\"attention\""),
            std::string::npos) << replayed;
  host->publish_event(Json{{"kind", "sessions"}});
  EXPECT_NE(s->read_until("id: event-4\n").find("\"affects\":[\"home\",\"chats\",\"openChat\"]"), std::string::npos);
}

// With one event published, 99 lies ahead of the host, so the answer is a resync frame carrying
// the number asked for. Asking after 1, the newest number, replays nothing.
TEST_F(DeviceStreamTest, ResyncWhenTheNumberIsAheadOrGone) {
  host->publish_event(Json{{"kind", "attention"}});
  auto ahead = stream("99");
  EXPECT_NE(ahead->read_until("id: resync-99\n").find("\"type\":\"resync\""), std::string::npos);
  auto current = stream("1");
  // Reading on to the ping covers a whole keepalive wait, in which a wrongly sent frame would show
  // its "id: ".
  const std::string quiet = current->read_until(": ping\n\n");
  EXPECT_EQ(quiet.find("id: "), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find(": ready\n\n: ping\n\n"), quiet.find(": ready"));
}

TEST_F(DeviceStreamTest, OwnersOnlyAndRevocationEndsTheStream) {
  EXPECT_EQ(testing::status_of(exchange("GET /client/v1/events HTTP/1.1\r\n" + host_line() + "\r\n")),
            "401 Unauthorized");
  auto s = stream("0");
  // Once the ready comment has come the stream is live, so the events below are sent as they
  // happen and not as a replay.
  s->read_until(": ready\n\n");
  // Published ahead of the device's own event: were it sent, it would stand in the text before
  // "terminal:mine".
  host->publish_event(Json{{"kind", "term"}, {"ref", Json{{"id", "other"}}}, {"_client_owner", std::string(64, 'b')}});
  host->publish_event(Json{{"kind", "term"}, {"ref", Json{{"id", "mine"}}}, {"_client_owner", device_key_of(credential)}});
  const std::string got = s->read_until("terminal:mine");
  EXPECT_EQ(got.find("terminal:other"), std::string::npos);
  EXPECT_NE(got.find("\"type\":\"terminal\""), std::string::npos);
  ASSERT_TRUE(store->revoke_secret(credential).value());
  const auto started = std::chrono::steady_clock::now();
  // The read may wait 10 s so that a slow close fails on the 5 s bound below and not inside the
  // read.
  s->read_until_close(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A Terminal's output reaches the device through the routes it owns: the
// copy sent under its route, not the copy for another device's route or for
// the page; once its credential is gone its routes end with its stream.
TEST_F(DeviceStreamTest, ATerminalsOutputGoesToTheDeviceOfItsRoute) {
  ResourceServices& services = resource_services(*host);
  const std::string mine = device_key_of(credential);
  // The three routes share project, runtime and terminal and differ in owner, so the route id in
  // an event's authority is all that can tell their outputs apart.
  const auto route = [&](const std::string& id, std::optional<std::string> owner) {
    ProjectRoute r;
    r.project = "p1";
    r.runtime = host->runtime_id();
    r.terminal = "term-0000000a";
    r.client_owner = std::move(owner);
    services.routes.lock()->emplace(id, std::move(r));
  };
  route("route-mine", mine);
  route("route-theirs", std::string(64, 'b'));
  route("route-nobodys", std::nullopt);
  const auto output = [&](const ResourceAuthority& authority, const std::string& data) {
    const ResourceRef ref{{host->runtime_id(), "p1", ""}, ResourceKind::terminal, "term-0000000a", authority};
    // No `_client_owner` is set on the event; the owner has to be found through the route that its
    // `ref` names.
    host->publish_event(Json{{"kind", "term"}, {"session", ""}, {"ref", rec::write_value(ref)}, {"generation", "g"},
                             {"cursor", 3u}, {"data", data}});
  };
  auto s = stream("0");
  s->read_until(": ready\n\n");
  output(ProjectAuthority{"route-theirs"}, "theirs");
  output(ProjectAuthority{"route-nobodys"}, "nobodys");
  output(ChatAuthority{}, "the page's");
  // The device's own copy comes last, so the three before it have had their chance to appear.
  output(ProjectAuthority{"route-mine"}, "mine");
  const std::string got = s->read_until("\"data\":\"mine\"");
  for (const char* other : {"theirs", "nobodys", "the page's"}) {
    EXPECT_EQ(got.find(std::string("\"data\":\"") + other), std::string::npos) << other;
  }
  EXPECT_NE(got.find("\"type\":\"terminal\",\"affects\":[\"terminal:term-0000000a\""), std::string::npos) << got;

  ASSERT_TRUE(store->revoke_secret(credential).value());
  s->read_until_close(10s);
  // Polled, because the socket may close before the routes have been removed.
  EXPECT_TRUE(qiv::testing::eventually([&] { return !services.routes.lock()->contains("route-mine"); }, 5s));
  EXPECT_TRUE(services.routes.lock()->contains("route-theirs"));
  EXPECT_TRUE(services.routes.lock()->contains("route-nobodys"));
}

// A request under /client/v1/ with a credential that is no longer live ends
// that device's routes before it is answered; one without a credential, or
// with a live one, ends none.
TEST_F(DeviceStreamTest, ARequestWithAGoneCredentialEndsItsDevicesRoutes) {
  ResourceServices& services = resource_services(*host);
  // The store never issued this one, so its lookup finds nothing and the token gate stays shut.
  const std::string gone = "qiv_gone_credential";
  const auto route = [&](const std::string& id, const std::string& owner) {
    ProjectRoute r;
    r.client_owner = owner;
    services.routes.lock()->emplace(id, std::move(r));
  };
  route("of-the-gone", device_key_of(gone));
  route("of-the-live", device_key_of(credential));
  const auto hello = [&](const std::string& bearer) {
    return testing::status_of(exchange("GET /client/v1/hello HTTP/1.1\r\n" + host_line() +
                                       (bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n") + "\r\n"));
  };
  // The two requests that must end nothing come first; the check after them shows that the route
  // was still there for the third request to remove.
  EXPECT_EQ(hello(""), "401 Unauthorized");
  EXPECT_EQ(hello(credential), "200 OK");
  EXPECT_TRUE(services.routes.lock()->contains("of-the-gone"));
  EXPECT_EQ(hello(gone), "401 Unauthorized");
  EXPECT_FALSE(services.routes.lock()->contains("of-the-gone"));
  EXPECT_TRUE(services.routes.lock()->contains("of-the-live"));
}

}  // namespace
}  // namespace qiv::ui
