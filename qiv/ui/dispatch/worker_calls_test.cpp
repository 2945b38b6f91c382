// The agent-program rows of the workspace methods and their chat forms,
// through Host::call.
#include <gtest/gtest.h>

#include "qiv/acp/programs.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

// Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and its text
// together. The error side uses full_text(), which includes the causes.
std::string worker_calls_outcome(const CallResult& r) { return r ? "ok " + print_json(*r) : "error " + r.error().full_text(); }

class WorkerCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  // host is still null when a test ends before open_host has returned, hence the check.
  void TearDown() override {
    if (host) host->close();
  }
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }

  model::MapEnvironment env;
  std::shared_ptr<Host> host;
};

TEST_F(WorkerCalls, ARuntimeWithoutAgentProgramsOffersNoneAndSetsNoneUp) {
  host = open_host();
  // Each workspace method runs beside its chat form, so the two are held to the same answer.
  for (const char* method : {"worker_offers", "chat_worker_offers"}) {
    EXPECT_EQ(worker_calls_outcome(call(method, Json::object())), "ok []") << method;
  }
  for (const char* method : {"worker_setup", "chat_worker_setup"}) {
    EXPECT_EQ(worker_calls_outcome(call(method, Json{{"spec", "agent:codex"}})), "error this runtime offers no agent programs")
        << method;
  }
}

TEST_F(WorkerCalls, OffersAreTheTablesAndSetupRefusesWhatItDoesNotOffer) {
  // An empty file named codex-acp, in the one directory on PATH, is all the codex row needs to be
  // expected as "ready" below.
  dir.write("bin/codex-acp", "");
  env.set("PATH", (dir / "bin").string());
  ChatCallServices services;
  services.workers = acp::AgentProgramTable::build(dir / "workers", env);
  host = open_host({}, services);

  const auto offers = call("worker_offers", Json::object());
  ASSERT_TRUE(offers) << offers.error().full_text();
  EXPECT_EQ(worker_calls_outcome(call("chat_worker_offers", Json{{"session", "s1"}})), worker_calls_outcome(offers));
  // ASSERT, because the rows are indexed next.
  ASSERT_EQ(offers->size(), 3u);
  EXPECT_EQ((*offers)[1]["spec"], "agent:codex");
  EXPECT_EQ((*offers)[1]["state"], "ready");
  EXPECT_EQ((*offers)[0]["state"], "unsupported");

  struct Case {
    Json spec;
    std::string answer;
  };
  // The specs vary one thing at a time: a second part after the program's name, an unknown name,
  // the codex row although it is ready, a missing "agent:" prefix, an empty name, and a number
  // where text is expected.
  const Case cases[] = {
      {"agent:grok:grok-4.6", "error Grok is already ready"},
      {"agent:nothing", "error that agent program is not offered here"},
      {"agent:codex", "error that agent program is not offered here"},
      {"grok", "error that agent program is not offered here"},
      {"agent:", "error that agent program is not offered here"},
      {7, "error that agent program is not offered here"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"worker_setup", "chat_worker_setup"}) {
      EXPECT_EQ(worker_calls_outcome(call(method, Json{{"session", "s1"}, {"spec", c.spec}, {"action", "install"}})), c.answer)
          << method << " " << print_json(c.spec);
    }
  }
}

}  // namespace
}  // namespace qiv::ui
