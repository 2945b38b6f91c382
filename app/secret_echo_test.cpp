// A provider that refuses the key and quotes it back, through the whole
// program in process: the desktop application built on a temporary home
// with a hosted model whose service is a loopback fake, a message sent, the
// turn failed by the 401. Neither the store, nor the log, nor anything the
// page is sent or answered holds the key afterwards; "[redacted]" stands
// where the service quoted it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"

namespace qiv::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

enum class Service { anthropic, openai };

struct EchoCase {
  const char* name;
  Service service;
  std::string model;     // as given with --model
  std::string variable;  // where the key is read from
  std::string base_variable;
  std::string key;
  std::string quoted;    // what the service says before the key
};

// Keys built from parts so this file holds no whole key.
std::string anthropic_shaped_key() {
  std::string key = std::string("sk-") + "ant-" + "api03-";
  const std::string_view alphabet = "aZ3_kQ9-xM2pLw7R";
  for (std::size_t i = 0; i < 93; ++i) key.push_back(alphabet[(i * 7 + 3) % alphabet.size()]);
  return key + "AA";
}

std::vector<EchoCase> echo_cases() {
  return {
      {"a realistic Anthropic key", Service::anthropic, "anthropic:claude-sonnet-5-5", "ANTHROPIC_API_KEY",
       "ANTHROPIC_BASE_URL", anthropic_shaped_key(), "invalid x-api-key "},
      // Nothing about this one says it is a key: only holding it can tell.
      {"a key of no known shape", Service::openai, "openai:gpt-4o-mini", "OPENAI_API_KEY", "OPENAI_BASE_URL",
       std::string("Lab7") + "Qx2Vm9Tz4Rw8Yp3Nc6Hb1", "Incorrect API key provided: "},
  };
}

// The loopback service of the case, answering every request with a 401 that
// quotes the key it was sent.
struct EchoingService {
  explicit EchoingService(const EchoCase& c) {
    const testing::FakeFailure refused{
        .status = 401,
        .type = c.service == Service::anthropic ? "authentication_error" : "invalid_request_error",
        .message = c.quoted + c.key};
    if (c.service == Service::anthropic) {
      anthropic = std::make_unique<testing::FakeAnthropicService>(c.key);
    } else {
      openai = std::make_unique<testing::FakeOpenAiService>(c.key);
    }
    for (int i = 0; i < 8; ++i) anthropic ? anthropic->fail(refused) : openai->fail(refused);
  }
  std::string base_url() const { return anthropic ? anthropic->base_url() : openai->base_url(); }
  std::vector<testing::RecordedRequest> requests() const {
    return anthropic ? anthropic->requests() : openai->requests();
  }

  std::unique_ptr<testing::FakeAnthropicService> anthropic;
  std::unique_ptr<testing::FakeOpenAiService> openai;
};

// Every file under the folder, read whole, by its path.
std::vector<std::pair<std::filesystem::path, std::string>> all_files(const std::filesystem::path& folder) {
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path(), qiv::testing::read_file(entry.path()));
  }
  return files;
}

class SecretEcho : public ::testing::TestWithParam<EchoCase> {
 protected:
  // A turn that never finishes fails the test instead of stalling it.
  SecretEcho()
      : watchdog_([this](std::stop_token stop) {
          if (sleep_for(std::chrono::seconds(90), stop)) give_up_.request_stop();
        }) {}

  // Every event up to and including the turn's `turn_finished`.
  std::vector<Json> until_finished(BroadcastReceiver<ui::HostEvent>& events) {
    std::vector<Json> seen;
    for (;;) {
      auto got = events.recv(give_up_.get_token());
      auto* event = std::get_if<ui::HostEvent>(&got);
      if (!event) {
        ADD_FAILURE() << "no `turn_finished` came";
        return seen;
      }
      seen.push_back(**event);
      if ((**event)["kind"] == "turn_finished") return seen;
    }
  }

  qiv::testing::TempDir dir_;
  std::stop_source give_up_;
  std::jthread watchdog_;  // last: stopped and joined first
};

TEST_P(SecretEcho, TheQuotedKeyIsNowhereAfterTheTurn) {
  const EchoCase& c = GetParam();
  EchoingService service(c);
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home);
  // As the program's entry does, with every level written; each case logs
  // into its own home even when one process runs them all.
  ASSERT_TRUE(qiv::testing::redirect_log(home));
  log::set_filter("trace");
  model::cli::ScopedEnv env{{c.variable, c.key}, {c.base_variable, service.base_url()}};

  auto app = devirir_build(home, ui::LaunchOptions{.model = c.model, .project = std::nullopt, .extra = std::nullopt,
                                                   .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<ui::Host> host = opened->host;
  auto events = host->event_hub().subscribe();

  // What the page is told: every event and every answer.
  std::vector<std::string> page;
  const auto ask = [&](std::string_view method, Json params) {
    auto answer = host->call(method, std::move(params), {}, {});
    page.push_back(std::string(method) + " " + (answer ? print_json(*answer) : answer.error().full_text()));
    return answer;
  };
  ASSERT_TRUE(ask("hello", Json::object()));
  ASSERT_TRUE(ask("send", Json{{"text", "Say hello."}}));
  const std::vector<Json> seen = until_finished(events);
  for (const Json& event : seen) page.push_back(print_json(event));
  ASSERT_FALSE(seen.empty());
  const Json& finished = seen.back();
  EXPECT_EQ(finished["ok"], false) << finished.dump();
  ASSERT_TRUE(finished["error"].is_string()) << finished.dump();
  EXPECT_THAT(finished["error"].get<std::string>(), HasSubstr(c.quoted + "[redacted]"));

  // The service was sent the key and quoted it.
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.front().header("x-api-key") == c.key ||
              requests.front().header("authorization") == "Bearer " + c.key);

  const std::string session = host->chats().current()->session_id();
  auto transcript = ask("transcript", Json::object());
  ASSERT_TRUE(transcript);
  ASSERT_TRUE(transcript->is_array() && !transcript->empty()) << transcript->dump();
  const Json& turn = transcript->back();
  ASSERT_TRUE(turn.contains("unfinished")) << turn.dump();
  EXPECT_THAT(turn["unfinished"].get<std::string>(), HasSubstr(c.quoted + "[redacted]"));
  static_cast<void>(ask("chat_read", Json{{"session", session}}));
  static_cast<void>(ask("trace", Json{{"index", turn["index"]}}));
  static_cast<void>(ask("context", Json::object()));
  static_cast<void>(ask("sessions", Json::object()));
  static_cast<void>(ask("hello", Json::object()));

  const auto db = host->store().root() / "meta.db";
  host->close();
  log::flush();

  for (const std::string& text : page) EXPECT_THAT(text, Not(HasSubstr(c.key))) << c.name;

  const auto dumped = qiv::testing::run_program("/usr/bin/sqlite3", {db.string(), ".dump"});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_THAT(dumped.out, Not(HasSubstr(c.key))) << c.name;
  EXPECT_THAT(dumped.out, HasSubstr(c.quoted + "[redacted]")) << "the turn's error is kept, scrubbed";

  const std::string logged = qiv::testing::read_file(home / "qiv.log");
  EXPECT_THAT(logged, Not(HasSubstr(c.key))) << c.name;
  // Every other file of the home as well (the database's journal among them).
  for (const auto& [path, bytes] : all_files(home)) {
    EXPECT_EQ(bytes.find(c.key), std::string::npos) << path << " holds the key";
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, SecretEcho, ::testing::ValuesIn(echo_cases()),
                         [](const ::testing::TestParamInfo<EchoCase>& info) {
                           return info.param.service == Service::anthropic ? std::string("AnthropicShaped")
                                                                           : std::string("NoKnownShape");
                         });

}  // namespace
}  // namespace qiv::app
