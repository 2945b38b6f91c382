// Two built programs: one served with saved access tokens stands for the
// other computer, and this computer's served program adds it over /rpc
// computer_add with a code from that runtime's own /pair; the computer is
// then listed, its link answering.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/model/http/http_client.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// A call with the peer's own access token.
Json peer_post(std::uint16_t port, const std::string& path, const std::string& token, const Json& body) {
  model::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add("Content-Type", "application/json");
  request.body = print_json(body);
  model::http::Options options;
  options.total_timeout = 30s;
  auto answer = model::http::send(request, options);
  if (!answer) return Json();
  return parse_json(answer->body).value_or(Json());
}

TEST(ServedPairing, ThisComputerAddsTheOtherByItsAddressAndACodeFromItsPair) {
  qiv::testing::TempDir there;
  std::filesystem::create_directories(there / "store");
  const std::string owner = AccessFile(there / "store" / "access.json").create_token("desk").value();
  served::Program peer = served::start(there.path(), "1", {}, "mock:demo", {"--tokens"});
  served::StopOnExit stop_peer(peer);
  const std::uint16_t peer_port = served::loopback_port(peer);
  ASSERT_NE(peer_port, 0) << served::Program::read_line(peer.err, 1s);

  qiv::testing::TempDir here;
  served::Program program = served::start(here.path(), "1");
  served::StopOnExit stop_program(program);
  const auto at = served::address_of(served::Program::read_line(program.out, 60s));
  ASSERT_NE(at.port, 0) << served::Program::read_line(program.err, 1s);

  const std::string address = "http://127.0.0.1:" + std::to_string(peer_port);
  const Json wrong = served::rpc(at, "computer_add", Json{{"target", address + "/"}, {"code", "000000"}}, 30s);
  EXPECT_EQ(wrong.value("error", ""),
            "That code did not work. Make a new one there: Settings \u203a Devices \u203a Add a device.");

  const Json code = peer_post(peer_port, "/pair", owner, Json::object());
  ASSERT_TRUE(code.contains("code")) << code.dump();
  const Json added = served::rpc(at, "computer_add", Json{{"target", address + "/"}, {"code", code["code"]}}, 30s);
  ASSERT_EQ(added, Json({{"ok", true}, {"result", {{"name", "127.0.0.1"}}}}));

  // The link's watcher reaches the other runtime with the session token kept.
  Json entry;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json listed = served::rpc(at, "computers", Json::object());
    const Json& computers = listed.value("result", Json::object()).value("computers", Json::array());
    if (computers.size() == 1) entry = computers[0];
    if (entry.value("state", Json()) == "ok") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(entry, Json({{"name", "127.0.0.1"},
                         {"target", address},
                         {"state", "ok"},
                         {"linger", true},
                         {"busy", false},
                         {"address", true}}));
  const Json places = served::rpc(at, "places", Json::object());
  EXPECT_EQ(places.value("result", Json::object()).value("places", Json::array()).size(), 1u) << places.dump();

  // The other runtime lists this one among its signed-in devices as "QIV".
  const Json devices = peer_post(peer_port, "/rpc", owner, Json{{"method", "devices_signed_in"}, {"params", Json::object()}});
  EXPECT_THAT(devices.dump(), ::testing::HasSubstr(R"("QIV")"));
}

}  // namespace
}  // namespace qiv::ui
