// Dictation over /rpc, as a browser of the served runtime makes it (curl):
// the server stamps its client, so a recording spoken in chunks comes back
// as text, a client cannot speak for another, and a call that names no
// computer is refused before the rows.
#include <gtest/gtest.h>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/dictation/dictation.hpp"
#include "qiv/ui/dictation/speech_test_support.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/places/held/held_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

class DictationRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  const std::vector<std::string> sentences = {"please open the project notes", "hello world"};
  std::shared_ptr<testing::SphinxSpeech> speech = std::make_shared<testing::SphinxSpeech>(sentences);

  void SetUp() override {
    HostOptions options;
    options.dispatcher = method_dispatcher({});
    add_held_chat_routes(options.routes);
    options.dictation = std::make_shared<DictationTable>(speech, system_clock(), dir.path());
    open(std::move(options));
    serve(AccessMode::with_one_time_token());
  }

  // The envelope /rpc answers; the body goes through a file, a chunk being
  // larger than a command line may be.
  Json rpc(std::string_view method, const Json& params) {
    const auto body = dir.write("body.json", Json{{"method", std::string(method)}, {"params", params}}.dump());
    qiv::testing::RunOptions run;
    run.timeout = 60s;
    const auto r = qiv::testing::run_program(
        "/usr/bin/curl",
        {"-sS", "-H", "x-qiv-token: " + server->access_mode().one_time_token, "-H", "Content-Type: application/json",
         "--data-binary", "@" + body.string(), "http://127.0.0.1:" + std::to_string(port()) + "/rpc"},
        run);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return parse_json(r.out).value_or(Json());
  }
};

TEST_F(DictationRoutesTest, ARecordingSpokenInChunksTranscribes) {
  const std::string recording = testing::silence(0.3) + testing::spoken(sentences[0]) + testing::silence(0.5) +
                                testing::spoken(sentences[1]) + testing::silence(0.3);
  const Json begun = rpc("dictation_begin", Json{{"place", ""}, {"_dictation_owner", "window:main"}});
  ASSERT_TRUE(begun.value("ok", false)) << begun.dump();
  const std::string id = begun["result"]["id"].get<std::string>();
  EXPECT_EQ(begun["result"]["runtime"], host->runtime_id());
  // The server's client owns it, not the one the page named.
  CallStamp window;
  window.dictation_owner = "window:main";
  EXPECT_EQ(host->call("dictation_cancel", Json{{"id", id}, {"place", ""}}, window, {}).error().message,
            "dictation belongs to another client");

  std::uint64_t index = 0;
  for (std::size_t at = 0; at < recording.size(); at += 64'000, ++index) {
    const Json sent = rpc("dictation_chunk", Json{{"place", ""},
                                                  {"runtime", host->runtime_id()},
                                                  {"id", id},
                                                  {"index", index},
                                                  {"data", base64_encode(recording.substr(at, 64'000))}});
    ASSERT_EQ(sent.dump(), Json({{"ok", true}, {"result", {{"next", index + 1}}}}).dump());
  }
  const Json done = rpc("dictation_finish", Json{{"place", ""}, {"id", id}});
  EXPECT_EQ(done.dump(), Json({{"ok", true}, {"result", {{"text", sentences[0] + " " + sentences[1]}}}}).dump());
}

TEST_F(DictationRoutesTest, ACallThatNamesNoComputerIsRefused) {
  EXPECT_EQ(rpc("dictation_begin", Json::object()).dump(),
            R"({"ok":false,"error":"dictation needs its chosen computer"})");
  const Json status = rpc("dictation_status", Json{{"place", ""}});
  EXPECT_EQ(status.dump(), Json({{"ok", true}, {"result", {{"status", "ready"}, {"runtime", host->runtime_id()}}}}).dump());
}

}  // namespace
}  // namespace qiv::ui
