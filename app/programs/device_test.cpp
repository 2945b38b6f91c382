// A phone paired with the computer others link to, as the phone application
// uses it over the device routes: the code made there (by its Settings or
// its `token pair-mobile`), its home screen and chats read, a message sent as
// a numbered change and answered by the model there, and its own sign-out;
// and a message whose turn a kill there cut off.
#include <algorithm>

#include "app/programs/two_programs.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kSignedOut = R"({"code":"signed_out","display":"This device is no longer connected. Pair it again."})";

// A device of "there", known by the credential its pairing answered.
struct Phone {
  const ServedProgram& at;
  std::string credential;
  std::string epoch;

  qiv::testing::HttpAnswer request(std::string_view method, std::string_view path, const std::string& body = {}) const {
    return at.http(method, path, body, {"Authorization: Bearer " + credential});
  }
  qiv::testing::HttpAnswer get(std::string_view path) const { return request("GET", path); }
  qiv::testing::HttpAnswer post(std::string_view path, const Json& body) const {
    return request("POST", path, print_json(body));
  }
  Json read(std::string_view path) const {
    const auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body << answer.error;
    return parse_json(answer.body).value_or(Json());
  }
  // The messages of `chat`, read again until `done` holds of them (a minute
  // at most): the last read, and whether it held.
  template <typename Done>
  std::pair<Json, bool> messages_when(const std::string& chat, Done done) const {
    Json messages;
    const bool held = qiv::testing::eventually(
        [&] {
          messages = read("/client/v1/chats/" + chat).value("messages", Json());
          return messages.is_array() && done(messages);
        },
        60s, 50ms);
    return {messages, held};
  }
  // The change numbered `counter` that sends `body` into `chat`.
  Json message(const std::string& counter, const std::string& chat, const std::string& body) const {
    const Json input{{"body", body}};
    return Json{{"epoch", epoch},          {"counter", counter},
                {"operation", "chat.send"}, {"target", chat},
                {"inputDigest", sha256_hex(print_json(input))}, {"input", input}};
  }
};

qiv::testing::HttpAnswer pair_with(const ServedProgram& program, const std::string& code, const std::string& name) {
  return program.http("POST", "/client/v1/pair",
                      print_json(Json{{"code", code}, {"deviceName", name}, {"installationNonce", "install-" + name}}));
}

TEST_F(Programs, APhonePairedThereReadsItsHomeAndChatsSendsAMessageAndSignsOut) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());

  // A phone's code from the Settings there, and one from its command line.
  const auto made = there.http("POST", "/pair", R"({"scope":"external_client"})", {"x-qiv-token: " + there.token()});
  ASSERT_EQ(made.status, 200) << made.body << made.error;
  const std::string settings_code = parse_json(made.body).value_or(Json::object()).value("code", "");
  ASSERT_FALSE(settings_code.empty()) << made.body;
  const auto typed = there.command({"token", "pair-mobile", "Tablet"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  const std::string command_code = first_line(typed.out);

  // A code for a browser is not a phone's.
  const auto browser = there.command({"token", "pair", "Laptop"});
  ASSERT_EQ(browser.exit_code, 0) << browser.err;
  const auto refused = pair_with(there, first_line(browser.out), "Pixel");
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(parse_json(refused.body).value_or(Json::object()).value("code", ""), "pairing_code") << refused.body;

  std::vector<Phone> phones;
  for (const auto& [code, name] : {std::pair{settings_code, "Pixel"}, std::pair{command_code, "Tab"}}) {
    const auto paired = pair_with(there, code, name);
    ASSERT_EQ(paired.status, 200) << name << ": " << paired.body << paired.error;
    const Json answer = parse_json(paired.body).value_or(Json::object());
    phones.push_back(Phone{there, answer.value("credential", ""), answer.value("mutationEpoch", "")});
    EXPECT_TRUE(phones.back().credential.starts_with("qivs_")) << paired.body;
    // Spent once it paired.
    EXPECT_EQ(pair_with(there, code, name).status, 401) << name;
  }
  const Phone& phone = phones[0];

  const Json hello = phone.read("/client/v1/hello");
  EXPECT_EQ(hello.value("mutationEpoch", ""), phone.epoch) << hello.dump();
  EXPECT_EQ(hello.value("nextMutationCounter", ""), "1") << hello.dump();
  const Json home = phone.read("/client/v1/home");
  EXPECT_TRUE(home.value("sequence", Json()).is_string()) << home.dump();
  const Json projects = phone.read("/client/v1/projects");
  ASSERT_TRUE(projects.value("projects", Json()).is_array() && !projects["projects"].empty()) << projects.dump();
  const std::string project = projects["projects"][0].value("id", "");

  const auto opened = phone.post("/client/v1/chats", Json{{"project", project}, {"requestId", "trip-1"}});
  ASSERT_EQ(opened.status, 200) << opened.body << opened.error;
  const std::string chat = parse_json(opened.body).value_or(Json::object()).value("id", "");
  ASSERT_FALSE(chat.empty()) << opened.body;
  const Json chats = phone.read("/client/v1/chats");
  const Json listed = chats.value("chats", Json::array());
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const Json& c) { return c.value("id", "") == chat; })) << chats.dump();
  EXPECT_EQ(phone.read("/client/v1/home").value("mostRecentChat", Json()), listed.empty() ? Json() : listed[0]);

  const Json change = phone.message("1", chat, "Pack for me");
  const auto taken = phone.post("/client/v1/mutations", change);
  ASSERT_EQ(taken.status, 200) << taken.body << taken.error;
  const Json receipt = parse_json(taken.body).value_or(Json::object());
  // The model there answers the message in that chat.
  const auto [messages, answered] = phone.messages_when(chat, [](const Json& read) {
    return read.size() == 2 && read[1].value("body", "") == "Packed: passport, charger and jacket.";
  });
  ASSERT_TRUE(answered) << messages.dump() << there.errors();
  EXPECT_EQ(messages[0].value("body", ""), "Pack for me") << messages.dump();
  // Sent again over a poor line, it is the same change, not a second one.
  const auto again = phone.post("/client/v1/mutations", change);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parse_json(again.body).value_or(Json::object()).value("id", ""), receipt.value("id", "")) << again.body;
  EXPECT_EQ(phone.read("/client/v1/chats/" + chat).value("messages", Json()).size(), 2u);

  // Signed out, the phone is refused in words; the other phone stays.
  const auto out = phone.request("DELETE", "/client/v1/session");
  EXPECT_EQ(out.status, 204) << out.body;
  for (std::string_view path : {"/client/v1/home", "/client/v1/chats"}) {
    const auto gone = phone.get(path);
    EXPECT_EQ(gone.status, 401) << path;
    EXPECT_EQ(gone.body, kSignedOut) << path;
  }
  EXPECT_EQ(phones[1].get("/client/v1/home").status, 200);
  stop_both_leaving_nothing();
}

// A phone's message whose turn there is cut off by a kill: once the
// computer is back the message is kept once, the change sent again is the
// same change, and the next message is answered.
TEST_F(Programs, APhonesMessageCutOffByAKillThereIsKeptOnceAndItsNextMessageIsAnswered) {
  there.options().env["QIV_MOCK_DELAY_MS"] = "600000";
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  const auto typed = there.command({"token", "pair-mobile", "Phone"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  const auto paired = pair_with(there, first_line(typed.out), "Pixel");
  ASSERT_EQ(paired.status, 200) << paired.body << paired.error;
  const Json pairing = parse_json(paired.body).value_or(Json::object());
  const Phone phone{there, pairing.value("credential", ""), pairing.value("mutationEpoch", "")};
  const std::string project = phone.read("/client/v1/projects").value("projects", Json::array()).at(0).value("id", "");
  const auto opened = phone.post("/client/v1/chats", Json{{"project", project}, {"requestId", "trip-1"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string chat = parse_json(opened.body).value_or(Json::object()).value("id", "");

  const Json first = phone.message("1", chat, "Pack for me");
  const auto taken = phone.post("/client/v1/mutations", first);
  ASSERT_EQ(taken.status, 200) << taken.body << taken.error;
  const std::string receipt = parse_json(taken.body).value_or(Json::object()).value("id", "");
  ASSERT_TRUE(runs_turn(there, chat, "Pack for me"));

  there.kill();
  ASSERT_TRUE(qiv::testing::eventually([&] { return qiv::testing::processes_at_home(there.home()).empty(); }, 30s, 20ms));
  EXPECT_NE(phone.get("/client/v1/home").status, 200) << "a killed computer answered";
  there.options().env["QIV_MOCK_DELAY_MS"] = "0";
  ASSERT_TRUE(there.start());

  // The message stays, once, without an answer; sent again it is the same
  // change, settled.
  const Json person{{"id", chat + "-0-person"}, {"role", "person"}, {"author", "You"}, {"body", "Pack for me"}};
  Json messages = phone.read("/client/v1/chats/" + chat).value("messages", Json());
  ASSERT_TRUE(messages.is_array() && messages.size() == 1) << messages.dump();
  for (const auto& [key, value] : person.items()) EXPECT_EQ(messages[0].value(key, Json()), value) << key;
  Json again;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        const auto sent = phone.post("/client/v1/mutations", first);
        again = parse_json(sent.body).value_or(Json::object());
        return sent.status == 200 && again.value("status", "") != "accepted";
      },
      60s, 100ms))
      << again.dump();
  EXPECT_EQ(again.value("id", ""), receipt) << again.dump();
  EXPECT_EQ(phone.read("/client/v1/chats/" + chat).value("messages", Json()).size(), 1u);

  const auto next = phone.post("/client/v1/mutations", phone.message("2", chat, "Pack again"));
  ASSERT_EQ(next.status, 200) << next.body;
  const auto [answers, answered] = phone.messages_when(chat, [](const Json& read) {
    return read.size() == 3 && read[2].value("body", "") == "Packed: passport, charger and jacket.";
  });
  ASSERT_TRUE(answered) << answers.dump() << there.errors();
  EXPECT_EQ(answers[1].value("body", ""), "Pack again");
  stop_both_leaving_nothing();
  EXPECT_EQ(half_written(there.home()), std::vector<std::filesystem::path>());
}

}  // namespace
}  // namespace qiv::app
