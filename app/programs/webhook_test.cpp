// An automation there started by an outside service: its webhook address
// set up through the page's calls, then events posted with curl and signed
// by openssl as any sender signs them, with nothing of this program's own
// signing. A signed event runs the automation's agent step, whose scripted
// model writes the file; a bad signature, an old capture and the same event
// again start nothing more. Killed once the step has written, the computer
// settles the run at its next start without running the step again.
#include <chrono>

#include "app/programs/two_programs.hpp"
#include "app/webhook_orders_test_support.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kNotVerified = R"({"error":"Request not verified"})";

std::uint64_t epoch_ms(std::chrono::system_clock::time_point at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// What a sender holds of the address: its endpoint, the connection the
// events go on and the secret it signs with.
struct Sender {
  std::string endpoint;
  std::string connection;
  std::string secret;

  // HMAC-SHA256 of the signed lines and the body, by openssl, as 43
  // characters of unpadded base64url.
  std::string signature(const std::string& stamp, const std::string& event, const std::string& body) const {
    const std::string text =
        "qiv-webhook-v1\n" + endpoint + "\n" + connection + "\ndeliver\n" + stamp + "\n" + event + "\n" + body;
    // pipefail: a failing openssl would otherwise give an empty MAC and exit 0.
    const auto mac = qiv::testing::run_program(
        "/bin/bash", {"-o", "pipefail", "-c",
                      "printf '%s' \"$1\" | openssl dgst -sha256 -hmac \"$2\" -binary | base64 -w0 | tr '+/' '-_' | "
                      "tr -d '='",
                      "sign", text, secret});
    EXPECT_EQ(mac.exit_code, 0) << mac.err;
    return "v1=" + mac.out;
  }

  std::vector<std::string> headers(const std::string& stamp, const std::string& event, const std::string& sig) const {
    return {"x-qiv-connection: " + connection, "x-qiv-mode: deliver", "x-qiv-timestamp: " + stamp,
            "x-qiv-event: " + event, "x-qiv-signature: " + sig};
  }
};

class WebhookPrograms : public Programs {
 protected:
  // "There" with the automation's model script; `delay_ms` is its pause
  // before each piece of streamed text.
  void start_with_orders_script(const std::string& delay_ms) {
    there.options().script = dir.write("webhook-script.json", kOrdersScript);
    there.options().env["QIV_MOCK_DELAY_MS"] = delay_ms;
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    location = hello_location(there);
    ASSERT_FALSE(location.value("project", "").empty()) << location.dump();
  }

  // The result of one operation on the project there; the test fails when
  // it is refused.
  Json call(std::string_view kind, Json input) {
    const Json answer = project_call(there, location, kind, std::move(input));
    EXPECT_TRUE(answer.value("ok", false)) << kind << ": " << answer.dump();
    return answer.value("result", Json());
  }

  // The automation saved, checked, its address set up and checked, prepared
  // and activated, as the automation view does it: what its sender holds.
  Sender activate_orders() {
    const Json draft = parse_json(kOrdersDraft).value();
    const Json saved = call("automation_save", Json{{"draft", draft}, {"request", "save-orders"}});
    EXPECT_TRUE(saved.contains("automation")) << saved.dump();
    const std::string automation = saved.value("automation", "");
    const Json made = call("webhook_setup", Json{{"base", there.url() + "/"},
                                                {"automation", automation},
                                                {"expected", saved.value("revision", Json())},
                                                {"request", "hook-orders"},
                                                {"max_per_hour", 60}});
    EXPECT_TRUE(made.contains("secret")) << made.dump();
    const Json endpoint = made.value("endpoint", Json::object());
    const Json draft_connection = endpoint.value("draft", Json::object()).value("id", Json());
    EXPECT_TRUE(call("webhook_probe", Json{{"endpoint", endpoint.value("id", Json())}, {"connection", draft_connection}})
                    .is_object());
    const Json activation =
        call("automation_prepare", Json{{"automation", automation}, {"expected", saved.value("revision", Json())}});
    EXPECT_TRUE(activation.contains("id")) << activation.dump();
    EXPECT_TRUE(call("automation_activate", Json{{"automation", automation},
                                                 {"activation", activation.value("id", Json())},
                                                 {"digest", activation.value("digest", Json())}})
                    .is_object());
    return Sender{endpoint.value("id", ""), draft_connection.is_string() ? draft_connection.get<std::string>() : "",
                  made.value("secret", "")};
  }

  // The run `run_id` once it has ended (a minute at most); `ended` says
  // whether it did.
  Json run_when_ended(const std::string& run_id, bool& ended) {
    Json run;
    ended = qiv::testing::eventually(
        [&] {
          run = project_call(there, location, "automation_execution", Json{{"run", run_id}}).value("result", Json());
          const std::string phase = run.value("phase", "");
          return !phase.empty() && phase != "pending" && phase != "running" && phase != "waiting_approval";
        },
        60s, 50ms);
    return run;
  }

  // The project there has no folder of its own: it works in the store's.
  std::filesystem::path order_file() const {
    return there.store() / "workspaces" / location.value("project", "") / "order.md";
  }

  Json location;
};

TEST_F(WebhookPrograms, ASignedCurlPostRunsTheWebhookAutomationThereWhoseStepWritesTheFile) {
  start_with_orders_script("0");
  ASSERT_FALSE(HasFatalFailure());
  const Sender sender = activate_orders();
  ASSERT_FALSE(HasFailure());
  const std::string path = "/webhooks/v1/" + sender.endpoint;
  const std::string body = R"({"inputs":{}})";
  const std::string event = "order.placed";
  const std::string stamp = std::to_string(epoch_ms(std::chrono::system_clock::now()));
  const std::string signature = sender.signature(stamp, event, body);

  // Refused before anything runs: a signature off by one character, one
  // made with another secret, the right one over another body, and a
  // capture signed long ago.
  std::string flipped = signature;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  Sender stranger = sender;
  stranger.secret = std::string(43, 'x');
  const std::string old_stamp = std::to_string(epoch_ms(std::chrono::system_clock::now() - 10min));
  struct Refusal {
    std::string what;
    std::string stamp;
    std::string body;
    std::string signature;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"a changed signature", stamp, body, flipped},
           {"another secret", stamp, body, stranger.signature(stamp, event, body)},
           {"another body", stamp, R"({"inputs":{"x":"1"}})", signature},
           {"an old capture", old_stamp, body, sender.signature(old_stamp, event, body)},
       }) {
    const auto answer = there.http("POST", path, c.body, sender.headers(c.stamp, event, c.signature));
    EXPECT_EQ(answer.status, 401) << c.what << ": " << answer.body << answer.error;
    EXPECT_EQ(answer.body, kNotVerified) << c.what;
  }

  const auto written = order_file();
  EXPECT_FALSE(std::filesystem::exists(written)) << "a refused event ran the step";

  const auto sent = there.http("POST", path, body, sender.headers(stamp, event, signature));
  ASSERT_EQ(sent.status, 202) << sent.body << sent.error << there.errors();
  const Json started = parse_json(sent.body).value_or(Json::object());
  EXPECT_EQ(started.value("duplicate", true), false) << sent.body;
  const std::string run_id = started.value("run", "");
  ASSERT_FALSE(run_id.empty()) << sent.body;

  bool ended = false;
  const Json run = run_when_ended(run_id, ended);
  ASSERT_TRUE(ended) << run.dump() << there.errors();
  ASSERT_EQ(run["phase"], "completed") << run.dump();
  EXPECT_EQ(qiv::testing::read_file(written), "# Order\n\n- tea\n");
  EXPECT_EQ(run["output"]["text"], "Noted the order in order.md.") << run.dump();
  const std::string conversation = run["steps"][0].value("conversation", "");
  const Json turns = transcript(there, conversation);
  ASSERT_TRUE(turns.is_array() && turns.size() == 1) << conversation << ": " << turns.dump();
  // The step's turn counts the write it made.
  const Json footer = turns[0].value("footer", Json::array());
  EXPECT_EQ(footer.empty() ? Json() : footer[0], "1 tool") << turns.dump();

  // The same event again is the run it started, not a second one.
  const auto replayed = there.http("POST", path, body, sender.headers(stamp, event, signature));
  ASSERT_EQ(replayed.status, 202) << replayed.body;
  const Json again = parse_json(replayed.body).value_or(Json::object());
  EXPECT_EQ(again.value("run", ""), run_id) << replayed.body;
  EXPECT_EQ(again.value("duplicate", false), true) << replayed.body;
  EXPECT_EQ(transcript(there, conversation), turns);
  stop_both_leaving_nothing();
}

TEST_F(WebhookPrograms, KilledAfterItsStepWroteTheFileTheRunIsSettledAtTheNextStartAndTheFileStaysWhole) {
  // The model's answer after the write is held back far longer than the
  // test runs.
  start_with_orders_script("600000");
  ASSERT_FALSE(HasFatalFailure());
  const Sender sender = activate_orders();
  ASSERT_FALSE(HasFailure());
  const std::string body = R"({"inputs":{}})";
  const std::string stamp = std::to_string(epoch_ms(std::chrono::system_clock::now()));
  const auto sent = there.http("POST", "/webhooks/v1/" + sender.endpoint, body,
                               sender.headers(stamp, "order.placed", sender.signature(stamp, "order.placed", body)));
  ASSERT_EQ(sent.status, 202) << sent.body << sent.error;
  const std::string run_id = parse_json(sent.body).value_or(Json::object()).value("run", "");
  ASSERT_FALSE(run_id.empty()) << sent.body;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] { return std::filesystem::exists(order_file()) && qiv::testing::read_file(order_file()) == "# Order\n\n- tea\n"; },
      60s, 50ms))
      << there.errors();

  there.kill();
  EXPECT_TRUE(qiv::testing::eventually([&] { return qiv::testing::processes_at_home(there.home()).empty(); }, 30s, 20ms));
  there.options().env["QIV_MOCK_DELAY_MS"] = "0";
  ASSERT_TRUE(there.start());
  // The step's turn began and kept no result: it is not run again, which
  // would write the file a second time, and the run ends in words.
  bool ended = false;
  const Json run = run_when_ended(run_id, ended);
  ASSERT_TRUE(ended) << run.dump() << there.errors();
  const std::string phase = run.value("phase", "");
  EXPECT_TRUE(phase == "interrupted" ||
              (phase == "failed" && run.value("error", "") == "the step already has a turn without its execution receipt"))
      << run.dump();
  const Json turns = transcript(there, run["steps"][0].value("conversation", ""));
  ASSERT_TRUE(turns.is_array() && turns.size() == 1) << turns.dump();
  EXPECT_EQ(turns[0].value("interrupted", false), true) << turns.dump();
  EXPECT_EQ(qiv::testing::read_file(order_file()), "# Order\n\n- tea\n");
  // The same event again is still that run.
  const auto again = there.http("POST", "/webhooks/v1/" + sender.endpoint, body,
                                sender.headers(stamp, "order.placed", sender.signature(stamp, "order.placed", body)));
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(parse_json(again.body).value_or(Json::object()).value("run", ""), run_id) << again.body;
  stop_both_leaving_nothing();
  EXPECT_EQ(half_written(there.home()), std::vector<std::filesystem::path>());
}

}  // namespace
}  // namespace qiv::app
